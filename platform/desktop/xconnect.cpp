/*
 * Opens xcb connections and turns the library's numeric failures into readable errors.
 * ConnectThreadDisplay hands the calling thread's display and cookie to ConnectDisplay, which
 * returns a connection only after checking its error state. The screen number that comes back with
 * it is what ScreenOf takes to find the root screen.
 */
#include "platform/desktop/xconnect.h"

#include <cstdlib>

#include "platform/desktop/desktop.h"

namespace qmesh::platform::desktop {
namespace {

const char* ConnectError(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "no server answers at its socket, or it refused this client";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "connection error";
  }
}

}  // namespace

Result<xcb_connection_t*> ConnectDisplay(const std::string& display, const std::optional<XAuth>& auth, int* screen) {
  // No display was handed down: the session broker says why (a Wayland
  // session has none that X capture can read).
  if (display.empty() && std::getenv("DISPLAY") == nullptr && DesktopsAvailable()) {
    if (auto d = OpenDesktopW("Default", 0, false, 0); !d)
      return Fail(Wrapf(d.error(), "cannot open display (DISPLAY unset): {}", d.error()));
  }
  const char* name = display.empty() ? nullptr : display.c_str();
  xcb_connection_t* c;
  if (auth) {
    // xcb only reads the strings; its struct is not const-correct.
    std::string proto = auth->name, data = auth->data;
    // The lengths come from size(), so a cookie with zero bytes in it is passed whole. Both
    // strings must outlive the connect call below.
    xcb_auth_info_t info{static_cast<int>(proto.size()), proto.data(), static_cast<int>(data.size()), data.data()};
    c = xcb_connect_to_display_with_auth_info(name, &info, screen);
  } else {
    c = xcb_connect(name, screen);
  }
  if (const int why = c == nullptr ? XCB_CONN_ERROR : xcb_connection_has_error(c)) {
    // xcb reports a failed connect through a connection object in an error state, and that object
    // still has to be released.
    if (c != nullptr) xcb_disconnect(c);
    return Failf("cannot open display {}: {}", display.empty() ? std::string("(DISPLAY unset)") : display,
                 ConnectError(why));
  }
  return c;
}

Result<xcb_connection_t*> ConnectThreadDisplay(int* screen) {
  return ConnectDisplay(ThreadDisplay(), ThreadXauth(), screen);
}

xcb_screen_t* ScreenOf(xcb_connection_t* c, int screen) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // With two roots, screen 1 takes one step and leaves rem at 1, so the second root is returned;
  // screen 2 takes two steps, rem reaches 0 and the result is nullptr.
  for (int i = 0; i < screen && it.rem; i++) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

}  // namespace qmesh::platform::desktop
