// The service's own tray of `serve` without --headless: the tray loop owns
// the calling thread while the local API is served beside it. It reads and
// acts through the service's operations directly: tunnel rows with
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

#include "client/internal/tray/tray.h"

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
// The external tunnel program's state; a run is bounded (it is killed when
// it has not answered in time) so a silent program cannot stall the tray.
NEStatus neStatus();
extern std::chrono::milliseconds neStatusLimit;

// Opens the connection-manager window (ShowManageTunnels once linked in).
extern std::function<void(const std::string& server_url)> showManageTunnels;

class ServiceTray {
 public:
  ServiceTray(Tray& tray, std::function<void()> serve, std::string version, std::string server_url,
              std::chrono::milliseconds refresh = std::chrono::seconds(1));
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
  // The About action (replaceable).
  std::function<void()> about;

 private:
  void rowClick(int i);
  void wireClickLoop();
  Tray& tray_;
  std::function<void()> serve_;
  std::string version_, serverURL_;
  std::chrono::milliseconds interval_;
  Menu menu_;
  qmesh::tray::firewallRenderCache fwCache_;
  std::atomic<int> refreshes_{0};
  base::TaskGroup tasks_;  // serve and refresh; clicks run on the tray's dispatcher
};

// runWithTray: runs the tray on this thread until "Quit Quillmesh"; the
// serve function runs on a task of its own once the tray is ready.
void RunWithTray(std::function<void()> serve, const std::string& version);

}  // namespace qmesh::daemon::tray
