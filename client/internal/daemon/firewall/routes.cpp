// The firewall's three local API routes.
#include "base/json_table.h"
#include "base/log.h"
#include "client/internal/daemon/firewall/detail.h"

namespace qmesh::daemon::firewall {

namespace {

void writeError(http::Response& res, int status, const std::string& message) {
  res.JSON(status, base::Json{{"error", message}});
}

// The request body as a JSON object, or nullopt (Go's decoder refuses it).
std::optional<base::Json> decodeObject(const std::string& body) {
  // An array, a string or a number parses but still gives nullopt, so `[1]` is answered the same
  // way as broken text. A literal null passes along with objects, and the field table decides what
  // to make of it.
  auto j = base::ParseJSON(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return std::move(*j);
}

}  // namespace

void Firewall::routeState(const http::Request&, http::Response& res) {
  base::Json rules = base::Json::array();
  for (const auto& t : TrayRules()) {
    base::Json item{{"ruleId", t.RuleID}, {"peerName", t.PeerName}, {"port", t.Port},
                    {"proto", t.Proto},   {"status", t.Status}};
    // The key is left out when there is no error text, so a reader of the answer must treat it as
    // optional.
    if (!t.LastError.empty()) item["lastError"] = t.LastError;
    rules.push_back(std::move(item));
  }
  const bool enabled = EnabledForOrg();
  res.JSON(200, base::Json{{"enabled", enabled}, {"killswitch", KillswitchState()}, {"rules", rules}});
}

// The checks run in a fixed order (body, rule id, decision word) and the first that fails answers
// 400, before anything is stored.
void Firewall::routeDecide(const http::Request& req, http::Response& res) {
  auto body = decodeObject(req.body);
  struct DecideReq {
    std::string ruleId, decision;
  };
  // Built on the first request and shared by later ones; C++ makes that initialisation
  // thread-safe. A missing key leaves its string empty, while a value of the wrong type, such as
  // `{"ruleId":5}`, fails the read.
  static const auto table = base::JsonTable<DecideReq>("daemon.firewallDecideReq")
                                .Str("ruleId", &DecideReq::ruleId)
                                .Str("decision", &DecideReq::decision);
  auto read = body ? table.Read(*body) : Result<DecideReq>(Fail("invalid JSON"));
  if (!read) return writeError(res, 400, "invalid JSON");
  const std::string rule_id = read->ruleId, decision = read->decision;
  if (rule_id.empty()) return writeError(res, 400, "ruleId required");
  // Only ids the driver could ever enforce get a decision stored.
  if (auto valid = clientfw::validateRuleID(rule_id); !valid) return writeError(res, 400, valid.error().message());
  Status st = Ok();
  // Approve and deny also take the rule out of the pending queue; revoke stores the same denied
  // decision but leaves the queue as it is. Un-deny and retry are one operation, removing the
  // stored decision.
  if (decision == "approve")
    st = DecidePending(rule_id, "approved");
  else if (decision == "deny")
    st = DecidePending(rule_id, "denied");
  else if (decision == "revoke")
    st = RevokeRule(rule_id);
  else if (decision == "un-deny" || decision == "retry")
    st = ClearDecision(rule_id);
  else
    return writeError(res, 400, "decision must be approve, deny, revoke, un-deny, or retry");
  // This must come before the general failure branch: a full consent file is answered 400 and not
  // logged, while other failures are logged and answered 500.
  if (!st && st.error().Is(ErrTooManyDecisions)) return writeError(res, 400, st.error().message());
  if (!st) {
    base::Logf("[firewall-http] decide rule={} decision={} failed: {}", rule_id, decision, st.error());
    return writeError(res, 500, st.error().message());
  }
  base::Logf("[firewall-http] decide rule={} decision={} ok", rule_id, decision);
  res.RawJSON(200, R"({"ok":true})");
}

void Firewall::routeKillswitch(const http::Request& req, http::Response& res) {
  auto body = decodeObject(req.body);
  struct KillswitchReq {
    std::string state;
  };
  static const auto table =
      base::JsonTable<KillswitchReq>("daemon.firewallKillswitchReq").Str("state", &KillswitchReq::state);
  auto read = body ? table.Read(*body) : Result<KillswitchReq>(Fail("invalid JSON"));
  if (!read) return writeError(res, 400, "invalid JSON");
  const std::string state = read->state;
  // The match is exact: `Off` is refused, and so is `{}`, which leaves the state empty.
  if (state != "on" && state != "off") return writeError(res, 400, "state must be on or off");
  // The answer waits for this call, so a client's timeout has to allow for the enforcement it
  // covers.
  if (auto st = SetKillswitch(state); !st) {
    base::Logf("[firewall-http] killswitch state={} failed: {}", state, st.error());
    return writeError(res, 500, st.error().message());
  }
  base::Logf("[firewall-http] killswitch state={} ok", state);
  res.RawJSON(200, R"({"ok":true})");
}

}  // namespace qmesh::daemon::firewall
