// Pieces of the dashboard bridge that its tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::daemon::dashboard {

struct Origin {
  std::string scheme, host;
  bool has_port = false;
  int port = 0;
};
std::optional<Origin> parseOrigin(std::string_view text);

// handleLocalInterfaces with the machine's addresses listed by `machine`.
void serveLocalInterfaces(const Bridge& bridge, const http::Request& req, http::Response& res,
                          const deploy::Services& machine);

}  // namespace qmesh::daemon::dashboard
