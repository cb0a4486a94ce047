// The user's side: the consent store and its cache, the policy, the
// pending queue, the decisions, the kill switch and the tray's view.
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/firewall/detail.h"

namespace qmesh::daemon::firewall {

namespace consent = clientfw::consent;

namespace {

// The consent file is rewritten whole on every change, so the number of
// decisions it holds is bounded; ids already stored can always change.
constexpr size_t kMaxFirewallDecisions = 4096;

Status roomForDecision(const consent::Store& s, const std::string& rule_id) {
  if (s.GetDecision(rule_id).second) return Ok();
  if (s.AllDecisions().size() >= kMaxFirewallDecisions) return Fail(ErrTooManyDecisions);
  return Ok();
}

}  // namespace

// ---- Consent ------------------------------------------------------------

std::string Firewall::consentPath() {
  return base::JoinPath(services_.DataDir(), "firewall-consent.json");
}

void Firewall::consentChanged() {
  auto& c = state_->consent;
  std::lock_guard lk(c.mu);
  ++c.generation;
  c.entry.reset();
}

Result<ConsentStorePtr> Firewall::loadConsentCached(const std::string& path) {
  auto st = hooks_.statFile(path);
  auto& c = state_->consent;
  std::lock_guard lk(c.mu);
  if (c.entry && (c.entry->path != path || c.entry->generation != c.generation)) c.entry.reset();
  if (st && c.entry && c.entry->modTime == st->modTime && c.entry->size == st->size) return c.entry->store;
  auto loaded = hooks_.loadConsentStore(path);
  if (!loaded) {
    c.entry.reset();
    return Fail(loaded.error());
  }
  if (!st) {
    c.entry.reset();
    return *loaded;
  }
  c.entry = State::ConsentEntry{path, st->modTime, st->size, *loaded, c.generation};
  return *loaded;
}

std::string Firewall::resolvePolicy() {
  const std::string env = base::Getenv("QMESH_FIREWALL_POLICY");
  auto store = hooks_.loadConsentStore(consentPath());
  if (!store) {
    base::Logf("[firewall-policy] consent load failed: {} (falling back to safe default {})", store.error(),
               base::GoQuote(consent::PolicyPrompt));
    if (consent::IsValidPolicy(env)) return env;
    return consent::PolicyPrompt;
  }
  ConsentStorePtr s = *store;
  return consent::ResolvePolicy(env, s->Policy(), [s](const std::string& p) { return s->SetPolicy(p); });
}

consent::PendingQueue& Firewall::queue() {
  auto& p = state_->pending;
  std::lock_guard lk(p.mu);
  if (!p.queue) p.queue = std::make_unique<consent::PendingQueue>(hooks_.queueNotifier());
  return *p.queue;
}

// Runs one change on a fresh store; a successful change wakes every sync task.
Status Firewall::changeConsent(const std::function<Status(consent::Store&)>& change) {
  QM_TRY(auto store, hooks_.loadConsentStore(consentPath()));
  QM_CHECK(change(*store));
  consentChanged();
  state_->kicker.KickAll();
  return Ok();
}

// The rule-sets of every interface a sync task or the live list knows,
// each removed under that interface's lock.
void Firewall::removeRuleSetsUnderLocks(clientfw::Driver& driver, const base::Context& ctx) {
  auto& owners = state_->owners;
  std::set<std::string> names;
  for (const auto& n : owners.Names()) names.insert(n);
  for (const auto& n : services_.LiveInterfaces()) names.insert(n);
  for (const auto& ifname : names) {
    owners.WithLock(ifname, [&] {
      if (auto st = driver.Remove(ctx, ifname); !st)
        base::Logf("[firewall] killswitch teardown: Remove({}) failed: {}", ifname, st.error());
    });
  }
}

// ---- Decisions, kill switch, tray view ----------------------------------

std::string Firewall::KillswitchState() {
  auto store = hooks_.loadConsentStore(consentPath());
  if (!store) return "";
  return (*store)->Killswitch();
}

std::vector<TrayRule> Firewall::TrayRules() {
  const auto rules = state_->rules.snapshot();
  if (rules.empty()) return {};
  const bool suppressed = KillswitchState() == "off";
  const auto reports = state_->statuses.latest();
  auto store = hooks_.loadConsentStore(consentPath());
  std::map<std::string, consent::RuleDecision> decisions;
  if (store)
    decisions = (*store)->AllDecisions();
  else
    base::Logf("[firewall-classify] consent load failed: {} (falling back to pending classification)", store.error());

  std::vector<TrayRule> out;
  out.reserve(rules.size());
  for (const auto& cr : rules) {
    const auto& r = cr.Rule;
    TrayRule t{r.RuleID, r.SourcePeerVpnIP.empty() ? "unknown" : r.SourcePeerVpnIP, r.Port, r.Proto, "", ""};
    const StatusReport* report = nullptr;
    if (auto a = reports.find(cr.AgentID); a != reports.end())
      if (auto it = a->second.find(r.RuleID); it != a->second.end()) report = &it->second;
    if (suppressed) {
      t.Status = clientfw::StatusSuppressed;
    } else if (report && report->Status == clientfw::StatusApplyFailed) {
      t.Status = clientfw::StatusApplyFailed;
      t.LastError = report->LastError;
    } else {
      t.Status = clientfw::StatusPending;
      if (auto d = decisions.find(r.RuleID); d != decisions.end()) {
        if (d->second.Decision == "denied")
          t.Status = clientfw::StatusDenied;
        else if (d->second.Decision == "approved")
          t.Status = d->second.DecidedBy == "policy" ? clientfw::StatusAutoApplied : clientfw::StatusApproved;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Status Firewall::DecidePending(const std::string& rule_id, const std::string& decision) {
  return changeConsent([&](consent::Store& s) -> Status {
    QM_CHECK(roomForDecision(s, rule_id));
    return queue().Decide(&s, rule_id, decision);
  });
}

Status Firewall::RevokeRule(const std::string& rule_id) {
  return changeConsent([&](consent::Store& s) -> Status {
    QM_CHECK(roomForDecision(s, rule_id));
    return s.SetDecision(rule_id, "denied", "user");
  });
}

Status Firewall::ClearDecision(const std::string& rule_id) {
  return changeConsent([&](consent::Store& s) { return s.ClearDecision(rule_id); });
}

Status Firewall::SetKillswitch(const std::string& state) {
  QM_TRY(auto store, hooks_.loadConsentStore(consentPath()));
  if (state == "on") queue().ResetDedupe();
  if (state == "off") killswitchTeardown();
  QM_CHECK(store->SetKillswitch(state));
  consentChanged();
  if (state == "off") {
    // A pass that read "on" before the save may have applied since the
    // teardown. It did so under the interface's lock, and every pass that
    // takes the lock from now on reads "off": one more removal under each
    // lock leaves no filter behind when this call returns.
    if (auto driver = hooks_.newDriver()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timings_.teardownTimeout);
      removeRuleSetsUnderLocks(**driver, ctx);
      cancel();
    }
    state_->kicker.KickAll();
    return Ok();
  }
  // "on": every running sync task enforces the block before the answer.
  if (!state_->passes.AskAllAndWait(timings_.teardownTimeout, [&] { state_->kicker.KickAll(); }))
    base::Logf("[firewall] killswitch on: a sync task did not finish its pass within {}",
               base::GoDuration(timings_.teardownTimeout));
  return Ok();
}

void Firewall::killswitchTeardown() {
  auto driver = hooks_.newDriver();
  if (!driver) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timings_.teardownTimeout);
  for (const auto& ifname : services_.LiveInterfaces()) {
    // Under the interface's lock, so no pass is half-way through an apply.
    state_->owners.WithLock(ifname, [&] {
      if (auto st = (*driver)->Remove(ctx, ifname); !st)
        base::Logf("[firewall] killswitch teardown: Remove({}) failed: {}", ifname, st.error());
    });
  }
  auto& q = queue();
  for (const auto& e : q.List()) q.Remove(e.RuleID);
  cancel();
}

Status Firewall::ApplyToggle(const std::string& rule_id, const std::string& action) {
  if (action == "revoke") return RevokeRule(rule_id);
  if (action == "approve") return DecidePending(rule_id, "approved");
  if (action == "un-deny") return ClearDecision(rule_id);
  return Failf("applyFirewallToggle: unknown decision {}", base::GoQuote(action));
}

}  // namespace qmesh::daemon::firewall
