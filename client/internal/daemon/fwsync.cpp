/*
 * Lets callers without a backend use the firewall of the backend that is running, by looking it up
 * afresh on each call and passing the arguments and the result through unchanged.
 */
#include "client/internal/daemon/fwsync.h"

#include "client/internal/daemon/backend.h"

namespace qmesh::daemon {

namespace {

firewall::Firewall& running() { return Backend::RunningFor("the firewall state").Firewall(); }

}  // namespace

bool FirewallEnabledForOrg() { return running().EnabledForOrg(); }
std::vector<TrayRule> classifyRulesForTray() { return running().TrayRules(); }
std::string FirewallKillswitchState() { return running().KillswitchState(); }
Status FirewallRetryRule(const std::string& rule_id) { return running().RetryRule(rule_id); }
Status FirewallSetKillswitch(const std::string& state) { return running().SetKillswitch(state); }
Status applyFirewallToggle(const std::string& rule_id, const std::string& action) {
  return running().ApplyToggle(rule_id, action);
}

}  // namespace qmesh::daemon
