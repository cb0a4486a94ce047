/*
 * Opens the connection window by staging a script and an icon and running PowerShell on them, with
 * the address and the paths passed as separate arguments. ShowManageTunnels drives the steps in
 * order: find PowerShell, derive the address, stage the script, stage the icon, start the child,
 * hand it to a watcher. A failed lookup, script or start ends in openDashboardFallback, while a
 * failed icon only leaves its argument empty. The icon is drawn in code on first use and then
 * reused.
 */
#include "client/internal/daemon/manage.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/defaults.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/staging.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "base/url.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

constexpr mode_t kStagedFileMode = 0600;

void appendLE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void appendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// True inside the shield's outline; u across (-1..1), v down (0..1).
bool insideShield(double u, double v) {
  if (v < 0.06 || v > 0.96) return false;
  if (v <= 0.5) return std::abs(u) <= 0.82;
  // Below the middle the half width follows an ellipse: at v = 0.73, t is 0.5 and the limit is
  // 0.82 * sqrt(0.75), about 0.71. The max keeps rounding near v = 0.96 from handing sqrt a
  // negative number.
  const double t = (v - 0.5) / 0.46;
  return std::abs(u) <= 0.82 * std::sqrt(std::max(0.0, 1 - t * t));
}

// One BGRA image of the shield (rows top-down), a blue body with a lighter
// left half and a white rim.
std::vector<uint32_t> drawShield(int size) {
  std::vector<uint32_t> px(static_cast<size_t>(size) * size, 0);
  // 1.6 pixels as a share of the height. u spans 2 where v spans 1, so the sideways probes below
  // use twice this: at size 16, 0.1 down and 0.2 across.
  const double rim = 1.6 / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Pixel centres are sampled, which keeps the picture symmetrical: at size 16, x = 0 gives
      // -0.9375 and x = 15 gives 0.9375.
      const double u = ((x + 0.5) / size) * 2 - 1;
      const double v = (y + 0.5) / size;
      if (!insideShield(u, v)) continue;
      const bool edge = !insideShield(u - 2 * rim, v) || !insideShield(u + 2 * rim, v) ||
                        !insideShield(u, v - rim) || !insideShield(u, v + rim);
      uint32_t rgb = u < 0 ? 0x2f7fe0 : 0x1a4fa8;
      if (edge) rgb = 0xffffff;
      px[static_cast<size_t>(y) * size + x] = 0xff000000u | rgb;  // ARGB in a little-endian word: B G R A
    }
  }
  return px;
}

// A Windows icon file holding one 32-bit image per size.
std::string buildIcon(const std::vector<int>& sizes) {
  std::vector<std::string> images;
  for (int s : sizes) {
    const auto px = drawShield(s);
    std::string img;
    // One bit per pixel, each row padded to a multiple of 4 bytes: 16 and 32 pixels take 4 bytes,
    // 48 take 8.
    const uint32_t mask_row = static_cast<uint32_t>(((s + 31) / 32) * 4);
    appendLE32(img, 40);
    appendLE32(img, static_cast<uint32_t>(s));
    appendLE32(img, static_cast<uint32_t>(2 * s));  // colour and mask halves
    appendLE16(img, 1);
    appendLE16(img, 32);
    appendLE32(img, 0);
    appendLE32(img, static_cast<uint32_t>(s * s * 4) + mask_row * static_cast<uint32_t>(s));
    for (int i = 0; i < 4; ++i) appendLE32(img, 0);
    for (int y = s - 1; y >= 0; --y)  // bottom-up
      for (int x = 0; x < s; ++x) appendLE32(img, px[static_cast<size_t>(y) * s + x]);
    // The mask has a set bit where a pixel is fully transparent, with the leftmost pixel in the
    // highest bit: x = 9 sets 0x40 in byte 1. Its rows run bottom-up like the colours.
    for (int y = s - 1; y >= 0; --y) {
      std::string row(mask_row, '\0');
      for (int x = 0; x < s; ++x)
        if ((px[static_cast<size_t>(y) * s + x] >> 24) == 0) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
      img += row;
    }
    images.push_back(std::move(img));
  }
  std::string out;
  appendLE16(out, 0);
  appendLE16(out, 1);
  appendLE16(out, static_cast<uint16_t>(sizes.size()));
  // The images follow a 6-byte header and one 16-byte entry per size, so with three sizes the
  // first starts at 54.
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(static_cast<char>(sizes[i]));
    out.push_back(static_cast<char>(sizes[i]));
    out.push_back(0);
    out.push_back(0);
    appendLE16(out, 1);
    appendLE16(out, 32);
    appendLE32(out, static_cast<uint32_t>(images[i].size()));
    appendLE32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) out += img;
  return out;
}

Status writeOwnerOnly(const std::string& path, std::string_view data) {
  base::AtomicWrite w;
  w.mode = kStagedFileMode;
  // Two windows opened at once stage the same paths; separate temporary files keep one writer out
  // of the other's unfinished file.
  w.unique_temp = true;
  return base::WriteFileAtomic(path, data, w);
}

bool hasControlOrBlank(std::string_view s) {
  // Read as unsigned, so bytes from 0x80 up pass; as negative signed values they would fall under
  // the first test.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

// The window's process: its standard error is kept until it ends.
void ManageWindows::watch(std::unique_ptr<platform::exec::Child> child) {
  // Shared because both the watching task and the branch for a failed Spawn need the child.
  std::shared_ptr<platform::exec::Child> watched(std::move(child));
  const bool started = watchers_.Spawn("manage-window", [watched](std::stop_token stop) {
    auto out = watched->Wait(stop);
    // No result comes back when the tray closes first: the window runs on and no exit is logged.
    if (!out) return;
    const std::string err = base::TrimSpaceCopy(out->output);
    if (out->error || !err.empty()) {
      base::Logf("[manage] popup exited: err={} stderr={}", out->error ? out->error->message() : "<nil>",
                 base::GoQuote(err));
    } else {
      base::LogLine("[manage] popup exited cleanly");
    }
  });
  if (!started) {
    // The stop is requested before Wait is called, so the caller's thread is not held until the
    // window closes.
    std::stop_source gone;
    gone.request_stop();
    (void)watched->Wait(gone.get_token());  // lets it go unwatched
  }
}

const std::string_view kManageScript =
    "# Quillmesh - Manage Connections\r\n"
    "# Lists the stored site connections with their state and throughput, connects,\r\n"
    "# disconnects and deletes them through the local API, and shows the logs.\r\n"
    "param(\r\n"
    "    [string]$Url = \"\",\r\n"
    "    [string]$LogPath = \"\",\r\n"
    "    [string]$IconPath = \"\",\r\n"
    "    [string]$TokenPath = \"\"\r\n"
    ")\r\n"
    "$ErrorActionPreference = \"Stop\"\r\n"
    "& qmesh-manage -Url $Url -LogPath $LogPath -IconPath $IconPath -TokenPath $TokenPath\r\n"
    "exit $LASTEXITCODE\r\n";

const std::string& manageIconBytes() {
  static const std::string icon = buildIcon({16, 32, 48});
  return icon;
}

ManageHooks DefaultManageHooks() {
  return ManageHooks{[](const std::string& name) { return platform::exec::LookPath(name); }};
}

ManageWindows::ManageWindows(ManageHooks hooks) : hooks_(std::move(hooks)) {}

ManageWindows::~ManageWindows() = default;

std::string defaultDashboardURL() { return "https://" + std::string(base::kDefaultControlPlaneDomain); }

std::string dashboardURL(const std::string& server_url) {
  std::string u = server_url;
  if (u.ends_with("/")) u.pop_back();
  if (u.ends_with("/api")) u.resize(u.size() - 4);
  // "/" and "/api/" are both stripped to nothing and end here. The scheme is not looked at;
  // browsableURL does that for the fallback.
  if (u.empty()) return defaultDashboardURL();
  return u;
}

std::string browsableURL(const std::string& url) {
  std::string_view rest;
  if (url.size() > 7 && base::EqualFold(std::string_view(url).substr(0, 7), "http://")) {
    rest = std::string_view(url).substr(7);
  } else if (url.size() > 8 && base::EqualFold(std::string_view(url).substr(0, 8), "https://")) {
    rest = std::string_view(url).substr(8);
  } else {
    return defaultDashboardURL();
  }
  const auto host_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, host_end);
  if (authority.empty() || authority.starts_with(":") || authority.starts_with("@") || hasControlOrBlank(url))
    return defaultDashboardURL();
  return url;
}

Result<std::string> resolvePowerShell(const ManageHooks& hooks) {
  // The search path is asked first, for "powershell" before "pwsh"; the fixed place under
  // SystemRoot is tried only when both are missing or there is no hook.
  if (hooks.lookPath)
    for (const char* name : {"powershell", "pwsh"})
      if (auto p = hooks.lookPath(name)) return *p;
  if (auto root = base::LookupEnv("SystemRoot"); root && !root->empty()) {
    const std::string p =
        base::JoinPath(base::JoinPath(base::JoinPath(base::JoinPath(*root, "System32"), "WindowsPowerShell"), "v1.0"),
                       "powershell.exe");
    if (base::FileExists(p)) return p;
  }
  return Fail("file does not exist");
}

Result<std::string> manageStagingDir() { return base::UserStagingDir(); }

Status writePS1WithBOM(const std::string& path, std::string_view content) {
  // Windows PowerShell reads a script without this mark in the system's ANSI code page, so the
  // mark keeps text beyond ASCII intact.
  std::string data = "\xEF\xBB\xBF";
  data.append(content);
  return writeOwnerOnly(path, data);
}

Result<std::string> stageManageScript() {
  QM_TRY(std::string dir, manageStagingDir());
  const std::string path = base::JoinPath(dir, kManageScriptName);
  QM_CHECK(writePS1WithBOM(path, kManageScript));
  return path;
}

// Unlike a failed script, a failed icon does not stop the launch: the empty path is passed on as
// -IconPath.
std::string stageManageIcon() {
  auto dir = manageStagingDir();
  if (!dir) {
    base::Logf("[manage] mkdir for icon staging failed: {}", dir.error());
    return "";
  }
  const std::string path = base::JoinPath(*dir, kManageIconName);
  if (auto st = writeOwnerOnly(path, manageIconBytes()); !st) {
    base::Logf("[manage] write icon failed: {}", st.error());
    return "";
  }
  return path;
}

std::string windowsDaemonLogPath() {
  for (const char* var : {"PROGRAMDATA", "LOCALAPPDATA"}) {
    const std::string root = base::Getenv(var);
    // An empty variable counts as unset and the next one is tried. Whether the log exists is not
    // checked.
    if (!root.empty())
      return base::JoinPath(base::JoinPath(base::JoinPath(root, "Quillmesh"), "Logs"), "daemon.log");
  }
  return "";
}

void openDashboardFallback(const ManageHooks& hooks, const std::string& server_url) {
  // The address is trimmed first and tested second, so the test sees exactly what rundll32 will
  // get. The system's handler also opens other kinds of address, such as "file:", which is why the
  // test comes before the launch.
  const std::string url = browsableURL(dashboardURL(server_url));
  auto started = platform::exec::StartDetached(hooks.rundll32, {"url.dll,FileProtocolHandler", url});
  if (!started) base::Logf("[manage] fallback browser launch failed: {}", started.error());
}

void ManageWindows::ShowManageTunnels(const std::string& server_url) {
  auto ps = resolvePowerShell(hooks_);
  if (!ps) {
    base::Logf("[manage] PowerShell not found: {} \u2014 opening dashboard in browser", ps.error());
    return openDashboardFallback(hooks_, server_url);
  }
  const std::string log_path = windowsDaemonLogPath();
  const std::string url = dashboardURL(server_url);
  auto script = stageManageScript();
  if (!script) {
    base::Logf("[manage] failed to stage script: {} \u2014 opening dashboard in browser", script.error());
    return openDashboardFallback(hooks_, server_url);
  }
  const std::string icon = stageManageIcon();
  // Every value is an argument of its own, never text inside the script.
  const std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                         "-ExecutionPolicy", "Bypass", "-File", *script, "-Url", url,
                                         "-LogPath", log_path, "-IconPath", icon, "-TokenPath",
                                         daemonauth::TokenPath()};
  auto child = platform::exec::StartCollectingStderr(*ps, args);
  if (!child) {
    base::Logf("[manage] failed to spawn PowerShell: {} \u2014 opening dashboard in browser", child.error());
    return openDashboardFallback(hooks_, server_url);
  }
  // Logged before watch, which takes the child over and leaves the pointer here empty.
  base::Logf("[manage] popup launched (pid={})", (*child)->Pid());
  watch(std::move(*child));
}

}  // namespace qmesh::daemon
