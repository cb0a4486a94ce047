// Inside the service: the steps of enrolment, the start-up sweep and
// unattended registration, for the import route and their tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/config/qmesh_file.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/enroll.h"

namespace qmesh::daemon {

// Registers an enrolment payload with the control plane and stores the new
// record (plain key and token in memory).
[[nodiscard]] Result<config::TunnelConfig> registerTunnelFromQmesh(TunnelManager& tm, const base::Context& ctx,
                                                                   const config::QmeshFile* file);

// Retires the stored records (and their live tunnels) the new one replaces.
void supersedePriorTunnels(TunnelManager& tm, const config::TunnelConfig* fresh);
bool sameLogicalTunnel(const config::TunnelConfig& a, const config::TunnelConfig& b);
std::string normalizeServerURL(std::string_view text);

// The readable member with the highest configuration version; ambiguous when
// that version is held by two or more readable members.
std::pair<std::optional<config::TunnelConfig>, bool> pickSweepWinner(const AgentDeps& ad,
                                                                     const std::vector<config::TunnelConfig>& group);
bool isReadableTunnel(const AgentDeps& ad, const config::TunnelConfig* rec);
void logAmbiguousDuplicate(const std::string& site, const std::string& server,
                           const std::vector<config::TunnelConfig>& group);

// Unattended registration from a register-token file.
void autoRegister(TunnelManager& tm, const base::Context& stop = base::Context::Background());
}  // namespace qmesh::daemon
