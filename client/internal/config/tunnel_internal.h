// Inside the config package: the walk of the tunnel folder.
#pragma once

#include <string>
#include <vector>

#include "client/internal/config/tunnel.h"

namespace qmesh::config {

struct StoredTunnel {
  std::string file_name;  // "<id>.json"
  std::string agent_id;   // the file name without ".json"
  std::string path;
};

// Regular files ending in ".json" (case-sensitive), in file-name order.
Result<std::vector<StoredTunnel>> walkTunnelDir();
// Reads and decodes one file, logging why it is skipped.
Result<TunnelConfig> readStoredTunnel(const StoredTunnel& f);

}  // namespace qmesh::config
