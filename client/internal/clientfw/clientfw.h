// The managed client firewall: rule validation, the operating-system firewall
// behind it (the filtering-platform driver) and the reconcile that sets the
// desired rules against the user's consent, the kill switch and the policy.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/clientfw/consent/consent.h"
#include "client/internal/clientfw/wfp/engine.h"

namespace qmesh::clientfw {

struct Rule {
  std::string RuleID;
  std::string SourceVpnIP;  // an IPv4 address or an IPv4 CIDR range
  std::string WGIface;
  int Port = 0;
  std::string Proto;  // "tcp", "udp" or "icmp"
};

// One rule's status for the control plane ("ruleId", "status", "lastError").
struct FirewallRuleStatusReport {
  std::string RuleID;
  std::string Status;
  std::string LastError;
  friend bool operator==(const FirewallRuleStatusReport&, const FirewallRuleStatusReport&) = default;
};

inline const char* const StatusPending = "pending";
inline const char* const StatusApproved = "approved";
inline const char* const StatusAutoApplied = "auto-applied";
inline const char* const StatusDenied = "denied";
inline const char* const StatusApplyFailed = "apply-failed";
inline const char* const StatusSuppressed = "suppressed-by-killswitch";

struct Capabilities {
  bool Atomic = false;
  std::string RuleNamePrefix;
};

inline constexpr size_t MaxDesiredRules = 4096;

inline const Error ErrDriverNotSupported("clientfw: driver not supported on this platform");

class Driver {
 public:
  virtual ~Driver() = default;
  // Replaces the interface's rule-set with exactly these rules in one step.
  virtual Status Apply(const base::Context& ctx, const std::string& ifname, const std::vector<Rule>& rules) = 0;
  virtual ::qmesh::clientfw::Capabilities Capabilities() = 0;
  virtual Result<std::vector<Rule>> List(const base::Context& ctx, const std::string& ifname) = 0;
  // Every interface that owns filters of the system, unique and sorted.
  virtual Result<std::vector<std::string>> ListAllQuillmeshRules(const base::Context& ctx) = 0;
  virtual Status Remove(const base::Context& ctx, const std::string& ifname) = 0;
};

// What the driver needs of an engine.
class engineLike {
 public:
  virtual ~engineLike() = default;
  virtual Status Apply(const std::string& ifname, const std::vector<wfp::FilterSpec>& specs) = 0;
  virtual Status Close() = 0;
  virtual Result<std::vector<wfp::OwnedFilter>> EnumOwned() = 0;
  virtual Status Remove(const std::string& ifname) = 0;
};

// The platform engine as an engineLike; the driver keeps only these.
class platformEngine : public engineLike {
 public:
  explicit platformEngine(wfp::Engine e) : engine_(std::move(e)) {}
  Status Apply(const std::string& ifname, const std::vector<wfp::FilterSpec>& specs) override {
    return engine_.Apply(ifname, specs);
  }
  Status Close() override { return engine_.Close(); }
  Result<std::vector<wfp::OwnedFilter>> EnumOwned() override { return engine_.EnumOwned(); }
  Status Remove(const std::string& ifname) override { return engine_.Remove(ifname); }

 private:
  wfp::Engine engine_;
};

using EngineOpener = std::function<Result<std::shared_ptr<engineLike>>()>;
using InterfaceLUIDLookup = std::function<Result<uint64_t>(const std::string& ifname)>;

class windowsDriver : public Driver {
 public:
  explicit windowsDriver(EngineOpener open, InterfaceLUIDLookup lookup = wfp::winipInterfaceLUIDFromAlias)
      : openEngine(std::move(open)), lookupInterfaceLUID(std::move(lookup)) {}
  ~windowsDriver() override;

  Status Apply(const base::Context& ctx, const std::string& ifname, const std::vector<Rule>& rules) override;
  ::qmesh::clientfw::Capabilities Capabilities() override;
  Result<std::vector<Rule>> List(const base::Context& ctx, const std::string& ifname) override;
  Result<std::vector<std::string>> ListAllQuillmeshRules(const base::Context& ctx) override;
  Status Remove(const base::Context& ctx, const std::string& ifname) override;

 private:
  Result<std::shared_ptr<engineLike>> ensureEngine();
  Result<wfp::FilterSpec> buildFilterSpec(const std::string& ifname, const Rule& r) const;

  std::mutex applyMu;
  std::mutex engineMu;
  std::shared_ptr<engineLike> engine;
  EngineOpener openEngine;
  const InterfaceLUIDLookup lookupInterfaceLUID;
};

// A driver over the filtering platform; no engine is opened yet. New uses
// the program's services, NewOver the given ones.
Result<std::unique_ptr<Driver>> New();
Result<std::unique_ptr<Driver>> NewOver(wfp::EngineServices services);

Status validateIfname(const std::string& ifname);
// The rule-id part of validateRule.
Status validateRuleID(const std::string& ruleID);
Status validateRule(const std::string& ruleID, const std::string& source, const std::string& ifname, int port,
                    const std::string& proto);

// The interface names in the owned filters' names, unique and sorted.
std::vector<std::string> parseWFPAllIfnames(const std::vector<std::string>& names);

// One pass for the interface: the reports, sorted by rule id, and an error
// only for a missing store or driver, too many rules (no reports then) or a
// failed removal while the kill switch is "off".
std::pair<std::vector<FirewallRuleStatusReport>, Status> ReconcileWithQueue(
    const base::Context& ctx, const std::string& ifname, const std::vector<Rule>& desired, consent::Store* store,
    consent::PendingQueue* queue, Driver* driver, const std::string& policy);

// A short form of a driver error for status lines (at most 40 characters).
std::string ShortDriverError(const std::string& text);
std::string shortDriverErrorWithLen(const std::string& text, int n);
// At most 1024 bytes: "..." and the text's end, cut at a character boundary.
std::string truncateErr(const std::string& text);

}  // namespace qmesh::clientfw
