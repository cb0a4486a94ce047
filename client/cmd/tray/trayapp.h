// The tray application (`qmesh tray`): the signed-in user's menu of the
// background service over its local API: site rows, screen-share items, the
// firewall section, Manage Connections, About and Quit, kept in line by a
// poll every 2 s. Quitting leaves the tunnels as they are.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/localapi/localapi.h"
#include "client/internal/daemon/manage.h"
#include "client/internal/tray/tray.h"

namespace qmesh::cmd::trayapp {

using tray::AtomicString;
using tray::Item;
using tray::Tray;

struct traySlot {
  Item* item = nullptr;
  AtomicString agentID;
  // The connected flag the last poll set, read by the row's click task.
  std::atomic<bool> connected{false};
};

inline constexpr int kSiteRows = 10;

struct sitesResponseSite {
  std::string agentId, siteName, address, allowedIPs, serverURL;
  bool connected = false;
};

// "(title, clear the optimistic title)".
std::pair<std::string, bool> computeShareTitle(bool enabled, bool tunnel_up, const std::string& optimistic);

// How long an optimistic toggle title may wait for the service's status:
// past the worker's 60 s enable retry, so a start that failed is not shown
// as starting for ever.
inline constexpr std::chrono::seconds kOptimisticTitleLimit{75};

struct Options {
  std::string baseURL;
  std::string managementURL;
  std::string version;
  std::chrono::milliseconds pollInterval{2000};
  std::chrono::milliseconds approvalTimeout{25'000};
  std::chrono::milliseconds installProbeLimit{10'000};
};

class TrayApp {
 public:
  TrayApp(Tray& tray, localapi::DaemonHTTPClient client, Options opts);
  // Stops and joins every task (the tray must have quit).
  ~TrayApp();

  // The ready callback: builds the menu and starts the tasks.
  void Ready();

  // One poll pass (the poll task runs these every interval).
  void pollSites();
  void pollScreenShare();
  void pollScreenShareConfig();
  void pollFirewallState();
  void pollTrayActions();
  bool screenShareInstalled();

  struct Menu {
    Item *version = nullptr, *status = nullptr, *networks = nullptr, *disconnect = nullptr;
    std::array<traySlot, kSiteRows> rows;
    Item *toggle = nullptr, *settings = nullptr, *autoStart = nullptr, *requireApproval = nullptr,
         *password = nullptr, *apple = nullptr, *regenerate = nullptr, *setPassword = nullptr;
    tray::FirewallMenu firewall;
    Item *manage = nullptr, *about = nullptr, *quit = nullptr;
  };
  Menu& menu() { return menu_; }
  // Optimistic share title and when it was set (tests).
  std::string optimisticTitle() const { return optimistic_.load(); }
  void setOptimisticTitle(const std::string& t, std::chrono::steady_clock::time_point at);
  // Completed poll passes.
  int passes() const { return passes_.load(); }

 private:
  void buildScreenShareItems();
  void siteRowClick(int slot);
  void wireMenuClicks();
  void toggleClick();
  void handleScreenShareApprovalRequest(const std::string& id, platform::dialogs::Box& box, std::stop_token stop);
  void performScreenShareToggle(const std::string& action);
  void postScreenShareConfigField(const std::string& key, bool value);
  void regeneratePassword();
  void setPasswordClick();
  Result<localapi::DaemonResponse> post(const std::string& path, std::optional<std::string> body);
  Result<localapi::DaemonResponse> get(const std::string& path);
  // One log line per change of an endpoint's poll error.
  void logPollError(const std::string& endpoint, const Error* err);
  void clearPollError(const std::string& endpoint);

  Tray& tray_;
  localapi::DaemonHTTPClient client_;
  Options opts_;
  Menu menu_;
  tray::firewallRenderCache fwCache_;
  AtomicString killswitch_;
  std::atomic<bool> sharingEnabled_{false}, autoStart_{false}, requireApproval_{false}, tunnelUp_{false};
  AtomicString optimistic_;
  std::atomic<int64_t> optimisticSince_{0};
  std::atomic<int> passes_{0};
  std::mutex pollErrMu_;
  std::map<std::string, std::string> pollErrors_;  // endpoint -> last error text
  // The connection-manager windows it opened: they outlive the tray, their
  // watchers do not.
  daemon::ManageWindows manage_;
  // The poll and the open approval requests; clicks run on the tray's
  // dispatcher.
  base::TaskGroup tasks_;
};

// `qmesh tray --port N`: the command's run (returns when the user quits, or
// on SIGTERM) as `version`. `open_desktop` gives the presenter of the
// desktop the tray shows on (the program hands in the toolkit's); its error
// ends the tray at once.
using DesktopOpener = std::function<Result<std::shared_ptr<platform::tray::Presenter>>()>;
Status Run(int port, const std::string& version, const DesktopOpener& open_desktop);

}  // namespace qmesh::cmd::trayapp
