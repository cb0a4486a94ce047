// The tests' window on a firewall's own steps and state, which no other
// file of the service calls; only tests include it.
#pragma once

#include <memory>
#include <string>

#include "client/internal/daemon/firewall/detail.h"

namespace qmesh::daemon::firewall {

// Static one-line forwarders with no state or logic of their own, so a test that goes through them
// exercises the firewall's own members and not a copy of them.
class FirewallTestAccess {
 public:
  // This is a reference to the live object: a test's write changes what the firewall itself works
  // with, and the reference must not outlive f.
  static State& StateOf(Firewall& f) { return f.state(); }
  static clientfw::consent::PendingQueue& QueueOf(Firewall& f) { return f.queue(); }
  static const Hooks& HooksOf(const Firewall& f) { return f.hooks_; }
  // Runs in the caller's thread and returns when runSync does, so a test that wants to act during
  // a pass calls it from a thread of its own.
  static void RunSync(Firewall& f, const ConfigPtr& cfg, std::shared_ptr<IfnameResolver> resolver,
                      const StopPtr& stop) {
    f.runSync(cfg, std::move(resolver), stop);
  }
  static void SweepOrphans(Firewall& f) { f.sweepOrphans(); }
  static void CollectOrphans(Firewall& f, clientfw::Driver* driver) { f.collectOrphans(driver); }
  static TaskPtr StartCollector(Firewall& f) { return f.StartCollector(); }
  static Result<ConsentStorePtr> LoadConsentCached(Firewall& f, const std::string& path) {
    return f.loadConsentCached(path);
  }
  static std::string ResolvePolicy(Firewall& f) { return f.resolvePolicy(); }
  static Status DecidePending(Firewall& f, const std::string& rule_id, const std::string& decision) {
    return f.DecidePending(rule_id, decision);
  }
  static Status RevokeRule(Firewall& f, const std::string& rule_id) { return f.RevokeRule(rule_id); }
  static Status ClearDecision(Firewall& f, const std::string& rule_id) { return f.ClearDecision(rule_id); }
};

}  // namespace qmesh::daemon::firewall
