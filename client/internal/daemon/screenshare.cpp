#include "client/internal/daemon/screenshare.h"


#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/sharing/consoledesktop.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/screenshare/spawn.h"
#include "client/internal/workerauth/workerauth.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

std::mutex shareMu;
std::shared_ptr<sharing::ScreenShare> current;

// Tests only: milliseconds in place of the dispatcher's round and the stay
// window's times, so an end-to-end run sees them pass.
void applyTestTimingsFromEnv(sharing::Timings& t) {
  const std::pair<const char*, sharing::Duration*> slots[] = {
      {"QMESH_TEST_SS_DISPATCH_MS", &t.dispatcherPeriod},
      {"QMESH_TEST_SS_STAY_MS", &t.stayWindow},
      {"QMESH_TEST_SS_VIEWER_WATCH_MS", &t.viewerWatchInterval},
      {"QMESH_TEST_SS_RECHECK_MS", &t.teardownRecheckInterval},
      {"QMESH_TEST_SS_CEILING_MS", &t.stayWindowCeiling},
  };
  for (const auto& [name, slot] : slots)
    if (int ms = base::PositiveIntEnv(name)) *slot = std::chrono::milliseconds(ms);
}

}  // namespace

bool WorkerInstalled() { return screenshare::WorkerInstalled(); }

sharing::Services screenShareServices() {
  sharing::Services s;
  s.activeTunnels = [] {
    std::vector<sharing::LiveTunnel> out;
    for (const auto& ts : ActiveTunnels()) {
      if (!ts.Config) continue;
      out.push_back({ts.Config->AgentID, ts.Config->SiteName, ts.Config->ServerURL,
                     ts.Tunnel ? ts.Tunnel->VpnIP() : std::string()});
    }
    return out;
  };
  s.loadTunnel = [](const std::string& id) -> Result<config::TunnelConfig> {
    QM_TRY(auto cfg, deps().loadTunnel(id));
    return *cfg;
  };
  s.isAgentUnauthorized = IsAgentUnauthorized;
  s.markAgentUnauthorized = MarkAgentUnauthorized;
  s.workerInstalled = WorkerInstalled;
  s.validateWorkerToken = workerauth::Validate;
  (void)agentDeps();  // reads the test switches, the CA override among them
  s.caFile = agentapi::caFileOverride;
  return s;
}

std::shared_ptr<sharing::ScreenShare> screenShare() {
  std::lock_guard lk(shareMu);
  return current;
}

std::shared_ptr<sharing::ScreenShare> startScreenShare() {
  // Test runs without a supervisor hand the scripted worker its token here.
  if (const std::string t = base::Getenv("QMESH_TEST_WORKER_TOKEN"); !t.empty()) workerauth::SetToken(t);
  auto s = std::make_shared<sharing::ScreenShare>(screenShareServices(), nullptr,
                                                  sharing::NewConsoleDesktopPlatform());
  applyTestTimingsFromEnv(s->timings);
  std::lock_guard lk(shareMu);
  current = s;
  return s;
}

void stopScreenShare() {
  std::shared_ptr<sharing::ScreenShare> s;
  {
    std::lock_guard lk(shareMu);
    s = std::exchange(current, nullptr);
  }
  if (s) s->Stop();
}

ScreenShareStatus ScreenShareStatusNow() {
  auto s = screenShare();
  return s ? s->ScreenShareStatusNow() : ScreenShareStatus{};
}

std::vector<std::string> agentCapabilities() {
  if (auto s = screenShare()) return s->agentCapabilities();
  std::vector<std::string> caps;
  if (WorkerInstalled()) caps.emplace_back("vnc");
  if (auto cfg = config::Load(); cfg && !cfg->ScreenShareRequireApproval) caps.emplace_back("vnc:auto-allow");
  caps.emplace_back("os:windows");
  return caps;
}

void StartScreenShareSignaling() {
  if (auto s = screenShare()) s->StartScreenShareSignaling();
}

const std::vector<RouteName>& screenShareRouteNames() {
  static const std::vector<RouteName> routes = {
      {"/screen-share/status", ""},
      {"/screen-share/enable", "POST"},
      {"/screen-share/disable", "POST"},
      {"/screen-share/pending", ""},
      {"/screen-share/decide", "POST"},
      {"/screen-share/approve-decision", "POST"},
      {"/screen-share/auto-allow", ""},
      {"/screen-share/config", "GET or POST"},
      {"/screen-share/regenerate-password", "POST"},
      {"/screen-share/set-password", "POST"},
      {"/screen-share/ensure-password", "POST"},
      {"/tray/actions", "GET"},
      {"/tray/screenshare-status", "POST"},
      {"/screenshare-worker/actions", "GET"},
      {"/screenshare-worker/hello", "POST"},
      {"/screen-share/installed", ""},
      {"/screenshare/system-capture", "POST"},
      {"/screenshare/system-input", "POST"},
      {"/screenshare/system-mode", "POST"},
  };
  return routes;
}

}  // namespace qmesh::daemon
