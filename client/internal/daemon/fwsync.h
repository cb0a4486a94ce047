// The running service's firewall for the in-process tray, which is handed
// no backend yet.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/daemon/firewall/firewall.h"

namespace qmesh::daemon {

using firewall::TrayRule;

bool FirewallEnabledForOrg();
std::vector<TrayRule> classifyRulesForTray();
std::string FirewallKillswitchState();
[[nodiscard]] Status FirewallRetryRule(const std::string& rule_id);
[[nodiscard]] Status FirewallSetKillswitch(const std::string& state);
[[nodiscard]] Status applyFirewallToggle(const std::string& rule_id, const std::string& action);

}  // namespace qmesh::daemon
