// Enrolment, a part of the tunnel manager: the import route
// (TunnelManager::routeTunnelImport: a one-time enrolment token becomes a
// stored site connection), the retiring of stored connections the new one
// replaces, the start-up sweep of stale duplicates, and unattended
// registration from a register-token file.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/config/qmesh_file.h"
#include "client/internal/config/tunnel.h"

namespace qmesh::daemon {

struct AgentDeps;
class TunnelManager;

// The standalone import (no service running): a fresh key pair, the
// registration with the file's token as `user_agent`, the device secret
// (a failure to save it goes to `secret_warning` and the import goes on)
// and the stored record, which is returned.
[[nodiscard]] Result<config::TunnelConfig> RegisterStandalone(const AgentDeps& ad, const config::QmeshFile& file,
                                                              const std::string& user_agent, const std::string& version,
                                                              const std::function<void(const Error&)>& secret_warning);

// The server URL of an enrolment file: https only (see agentapi).
[[nodiscard]] Status ValidateEnrolmentServer(const AgentDeps& ad, const std::string& url);

// Removes stored duplicates a newer record for the same site and server has
// replaced. Runs once at start-up, before any tunnel can be live.
void SweepDuplicateTunnels(TunnelManager& tm);
// Unattended registration from a register-token file, then the start of
// screen-share signalling, whatever the registration's outcome.
void AutoConnect(TunnelManager& tm, const base::Context& stop = base::Context::Background());

}  // namespace qmesh::daemon
