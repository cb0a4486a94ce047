// One desktop's X display: an Xvfb of its own with a fresh cookie.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/sessiond/broker_state.h"

namespace qmesh::sessiond {

// Writes a cookie file `path` (0600) holding one wildcard entry with 16
// random bytes, then starts Xvfb on the first free display with it.
Result<Desktop> StartXvfb(const std::string& cookie_path, int width, int height);
// Ends the display server and waits for it (at most 5 s, then kills it).
void StopXvfb(Desktop& d);

}  // namespace qmesh::sessiond
