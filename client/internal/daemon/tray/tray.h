// The service's own tray of `serve` without --headless: the tray loop owns
// the calling thread while the local API is served beside it. It is handed
// the backend it shows and reads and acts through that backend's
// components directly: tunnel rows with
// throughput, the screen-share toggle and password line, the firewall
// section, Manage Connections, About and "Quit Quillmesh" (which
// disconnects every tunnel and switches sharing off before it ends).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/taskgroup.h"
#include "client/internal/daemon/manage.h"
#include "client/internal/tray/tray.h"

namespace qmesh::daemon {
class Backend;
}

namespace qmesh::daemon::tray {

using qmesh::tray::AtomicString;
using qmesh::tray::Item;
using qmesh::tray::Tray;

struct tunnelSlot {
  Item* item = nullptr;
  Item* bandwidthItem = nullptr;
  AtomicString agentID;
};

struct NEStatus {
  bool connected = false;
  std::string name, vpnIP;
};
// The external tunnel program's state; a run is bounded by `limit` (it is
// killed when it has not answered in time) so a silent program cannot stall
// the tray.
NEStatus neStatus(std::chrono::milliseconds limit);

struct ServiceTrayOptions {
  std::chrono::milliseconds refresh = std::chrono::seconds(1);
  // How long the external tunnel program may take to answer.
  std::chrono::milliseconds neStatusLimit = std::chrono::seconds(2);
  // The lookups of the connection-manager windows it opens.
  ManageHooks manage = DefaultManageHooks();
};

class ServiceTray {
 public:
  using Options = ServiceTrayOptions;
  // Shows `backend` (its version and server URL too); `serve` runs once the
  // tray is ready, and its end ends the tray.
  ServiceTray(Tray& tray, Backend& backend, std::function<void()> serve, Options options = {});
  ~ServiceTray();
  void Ready();
  void refresh();

  struct Menu {
    Item *title = nullptr, *status = nullptr, *networks = nullptr, *deactivate = nullptr;
    std::array<tunnelSlot, 10> rows;
    Item *toggle = nullptr, *password = nullptr;
    qmesh::tray::FirewallMenu firewall;
    Item *manage = nullptr, *about = nullptr, *quit = nullptr;
  };
  Menu& menu() { return menu_; }
  int refreshes() const { return refreshes_.load(); }
  // The About and Manage Connections actions (replaceable).
  std::function<void()> about;
  std::function<void(const std::string& server_url)> showManageTunnels;

 private:
  void rowClick(int i);
  void wireClickLoop();
  Tray& tray_;
  Backend& backend_;
  std::function<void()> serve_;
  const Options options_;
  ManageWindows manage_;  // the windows it opened outlive it; their watchers do not
  Menu menu_;
  qmesh::tray::firewallRenderCache fwCache_;
  std::atomic<int> refreshes_{0};
  base::TaskGroup tasks_;  // serve and refresh; clicks run on the tray's dispatcher
};

// runWithTray: runs the tray of `backend` on this thread, shown by
// `presenter`, until "Quit Quillmesh"; the serve function runs on a task of
// its own once the tray is ready.
void RunWithTray(Backend& backend, std::function<void()> serve, std::shared_ptr<platform::tray::Presenter> presenter);

}  // namespace qmesh::daemon::tray
