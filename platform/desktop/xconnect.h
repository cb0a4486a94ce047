// X connections to a desktop's display. Each desktop has a cookie of its
// own, and the process's XAUTHORITY is rarely the right one (the secure
// desktop's is readable by SYSTEM alone), so every connection a thread
// makes to its desktop goes through here.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/desktop/desktop.h"

namespace qmesh::platform::desktop {

// Connects to `display` ("" for DISPLAY) with `auth`, or with the process's
// own authority when there is none; `*screen` (unless null) gets the screen
// the name chose. The caller owns the connection; the error says why X
// refused it.
Result<xcb_connection_t*> ConnectDisplay(const std::string& display, const std::optional<XAuth>& auth, int* screen);
// The calling thread's display with its desktop's cookie.
Result<xcb_connection_t*> ConnectThreadDisplay(int* screen);
// The root screen numbered `screen` of a connection, or nullptr.
xcb_screen_t* ScreenOf(xcb_connection_t* c, int screen);

}  // namespace qmesh::platform::desktop
