#include "client/internal/daemon/deps.h"

#include "base/env.h"
#include "base/file.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

StopSignal::StopSignal() : StopSignal(base::WithCancel(base::Context::Background())) {}

StopSignal::StopSignal(std::pair<base::Context, base::CancelFunc> c)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)), gives_(std::make_shared<std::atomic<int>>(0)) {}

void StopSignal::Give() {
  gives_->fetch_add(1);
  cancel_();
}

namespace {

Error notWired(std::string_view what) { return Errorf("{} is not available in this build", what); }

Deps makeDefaults() {
  Deps d;
  d.dataDir = [] {
    const std::string pd = base::Getenv("PROGRAMDATA");
    if (!pd.empty()) return base::JoinPath(pd, "Quillmesh");
    return base::JoinPath(base::Getenv("HOME"), ".quillmesh");
  };
  d.ensureACLs = [](const std::string&) {};
  d.writeKeyFileSecure = [](const std::string& path, const std::string& bytes) {
    return base::WriteFile(path, bytes, 0600);
  };
  d.tokenPath = [] { return std::string(); };
  d.loadOrCreateTokenFile = [](const std::string&) -> Result<std::string> { return Fail(notWired("token file")); };
  d.validateToken = [](std::string_view) -> Status { return Fail("daemon auth token not configured"); };
  d.listTunnels = []() -> Result<std::vector<ConfigPtr>> { return std::vector<ConfigPtr>{}; };
  d.loadTunnel = [](const std::string&) -> Result<ConfigPtr> { return Fail(notWired("tunnel store")); };
  d.removeTunnel = [](const std::string&) -> Status { return Fail(notWired("tunnel store")); };
  d.startTunnel = [](const TunnelStartConfig&) -> Result<TunnelPtr> { return Fail(notWired("tunnel engine")); };
  d.newStatsPoller = [](const TunnelPtr&, const std::string&, const std::string&) -> PollerPtr { return nullptr; };
  d.stopTunnelHelper = stopTunnelHelperDefault;
  // The heartbeat and firewall-sync tasks come with their own packages; until
  // then a connect starts none and the stop signals are merely given.
  d.startFirewallSync = [](const ConfigPtr&, const TunnelPtr&) { return std::make_shared<StopSignal>(); };
  d.startHeartbeat = [](const ConfigPtr&, const StopPtr&) {};
  d.dropFirewallCaches = [](const std::string&) {};
  d.sweepDuplicateTunnels = [] {};
  d.hydrateAuthHealth = [] {};
  d.sweepOrphanFirewallRules = [] {};
  d.startFirewallOrphanGC = [] {};
  // Unattended registration comes with enrolment; whatever its outcome it
  // then starts the screen-share signalling.
  d.autoConnect = [] { StartScreenShareSignaling(); };
  d.runWithTray = [](std::function<void()> serve, const std::string&) { serve(); };
  return d;
}

}  // namespace

Deps& deps() {
  static Deps d = makeDefaults();
  return d;
}

}  // namespace qmesh::daemon
