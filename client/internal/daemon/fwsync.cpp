// The firewall-sync task of one live tunnel, the start-up sweep and the
// orphan collector.
#include "client/internal/daemon/fwsync.h"

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/heartbeat.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

namespace qmesh::daemon {

namespace {

using Clock = std::chrono::steady_clock;

// The Tunnel as the sync task's resolver.
class tunnelResolver final : public ifnameResolver {
 public:
  explicit tunnelResolver(TunnelPtr t) : t_(std::move(t)) {}
  std::pair<std::string, bool> KernelIfname() const override {
    if (!t_) return {"", false};
    return t_->KernelIfname();
  }

 private:
  TunnelPtr t_;
};

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

// ---- Interface ownership ----------------------------------------------------

uint64_t ifaceOwnership::NewGeneration() {
  std::lock_guard lk(mu_);
  return ++next_;
}

std::shared_ptr<std::mutex> ifaceOwnership::lockFor(const std::string& ifname) {
  std::lock_guard lk(mu_);
  auto& l = locks_[ifname];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

bool ifaceOwnership::WithClaim(const std::string& ifname, uint64_t gen, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  std::lock_guard held(*l);
  {
    std::lock_guard lk(mu_);
    auto& o = owners_[ifname];
    if (gen < o.gen) return false;
    if (gen > o.gen || !o.running) o = Owner{gen, true};
  }
  fn();
  return true;
}

void ifaceOwnership::WithLock(const std::string& ifname, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  std::lock_guard held(*l);
  fn();
}

bool ifaceOwnership::WithUnowned(const std::string& ifname, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  std::lock_guard held(*l);
  {
    std::lock_guard lk(mu_);
    auto it = owners_.find(ifname);
    if (it != owners_.end() && it->second.running) return false;
  }
  fn();
  return true;
}

void ifaceOwnership::Release(const std::string& ifname, uint64_t gen) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(ifname);
  if (it != owners_.end() && it->second.gen == gen) it->second.running = false;
}

std::vector<std::string> ifaceOwnership::Names() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, l] : locks_) out.push_back(name);
  return out;
}

// ---- Reconcile passes -------------------------------------------------------

uint64_t syncPasses::Join() {
  std::lock_guard lk(mu_);
  tasks_[++next_] = Task{};
  return next_;
}

void syncPasses::Leave(uint64_t task) {
  {
    std::lock_guard lk(mu_);
    tasks_.erase(task);
  }
  cv_.notify_all();
}

void syncPasses::Pass(uint64_t task, const std::function<void()>& reconcile) {
  uint64_t answers = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = tasks_.find(task); it != tasks_.end()) answers = it->second.asked;
  }
  reconcile();
  {
    std::lock_guard lk(mu_);
    if (auto it = tasks_.find(task); it != tasks_.end()) it->second.done = std::max(it->second.done, answers);
  }
  cv_.notify_all();
}

bool syncPasses::AskAllAndWait(std::chrono::milliseconds limit, const std::function<void()>& wake) {
  std::map<uint64_t, uint64_t> want;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, t] : tasks_) want[id] = ++t.asked;
  }
  wake();
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& [id, asked] : want) {
      auto it = tasks_.find(id);
      if (it != tasks_.end() && it->second.done < asked) return false;
    }
    return true;
  });
}

// ---- Sync task ------------------------------------------------------------

TaskPtr startFirewallSync(Backend& backend, const ConfigPtr& cfg, const TunnelPtr& tun) {
  auto resolver = std::make_shared<tunnelResolver>(tun);
  return TunnelTask::Spawn("qm-fwsync", std::make_shared<StopSignal>(), [&backend, cfg, resolver](const StopPtr& stop) {
    runFirewallSync(backend, cfg, resolver, stop);
  });
}


void runFirewallSync(Backend& backend, const ConfigPtr& cfg, std::shared_ptr<ifnameResolver> resolver,
                     const StopPtr& stop) {
  auto& d = backend.FwHooks();
  auto& fw = backend.Firewall();
  auto& kicker = backend.Tunnels().firewallKicker;
  const std::string& site = cfg->SiteName;
  const std::string policy = resolveFirewallPolicy(backend);
  // Cancelled as soon as the stop signal is given.
  auto [ctx, cancel] = base::WithCancel(stop->Context());
  const uint64_t gen = fw.owners.NewGeneration();

  auto driver = d.newFirewallDriver();
  if (!driver) {
    if (driver.error().Is(clientfw::ErrDriverNotSupported))
      base::Logf("[firewall] {}: driver not supported on this platform; client-side enforcement disabled (waiting for stop)",
                 site);
    else
      base::Logf("[firewall] {}: driver construction failed: {} (disabled, waiting for stop)", site, driver.error());
    stop->Context().Wait();
    cancel();
    return;
  }
  if (auto store = d.loadConsentStore(FirewallConsentPath(backend)); !store) {
    base::Logf("[firewall] {}: consent store load failed: {} (disabled, waiting for stop)", site, store.error());
    stop->Context().Wait();
    cancel();
    return;
  }
  auto api = d.newFirewallAPI(agentapi::TrimTrailingSlashes(cfg->ServerURL), backend.Version());
  const reconcileInput in{cfg, resolver.get(), driver->get(), policy, api.get(), gen};

  // Registered before the first pass, so no kick after it is lost.
  auto& passes = fw.passes;
  const uint64_t self = passes.Join();
  auto [kicks, unregister] = kicker.Register();
  auto& queue = firewallQueue(backend);
  const size_t before = queue.Len();
  passes.Pass(self, [&] { doFirewallReconcile(backend, ctx, in); });
  if (before <= 1 && queue.Len() >= 2) queue.NotifyConsolidated(ctx);

  const auto period = d.reconcilePeriod;
  auto nextTick = Clock::now() + period;
  while (!ctx.Done()) {
    const bool kicked = kicks->WaitUntil(nextTick, ctx);
    if (ctx.Done()) break;
    if (!kicked) {
      const auto now = Clock::now();
      if (now < nextTick) continue;
      while (nextTick <= now) nextTick += period;  // missed ticks are dropped
    }
    passes.Pass(self, [&] { doFirewallReconcile(backend, ctx, in); });
  }
  passes.Leave(self);

  cleanupFirewallOnDisconnect(backend, driver->get(), resolver.get(), site, gen);
  base::Logf("[firewall] {}: sync stopped", site);
  unregister();
  cancel();
  if (auto [ifname, ok] = resolver->KernelIfname(); ok) fw.owners.Release(ifname, gen);
  driver->reset();  // closes the engine session
}

void doFirewallReconcile(Backend& backend, const base::Context& ctx, const reconcileInput& in) {
  auto& d = backend.FwHooks();
  auto& fw = backend.Firewall();
  const std::string& site = in.cfg->SiteName;
  const std::string& agent = in.cfg->AgentID;
  auto [ifname, resolved] = in.resolver->KernelIfname();
  if (!resolved) {
    base::Logf("[firewall] {}: kernel ifname not yet resolved; skipping this reconcile cycle", site);
    return;
  }
  const std::string consent_path = FirewallConsentPath(backend);
  auto store = loadFirewallConsentCached(backend, consent_path);
  if (!store) {
    base::Logf("[firewall] {}: consent reload failed: {} (skipping this cycle)", site, store.error());
    return;
  }
  auto fresh = d.loadTunnelConfig(backend, agent);
  if (!fresh) {
    base::Logf("[firewall] {}: config load failed: {}", site, fresh.error());
    return;
  }
  const std::string token = (*fresh)->AgentToken;
  if (token.empty()) return;
  // No request while the agent's credentials are known to be revoked.
  if (d.isAgentUnauthorized(backend, agent)) return;

  Result<agentapi::ConfigResp> resp = [&] {
    auto [fctx, fcancel] = base::WithTimeout(ctx, d.configFetchTimeout);
    auto r = in.api->GetConfig(fctx, token);
    fcancel();
    return r;
  }();
  if (!resp) {
    if (d.isUnauthorizedError(resp.error())) {
      const bool wasBroken = d.isAgentUnauthorized(backend, agent);
      auto [count, madeBroken] = d.markAgentUnauthorized(backend, agent);
      if (madeBroken) {
        base::Logf(
            "[firewall] {}: {} consecutive 401s — connection [{}] needs to be re-imported from the dashboard. Backing "
            "off to {}; download a fresh .qmesh and run `qmesh connections import <file>` to recover.",
            site, count, site, goDuration(backend.AgentHooks().backoffInterval));
        return;
      }
      if (wasBroken || d.isAgentUnauthorized(backend, agent)) return;
    }
    base::Logf("[firewall] {}: GetConfig failed: {}", site, resp.error());
    return;
  }
  if (ctx.Done()) return;
  setOrgFirewallEnabled(backend, agent, resp->ManagedFirewallEnabled);
  if (!resp->ManagedFirewallEnabled) {
    fw.statuses.drop(agent);
    fw.rules.dropAgent(agent);
    return;
  }
  fw.rules.set(agent, resp->FirewallRules);
  std::vector<clientfw::Rule> desired;
  for (const auto& r : resp->FirewallRules) {
    if (r.SourcePeerVpnIP.empty()) continue;
    desired.push_back({r.RuleID, r.SourcePeerVpnIP, ifname, static_cast<int>(r.Port), r.Proto});
  }

  // The reconcile gets the task's own context: the driver does not consult
  // it, and the notifications of newly queued rules run with it, so they
  // outlive this pass and end only with the task.
  std::vector<FwStatusReport> reports;
  const bool owned = fw.owners.WithClaim(ifname, in.generation, [&] {
    if (ctx.Done()) return;
    // A decision or kill-switch change saved while this pass fetched the
    // rules must win: read the consent again under the interface's lock.
    if (auto again = loadFirewallConsentCached(backend, consent_path)) store = std::move(again);
    auto [r, err] = clientfw::ReconcileWithQueue(ctx, ifname, desired, store->get(), &firewallQueue(backend), in.driver,
                                                 in.policy);
    if (!err) base::Logf("[firewall] {}: Reconcile failed: {}", site, err.error());
    reports = std::move(r);
  });
  if (!owned || ctx.Done()) return;
  fw.statuses.set(agent, std::move(reports));
}

void cleanupFirewallOnDisconnect(Backend& backend, clientfw::Driver* driver, const ifnameResolver* resolver,
                                 const std::string& site, uint64_t generation) {
  if (driver == nullptr || resolver == nullptr) return;
  auto [ifname, ok] = resolver->KernelIfname();
  if (!ok) return;
  // Skipped when a newer task has taken the interface over.
  backend.Firewall().owners.WithClaim(ifname, generation, [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), backend.FwHooks().finalRemovalTimeout);
    if (auto st = driver->Remove(ctx, ifname); !st)
      base::Logf("[firewall] {}: cleanup on disconnect failed: {}", site, st.error());
    cancel();
  });
}

// ---- Start-up sweep and orphan collector ------------------------------------

void SweepOrphanFirewallRules(Backend& backend) {
  auto& d = backend.FwHooks();
  auto driver = d.newFirewallDriver();
  if (!driver) {
    if (!driver.error().Is(clientfw::ErrDriverNotSupported))
      base::Logf("[firewall] startup sweep: driver construction failed: {} (skipping)", driver.error());
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d.sweepTimeout);
  auto names = (*driver)->ListAllQuillmeshRules(ctx);
  if (!names) {
    base::Logf("[firewall] startup sweep: ListAllQuillmeshRules failed: {} (skipping)", names.error());
    cancel();
    return;
  }
  int removed = 0;
  for (const auto& n : *names) {
    if (auto st = (*driver)->Remove(ctx, n); !st)
      base::Logf("[firewall] startup sweep: Remove({}) failed: {}", n, st.error());
    else
      ++removed;
  }
  if (!names->empty())
    base::Logf("[firewall] startup sweep: removed {} orphan rule-sets across {} interfaces (ifnames: {})", removed,
               names->size(), joinNames(*names));
  cancel();
}

std::set<std::string> activeTunnelIfnames(Backend& backend) {
  std::set<std::string> out;
  for (const auto& ts : ActiveTunnels(backend.Tunnels())) {
    if (!ts.Tunnel) continue;
    auto [name, ok] = ts.Tunnel->KernelIfname();
    if (ok && !name.empty()) out.insert(name);
  }
  return out;
}

TaskPtr StartFirewallOrphanGC(Backend& backend) {
  return TunnelTask::Spawn("qm-firewall-gc", std::make_shared<StopSignal>(),
                           [&backend](const StopPtr& stop) { runFirewallOrphanGC(backend, stop); });
}

void runFirewallOrphanGC(Backend& backend, const StopPtr& stop) {
  auto driver = backend.FwHooks().newFirewallDriver();
  if (!driver) {
    if (driver.error().Is(clientfw::ErrDriverNotSupported))
      base::Logf("[firewall-gc] driver not supported on this platform; orphan-rule GC disabled");
    else
      base::Logf("[firewall-gc] driver construction failed: {} (disabled, waiting for stop)", driver.error());
    stop->Context().Wait();
    return;
  }
  const auto period = backend.FwHooks().gcPeriod;
  while (!stop->Context().WaitFor(period)) doFirewallOrphanGC(backend, driver->get());
  base::Logf("[firewall-gc] stopped");
}

void doFirewallOrphanGC(Backend& backend, clientfw::Driver* driver) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), backend.FwHooks().gcPassTimeout);
  auto names = driver->ListAllQuillmeshRules(ctx);
  if (!names) {
    base::Logf("[firewall-gc] ListAllQuillmeshRules failed: {} (will retry next tick)", names.error());
    cancel();
    return;
  }
  if (names->empty()) {
    cancel();
    return;
  }
  const auto live = activeTunnelIfnames(backend);
  std::vector<std::string> orphans;
  for (const auto& n : *names)
    if (!live.count(n)) orphans.push_back(n);
  int removed = 0;
  for (const auto& n : orphans) {
    // A sync task that is starting on this name owns it even before its
    // tunnel shows in the live list.
    backend.Firewall().owners.WithUnowned(n, [&] {
      if (auto st = driver->Remove(ctx, n); !st)
        base::Logf("[firewall-gc] Remove({}) failed: {}", n, st.error());
      else
        ++removed;
    });
  }
  if (!orphans.empty())
    base::Logf("[firewall-gc] removed {} orphan rule-sets (ifnames: {})", removed, joinNames(orphans));
  cancel();
}

}  // namespace qmesh::daemon
