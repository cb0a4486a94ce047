// Reaching a user's session bus as that user. The bus checks the connecting
// uid once, at connect and authentication, so whoever connects must hold
// the user's ids for that moment: the compositor layer does it on a thread
// of its own, the session broker in a child; both connect through here.
#pragma once

#include <gio/gio.h>

#include <string>

#include "base/error.h"

namespace qmesh::platform::userbus {

// A message-bus connection to `address`, authenticated with the calling
// thread's ids; it does not end the process when it closes. The error's
// text is GLib's reason alone. The caller owns the reference.
Result<GDBusConnection*> ConnectWithOwnIds(const std::string& address);

}  // namespace qmesh::platform::userbus
