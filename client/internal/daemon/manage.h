// The connection-manager window: its script and icon staged in the temporary
// folder and started with PowerShell, or the dashboard opened in the browser
// when that cannot be done. Called by both trays.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/taskgroup.h"

namespace qmesh::platform::exec {
class Child;
}

namespace qmesh::daemon {

// The program lookups, replaceable for tests.
struct ManageHooks {
  std::function<std::optional<std::string>(const std::string&)> lookPath;
  std::string rundll32 = "rundll32";
};
// The lookups of a real run: the program search path.
ManageHooks DefaultManageHooks();

// The windows one tray opens. A window outlives the tray: when this goes,
// the watchers of the windows still open stop watching and are joined.
class ManageWindows {
 public:
  explicit ManageWindows(ManageHooks hooks = DefaultManageHooks());
  ~ManageWindows();
  ManageWindows(const ManageWindows&) = delete;
  ManageWindows& operator=(const ManageWindows&) = delete;

  // Stages the window's files and starts it hidden, returning once it
  // started; its end is logged later. Never fails: without PowerShell,
  // staged script or start, it logs why and opens the dashboard in the
  // browser instead.
  void ShowManageTunnels(const std::string& server_url);

 private:
  void watch(std::unique_ptr<platform::exec::Child> child);

  const ManageHooks hooks_;
  base::TaskGroup watchers_;  // last: stopped and joined first
};

// The server URL without one trailing "/" and then without "/api"; the
// default dashboard address when nothing is left.
std::string dashboardURL(const std::string& server_url);
// "https://" and the default control-plane domain.
std::string defaultDashboardURL();
// The address when it is an http or https URL with a host and nothing a
// browser or shell could read otherwise; else the default dashboard address.
std::string browsableURL(const std::string& url);

Result<std::string> resolvePowerShell(const ManageHooks& hooks);
// The signed-in user's own staging folder (base::UserStagingDir).
Result<std::string> manageStagingDir();
Result<std::string> stageManageScript();
// The staged icon's path, or "" when it could not be staged (logged).
std::string stageManageIcon();
// The UTF-8 byte-order mark and `content`, owner-only, through a fresh file
// renamed over `path` (never written through an existing file or link).
Status writePS1WithBOM(const std::string& path, std::string_view content);
// daemon.log in Quillmesh/Logs under PROGRAMDATA, else LOCALAPPDATA; else "".
std::string windowsDaemonLogPath();
// rundll32 url.dll,FileProtocolHandler with the dashboard address, not waited for.
void openDashboardFallback(const ManageHooks& hooks, const std::string& server_url);

// The embedded window script (ASCII) and icon (16, 32 and 48 px, 32 bits).
extern const std::string_view kManageScript;
const std::string& manageIconBytes();

inline constexpr std::string_view kManageScriptName = "Quillmesh-Manage.ps1";
inline constexpr std::string_view kManageIconName = "Quillmesh-Manage.ico";

}  // namespace qmesh::daemon
