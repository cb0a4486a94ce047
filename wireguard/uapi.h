// The cross-platform configuration protocol ("set=1" / "get=1"): the errno
// classes of its answers and the helpers for a UNIX-socket server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "wireguard/device.h"

namespace qmesh::wg {

// Causes of IpcSet/IpcGet failures; IpcErrno maps them to errno values.
inline const Error ErrIpcInvalid("invalid argument");          // EINVAL
inline const Error ErrIpcProtocol("protocol error");           // EPROTO
inline const Error ErrIpcIO("input/output error");             // EIO
inline const Error ErrIpcPortInUse("address already in use");  // EADDRINUSE
inline const Error ErrIpcNoDevice("no such device");           // ENODEV

// Serves one connection of the socket protocol on `fd` until the client
// closes it or sends an operation other than get and set.
void ServeUapiConnection(Device& device, int fd);

}  // namespace qmesh::wg
