// The two router commands of the bridge, each run on a task of its own.
#pragma once

#include <memory>

#include "client/internal/api/records.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon::dashboard {

void probeDevice(const std::shared_ptr<http::WebSocket>& ws, api::AgentCommand cmd);
void deployToDevice(const std::shared_ptr<http::WebSocket>& ws, api::AgentCommand cmd);

}  // namespace qmesh::daemon::dashboard
