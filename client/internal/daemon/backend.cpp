/*
 * Builds one service object out of option tables, starts its background work and takes it down
 * again. A host fills the options, the constructor checks them and creates the components, and
 * `StartBackground` sets them going until `Stop` ends them. Components reach each other through
 * callbacks and references to the backend that are followed at call time, so one may name another
 * that is constructed later. `mu_` guards the token, the serving server and its port, the
 * screen-share controller and the stopped flag.
 */
#include "client/internal/daemon/backend.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/testswitches.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/enroll.h"
#include "client/internal/daemon/heartbeat.h"
#include "base/pieces.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/sharing/consoledesktop.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::daemon {

namespace {

// Bounds two separate waits: the local API server's shutdown and the join of the task group.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// End-to-end tests shorten the heartbeat's two intervals.
void applyTestTimings(TunnelManager::Timings& t, const base::TestSwitches& sw) {
  // An unset switch leaves the built-in interval in place, so a run without switches keeps
  // production timing.
  if (sw.heartbeatInterval) t.heartbeatInterval = *sw.heartbeatInterval;
  if (sw.backoffInterval) t.backoffInterval = *sw.backoffInterval;
}

// And the dispatcher's round and the stay window's times.
void applyTestTimings(sharing::Timings& t, const base::TestSwitches& sw) {
  // Each pair points at an optional switch and at the field it overrides. In the loop `*value` is
  // the optional and `**value` its duration: with only `shareStayWindow` set to 200 ms,
  // `stayWindow` becomes 200 ms and the other four fields keep their defaults.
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
  // The closures hold the backend by reference, so it must outlive every live entry;
  // `Backend::Stop` ends the tunnels before any member is destroyed.
  return EntryTasks{
      [&backend](const ConfigPtr& cfg, const TunnelPtr& tun) { return backend.Firewall().StartSync(cfg, tun); },
      [&backend](const ConfigPtr& cfg, const StopPtr& stop) { return startHeartbeatTask(backend.Tunnels(), cfg, stop); },
      [&backend](const std::string& agent_id) { backend.Firewall().DropAgent(agent_id); }};
}

// What the 401 table of `backend` uses of it: the ids in its tunnel store.
AuthHealth::Services authHealthServices(Backend& backend) {
  // The store is listed on each call, not when the table is built. A failed listing returns its
  // error from `QM_TRY`, so the 401 table can tell "no tunnels stored" from "store unreadable".
  return AuthHealth::Services{.storedAgentIDs = [&backend]() -> Result<std::vector<std::string>> {
    QM_TRY(auto listed, backend.AgentHooks().listTunnelMetadata());
    std::vector<std::string> ids;
    for (const auto& t : listed) ids.push_back(t.AgentID);
    return ids;
  }};
}

// What the firewall component of a backend uses of it: the live tunnels'
// interfaces, its tunnel store, its 401 table, its data folder and version.
class FirewallServicesOf final : public firewall::Services {
 public:
  explicit FirewallServicesOf(Backend& b) : b_(b) {}
  std::vector<std::string> LiveInterfaces() override {
    std::vector<std::string> out;
    for (const auto& ts : b_.Tunnels().ActiveTunnels()) {
      // An active entry can be without a tunnel object, and a tunnel can lack a kernel name; both
      // are left out, so the firewall gets only usable interface names.
      if (!ts.Tunnel) continue;
      if (auto [name, ok] = ts.Tunnel->KernelIfname(); ok && !name.empty()) out.push_back(std::move(name));
    }
    return out;
  }
  Result<ConfigPtr> LoadTunnel(const std::string& id) override { return b_.Hooks().loadTunnel(id); }
  bool IsAgentUnauthorized(const std::string& id) override { return b_.Auth().IsUnauthorized(id); }
  std::pair<int, bool> MarkAgentUnauthorized(const std::string& id) override { return b_.Auth().MarkUnauthorized(id); }
  bool IsUnauthorizedError(const Error& err) override { return isUnauthorizedError(err); }
  // The firewall borrows the tunnel manager's back-off, so a test that shortens `backoffInterval`
  // shortens both.
  std::chrono::milliseconds AuthBackoff() override { return b_.Tunnels().timings().backoffInterval; }
  std::string DataDir() override { return b_.Hooks().dataDir(); }
  std::string Version() override { return b_.Version(); }

 private:
  Backend& b_;
};

}  // namespace

Backend::Options ServiceOptions(const std::string& server_url, const std::string& version) {
  Backend::Options o;  // fresh production tables
  o.serverURL = server_url;
  o.version = version;
  applyTestTimings(o.tunnelTimings, base::TestSwitchesFromEnv());
  // Runs when the screen share is started, not here, so the environment is read a second time at
  // that point for the sharing times.
  o.newScreenShare = [](Backend& backend) {
    sharing::ScreenShare::Options share{.desktop = sharing::NewConsoleDesktopPlatform()};
    applyTestTimings(share.timings, base::TestSwitchesFromEnv());
    return std::make_shared<sharing::ScreenShare>(screenShareServices(backend), std::move(share));
  };
  return o;
}

namespace {

// The backend is built whole: its tables hold every value it and its
// components call; and the tables' own control-plane clients trust the
// options' authority.
Backend::Options complete(Backend::Options o) {
  // The two table pointers are checked on their own first, because the next check dereferences
  // them.
  base::RequirePieces("backend", {{"deps", o.deps != nullptr}, {"agentDeps", o.agentDeps != nullptr}});
  const Deps& d = *o.deps;
  base::RequirePieces("backend", {{"deps.dataDir", bool(d.dataDir)},
                            {"deps.validateToken", bool(d.validateToken)},
                            {"deps.runWithTray", bool(d.runWithTray)},
                            {"agentDeps.listTunnelMetadata", bool(o.agentDeps->listTunnelMetadata)}});
  if (o.controlPlaneCAFile.empty()) return o;
  // This changes the shared table in place, so whoever else holds the `agentDeps` pointer sees the
  // replaced clients too. The firewall's hooks are a plain member of the options and change only
  // here.
  SetControlPlaneAuthority(*o.agentDeps, o.controlPlaneCAFile);
  firewall::SetControlPlaneAuthority(o.firewallHooks, o.controlPlaneCAFile);
  return o;
}

}  // namespace

// Initialisation follows the member order in the class. `options_` comes first because everything
// reads it, and `auth_` precedes `tunnels_`, which takes a reference to it. The firewall adapter
// just stores the backend reference. `takeFirewallStatuses` names `firewall_` before it exists,
// which works only while the tunnel manager doesn't call it during construction. After this,
// `options_.firewallHooks` has been moved from. A controller passed in the options leaves
// `ownsShare_` false.
Backend::Backend(Options options)
    : options_(complete(std::move(options))),
      firewallServices_(std::make_unique<FirewallServicesOf>(*this)),
      auth_(std::make_unique<AuthHealth>(authHealthServices(*this))),
      tunnels_(std::make_unique<TunnelManager>(TunnelManager::Services{
          .hooks = options_.deps,
          .agentHooks = options_.agentDeps,
          .auth = *auth_,
          .version = options_.version,
          .capabilities = [this] { return agentCapabilities(*this); },
          .startSignaling = [this] { StartScreenShareSignaling(*this); },
          .takeFirewallStatuses = [this](const std::string& agent_id) { return firewall_->TakeStatuses(agent_id); }},
          options_.tunnelTimings)),
      firewall_(std::make_unique<firewall::Firewall>(*firewallServices_, std::move(options_.firewallHooks),
                                                     options_.firewallTimings)),
      // The service's accepted router keys live with its data.
      bridge_(options_.serverURL, dashboard::SettingsFromEnvironment(),
              [this] { return Hooks().dataDir() + "/known_hosts"; },
              options_.controlPlaneCAFile),
      share_(std::move(options_.screenShare)) {
  if (!options_.workerToken) options_.workerToken = std::make_shared<workerauth::TokenSlot>();
  // Installed last because these tasks use the firewall, which now exists.
  tunnels_->SwapEntryTasks(serviceEntryTasks(*this));
}

// `Stop` runs in the body, while every member is still alive for the tasks being joined.
Backend::~Backend() {
  Stop();
  base::SecureZero(localToken_);
}

void Backend::SetLocalToken(std::string token) {
  std::lock_guard lk(mu_);
  // Wiped before the move, since assignment could free or reuse the old buffer with the token
  // still in it.
  base::SecureZero(localToken_);
  localToken_ = std::move(token);
}

Status Backend::CheckLocalToken(std::string_view authorization) const {
  std::string expected;
  {
    std::lock_guard lk(mu_);
    // Copied so that the validation hook runs without `mu_` held; the copy is wiped after use.
    expected = localToken_;
  }
  auto st = Hooks().validateToken(authorization, expected);
  base::SecureZero(expected);
  return st;
}

void Backend::StartScreenShare() {
  if (!options_.newScreenShare) return;
  // The factory below runs under `mu_`, which is not recursive, so it must not call
  // `ScreenShare()` or `Port()` on this backend. Holding the lock keeps two callers from each
  // making a controller.
  std::lock_guard lk(mu_);
  if (!share_ && !stopped_) {
    share_ = options_.newScreenShare(*this);
    // A factory that returns null leaves nothing owned, and a later call tries again.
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
    // Of two concurrent callers only one receives the pointer. `Stop` is called after the lock is
    // released, so tasks it joins can still take `mu_`.
    s = std::exchange(share_, nullptr);
    owned = std::exchange(ownsShare_, false);
  }
  if (s && owned) s->Stop();
}

bool Backend::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  return tasks_.Spawn(std::move(name), std::move(fn));
}

// Unattended registration comes last, after leftover temporary files and duplicate tunnels are
// dealt with and the 401 table is hydrated.
void Backend::StartBackground() {
  const auto& d = Hooks();
  if (base::EnvSwitch("QUILLMESH_PPROF")) Spawn("qm-pprof", [this](std::stop_token st) { runPprof(*this, st); });
  d.stopTunnelHelper();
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
    // Set before anything is stopped, so `StartScreenShare` can't create a controller during the
    // teardown. A second caller returns at once, even if the first is still working. The lock is
    // dropped before the joins because running tasks may need it.
    stopped_ = true;
  }
  // Tunnels first: their tasks remove the interfaces' filters.
  Tunnels().Stop();
  firewall_->Stop();
  tasks_.StopAndJoin(kShutdownGrace);
  StopScreenShare();
}

}  // namespace qmesh::daemon
