// The real adapter and device.
#include "client/internal/tunnel/wg_backend.h"

namespace qmesh::tunnel {

AdapterFactory newAdapter = [](std::string_view name, std::string_view tunnel_type, int mtu) {
  return platform::wintun::CreateAdapter(name, tunnel_type, mtu);
};
DeviceFactory newDevice = wg::NewDevice;

}  // namespace qmesh::tunnel
