// XDamage + XFixes + RandR + MIT-SHM over xcb. Every X error is taken per
// request, so a vanished window or a resized root never ends the process.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/capture/damage.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xconnect.h"

namespace qmesh::platform::capture {

namespace {

// Watches an X screen for changes and copies changed pixels into shared memory. DamageScreen::Open
// connects and picks the output, but Rebuild must succeed before TakeDamage or Read can work,
// since it makes the damage object and the image memory. Wait, WaitPending, Pending and
// DamageSinceTake all go through Impl::Drain, which collects notices in one `pending` record, so a
// notice seen by one call is kept until another hands it out. A capture round then takes the
// damage first and reads the pixels after. The plain functions at the end instead open a
// connection of their own for each call.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  int screens = 0;
  ~Conn() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

Status ConnectScreen(Conn& k, int screen) {
  const std::string name = desktop::ThreadDisplay();
  // A server whose last client just left resets and turns connections away
  // for a moment; our own check's connection closing is enough for that, and
  // a display given up here would leave us on the polling capture for good.
  for (int attempt = 0;; attempt++) {
    auto c = desktop::ConnectThreadDisplay(nullptr);
    if (c) {
      // Stored before the checks below, so that ~Conn closes the connection when one of them
      // fails.
      k.c = *c;
      break;
    }
    if (attempt == 9) return std::unexpected(c.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(k.c));
  // Kept even if the screen is missing: Open compares it with the index to tell a missing screen
  // from other failures.
  k.screens = it.rem;
  // With two screens and index 5 the loop stops after two steps with rem at 0, which the next line
  // reports.
  for (int i = 0; i < screen && it.rem; i++) xcb_screen_next(&it);
  if (it.rem == 0) return Failf("display {} has no screen {}", name, screen);
  if (it.data->root_depth != 24) return Failf("display {} root depth is {}, want 24", name, it.data->root_depth);
  k.root = it.data->root;
  return Ok();
}

// Owns a reply and its error, both from malloc, and frees them on each way out. It must not be
// copied, as both copies would free the same memory. code() is -1 when there is no X error, as
// when the connection is lost.
template <typename R>
struct Reply {
  R* r = nullptr;
  xcb_generic_error_t* e = nullptr;
  ~Reply() {
    free(r);
    free(e);
  }
  int code() const { return e ? e->error_code : -1; }
};

// The first RandR output with a CRTC among `outs`.
bool FirstActiveAmong(xcb_connection_t* c, const xcb_randr_output_t* outs, int n, xcb_timestamp_t ts, DamageRect* out) {
  for (int i = 0; i < n; i++) {
    Reply<xcb_randr_get_output_info_reply_t> oi;
    oi.r = xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outs[i], ts), &oi.e);
    // An output without a CRTC shows nothing, even if a monitor is plugged in. A failed query is
    // treated the same way, so one bad output does not end the search.
    if (oi.r == nullptr || oi.r->crtc == XCB_NONE) continue;
    Reply<xcb_randr_get_crtc_info_reply_t> ci;
    ci.r = xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, oi.r->crtc, ts), &ci.e);
    if (ci.r == nullptr || ci.r->width == 0 || ci.r->height == 0) continue;
    *out = DamageRect{ci.r->x, ci.r->y, ci.r->x + ci.r->width, ci.r->y + ci.r->height};
    return true;
  }
  return false;
}

// The first RandR output with a CRTC; found false when there is none.
Result<bool> FirstActiveOutput(xcb_connection_t* c, xcb_window_t root, DamageRect* out) {
  {
    // The "current" request returns what the server already knows without probing the hardware, so
    // it is tried first; the slower probing request below runs only if no active output is found
    // here.
    Reply<xcb_randr_get_screen_resources_current_reply_t> res;
    res.r = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), &res.e);
    if (res.r == nullptr) return Failf("RRGetScreenResourcesCurrent failed (X error {})", res.code());
    if (FirstActiveAmong(c, xcb_randr_get_screen_resources_current_outputs(res.r),
                         xcb_randr_get_screen_resources_current_outputs_length(res.r), res.r->config_timestamp, out)) {
      return true;
    }
  }
  // Servers with the older size interface make their output only when asked
  // to poll.
  Reply<xcb_randr_get_screen_resources_reply_t> res;
  res.r = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), &res.e);
  if (res.r == nullptr) return Failf("RRGetScreenResources failed (X error {})", res.code());
  return FirstActiveAmong(c, xcb_randr_get_screen_resources_outputs(res.r),
                          xcb_randr_get_screen_resources_outputs_length(res.r), res.r->config_timestamp, out);
}

}  // namespace

// If there is no connection, index 0 is reported with the connection error, so the caller sees the
// first name as missing.
std::pair<int, std::string> FirstMissingExtension(const std::vector<std::string>& names) {
  if (names.empty()) return {-1, ""};
  Conn k;
  if (auto st = ConnectScreen(k, 0); !st) return {0, st.error().message()};
  std::vector<xcb_query_extension_cookie_t> cookies;
  // All queries go out before the first reply is awaited, so the list costs about one round trip
  // rather than one per name.
  for (const std::string& n : names) cookies.push_back(xcb_query_extension(k.c, uint16_t(n.size()), n.data()));
  int missing = -1;
  std::string why;
  for (size_t i = 0; i < cookies.size(); i++) {
    Reply<xcb_query_extension_reply_t> q;
    q.r = xcb_query_extension_reply(k.c, cookies[i], &q.e);
    // The loop goes on after the first miss so that the remaining replies are still collected and
    // freed.
    if (missing >= 0) continue;
    if (q.r == nullptr) {
      missing = int(i);
      why = "QueryExtension failed";
    } else if (!q.r->present) {
      missing = int(i);
      why = "extension not present on the display";
    }
  }
  return {missing, why};
}

struct DamageScreen::Impl {
  Conn k;
  int adapter = 0;
  uint8_t damageEvent = 0, xfixesEvent = 0, randrEvent = 0;
  xcb_damage_damage_t damage = XCB_NONE;
  xcb_xfixes_region_t region = XCB_NONE;
  DamageRect out;
  xcb_shm_seg_t seg = 0;
  uint8_t* shm = nullptr;
  size_t shmSize = 0;
  DamageEvents pending;  // drained by WaitPending, not yet handed out by Wait

  // Never blocks. Notices add up in `pending` until Wait or DamageSinceTake clears them, so the
  // result can be true when nothing new arrived. Other events, including errors of unchecked
  // requests, are thrown away here.
  bool Drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(k.c)) {
      const uint8_t t = e->response_type & 0x7f;
      if (t == uint8_t(damageEvent + XCB_DAMAGE_NOTIFY)) pending.damage = true;
      else if (t == uint8_t(xfixesEvent + XCB_XFIXES_CURSOR_NOTIFY)) pending.cursor = true;
      else if (t == uint8_t(randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY)) pending.screenChange = true;
      free(e);
    }
    return pending.damage || pending.cursor || pending.screenChange;
  }

  void DropShm() {
    if (shm != nullptr) {
      xcb_shm_detach(k.c, seg);
      shmdt(shm);
      shm = nullptr;
    }
    shmSize = 0;
  }
  // On success shm holds at least `need` bytes that both this process and the server can write.
  // shmSize is set last, so after a failure it stays 0 and the next call starts afresh.
  Status EnsureShm(size_t need) {
    if (shmSize >= need) return Ok();
    DropShm();
    int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) return Failf("shmget: {}", std::strerror(errno));
    shm = static_cast<uint8_t*>(shmat(id, nullptr, 0));
    // Marked for removal before the server attaches, which Linux allows while this process is
    // still attached. The segment then cannot outlive the process and the server, even after a
    // crash.
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    if (shm == reinterpret_cast<uint8_t*>(-1)) {
      shm = nullptr;
      return Failf("shmat: {}", std::strerror(errno));
    }
    seg = xcb_generate_id(k.c);
    // The last argument is read-only and must be 0, since the server writes the pixels into the
    // segment. The check waits for the answer, so no image request is made on a segment that was
    // refused.
    if (xcb_generic_error_t* e = xcb_request_check(k.c, xcb_shm_attach_checked(k.c, seg, uint32_t(id), 0))) {
      const int code = e->error_code;
      free(e);
      shmdt(shm);
      shm = nullptr;
      return Failf("ShmAttach failed (X error {})", code);
    }
    shmSize = need;
    return Ok();
  }
  // Runs before the members are destroyed, so the connection in k is still open for these
  // requests. The flush sends them before ~Conn disconnects.
  ~Impl() {
    if (k.c != nullptr) {
      DropShm();
      if (damage != XCB_NONE) xcb_damage_destroy(k.c, damage);
      if (region != XCB_NONE) xcb_xfixes_destroy_region(k.c, region);
      xcb_flush(k.c);
    }
  }
};

DamageScreen::DamageScreen(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DamageScreen::~DamageScreen() = default;

Result<std::unique_ptr<DamageScreen>> DamageScreen::Open(int adapter, OpenError* why) {
  auto m = std::make_unique<Impl>();
  m->adapter = adapter;
  if (auto st = ConnectScreen(m->k, adapter); !st) {
    // No display at all ends the enumeration as a missing screen does.
    if (why != nullptr && (m->k.screens == 0 || adapter >= m->k.screens)) {
      why->noScreen = true;
    }
    return std::unexpected(st.error());
  }
  xcb_connection_t* c = m->k.c;
  const xcb_query_extension_reply_t* d = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* x = xcb_get_extension_data(c, &xcb_xfixes_id);
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, &xcb_randr_id);
  if (d == nullptr || !d->present) return Fail("display has no DAMAGE");
  if (x == nullptr || !x->present) return Fail("display has no XFIXES");
  if (r == nullptr || !r->present) return Fail("display has no RANDR");
  m->damageEvent = d->first_event;
  m->xfixesEvent = x->first_event;
  m->randrEvent = r->first_event;
  // Versions must be negotiated before the requests are used.
  free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  Reply<xcb_randr_query_version_reply_t> rv;
  rv.r = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), &rv.e);
  if (rv.r == nullptr) return Fail("RRQueryVersion failed");
  Reply<xcb_shm_query_version_reply_t> sv;
  sv.r = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &sv.e);
  if (sv.r == nullptr) return Fail("display has no MIT-SHM");
  auto found = FirstActiveOutput(c, m->k.root, &m->out);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (why != nullptr) why->noOutput = true;
    return Fail("screen has no active output");
  }
  // Both subscriptions are on the root and last as long as the connection; Rebuild does not repeat
  // them.
  xcb_xfixes_select_cursor_input(c, m->k.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  xcb_randr_select_input(c, m->k.root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  // One region serves for the life of the object: each TakeDamage overwrites it.
  m->region = xcb_generate_id(c);
  xcb_xfixes_create_region(c, m->region, 0, nullptr);
  return std::unique_ptr<DamageScreen>(new DamageScreen(std::move(m)));
}

DamageRect DamageScreen::OutputRect() const { return impl_->out; }

// Call it after Open and again after a screen change. It may move the image memory, so pointers
// from Image() must be fetched again. If it fails part way there is no damage object, and
// TakeDamage refuses until a later call succeeds.
Status DamageScreen::Rebuild() {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  if (xcb_connection_has_error(c)) return Fail("X connection lost");
  if (m.damage != XCB_NONE) {
    xcb_damage_destroy(c, m.damage);
    m.damage = XCB_NONE;
  }
  DamageRect out;
  auto found = FirstActiveOutput(c, m.k.root, &out);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Fail("screen has no active output");
  m.out = out;
  // The output's image, then as much again for rectangles narrower than it.
  const size_t need = 2 * size_t(out.x1 - out.x0) * size_t(out.y1 - out.y0) * 4;
  // EnsureShm would accept a segment that is too large, so a different size is dropped here to let
  // the memory shrink with the output.
  if (m.shmSize != need) m.DropShm();
  QM_CHECK(m.EnsureShm(need));
  m.damage = xcb_generate_id(c);
  if (xcb_generic_error_t* e =
          xcb_request_check(c, xcb_damage_create_checked(c, m.damage, m.k.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
    const int code = e->error_code;
    free(e);
    m.damage = XCB_NONE;
    return Failf("DamageCreate failed (X error {})", code);
  }
  return Ok();
}

// On timeout it returns a record with no flag set, which is not an error. A timeout of 0 or less
// drains once and returns at once.
Result<DamageEvents> DamageScreen::Wait(int timeoutMs) {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Draining must come before poll: events that xcb has already read from the socket no longer
    // make it readable, and poll would sleep with them in the queue.
    const bool any = m.Drain();
    if (xcb_connection_has_error(c)) return Fail("X connection lost");
    DamageEvents ev = m.pending;
    if (any) {
      // All notices are handed out together, and the record is cleared so that each is reported
      // once.
      m.pending = DamageEvents{};
      return ev;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ev;
    xcb_flush(c);
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // Any other result goes round again with the time left, so an event of no interest or a signal
    // does not restart the full timeout.
    if (poll(&p, 1, int(left.count())) == 0) return ev;
  }
}

// Nothing is cleared here, so Wait still reports what this call saw. A broken connection returns
// without waiting. A negative timeout goes to poll as it is and waits without limit.
void DamageScreen::WaitPending(int timeoutMs, int extraFd) {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  if (m.Drain() || xcb_connection_has_error(c)) return;
  xcb_flush(c);
  pollfd p[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {extraFd, POLLIN, 0}};
  (void)poll(p, extraFd >= 0 ? 2 : 1, timeoutMs);
  m.Drain();
}

bool DamageScreen::Pending() {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  if (m.Drain()) return true;
  // The focus itself is not used. The server answers in order, so once this reply is here, the
  // events it sent earlier are in the queue.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // A lost connection counts as pending, so that the caller goes on to Wait and gets the error
  // there.
  return m.Drain() || xcb_connection_has_error(c);
}

bool DamageScreen::DamageSinceTake(int waitMs) {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  // The damage object reports only when its region turns non-empty, so a
  // notice queued now is for drawing after the last subtract.
  m.Drain();
  if (!m.pending.damage) {
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    m.Drain();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!m.pending.damage && !xcb_connection_has_error(c)) {
    // Rounded up, so 0.4 ms left still polls for 1 ms; rounding down would end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    m.Drain();
  }
  const bool drawn = m.pending.damage;
  // Only the notice is cleared. The damage stays on the server for TakeDamage, which must run
  // before another notice can come.
  m.pending.damage = false;
  return drawn;
}

Result<std::vector<DamageRect>> DamageScreen::TakeDamage() {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  if (m.damage == XCB_NONE) return Fail("no damage object");
  // Moves all damage into the region and empties the damage object in one step. Pixels must be
  // read after this: whatever is drawn later raises a new notice, so no change is lost between the
  // two.
  xcb_damage_subtract(c, m.damage, XCB_NONE, m.region);
  Reply<xcb_xfixes_fetch_region_reply_t> fr;
  fr.r = xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, m.region), &fr.e);
  if (fr.r == nullptr) {
    if (xcb_connection_has_error(c)) return Fail("X connection lost");
    return Failf("XFixesFetchRegion failed (X error {})", fr.code());
  }
  const xcb_rectangle_t* rs = xcb_xfixes_fetch_region_rectangles(fr.r);
  const int n = xcb_xfixes_fetch_region_rectangles_length(fr.r);
  std::vector<DamageRect> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; i++) {
    // Rectangles are shifted but not clipped. With an output starting at x 1920, damage at 1900 of
    // width 50 becomes -20 to 30, which Read would refuse, so callers must clip first.
    out.push_back(DamageRect{rs[i].x - m.out.x0, rs[i].y - m.out.y0, rs[i].x - m.out.x0 + rs[i].width,
                             rs[i].y - m.out.y0 + rs[i].height});
  }
  return out;
}

// Null until Rebuild has succeeded. The memory past the output's last row is scratch space for
// Read.
const uint8_t* DamageScreen::Image() const { return impl_->shm; }

// The edges x1 and y1 are exclusive. An empty rectangle inside the output succeeds and changes
// nothing.
Status DamageScreen::Read(const DamageRect& r) {
  Impl& m = *impl_;
  xcb_connection_t* c = m.k.c;
  const int ow = m.out.x1 - m.out.x0, oh = m.out.y1 - m.out.y0;
  if (r.x0 < 0 || r.y0 < 0 || r.x1 > ow || r.y1 > oh) return Fail("rectangle outside the output");
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  if (w <= 0 || h <= 0) return Ok();
  if (m.shm == nullptr) return Fail("no image");
  // Whole rows land where they belong; narrower rectangles come packed into
  // the second half and are copied into place.
  const bool rows = w == ow;
  // On a 1920x1080 output, a 200x10 rectangle at (100, 50) arrives as 8,000 packed bytes at offset
  // 8,294,400. Its first row is then copied to (50 * 1920 + 100) * 4 = 384,400. The packed copy
  // fits because no rectangle is larger than the output.
  const size_t at = rows ? size_t(r.y0) * ow * 4 : size_t(ow) * oh * 4;
  Reply<xcb_shm_get_image_reply_t> g;
  // The reply carries no pixels, but it must be awaited: only then has the server finished writing
  // to the shared memory.
  g.r = xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, m.k.root, int16_t(r.x0 + m.out.x0), int16_t(r.y0 + m.out.y0),
                                                  uint16_t(w), uint16_t(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m.seg,
                                                  uint32_t(at)),
                                &g.e);
  if (g.r == nullptr) {
    if (xcb_connection_has_error(c)) return Fail("X connection lost");
    return Failf("ShmGetImage failed (X error {})", g.code());
  }
  if (rows) return Ok();
  for (int y = 0; y < h; y++) {
    std::memcpy(m.shm + (size_t(r.y0 + y) * ow + r.x0) * 4, m.shm + at + size_t(y) * w * 4, size_t(w) * 4);
  }
  return Ok();
}

// ---- the screen-capture library stand-in ----

static std::vector<DamageRect> Monitors(Conn& k) {
  std::vector<DamageRect> out;
  Reply<xcb_randr_get_monitors_reply_t> mr;
  mr.r = xcb_randr_get_monitors_reply(k.c, xcb_randr_get_monitors(k.c, k.root, 1), &mr.e);
  if (mr.r == nullptr) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(mr.r); it.rem; xcb_randr_monitor_info_next(&it)) {
    out.push_back(DamageRect{it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height});
  }
  return out;
}

int NumActiveDisplays() {
  Conn k;
  if (!ConnectScreen(k, 0)) return 0;
  return int(Monitors(k).size());
}

// The list is read anew on each call, so an index is good only while the monitors stay as they
// were.
Result<DamageRect> DisplayBounds(int i) {
  Conn k;
  QM_CHECK(ConnectScreen(k, 0));
  auto ms = Monitors(k);
  if (i < 0 || size_t(i) >= ms.size()) return Failf("display {} not found", i);
  return ms[size_t(i)];
}

Result<std::vector<uint8_t>> CaptureRect(const DamageRect& r) {
  Conn k;
  QM_CHECK(ConnectScreen(k, 0));
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  if (w <= 0 || h <= 0) return Fail("empty rectangle");
  std::vector<uint8_t> out(size_t(w) * h * 4);
  // GetImage replies are bounded by the request length, so read in bands.
  const int band = std::max(1, int((1u << 22) / (uint32_t(w) * 4)));
  for (int y = 0; y < h; y += band) {
    const int bh = std::min(band, h - y);
    Reply<xcb_get_image_reply_t> g;
    g.r = xcb_get_image_reply(
        k.c, xcb_get_image(k.c, XCB_IMAGE_FORMAT_Z_PIXMAP, k.root, int16_t(r.x0), int16_t(r.y0 + y), uint16_t(w),
                           uint16_t(bh), ~0u),
        &g.e);
    if (g.r == nullptr) return Failf("GetImage failed (X error {})", g.code());
    const uint8_t* src = xcb_get_image_data(g.r);
    // The copy below reads w * 4 bytes for each row, so a shorter reply must be refused before it.
    if (size_t(xcb_get_image_data_length(g.r)) < size_t(w) * bh * 4) return Fail("GetImage: short reply");
    for (int j = 0; j < bh; j++) {
      uint8_t* d = &out[(size_t(y + j) * w) * 4];
      const uint8_t* s = src + size_t(j) * w * 4;
      for (int x = 0; x < w; x++) {
        // The server's bytes are B, G, R and an unused one. Red and blue change places, and alpha
        // is set to 255 because the fourth byte carries no meaning at depth 24.
        d[4 * x] = s[4 * x + 2];
        d[4 * x + 1] = s[4 * x + 1];
        d[4 * x + 2] = s[4 * x];
        d[4 * x + 3] = 255;
      }
    }
  }
  return out;
}

}  // namespace qmesh::platform::capture
