#include "client/internal/daemon/backend.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/testswitches.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/enroll.h"
#include "client/internal/daemon/heartbeat.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/sharing/consoledesktop.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::daemon {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// End-to-end tests shorten the heartbeat's two intervals.
void applyTestTimings(TunnelManager::Timings& t, const base::TestSwitches& sw) {
  if (sw.heartbeatInterval) t.heartbeatInterval = *sw.heartbeatInterval;
  if (sw.backoffInterval) t.backoffInterval = *sw.backoffInterval;
}

// And the dispatcher's round and the stay window's times.
void applyTestTimings(sharing::Timings& t, const base::TestSwitches& sw) {
  const std::pair<const std::optional<std::chrono::milliseconds>*, sharing::Duration*> slots[] = {
      {&sw.shareDispatchPeriod, &t.dispatcherPeriod}, {&sw.shareStayWindow, &t.stayWindow},
      {&sw.shareViewerWatch, &t.viewerWatchInterval}, {&sw.shareRecheck, &t.teardownRecheckInterval},
      {&sw.shareCeiling, &t.stayWindowCeiling},
  };
  for (const auto& [value, slot] : slots)
    if (*value) *slot = **value;
}

// What each live entry of `backend`'s tunnel manager runs beside its
// tunnel: the firewall sync and the heartbeat, and the firewall caches it
// drops, each working for that backend whoever asked for the connect.
EntryTasks serviceEntryTasks(Backend& backend) {
  return EntryTasks{
      [&backend](const ConfigPtr& cfg, const TunnelPtr& tun) { return backend.Firewall().StartSync(cfg, tun); },
      [&backend](const ConfigPtr& cfg, const StopPtr& stop) { return startHeartbeatTask(backend.Tunnels(), cfg, stop); },
      [&backend](const std::string& agent_id) { backend.Firewall().DropAgent(agent_id); }};
}

// What the 401 table of `backend` uses of it: the ids in its tunnel store.
AuthHealth::Services authHealthServices(Backend& backend) {
  return AuthHealth::Services{.storedAgentIDs = [&backend]() -> Result<std::vector<std::string>> {
    const auto& list = backend.AgentHooks().listTunnelMetadata;
    if (!list) return Fail("no tunnel store");
    QM_TRY(auto listed, list());
    std::vector<std::string> ids;
    for (const auto& t : listed) ids.push_back(t.AgentID);
    return ids;
  }};
}

}  // namespace

Backend::Options ServiceOptions(const std::string& server_url, const std::string& version) {
  Backend::Options o;  // fresh production tables
  o.serverURL = server_url;
  o.version = version;
  applyTestTimings(o.tunnelTimings, base::TestSwitchesFromEnv());
  o.newScreenShare = [](Backend& backend) {
    auto s = std::make_shared<sharing::ScreenShare>(screenShareServices(backend), nullptr,
                                                    sharing::NewConsoleDesktopPlatform());
    applyTestTimings(s->timings, base::TestSwitchesFromEnv());
    return s;
  };
  return o;
}

firewall::Services FirewallServices(Backend& backend) {
  firewall::Services s;
  s.liveInterfaces = [&backend] {
    std::vector<std::string> out;
    for (const auto& ts : backend.Tunnels().ActiveTunnels()) {
      if (!ts.Tunnel) continue;
      if (auto [name, ok] = ts.Tunnel->KernelIfname(); ok && !name.empty()) out.push_back(std::move(name));
    }
    return out;
  };
  s.loadTunnel = [&backend](const std::string& id) -> Result<ConfigPtr> {
    const auto& load = backend.Hooks().loadTunnel;
    if (!load) return Fail("no tunnel store");
    return load(id);
  };
  s.isAgentUnauthorized = [&backend](const std::string& id) { return backend.Auth().IsUnauthorized(id); };
  s.markAgentUnauthorized = [&backend](const std::string& id) { return backend.Auth().MarkUnauthorized(id); };
  s.isUnauthorizedError = isUnauthorizedError;
  s.authBackoff = [&backend] { return backend.Tunnels().timings().backoffInterval; };
  s.dataDir = [&backend] { return backend.Hooks().dataDir ? backend.Hooks().dataDir() : std::string(); };
  s.version = backend.Version();
  return s;
}

namespace {

// The tables' own control-plane clients trust the options' authority.
Backend::Options withControlPlaneAuthority(Backend::Options o) {
  if (o.controlPlaneCAFile.empty()) return o;
  if (o.agentDeps) SetControlPlaneAuthority(*o.agentDeps, o.controlPlaneCAFile);
  firewall::SetControlPlaneAuthority(o.firewallHooks, o.controlPlaneCAFile);
  return o;
}

}  // namespace

Backend::Backend(Options options)
    : options_(withControlPlaneAuthority(std::move(options))),
      auth_(std::make_unique<AuthHealth>(authHealthServices(*this))),
      tunnels_(std::make_unique<TunnelManager>(TunnelManager::Services{
          .hooks = options_.deps,
          .agentHooks = options_.agentDeps,
          .auth = auth_.get(),
          .version = options_.version,
          .capabilities = [this] { return agentCapabilities(*this); },
          .startSignaling = [this] { StartScreenShareSignaling(*this); }},
          options_.tunnelTimings)),
      firewall_(std::make_unique<firewall::Firewall>(FirewallServices(*this), std::move(options_.firewallHooks),
                                                     options_.firewallTimings)),
      // The service's accepted router keys live with its data.
      bridge_(options_.serverURL, dashboard::SettingsFromEnvironment(),
              [this] { return Hooks().dataDir ? Hooks().dataDir() + "/known_hosts" : std::string(); },
              options_.controlPlaneCAFile),
      share_(std::move(options_.screenShare)) {
  if (!options_.workerToken) options_.workerToken = std::make_shared<workerauth::TokenSlot>();
  tunnels_->SwapEntryTasks(serviceEntryTasks(*this));
  tunnels_->hooks.takeFirewallStatuses = [this](const std::string& agent_id) {
    return firewall_->TakeStatuses(agent_id);
  };
}

Backend::~Backend() {
  Stop();
  base::SecureZero(localToken_);
}

void Backend::SetLocalToken(std::string token) {
  std::lock_guard lk(mu_);
  base::SecureZero(localToken_);
  localToken_ = std::move(token);
}

Status Backend::CheckLocalToken(std::string_view authorization) const {
  std::string expected;
  {
    std::lock_guard lk(mu_);
    expected = localToken_;
  }
  auto st = Hooks().validateToken ? Hooks().validateToken(authorization, expected)
                                  : Status(Fail("no local API token check"));
  base::SecureZero(expected);
  return st;
}

void Backend::StartScreenShare() {
  if (!options_.newScreenShare) return;
  std::lock_guard lk(mu_);
  if (!share_ && !stopped_) {
    share_ = options_.newScreenShare(*this);
    ownsShare_ = share_ != nullptr;
  }
}

std::shared_ptr<sharing::ScreenShare> Backend::ScreenShare() const {
  std::lock_guard lk(mu_);
  return share_;
}

void Backend::StopScreenShare() {
  std::shared_ptr<sharing::ScreenShare> s;
  bool owned;
  {
    std::lock_guard lk(mu_);
    s = std::exchange(share_, nullptr);
    owned = std::exchange(ownsShare_, false);
  }
  if (s && owned) s->Stop();
}

bool Backend::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  return tasks_.Spawn(std::move(name), std::move(fn));
}

void Backend::StartBackground() {
  const auto& d = Hooks();
  if (base::EnvSwitch("QUILLMESH_PPROF")) Spawn("qm-pprof", [this](std::stop_token st) { runPprof(*this, st); });
  if (d.stopTunnelHelper) d.stopTunnelHelper();
  removeStaleTempFiles(base::JoinPath(d.dataDir(), "tunnels"));
  SweepDuplicateTunnels(Tunnels());
  Auth().HydrateFromStateFile();
  firewall_->StartBackground();
  // Unattended registration; whatever its outcome, the screen-share
  // signalling starts after it.
  Tunnels().StartAutoConnect();
}

void Backend::SetServing(http::Server* server) {
  std::lock_guard lk(mu_);
  serving_ = server;
  port_ = server ? server->Port() : 0;
}

int Backend::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

void Backend::StopServing() {
  std::lock_guard lk(mu_);
  if (serving_) serving_->Shutdown(kShutdownGrace);
}

void Backend::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Tunnels first: their tasks remove the interfaces' filters.
  Tunnels().Stop();
  firewall_->Stop();
  tasks_.StopAndJoin(kShutdownGrace);
  StopScreenShare();
}

}  // namespace qmesh::daemon
