// Test X clients on a broker session's desktops: a full-screen window of
// one colour that records its input, and a desktop's display and cookie.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "tests/sessions/rig.h"

namespace qmesh::testsessions {

using namespace std::chrono_literals;

// Shows a window of one colour on an X display and keeps the input that reaches it, so a test can
// look for both the colour and the input. DisplayOf gets a desktop's display and cookie file from
// the rig, and ColourWindow::Open connects with those two strings. Events are read from the
// connection only inside WaitFor, on the caller's thread, so the list stands still between calls.
struct XEvent {
  uint8_t type;
  uint8_t detail;
  int16_t x, y;
};

// A window of one colour on a display (full-screen unless given a size),
// recording its input; it has the input focus.
class ColourWindow {
 public:
  static std::unique_ptr<ColourWindow> Open(const std::string& display, const std::string& xauth, uint32_t rgb,
                                            int x = 0, int y = 0, int width = 0, int height = 0) {
    // xcb_connect finds the cookie file through the environment, so this must be set before
    // connecting.
    base::ScopedEnv auth("XAUTHORITY", xauth);
    auto w = std::unique_ptr<ColourWindow>(new ColourWindow());
    w->c_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even on failure; the destructor disconnects it as w goes away.
    if (xcb_connection_has_error(w->c_)) return nullptr;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(w->c_)).data;
    w->win_ = xcb_generate_id(w->c_);
    // The values must stand in the order of their mask bits: back pixel, override-redirect, event
    // mask. Override-redirect keeps a window manager from placing or resizing the window.
    const uint32_t values[] = {rgb, 1,
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                   XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(w->c_, XCB_COPY_FROM_PARENT, w->win_, s->root, x, y, width > 0 ? width : s->width_in_pixels,
                      height > 0 ? height : s->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(w->c_, w->win_);
    xcb_set_input_focus(w->c_, XCB_INPUT_FOCUS_POINTER_ROOT, w->win_, XCB_CURRENT_TIME);
    // Waiting for a reply makes the server work through the buffered requests before it, so the
    // window is set up when Open returns.
    free(xcb_get_input_focus_reply(w->c_, xcb_get_input_focus(w->c_), nullptr));
    return w;
  }
  ~ColourWindow() {
    if (c_) xcb_disconnect(c_);
  }
  // Events so far, waiting until `want` is among them or `limit` passes.
  bool WaitFor(const std::function<bool(const XEvent&)>& want, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The top bit only marks events sent by another client.
        XEvent ev{static_cast<uint8_t>(e->response_type & 0x7f), 0, 0, 0};
        if (ev.type == XCB_MOTION_NOTIFY || ev.type == XCB_BUTTON_PRESS || ev.type == XCB_BUTTON_RELEASE ||
            ev.type == XCB_KEY_PRESS || ev.type == XCB_KEY_RELEASE) {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);  // the same layout for all five
          ev.detail = b->detail;
          ev.x = b->event_x;
          ev.y = b->event_y;
          events.push_back(ev);
        }
        free(e);
      }
      // Looks at the whole list, so an event from an earlier call also counts; clear events first
      // to wait for a new one.
      for (const auto& ev : events)
        if (want(ev)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<XEvent> events;

 private:
  ColourWindow() = default;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
};

// Both strings are empty if the command fails; a line "DISPLAY=:5" gives ":5".
inline std::pair<std::string, std::string> DisplayOf(Rig& rig, uint32_t session, const std::string& desk) {
  auto out = rig.Ctl({"desktop", std::to_string(session), desk});
  if (!out) return {};
  std::string display, xauth;
  for (const auto& line : base::Split(*out, "\n")) {
    if (line.starts_with("DISPLAY=")) display = line.substr(8);
    if (line.starts_with("XAUTHORITY=")) xauth = line.substr(11);
  }
  return {display, xauth};
}

}  // namespace qmesh::testsessions
