// Used while the tree has no adapter or device implementation to link.
#include "client/internal/tunnel/wg_backend.h"

namespace qmesh::tunnel {

AdapterFactory newAdapter = [](std::string_view, std::string_view, int)
    -> Result<std::unique_ptr<platform::wintun::Adapter>> { return Fail("no TUN adapter in this build"); };
DeviceFactory newDevice = [](std::unique_ptr<platform::wintun::Adapter>, wg::DeviceLogger)
    -> Result<std::unique_ptr<wg::Device>> { return Fail("no WireGuard device in this build"); };

}  // namespace qmesh::tunnel
