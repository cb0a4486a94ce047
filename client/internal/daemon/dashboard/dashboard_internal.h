// Pieces of the dashboard bridge that its tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmesh::daemon::dashboard {

struct Origin {
  std::string scheme, host;
  bool has_port = false;
  int port = 0;
};
std::optional<Origin> parseOrigin(std::string_view text);

}  // namespace qmesh::daemon::dashboard
