// One desktop's X display: an Xvfb of its own with a fresh cookie.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/sessiond/broker_state.h"

namespace qmesh::sessiond {

// Writes a cookie file `path` (0600) holding one wildcard entry with 16
// random bytes, then starts Xvfb on the first free display with it.
// Xvfb takes the first number free among the abstract sockets of its network
// namespace; in a namespace of its own that can be a number a server outside
// holds, whose file socket under /tmp/.X11-unix it would replace.
// `abstractOnly` keeps such a display to its abstract socket, which every
// client in the namespace reaches.
Result<Desktop> StartXvfb(const std::string& cookie_path, int width, int height, bool abstractOnly = false);
// Ends the display server and waits for it (at most 5 s, then kills it).
void StopXvfb(Desktop& d);

}  // namespace qmesh::sessiond
