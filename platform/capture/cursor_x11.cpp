// XFixes cursor images over xcb, re-read only after a cursor-change event.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "platform/capture/cursor.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xconnect.h"

namespace qmesh::platform::capture {

// Keeps one X connection, the last cursor image and whether there is one yet. Open connects,
// checks for XFIXES and subscribes to cursor changes on the root; Read then empties the event
// queue and either fetches a new image or only updates the pointer position in the kept one. Impl
// owns the connection, so a failed Open closes it on return as well.
struct CursorWatch::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  uint8_t firstEvent = 0;
  bool have = false;
  CursorImage img;
  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

CursorWatch::CursorWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CursorWatch::~CursorWatch() = default;

Result<std::unique_ptr<CursorWatch>> CursorWatch::Open() {
  const std::string name = desktop::ThreadDisplay();
  int screenNum = 0;
  auto impl = std::make_unique<Impl>();
  QM_TRY(impl->c, desktop::ConnectThreadDisplay(&screenNum));
  xcb_screen_t* scr = desktop::ScreenOf(impl->c, screenNum);
  if (scr == nullptr) return Failf("display {} has no screen", name);
  impl->root = scr->root;
  // xcb keeps this reply in the connection's cache, so unlike the others it must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(impl->c, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) return Failf("display {} has no XFIXES", name);
  impl->firstEvent = ext->first_event;
  xcb_xfixes_query_version_reply_t* v =
      xcb_xfixes_query_version_reply(impl->c, xcb_xfixes_query_version(impl->c, 4, 0), nullptr);
  if (v == nullptr) return Failf("display {}: XFIXES version query failed", name);
  free(v);
  // The checked form returns an error here; otherwise it would arrive later as an event, and Read
  // would skip it.
  xcb_void_cookie_t ck = xcb_xfixes_select_cursor_input_checked(impl->c, impl->root,
                                                                 XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (xcb_generic_error_t* e = xcb_request_check(impl->c, ck)) {
    free(e);
    return Failf("display {}: selecting cursor events failed", name);
  }
  return std::unique_ptr<CursorWatch>(new CursorWatch(std::move(impl)));
}

// The pointer returned is into the watch itself: the next Read overwrites the image, and
// destroying the watch ends it. On a broken connection `changed` is not written, so look at the
// result first.
Result<const CursorImage*> CursorWatch::Read(bool* changed) {
  Impl& m = *impl_;
  if (xcb_connection_has_error(m.c)) return Fail("cursor: display connection broken");
  bool notified = false;
  // The queue is emptied before the image is requested, so a change after this point stays queued
  // for the next Read. Several queued changes cost one fetch. The 0x7f mask drops the bit that
  // marks events sent by other clients.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(m.c)) {
    if ((ev->response_type & 0x7f) == m.firstEvent + XCB_XFIXES_CURSOR_NOTIFY) notified = true;
    free(ev);
  }
  *changed = false;
  if (!m.have || notified) {
    xcb_generic_error_t* err = nullptr;
    xcb_xfixes_get_cursor_image_reply_t* r =
        xcb_xfixes_get_cursor_image_reply(m.c, xcb_xfixes_get_cursor_image(m.c), &err);
    if (r == nullptr) {
      free(err);
      return Fail("cursor: GetCursorImage failed");
    }
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r);
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
    m.img.width = r->width;
    m.img.height = r->height;
    m.img.xhot = r->xhot;
    m.img.yhot = r->yhot;
    m.img.x = r->x;
    m.img.y = r->y;
    m.img.serial = r->cursor_serial;
    // px points into the reply, so the pixels must be copied before r is freed.
    m.img.argb.assign(px, px + std::max(n, 0));
    free(r);
    m.have = true;
    *changed = true;
    return &m.img;
  }
  xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(m.c, xcb_query_pointer(m.c, m.root), nullptr);
  if (p == nullptr) return Fail("cursor: QueryPointer failed");
  m.img.x = p->root_x;
  m.img.y = p->root_y;
  free(p);
  return &m.img;
}

}  // namespace qmesh::platform::capture
