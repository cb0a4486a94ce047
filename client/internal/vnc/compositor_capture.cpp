// The change-notified capture of a GNOME desktop on Wayland: the compositor
// sends a frame only when the screen changed, without saying where, so the
// changed rectangles come from comparing it with the previous one. While the
// compositor has no session for us (locked, or refusing) the last picture
// stays and nothing counts as changed.
#include "client/internal/vnc/compositor_capture.h"

#include "base/log.h"
#include "client/internal/vnc/dirty.h"

namespace qmesh::vnc {

namespace pco = platform::compositor;

namespace {

constexpr int kAcquireTimeoutMs = 16;
// A loaded machine or a shell still starting can take seconds for the first.
constexpr int kFirstFrameMs = 15000;
constexpr int kTile = 32;

const Error& waitTimeoutErr() {
  static const Error e = MakeWaitTimeoutError("compositor: no new frame (no change)");
  return e;
}

}  // namespace

Result<std::shared_ptr<compositorCapture>> newCompositorCapture(const pco::Target& t) {
  auto session = pco::Session::Shared(t);
  QM_CHECK(session->WaitStreaming(kFirstFrameMs));
  std::shared_ptr<compositorCapture> c(new compositorCapture(std::move(session)));
  std::lock_guard lk(c->mu_);
  if (!c->session_->TakeFrame(&c->frameSerial_, c->cur_.Pix, &c->cur_.W, &c->cur_.H))
    return Fail("compositor: the first frame went missing");
  c->cur_.Stride = 4 * c->cur_.W;
  c->size_.store(int64_t(c->cur_.W) << 32 | int64_t(c->cur_.H));
  return c;
}

compositorCapture::compositorCapture(std::shared_ptr<pco::Session> s) : session_(std::move(s)) {}
compositorCapture::~compositorCapture() { Close(); }

Rect compositorCapture::Bounds() {
  const int64_t s = size_.load();
  return Rect{0, 0, int(s >> 32), int(s & 0xffffffff)};
}

void compositorCapture::WaitForChange(int timeoutMs, int wakeFd) {
  std::shared_ptr<pco::Session> s;
  pco::Serials seen;
  {
    std::lock_guard lk(mu_);
    if (closed_ || needWhole_) return;
    s = session_;
    seen = {frameSerial_, cursorSerial_};
  }
  s->Wait(seen, timeoutMs, wakeFd);
}

bool compositorCapture::ChangePending() {
  std::lock_guard lk(mu_);
  if (closed_ || needWhole_) return true;
  const pco::Serials now = session_->Now();
  return now.frame != frameSerial_ || now.cursor != cursorSerial_;
}

Result<FrameChanges> compositorCapture::FrameBGRA(BGRAFrame& frame) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail("compositor: capture closed");
  FrameChanges out;
  if (needWhole_) {
    needWhole_ = false;
    out.rects = {cur_.Bounds()};
    out.authoritative = false;
    copyBGRAFrame(frame, cur_);
    return out;
  }
  pco::Serials now = session_->Now();
  if (now.frame == frameSerial_ && now.cursor == cursorSerial_) {
    session_->Wait({frameSerial_, cursorSerial_}, kAcquireTimeoutMs, -1);
    now = session_->Now();
  }
  const bool cursorNews = now.cursor != cursorSerial_;
  cursorSerial_ = now.cursor;
  if (now.frame != frameSerial_) {
    std::swap(prev_, cur_);
    if (!session_->TakeFrame(&frameSerial_, cur_.Pix, &cur_.W, &cur_.H)) {
      std::swap(prev_, cur_);
    } else {
      cur_.Stride = 4 * cur_.W;
      if (cur_.W != prev_.W || cur_.H != prev_.H) {
        base::Logf("[compositor] desktop size changed ({}x{} -> {}x{}); capture follows", prev_.W, prev_.H, cur_.W,
                   cur_.H);
        size_.store(int64_t(cur_.W) << 32 | int64_t(cur_.H));
        out.rects = {cur_.Bounds()};
        out.authoritative = false;
        copyBGRAFrame(frame, cur_);
        return out;
      }
      out.rects = CoalesceKernelRects(DirtyRectsBGRA(&prev_, &cur_, kTile), cur_.Bounds());
    }
  }
  if (out.rects.empty() && !cursorNews) return Fail(waitTimeoutErr());
  out.authoritative = true;
  copyBGRAFrame(frame, cur_);
  return out;
}

Result<RGBAImage> compositorCapture::Frame() {
  BGRAFrame f;
  auto r = FrameBGRA(f);
  if (!r) return std::unexpected(r.error());
  if (r->authoritative && r->rects.empty()) return Fail(waitTimeoutErr());  // pointer only
  return BGRAToRGBA(f);
}

void compositorCapture::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  session_.reset();
}

}  // namespace qmesh::vnc
