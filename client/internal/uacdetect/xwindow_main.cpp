// qmesh-test-xwindow DISPLAY [UID]: a test X client that opens one window,
// optionally as another account, prints its id and waits to be killed.
#include <grp.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Connected first (the display's cookie may be root's to read), then
  // the account changes: the window's process runs as that account.
  xcb_connection_t* c = xcb_connect(argv[1], nullptr);
  if (xcb_connection_has_error(c)) return 4;
  if (argc > 2) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(uid, uid, uid) != 0) {
      return 3;
    }
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t values[] = {s->white_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 10, 10, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, values);
  const char* title = "qmesh-test-xwindow";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(std::strlen(title)), title);
  xcb_map_window(c, w);
  // A round trip: the window exists on the server before its id is told.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("%u\n", w);
  std::fflush(stdout);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
  return 0;
}
