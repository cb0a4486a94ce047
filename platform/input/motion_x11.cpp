// Pointer-motion notices through XInput 2 raw events on the root over xcb:
// delivered for every device, whichever window the pointer is over.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdlib>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xconnect.h"
#include "platform/input/input.h"

namespace qmesh::platform::input {

struct MotionWatch::Impl {
  xcb_connection_t* c = nullptr;
  uint8_t opcode = 0;
  ~Impl() {
    if (c != nullptr) xcb_disconnect(c);
  }
  // Reads what is queued; true when raw motion was among it.
  bool Drain() {
    bool moved = false;
    // Reading to the end makes a burst of motion count once; stopping at the first hit would leave
    // the rest to report again on the next Wait.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      // The mask drops the bit that marks events sent by another client. XInput 2 events share one
      // generic type, so the extension's opcode and the event type tell them apart.
      if ((e->response_type & 0x7f) == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(e);
        if (ge->extension == opcode && ge->event_type == XCB_INPUT_RAW_MOTION) moved = true;
      }
      free(e);
    }
    return moved;
  }
};

MotionWatch::MotionWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MotionWatch::~MotionWatch() = default;

Result<std::unique_ptr<MotionWatch>> MotionWatch::Open() {
  const std::string name = desktop::ThreadDisplay();
  auto m = std::make_unique<Impl>();
  int screenNum = 0;
  QM_TRY(m->c, desktop::ConnectThreadDisplay(&screenNum));
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m->c, &xcb_input_id);
  if (ext == nullptr || !ext->present) return Failf("display {} has no XInputExtension", name);
  m->opcode = ext->major_opcode;
  xcb_input_xi_query_version_reply_t* v =
      xcb_input_xi_query_version_reply(m->c, xcb_input_xi_query_version(m->c, 2, 2), nullptr);
  if (v == nullptr || v->major_version < 2) {
    free(v);
    return Failf("display {} has no XInput 2", name);
  }
  free(v);
  xcb_screen_t* scr = desktop::ScreenOf(m->c, screenNum);
  if (scr == nullptr) return Failf("display {} has no screen", name);
  // The request reads its mask words straight after the head, so the two must stay adjacent; the 1
  // is the number of 32-bit words.
  struct {
    xcb_input_event_mask_t head;
    uint32_t mask;
  } sel{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  // The checked form brings an error back here; otherwise it would land in the event queue, where
  // Drain discards it.
  xcb_void_cookie_t ck = xcb_input_xi_select_events_checked(m->c, scr->root, 1, &sel.head);
  if (xcb_generic_error_t* e = xcb_request_check(m->c, ck)) {
    free(e);
    return Failf("display {}: selecting raw motion failed", name);
  }
  return std::unique_ptr<MotionWatch>(new MotionWatch(std::move(m)));
}

Result<bool> MotionWatch::Wait(int timeoutMs, int wakeFd) {
  Impl& m = *impl_;
  // Fixed once, so unrelated events that wake poll do not lengthen the wait; a negative timeout
  // never uses it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // xcb may already hold events it has read from the socket, which poll would not see, so the
    // queue goes first.
    if (m.Drain()) return true;
    if (xcb_connection_has_error(m.c)) return Fail("motion watch: display connection broken");
    int left = -1;
    if (timeoutMs >= 0) {
      left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
    }
    pollfd p[2] = {{xcb_get_file_descriptor(m.c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = poll(p, wakeFd >= 0 ? 2 : 1, left);
    // A wake returns at once, with true only if motion came too. wakeFd is not read here, so it
    // stays readable.
    if (n > 0 && wakeFd >= 0 && (p[1].revents & POLLIN)) return m.Drain();
    if (n == 0) return false;
  }
}

}  // namespace qmesh::platform::input
