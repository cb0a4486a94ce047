// The compositor layer's inner parts.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qmesh::platform::compositor {

// A message-bus connection to `address`, authenticated as uid/gid when the
// process runs as root and they differ from its own, else as itself. The
// caller owns the reference.
Result<GDBusConnection*> ConnectBusAs(const std::string& address, uint32_t uid, uint32_t gid);

}  // namespace qmesh::platform::compositor
