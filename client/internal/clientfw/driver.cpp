/*
 * Turns firewall rules into WFP filter specs, hands them to an engine session, and reads rule
 * state back out of the names of the installed filters. A reconcile pass settles each desired rule
 * from consent, kill switch and policy, then makes one driver call, Apply or Remove, and reports
 * an outcome per rule. The engine is opened on first use and shared through ensureEngine. Apply
 * and Remove take applyMu first and engineMu inside it, so code that needs both must keep that
 * order.
 */
#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "client/internal/clientfw/clientfw.h"
#include "client/internal/clientfw/internal.h"

namespace qmesh::clientfw {

namespace {

// List and parseWFPAllIfnames take this layout apart again, so the three must change together. For
// "wg0" and "r1" the part after the prefix is "wg0-r1".
std::string ruleName(const std::string& ifname, const std::string& ruleID) {
  return std::string(wfp::RuleNamePrefix) + ifname + "-" + ruleID;
}

struct SourceV4 {
  uint32_t addr;
  uint32_t mask;
};

Result<SourceV4> parseSourceIPv4(const std::string& s) {
  if (s.find('/') == std::string::npos) {
    auto ip = parseIP(s);
    if (!ip || !ip->v4) return Failf("sourceVpnIP {} is not IPv4", base::GoQuote(s));
    return SourceV4{ip->addr, 0xFFFFFFFF};
  }
  QM_TRY(auto c, parseCIDR(s));
  if (!c.v4) return Failf("sourceVpnIP {} is not IPv4", base::GoQuote(s));
  return SourceV4{c.base, wfp::PrefixLenToMask(c.prefix)};
}

// IP protocol numbers. Anything other than tcp or udp becomes 1, ICMP, so the name has to be
// validated before it gets here.
uint8_t protoNumber(const std::string& p) {
  if (p == "tcp") return 6;
  if (p == "udp") return 17;
  return 1;
}

}  // namespace

Result<std::unique_ptr<Driver>> New() { return NewOver({}); }

Result<std::unique_ptr<Driver>> NewOver(wfp::EngineServices services) {
  // Copied out before services is moved into the lambda below; inside the call, the order of the
  // two arguments would not be guaranteed.
  auto lookup = services.lookupInterfaceLUID;
  // No session is opened here. The lambda keeps the services, so a failed open surfaces from the
  // first operation that needs the engine and can be tried again later.
  return std::unique_ptr<Driver>(new windowsDriver(
      [services = std::move(services)]() -> Result<std::shared_ptr<engineLike>> {
        QM_TRY(auto e, wfp::Engine::Open(services));
        return std::shared_ptr<engineLike>(std::make_shared<platformEngine>(std::move(e)));
      },
      std::move(lookup)));
}

// Expects a rule that has passed validateRule. The interface must exist, since the filter is bound
// to its LUID and a failed lookup fails the build.
Result<wfp::FilterSpec> windowsDriver::buildFilterSpec(const std::string& ifname, const Rule& r) const {
  auto luid = lookupInterfaceLUID(ifname);
  if (!luid) {
    return Fail(Wrapf(luid.error(), "lookup interface {}: {}", base::GoQuote(ifname), luid.error().message()));
  }
  QM_TRY(auto src, parseSourceIPv4(r.SourceVpnIP));
  wfp::FilterSpec s;
  s.Name = ruleName(ifname, r.RuleID);
  s.Description = fmt::format("Quillmesh rule {} (peer {}, {}/{})", r.RuleID, r.SourceVpnIP, r.Proto, r.Port);
  s.FilterKey = wfp::FilterKeyFor(ifname, r.RuleID);
  s.InterfaceLUID = *luid;
  s.RemoteAddrV4 = src.addr;
  s.RemoteAddrV4Mask = src.mask;
  s.Protocol = protoNumber(r.Proto);
  // Ports apply to tcp and udp; other protocols get 0. The cast keeps 16 bits, so the port must
  // already be in range.
  s.LocalPort = (r.Proto == "tcp" || r.Proto == "udp") ? static_cast<uint16_t>(r.Port) : 0;
  s.MatchFlagsMask = 0;
  return s;
}


windowsDriver::~windowsDriver() {
  std::lock_guard lk(engineMu);
  if (engine) (void)engine->Close();  // a destructor has no one to tell
}

// A failed open leaves the member empty, so the next call tries again. The lock is held during the
// open, which keeps two callers from opening two sessions.
Result<std::shared_ptr<engineLike>> windowsDriver::ensureEngine() {
  std::lock_guard lk(engineMu);
  if (engine) return engine;
  if (!openEngine) return Fail("clientfw: windowsDriver has no engine constructor");
  auto e = openEngine();
  if (!e) return Fail(Wrapf(e.error(), "clientfw: open WFP engine: {}", e.error().message()));
  // Just the platform engine is kept for reuse; any other implementation is obtained from
  // openEngine again on the next call.
  if (dynamic_cast<platformEngine*>(e->get()) != nullptr) engine = *e;
  return *e;
}

// Validates each rule and builds each spec before touching the engine's filters, so one bad rule
// leaves the installed set as it was.
Status windowsDriver::Apply(const base::Context&, const std::string& ifname, const std::vector<Rule>& rules) {
  QM_CHECK(validateIfname(ifname));
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    if (auto st = validateRule(r.RuleID, r.SourceVpnIP, r.WGIface, r.Port, r.Proto); !st) {
      return Fail(Wrapf(st.error(), "clientfw: rule {} (id={}): {}", i, base::GoQuote(r.RuleID), st.error().message()));
    }
  }
  std::vector<Rule> sorted = rules;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Rule& a, const Rule& b) {
    return std::tie(a.SourceVpnIP, a.Proto, a.Port, a.RuleID) < std::tie(b.SourceVpnIP, b.Proto, b.Port, b.RuleID);
  });
  std::lock_guard lk(applyMu);
  QM_TRY(auto eng, ensureEngine());
  std::vector<wfp::FilterSpec> specs;
  specs.reserve(sorted.size());
  for (const auto& r : sorted) {
    auto s = buildFilterSpec(ifname, r);
    if (!s) {
      return Fail(Wrapf(s.error(), "clientfw: build filter for rule {}: {}", base::GoQuote(r.RuleID),
                        s.error().message()));
    }
    specs.push_back(std::move(*s));
  }
  if (auto st = eng->Apply(ifname, specs); !st) {
    return Fail(Wrapf(st.error(), "clientfw: WFP apply on {}: {}", ifname, st.error().message()));
  }
  return Ok();
}

Status windowsDriver::Remove(const base::Context&, const std::string& ifname) {
  QM_CHECK(validateIfname(ifname));
  std::lock_guard lk(applyMu);
  QM_TRY(auto eng, ensureEngine());
  if (auto st = eng->Remove(ifname); !st) {
    return Fail(Wrapf(st.error(), "clientfw: WFP remove on {}: {}", ifname, st.error().message()));
  }
  return Ok();
}

Capabilities windowsDriver::Capabilities() {
  // The qualified name is needed because inside the class Capabilities means this method, not the
  // type.
  return ::qmesh::clientfw::Capabilities{true, std::string(wfp::RuleNamePrefix)};
}

Result<std::vector<Rule>> windowsDriver::List(const base::Context&, const std::string& ifname) {
  QM_CHECK(validateIfname(ifname));
  QM_TRY(auto eng, ensureEngine());
  auto owned = eng->EnumOwned();
  if (!owned) return Fail(Wrapf(owned.error(), "clientfw: WFP enum on {}: {}", ifname, owned.error().message()));
  // Only what the names keep: the rule ids of the interface's per-rule allows.
  const std::string prefix = ruleName(ifname, "");
  std::set<std::string> ids;
  for (const auto& f : *owned) {
    if (!f.Name.starts_with(prefix)) continue;
    const std::string id = f.Name.substr(prefix.size());
    // Ids starting with "__" belong to filters that are not per-rule allows.
    if (id.empty() || id.starts_with("__")) continue;
    ids.insert(id);
  }
  std::vector<Rule> out;
  // Source, port and protocol stay blank because a filter name does not hold them.
  for (const auto& id : ids) out.push_back(Rule{id, "", ifname, 0, ""});
  return out;
}

// Takes the text between the prefix and the next dash, so "wg0-r1" and "wg0-r2" after the prefix
// yield a single "wg0". Names without the prefix, without a dash or with nothing before it are
// skipped. The result is sorted.
std::vector<std::string> parseWFPAllIfnames(const std::vector<std::string>& names) {
  std::set<std::string> set;
  for (const auto& n : names) {
    if (!n.starts_with(wfp::RuleNamePrefix)) continue;
    const std::string rest = n.substr(wfp::RuleNamePrefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    set.insert(rest.substr(0, dash));
  }
  return {set.begin(), set.end()};
}

Result<std::vector<std::string>> windowsDriver::ListAllQuillmeshRules(const base::Context&) {
  QM_TRY(auto eng, ensureEngine());
  auto owned = eng->EnumOwned();
  if (!owned) return Fail(Wrapf(owned.error(), "clientfw: WFP enum all: {}", owned.error().message()));
  std::vector<std::string> names;
  for (const auto& f : *owned) names.push_back(f.Name);
  return parseWFPAllIfnames(names);
}

namespace {

void sortStatusReports(std::vector<FirewallRuleStatusReport>& reports) {
  std::stable_sort(reports.begin(), reports.end(),
                   [](const FirewallRuleStatusReport& a, const FirewallRuleStatusReport& b) { return a.RuleID < b.RuleID; });
}

}  // namespace

std::pair<std::vector<FirewallRuleStatusReport>, Status> ReconcileWithQueue(
    const base::Context& ctx, const std::string& ifname, const std::vector<Rule>& desired, consent::Store* store,
    consent::PendingQueue* queue, Driver* driver, const std::string& policy) {
  if (store == nullptr) return {{}, Fail("clientfw: Reconcile requires a non-nil consent store")};
  if (driver == nullptr) return {{}, Fail("clientfw: Reconcile requires a non-nil driver")};
  if (desired.size() > MaxDesiredRules) return {{}, Fail("clientfw: desired rule count exceeds MaxDesiredRules cap")};

  std::vector<FirewallRuleStatusReport> reports;
  reports.reserve(desired.size());
  // With the kill switch off, consent is not consulted: the interface's filters are removed and
  // queued prompts are dropped. A failed removal is returned beside the reports.
  if (store->Killswitch() == "off") {
    Status st = driver->Remove(ctx, ifname);
    for (const auto& r : desired) {
      reports.push_back({r.RuleID, StatusSuppressed, ""});
      if (queue) queue->Remove(r.RuleID);
    }
    sortStatusReports(reports);
    return {std::move(reports), std::move(st)};
  }

  struct Outcome {
    std::string status;
    std::string lastError;
  };
  // Outcomes are provisional until Apply has run, because its failure overwrites some of them.
  std::map<std::string, Outcome> byID;
  std::vector<Rule> allowed;
  std::vector<std::string> denied;
  for (const auto& r : desired) {
    if (auto st = validateRule(r.RuleID, r.SourceVpnIP, r.WGIface, r.Port, r.Proto); !st) {
      byID[r.RuleID] = {StatusApplyFailed, truncateErr(st.error().message())};
      if (queue) queue->Remove(r.RuleID);
      continue;
    }
    // A stored decision comes before the policy, so a denied rule stays denied under auto-approve.
    const auto [decision, found] = store->GetDecision(r.RuleID);
    if (found && decision == "denied") {
      byID[r.RuleID] = {StatusDenied, ""};
      denied.push_back(r.RuleID);
      if (queue) queue->Remove(r.RuleID);
    } else if (found && decision == "approved") {
      byID[r.RuleID] = {StatusApproved, ""};
      allowed.push_back(r);
      if (queue) queue->Remove(r.RuleID);
    } else if (policy == consent::PolicyAutoApprove) {
      (void)store->SetDecision(r.RuleID, "approved", "policy");  // unstored, the policy approves it again next pass
      byID[r.RuleID] = {StatusAutoApplied, ""};
      allowed.push_back(r);
      if (queue) queue->Remove(r.RuleID);
    } else {
      // A pending rule is not added to allowed, so it gets no filter while it waits in the queue.
      byID[r.RuleID] = {StatusPending, ""};
      if (queue) queue->Add(ctx, consent::PendingEntry{r.RuleID, r.SourceVpnIP, r.Port, r.Proto, {}});
    }
  }

  // Called even when allowed is empty, since this is how the allow of a rule that is now denied
  // gets withdrawn.
  if (auto st = driver->Apply(ctx, ifname, allowed); !st) {
    const std::string why = truncateErr(st.error().message());
    // Pending and invalid rules were not part of this attempt and keep their own status.
    for (const auto& r : allowed) byID[r.RuleID] = {StatusApplyFailed, why};
    // The previous rule-set stays in place, so a rule denied since it was
    // applied may still be admitted: it is not "denied" until a pass succeeds.
    for (const auto& id : denied) byID[id] = {StatusApplyFailed, why};
  }

  for (const auto& r : desired) {
    const auto& o = byID[r.RuleID];
    reports.push_back({r.RuleID, o.status, o.lastError});
  }
  sortStatusReports(reports);
  return {std::move(reports), Ok()};
}

// Keeps the end of the text within 1024 bytes. For 1500 bytes, start is 479, and "..." plus the
// last 1021 bytes makes 1024; moving past a split character can only shorten that.
std::string truncateErr(const std::string& text) {
  constexpr size_t kMax = 1024;
  if (text.size() <= kMax) return text;
  size_t start = text.size() - (kMax - 3);
  // Never begin inside a UTF-8 sequence.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "..." + text.substr(start);
}

namespace {

std::string firstNonEmptyLine(const std::string& text) {
  for (const auto& line : base::Split(text, "\n")) {
    const auto t = base::TrimSpace(line);
    if (!t.empty()) return std::string(t);
  }
  return std::string(base::TrimSpace(text));
}

}  // namespace

// Known messages map to a fixed phrase, and the first match in table order wins. Other text is cut
// to its first non-blank line, of which the end is kept.
std::string shortDriverErrorWithLen(const std::string& text, int n) {
  if (text.empty()) return "";
  static const std::vector<std::pair<const char*, const char*>> patterns = {
      {"operation not permitted", "not root"},
      {"permission denied", "not root"},
      {"requires elevation", "not admin"},
      {"must be administrator", "not admin"},
      {"pf disabled", "pf disabled"},
      {"pfctl: pf not enabled", "pf disabled"},
      {"syntax error", "syntax error"},
      {"no such file or directory", "no such object"},
      {"the parameter is incorrect", "bad parameter"},
      {"parameter is incorrect", "bad parameter"},
      {"no such anchor", "anchor missing"},
  };
  // Matching is done on lower-cased text, so new patterns must be written in lower case.
  const std::string lower = base::ToLower(text);
  for (const auto& [pat, result] : patterns) {
    if (lower.find(pat) != std::string::npos) return result;
  }
  const std::string line = firstNonEmptyLine(text);
  // Keeps n - 3 from going negative, which would become a huge size_t below.
  if (n < 3) n = 3;
  if (base::RuneCount(line) <= static_cast<size_t>(n)) return line;
  // Keep the last n - 3 code points.
  size_t keep = static_cast<size_t>(n - 3);
  // Walks back one code point at a time. With n = 40, a line of 50 becomes "..." plus its last 37,
  // 40 in all.
  size_t start = line.size();
  while (keep > 0 && start > 0) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    --keep;
  }
  return "..." + line.substr(start);
}

std::string ShortDriverError(const std::string& text) { return shortDriverErrorWithLen(text, 40); }

}  // namespace qmesh::clientfw
