// Offline re-keying of tunnel records sealed under an earlier device secret:
// each record is opened with that secret and staged in plain form (owner-only
// files) for LoadTunnel to seal again under the current key once installed.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/config/keystore.h"

namespace qmesh::config {

struct TunnelMigrationResult {
  std::string File;
  bool Migrated = false;
  bool Skipped = false;
  std::string Reason;  // when skipped
  std::string Error;   // when failed
};

// `secret_file` and `real_dst_dir` may be empty (no secret; no healthy-record
// check). Fails only when the destination cannot be made or the source folder
// cannot be listed.
Result<std::vector<TunnelMigrationResult>> MigrateTunnelKeystore(const std::string& src_dir,
                                                                 const std::string& secret_file,
                                                                 const std::string& dst_dir,
                                                                 const std::string& real_dst_dir,
                                                                 const Keystore& keys = SystemKeystore());

}  // namespace qmesh::config
