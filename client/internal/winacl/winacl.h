// Protected access control lists on the data directory and its sensitive
// files, and the TLS key file written SYSTEM-only from its first byte.
#pragma once

#include <string>

#include "base/error.h"

namespace qmesh::winacl {

// Applies the lists of the data directory, Logs, tunnels, key.pem and
// auth-health.json in that order; logs one line per target and never fails.
void EnsureQuillmeshACLs(const std::string& data_dir);

// Creates (or truncates and rewrites) `path` with `bytes`; a file it creates
// is SYSTEM-only from the start, an existing one keeps its list.
Status WriteKeyFileSecure(const std::string& path, const std::string& bytes);

// Puts the list of an SDDL text on `path` as a protected list.
Status applySDDL(const std::string& path, const std::string& sddl);

}  // namespace qmesh::winacl
