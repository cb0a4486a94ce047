// The machine-wide data directory and the fixed names inside it. Nothing here
// creates folders; each writer creates what it needs (0700).
#pragma once

#include <string>

namespace qmesh::config {

// $PROGRAMDATA/Quillmesh when PROGRAMDATA is set and not empty, else
// .quillmesh in the home directory (relative ".quillmesh" without one).
std::string Dir();
// config.yaml in the data directory.
std::string Path();
// The folder of the tunnel records.
std::string TunnelDir();
// The device-wide WireGuard key.
std::string WGDeviceKeyPath();
// The device secret of the last registration.
std::string DeviceSecretPath();
// The fallback machine id.
std::string MachineIDPath();
// The record of one agent id (used unchanged; the tunnel store checks it).
std::string tunnelPath(const std::string& agent_id);

}  // namespace qmesh::config
