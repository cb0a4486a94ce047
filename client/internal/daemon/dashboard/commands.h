// The two router commands of the bridge, each run on a task of its own.
#pragma once

#include <memory>
#include <stop_token>

#include "client/internal/api/records.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon::dashboard {

// Each stops early once `stop` is requested (its socket was ended by force).
// `bridge` outlives them (the socket joins its commands before it ends).
void probeDevice(const Bridge& bridge, const std::shared_ptr<http::WebSocket>& ws, api::AgentCommand cmd,
                 std::stop_token stop);
void deployToDevice(const Bridge& bridge, const std::shared_ptr<http::WebSocket>& ws, api::AgentCommand cmd,
                    std::stop_token stop);

}  // namespace qmesh::daemon::dashboard
