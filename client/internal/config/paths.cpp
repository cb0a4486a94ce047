/*
 * Builds paths as text on top of Dir(), which asks the environment again at each call. A change of
 * PROGRAMDATA or HOME therefore takes effect at once, and a path kept from before may no longer
 * match a new one.
 */
#include "client/internal/config/paths.h"

#include "base/env.h"
#include "base/file.h"

namespace qmesh::config {

std::string Dir() {
  const std::string programdata = base::Getenv("PROGRAMDATA");
  if (!programdata.empty()) return base::JoinPath(programdata, "Quillmesh");
  return base::JoinPath(base::UserHomeDir().value_or(""), ".quillmesh");
}

std::string Path() { return base::JoinPath(Dir(), "config.yaml"); }
std::string TunnelDir() { return base::JoinPath(Dir(), "tunnels"); }
std::string WGDeviceKeyPath() { return base::JoinPath(Dir(), "wg-device.key"); }
std::string DeviceSecretPath() { return base::JoinPath(Dir(), "device-secret"); }
std::string MachineIDPath() { return Dir() + "/machine-id"; }
std::string tunnelPath(const std::string& agent_id) { return base::JoinPath(TunnelDir(), agent_id + ".json"); }

}  // namespace qmesh::config
