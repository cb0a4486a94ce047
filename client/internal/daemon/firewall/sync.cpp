// The sync task of one live tunnel, the start-up sweep and the orphan
// collector.
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/firewall/detail.h"

namespace qmesh::daemon::firewall {

namespace {

using Clock = std::chrono::steady_clock;

// The Tunnel as the sync task's resolver.
class TunnelResolver final : public IfnameResolver {
 public:
  explicit TunnelResolver(TunnelPtr t) : t_(std::move(t)) {}
  std::pair<std::string, bool> KernelIfname() const override {
    // A null tunnel counts as a name that is not resolved: passes then skip their work and the
    // removal on stop returns at once.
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

// One pass's inputs, fixed for the task's life.
struct Firewall::Pass {
  ConfigPtr cfg;
  // The three raw pointers are borrowed: runSync's own locals keep the resolver, the driver and
  // the control plane alive until its last pass has returned.
  IfnameResolver* resolver = nullptr;
  clientfw::Driver* driver = nullptr;
  std::string policy;
  ControlPlane* api = nullptr;
  // Presented with each claim on the interface, so that a task with an outdated number cannot
  // touch what a newer task has applied.
  uint64_t generation = 0;
};

// ---- Sync task ------------------------------------------------------------

TaskPtr Firewall::StartSync(const ConfigPtr& cfg, const TunnelPtr& tun) {
  // The task captures this, so the Firewall has to outlive it; the config and the resolver are
  // shared and stay alive by themselves.
  auto resolver = std::make_shared<TunnelResolver>(tun);
  return TunnelTask::Spawn("qm-fwsync", std::make_shared<StopSignal>(), [this, cfg, resolver](const StopPtr& stop) {
    runSync(cfg, resolver, stop);
  });
}


// Runs one pass at once and further ones on a kick or a tick until the stop signal. A task that
// cannot build its driver or load the consent store does not end early: it waits for the stop,
// having joined no passes and registered for no kicks.
void Firewall::runSync(const ConfigPtr& cfg, std::shared_ptr<IfnameResolver> resolver, const StopPtr& stop) {
  auto& fw = *state_;
  const std::string& site = cfg->SiteName;
  // Read once, so a policy changed while this task runs reaches the next task, not this one.
  const std::string policy = resolvePolicy();
  // Cancelled as soon as the stop signal is given.
  auto [ctx, cancel] = base::WithCancel(stop->Context());
  const uint64_t gen = fw.owners.NewGeneration();

  auto driver = hooks_.newDriver();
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
  // This only checks that the file loads. The store is dropped here, and the passes read the
  // consent through loadConsentCached.
  if (auto store = hooks_.loadConsentStore(consentPath()); !store) {
    base::Logf("[firewall] {}: consent store load failed: {} (disabled, waiting for stop)", site, store.error());
    stop->Context().Wait();
    cancel();
    return;
  }
  auto api = hooks_.newControlPlane(agentapi::TrimTrailingSlashes(cfg->ServerURL), services_.Version());
  const Pass in{cfg, resolver.get(), driver->get(), policy, api.get(), gen};

  // Registered before the first pass, so no kick after it is lost.
  auto& passes = fw.passes;
  const uint64_t self = passes.Join();
  auto [kicks, unregister] = fw.kicker.Register();
  auto& q = queue();
  // The first pass may queue many rules at once. Going from 0 to 3 pending gives the user one
  // consolidated notification; going from 2 to 5 gives none, because the queue already held
  // several before this task began.
  const size_t before = q.Len();
  passes.Pass(self, [&] { reconcile(ctx, in); });
  if (before <= 1 && q.Len() >= 2) q.NotifyConsolidated(ctx);

  const auto period = timings_.reconcilePeriod;
  // A kick leaves this deadline alone, so frequent kicks do not postpone the periodic pass.
  auto nextTick = Clock::now() + period;
  while (!ctx.Done()) {
    const bool kicked = kicks->WaitUntil(nextTick, ctx);
    if (ctx.Done()) break;
    if (!kicked) {
      const auto now = Clock::now();
      // Skipping missed ticks avoids a burst of catch-up passes. With a period of 30 and a tick
      // due at 100, waking at 175 moves the next one to 190.
      if (now < nextTick) continue;
      while (nextTick <= now) nextTick += period;  // missed ticks are dropped
    }
    passes.Pass(self, [&] { reconcile(ctx, in); });
  }
  passes.Leave(self);

  // The removal needs both the claim and the driver, so it has to come before Release and before
  // the driver is reset.
  cleanupOnDisconnect(driver->get(), resolver.get(), site, gen);
  base::Logf("[firewall] {}: sync stopped", site);
  unregister();
  cancel();
  if (auto [ifname, ok] = resolver->KernelIfname(); ok) fw.owners.Release(ifname, gen);
  driver->reset();  // closes the engine session
}

// One pass: resolve the name, read the consent and the token, fetch the rules, then apply them
// under the interface's claim. Each early return comes before the driver is used, so filters
// already in place stay as they are when a step fails.
void Firewall::reconcile(const base::Context& ctx, const Pass& in) {
  auto& fw = *state_;
  const std::string& site = in.cfg->SiteName;
  const std::string& agent = in.cfg->AgentID;
  auto [ifname, resolved] = in.resolver->KernelIfname();
  if (!resolved) {
    base::Logf("[firewall] {}: kernel ifname not yet resolved; skipping this reconcile cycle", site);
    return;
  }
  const std::string consent_path = consentPath();
  auto store = loadConsentCached(consent_path);
  if (!store) {
    base::Logf("[firewall] {}: consent reload failed: {} (skipping this cycle)", site, store.error());
    return;
  }
  auto fresh = services_.LoadTunnel(agent);
  if (!fresh) {
    base::Logf("[firewall] {}: config load failed: {}", site, fresh.error());
    return;
  }
  // Taken from the config just loaded, not from in.cfg, so a token stored after the task started
  // is picked up.
  const std::string token = (*fresh)->AgentToken;
  if (token.empty()) return;
  // No request while the agent's credentials are known to be revoked.
  if (services_.IsAgentUnauthorized(agent)) return;

  // The timeout context is a child of the task's, so a stop also ends a fetch that is under way.
  Result<agentapi::ConfigResp> resp = [&] {
    auto [fctx, fcancel] = base::WithTimeout(ctx, timings_.configFetchTimeout);
    auto r = in.api->GetConfig(fctx, token);
    fcancel();
    return r;
  }();
  if (!resp) {
    if (services_.IsUnauthorizedError(resp.error())) {
      // Read before marking, to tell an agent already known as revoked from one that crosses the
      // limit now. With a limit of three, the first two 401s log the plain failure below and the
      // third logs the re-import message once.
      const bool wasBroken = services_.IsAgentUnauthorized(agent);
      auto [count, madeBroken] = services_.MarkAgentUnauthorized(agent);
      if (madeBroken) {
        base::Logf(
            "[firewall] {}: {} consecutive 401s — connection [{}] needs to be re-imported from the dashboard. Backing "
            "off to {}; download a fresh .qmesh and run `qmesh connections import <file>` to recover.",
            site, count, site, base::GoDuration(services_.AuthBackoff()));
        return;
      }
      // Stays silent if the agent was already marked, since the message has been logged by whoever
      // marked it.
      if (wasBroken || services_.IsAgentUnauthorized(agent)) return;
    }
    base::Logf("[firewall] {}: GetConfig failed: {}", site, resp.error());
    return;
  }
  // A stop during the fetch must not store a result for a task that is ending.
  if (ctx.Done()) return;
  fw.orgEnabled.set(agent, resp->ManagedFirewallEnabled);
  // Turning the feature off clears the cached rules and statuses but does not call the driver: the
  // filters stay until the task stops.
  if (!resp->ManagedFirewallEnabled) {
    fw.statuses.drop(agent);
    fw.rules.dropAgent(agent);
    return;
  }
  fw.rules.set(agent, resp->FirewallRules);
  // Rules without a source address are in the cache set above but are left out here, so they are
  // not enforced.
  std::vector<clientfw::Rule> desired;
  for (const auto& r : resp->FirewallRules) {
    if (r.SourcePeerVpnIP.empty()) continue;
    desired.push_back({r.RuleID, r.SourcePeerVpnIP, ifname, static_cast<int>(r.Port), r.Proto});
  }

  // The reconcile gets the task's own context: the driver does not consult
  // it, and the notifications of newly queued rules run with it, so they
  // outlive this pass and end only with the task.
  std::vector<StatusReport> reports;
  // False when a newer generation holds the interface; the statuses are then left to that task.
  const bool owned = fw.owners.WithClaim(ifname, in.generation, [&] {
    // Taking the claim may have meant waiting, so the stop is checked once more before filters are
    // changed.
    if (ctx.Done()) return;
    // A decision or kill-switch change saved while this pass fetched the
    // rules must win: read the consent again under the interface's lock.
    if (auto again = loadConsentCached(consent_path)) store = std::move(again);
    auto [r, err] = clientfw::ReconcileWithQueue(ctx, ifname, desired, store->get(), &queue(), in.driver,
                                                 in.policy);
    if (!err) base::Logf("[firewall] {}: Reconcile failed: {}", site, err.error());
    reports = std::move(r);
  });
  if (!owned || ctx.Done()) return;
  fw.statuses.set(agent, std::move(reports));
}

void Firewall::cleanupOnDisconnect(clientfw::Driver* driver, const IfnameResolver* resolver, const std::string& site,
                                   uint64_t generation) {
  if (driver == nullptr || resolver == nullptr) return;
  auto [ifname, ok] = resolver->KernelIfname();
  if (!ok) return;
  // Skipped when a newer task has taken the interface over.
  state_->owners.WithClaim(ifname, generation, [&] {
    // Built on the background context because the task's own is already cancelled here; the
    // timeout keeps a stuck driver from blocking the stop for good.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timings_.finalRemovalTimeout);
    if (auto st = driver->Remove(ctx, ifname); !st)
      base::Logf("[firewall] {}: cleanup on disconnect failed: {}", site, st.error());
    cancel();
  });
}

// ---- Start-up sweep and orphan collector ------------------------------------

void Firewall::sweepOrphans() {
  // The sweep removes whatever the driver lists without looking at owners or live interfaces, so
  // it belongs before the first sync task applies rules.
  auto driver = hooks_.newDriver();
  if (!driver) {
    if (!driver.error().Is(clientfw::ErrDriverNotSupported))
      base::Logf("[firewall] startup sweep: driver construction failed: {} (skipping)", driver.error());
    return;
  }
  // One deadline covers the listing and all removals together.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timings_.sweepTimeout);
  auto names = (*driver)->ListAllQuillmeshRules(ctx);
  if (!names) {
    base::Logf("[firewall] startup sweep: ListAllQuillmeshRules failed: {} (skipping)", names.error());
    cancel();
    return;
  }
  // A failed removal does not end the loop. With three names and one failure the log says 2
  // rule-sets across 3 interfaces.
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

TaskPtr Firewall::StartCollector() {
  return TunnelTask::Spawn("qm-firewall-gc", std::make_shared<StopSignal>(),
                           [this](const StopPtr& stop) { runCollector(stop); });
}

void Firewall::runCollector(const StopPtr& stop) {
  auto driver = hooks_.newDriver();
  if (!driver) {
    if (driver.error().Is(clientfw::ErrDriverNotSupported))
      base::Logf("[firewall-gc] driver not supported on this platform; orphan-rule GC disabled");
    else
      base::Logf("[firewall-gc] driver construction failed: {} (disabled, waiting for stop)", driver.error());
    stop->Context().Wait();
    return;
  }
  // WaitFor comes first, so the first collection happens one full period after the start, and a
  // stop ends the loop without another one.
  const auto period = timings_.gcPeriod;
  while (!stop->Context().WaitFor(period)) collectOrphans(driver->get());
  base::Logf("[firewall-gc] stopped");
}

void Firewall::collectOrphans(clientfw::Driver* driver) {
  // Not tied to the stop signal: a stop lets the running collection finish, for at most this
  // timeout.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timings_.gcPassTimeout);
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
  // Live names are read after the driver's listing, so a tunnel that came up in between is spared.
  std::set<std::string> live;
  for (auto& n : services_.LiveInterfaces()) live.insert(std::move(n));
  std::vector<std::string> orphans;
  for (const auto& n : *names)
    if (!live.count(n)) orphans.push_back(n);
  int removed = 0;
  for (const auto& n : orphans) {
    // A sync task that is starting on this name owns it even before its
    // tunnel shows in the live list.
    state_->owners.WithUnowned(n, [&] {
      if (auto st = driver->Remove(ctx, n); !st)
        base::Logf("[firewall-gc] Remove({}) failed: {}", n, st.error());
      else
        ++removed;
    });
  }
  // The names are those of all candidates, including ones that were owned or failed to be removed,
  // so the list can be longer than the count.
  if (!orphans.empty())
    base::Logf("[firewall-gc] removed {} orphan rule-sets (ifnames: {})", removed, joinNames(orphans));
  cancel();
}

}  // namespace qmesh::daemon::firewall
