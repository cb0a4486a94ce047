// The controller's routes as the service serves them: through its route table.
#pragma once

#include <memory>

#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/routetable.h"

namespace qmesh::daemon::sharing {

// One request to the route table of a backend that serves `share` (and
// leaves stopping it to the caller).
inline http::Response ServeThroughTable(ScreenShare& share, const http::Request& req) {
  Backend backend(Backend::Options{.screenShare = std::shared_ptr<ScreenShare>(std::shared_ptr<ScreenShare>(), &share)});
  http::Response res;
  ServeRoute(backend, req, res);
  return res;
}

}  // namespace qmesh::daemon::sharing
