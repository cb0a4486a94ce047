// The user's side of the managed firewall: the tray's view of the cached
// rules, the decisions, the kill switch and the three local API routes.
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/fwsync.h"
#include "client/internal/daemon/heartbeat.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

namespace qmesh::daemon {

namespace {

// Bypasses the cache, so a change or a query works on a store read from the file at this moment,
// and a change does not touch the one the cache holds.
Result<ConsentStorePtr> freshStore(Backend& backend) {
  return backend.FwHooks().loadConsentStore(FirewallConsentPath(backend));
}

Kicker& syncKicker(Backend& backend) { return backend.Tunnels().firewallKicker; }

// Runs one change on a fresh store; a successful change wakes every sync task.
Status changeConsent(Backend& backend, const std::function<Status(clientfw::consent::Store&)>& change) {
  QM_TRY(auto store, freshStore(backend));
  QM_CHECK(change(*store));
  // The cache is cleared before the tasks are woken; in the other order a woken task could still
  // be given the old decisions. A failed change returns above, without clearing or waking
  // anything.
  consentChanged(backend);
  syncKicker(backend).KickAll();
  return Ok();
}

// The rule-sets of every interface a sync task or the live list knows,
// each removed under that interface's lock.
void removeRuleSetsUnderLocks(Backend& backend, clientfw::Driver& driver, const base::Context& ctx) {
  auto& owners = backend.Firewall().owners;
  // A set, because one interface may be known to both sources and needs a single removal. The
  // owners can add interfaces that the live list lacks.
  std::set<std::string> names;
  for (const auto& n : owners.Names()) names.insert(n);
  for (const auto& ts : ActiveTunnels(backend.Tunnels())) {
    if (!ts.Tunnel) continue;
    if (auto [ifname, ok] = ts.Tunnel->KernelIfname(); ok) names.insert(ifname);
  }
  for (const auto& ifname : names) {
    owners.WithLock(ifname, [&] {
      // A failure is logged and the loop goes on, so one stubborn interface does not keep the
      // rules of the others in place. The deadline in ctx is shared by all removals.
      if (auto st = driver.Remove(ctx, ifname); !st)
        base::Logf("[firewall] killswitch teardown: Remove({}) failed: {}", ifname, st.error());
    });
  }
}

// The request body as a JSON object, or nullopt (Go's decoder refuses it).
std::optional<base::Json> decodeObject(const std::string& body) {
  auto j = base::ParseJSON(body);
  // A body of null passes, as Go decodes it into a struct without error and leaves the fields
  // empty; a list, a string or a number is refused.
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return std::move(*j);
}

// The consent file is rewritten whole on every change, so the number of
// decisions it holds is bounded; ids already stored can always change.
constexpr size_t kMaxFirewallDecisions = 4096;
const Error ErrTooManyDecisions("too many firewall decisions");

// With 4095 decisions stored a new id still fits and makes 4096; after that new ids are refused
// while known ones can change. Clearing a decision does not pass through here, so room can be made
// when the store is full.
Status roomForDecision(const clientfw::consent::Store& s, const std::string& rule_id) {
  if (s.GetDecision(rule_id).second) return Ok();
  if (s.AllDecisions().size() >= kMaxFirewallDecisions) return Fail(ErrTooManyDecisions);
  return Ok();
}

}  // namespace

std::string FirewallKillswitchState(Backend& backend) {
  auto store = freshStore(backend);
  if (!store) return "";
  return (*store)->Killswitch();
}

// The first match decides a rule's status: kill switch off, then a reported apply failure, then
// the stored decision, and pending if none applies. So an approved rule whose apply failed shows
// as failed, and with the kill switch off even that one shows as suppressed.
std::vector<TrayRule> classifyRulesForTray(Backend& backend) {
  const auto rules = backend.Firewall().rules.snapshot();
  if (rules.empty()) return {};
  const bool suppressed = FirewallKillswitchState(backend) == "off";
  const auto reports = backend.Firewall().statuses.latest();
  auto store = freshStore(backend);
  std::map<std::string, clientfw::consent::RuleDecision> decisions;
  if (store)
    decisions = (*store)->AllDecisions();
  else
    base::Logf("[firewall-classify] consent load failed: {} (falling back to pending classification)", store.error());

  std::vector<TrayRule> out;
  out.reserve(rules.size());
  for (const auto& cr : rules) {
    const auto& r = cr.Rule;
    TrayRule t{r.RuleID, r.SourcePeerVpnIP.empty() ? "unknown" : r.SourcePeerVpnIP, r.Port, r.Proto, "", ""};
    // Reports are looked up by agent and rule id, so a failure under one agent does not mark
    // another agent's rule of the same id. Decisions are keyed by rule id alone.
    const FwStatusReport* report = nullptr;
    if (auto a = reports.find(cr.AgentID); a != reports.end())
      if (auto it = a->second.find(r.RuleID); it != a->second.end()) report = &it->second;
    if (suppressed) {
      t.Status = clientfw::StatusSuppressed;
    } else if (report && report->Status == clientfw::StatusApplyFailed) {
      t.Status = clientfw::StatusApplyFailed;
      t.LastError = report->LastError;
    } else {
      t.Status = clientfw::StatusPending;
      // An approval with DecidedBy "policy" shows as auto-applied, one by "user" as approved. A
      // decision word other than the two below leaves the rule pending.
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

Status FirewallDecidePending(Backend& backend, const std::string& rule_id, const std::string& decision) {
  return changeConsent(backend, [&](clientfw::consent::Store& s) -> Status {
    QM_CHECK(roomForDecision(s, rule_id));
    return firewallQueue(backend).Decide(&s, rule_id, decision);
  });
}

// Stores a denial instead of erasing the record: without a record the rule would count as pending
// again, which is what FirewallClearDecision brings about.
Status FirewallRevokeRule(Backend& backend, const std::string& rule_id) {
  return changeConsent(backend, [&](clientfw::consent::Store& s) -> Status {
    QM_CHECK(roomForDecision(s, rule_id));
    return s.SetDecision(rule_id, "denied", "user");
  });
}

Status FirewallClearDecision(Backend& backend, const std::string& rule_id) {
  return changeConsent(backend, [&](clientfw::consent::Store& s) { return s.ClearDecision(rule_id); });
}

Status FirewallSetKillswitch(Backend& backend, const std::string& state) {
  auto& d = backend.FwHooks();
  // Loaded before anything is torn down, so an unreadable store ends the call with the filters
  // still in place.
  QM_TRY(auto store, freshStore(backend));
  if (state == "on") firewallQueue(backend).ResetDedupe();
  if (state == "off") killswitchSynchronousTeardown(backend);
  QM_CHECK(store->SetKillswitch(state));
  consentChanged(backend);
  if (state == "off") {
    // A pass that read "on" before the save may have applied since the
    // teardown. It did so under the interface's lock, and every pass that
    // takes the lock from now on reads "off": one more removal under each
    // lock leaves no filter behind when this call returns.
    if (auto driver = d.newFirewallDriver()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d.teardownTimeout);
      removeRuleSetsUnderLocks(backend, **driver, ctx);
      cancel();
    }
    // No wait is needed here, unlike for "on": the removals have already been made, and the tasks
    // are woken only to take note of the new state.
    syncKicker(backend).KickAll();
    return Ok();
  }
  // "on": every running sync task enforces the block before the answer.
  if (!backend.Firewall().passes.AskAllAndWait(d.teardownTimeout, [&] { syncKicker(backend).KickAll(); }))
    base::Logf("[firewall] killswitch on: a sync task did not finish its pass within {}",
               goDuration(d.teardownTimeout));
  return Ok();
}

// Removes rules only for interfaces in the live list; FirewallSetKillswitch repeats the removal
// with the owners' interfaces included. After the filters it empties the queue, so no prompt is
// left for a rule that the switch holds back.
void killswitchSynchronousTeardown(Backend& backend) {
  auto driver = backend.FwHooks().newFirewallDriver();
  if (!driver) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), backend.FwHooks().teardownTimeout);
  for (const auto& ts : ActiveTunnels(backend.Tunnels())) {
    if (!ts.Tunnel) continue;
    auto [ifname, ok] = ts.Tunnel->KernelIfname();
    if (!ok) continue;
    // Under the interface's lock, so no pass is half-way through an apply.
    backend.Firewall().owners.WithLock(ifname, [&] {
      if (auto st = (*driver)->Remove(ctx, ifname); !st)
        base::Logf("[firewall] killswitch teardown: Remove({}) failed: {}", ifname, st.error());
    });
  }
  auto& q = firewallQueue(backend);
  for (const auto& e : q.List()) q.Remove(e.RuleID);
  cancel();
}

// The words differ from those of the decide route: "deny" and "retry" are unknown here and end in
// the error.
Status applyFirewallToggle(Backend& backend, const std::string& rule_id, const std::string& action) {
  if (action == "revoke") return FirewallRevokeRule(backend, rule_id);
  if (action == "approve") return FirewallDecidePending(backend, rule_id, "approved");
  if (action == "un-deny") return FirewallClearDecision(backend, rule_id);
  return Failf("applyFirewallToggle: unknown decision {}", base::GoQuote(action));
}

// ---- Routes ---------------------------------------------------------------

void writeFirewallError(http::Response& res, int status, const std::string& message) {
  res.JSON(status, base::Json{{"error", message}});
}

void handleFirewallState(Backend& backend, const http::Request&, http::Response& res) {
  base::Json rules = base::Json::array();
  for (const auto& t : classifyRulesForTray(backend)) {
    base::Json item{{"ruleId", t.RuleID}, {"peerName", t.PeerName}, {"port", t.Port},
                    {"proto", t.Proto},   {"status", t.Status}};
    if (!t.LastError.empty()) item["lastError"] = t.LastError;
    rules.push_back(std::move(item));
  }
  const bool enabled = FirewallEnabledForOrg(backend);
  res.JSON(200, base::Json{{"enabled", enabled}, {"killswitch", FirewallKillswitchState(backend)}, {"rules", rules}});
}

void handleFirewallDecide(Backend& backend, const http::Request& req, http::Response& res) {
  auto body = decodeObject(req.body);
  std::string rule_id, decision;
  if (body) {
    base::JsonFields f(*body, "daemon.firewallDecideReq");
    rule_id = f.Str("ruleId");
    decision = f.Str("decision");
    if (!f.ok()) body.reset();
  }
  if (!body) return writeFirewallError(res, 400, "invalid JSON");
  if (rule_id.empty()) return writeFirewallError(res, 400, "ruleId required");
  // Only ids the driver could ever enforce get a decision stored.
  if (auto valid = clientfw::validateRuleID(rule_id); !valid) return writeFirewallError(res, 400, valid.error().message());
  // Both un-deny and retry erase the stored decision, so the rule no longer counts as denied or
  // approved.
  Status st = Ok();
  if (decision == "approve")
    st = FirewallDecidePending(backend, rule_id, "approved");
  else if (decision == "deny")
    st = FirewallDecidePending(backend, rule_id, "denied");
  else if (decision == "revoke")
    st = FirewallRevokeRule(backend, rule_id);
  else if (decision == "un-deny" || decision == "retry")
    st = FirewallClearDecision(backend, rule_id);
  else
    return writeFirewallError(res, 400, "decision must be approve, deny, revoke, un-deny, or retry");
  // A full store is answered as a bad request, told apart by its error value; other failures count
  // as the daemon's own and give 500.
  if (!st && st.error().Is(ErrTooManyDecisions)) return writeFirewallError(res, 400, st.error().message());
  if (!st) {
    base::Logf("[firewall-http] decide rule={} decision={} failed: {}", rule_id, decision, st.error());
    return writeFirewallError(res, 500, st.error().message());
  }
  base::Logf("[firewall-http] decide rule={} decision={} ok", rule_id, decision);
  res.RawJSON(200, R"({"ok":true})");
}

void handleFirewallKillswitch(Backend& backend, const http::Request& req, http::Response& res) {
  auto body = decodeObject(req.body);
  std::string state;
  if (body) {
    base::JsonFields f(*body, "daemon.firewallKillswitchReq");
    state = f.Str("state");
    if (!f.ok()) body.reset();
  }
  if (!body) return writeFirewallError(res, 400, "invalid JSON");
  // Checked before the call, because FirewallSetKillswitch does not test the word itself: another
  // value would go straight to the store.
  if (state != "on" && state != "off") return writeFirewallError(res, 400, "state must be on or off");
  if (auto st = FirewallSetKillswitch(backend, state); !st) {
    base::Logf("[firewall-http] killswitch state={} failed: {}", state, st.error());
    return writeFirewallError(res, 500, st.error().message());
  }
  base::Logf("[firewall-http] killswitch state={} ok", state);
  res.RawJSON(200, R"({"ok":true})");
}

}  // namespace qmesh::daemon
