/*
 * Grabs whole images of the primary display over one connection that is opened at the first frame
 * and kept for later ones. Each capture runs Prepare, which ensures the connection and re-reads
 * the size, and then CaptureInto, which fills the buffer; mu_ is held across both, so the size
 * used for the buffer is the size grabbed. A failed size read or grab drops the connection and the
 * next frame opens another, whereas Close is final.
 */
#include "client/internal/vnc/captureimpl/gdi_capture.h"

#include "base/strings.h"
#include "platform/capture/screen.h"

namespace qmesh::vnc::captureimpl {

namespace pc = platform::capture;

Status EnsureGDINativeProcsAvailable() {
  pc::ProcCheck c = pc::CheckProcs();
  if (c.proc.empty()) return Ok();
  Error cause(c.cause);
  return Fail(Wrapf(cause, "gdi-native: required proc {} unavailable: {}", base::GoQuote(c.proc), c.cause));
}

// The display size the way the capture reads it: through its own
// connection when it has one, else a short-lived one.
static Result<std::pair<int, int>> ReadSize(const ScreenSize& size, pc::Screen* s) {
  if (size) return size();
  if (s != nullptr) return s->Size();
  QM_TRY(auto tmp, pc::Screen::Open());
  return tmp->Size();
}

Result<std::unique_ptr<GDIBGRACapture>> GDIBGRACapture::New(ScreenSize size) {
  QM_CHECK(EnsureGDINativeProcsAvailable());
  // No connection is kept from here: with an empty size function, ReadSize opens one just for this
  // reading.
  auto sz = ReadSize(size, nullptr);
  if (!sz) return Fail(Wrapf(sz.error(), "gdi-native: {}", sz.error()));
  if (sz->first <= 0 || sz->second <= 0) {
    return Failf("gdi-native: primary display has zero size ({}x{})", sz->first, sz->second);
  }
  return std::unique_ptr<GDIBGRACapture>(new GDIBGRACapture(sz->first, sz->second, std::move(size)));
}

GDIBGRACapture::GDIBGRACapture(int w, int h, ScreenSize size) : size_(std::move(size)), w_(w), h_(h) {}
GDIBGRACapture::~GDIBGRACapture() { Close(); }

Rect GDIBGRACapture::Bounds() {
  std::lock_guard lk(mu_);
  return Rect{0, 0, w_, h_};
}

void GDIBGRACapture::Release() { screen_.reset(); }

// Callers hold mu_, which is not recursive, so nothing here may call a public method that locks
// it.
Status GDIBGRACapture::Prepare() {
  // Without this test a frame after Close would open the connection again.
  if (closed_) return Fail("gdi-native: capture is closed");
  if (!screen_) {
    auto s = pc::Screen::Open();
    if (!s) return Fail(Wrapf(s.error(), "gdi-native: GetDC failed: {}", s.error()));
    screen_ = std::move(*s);
  }
  auto sz = ReadSize(size_, screen_.get());
  if (!sz) {
    Release();
    return Fail(Wrapf(sz.error(), "gdi-native: GetSystemMetrics: {}", sz.error()));
  }
  if (sz->first <= 0 || sz->second <= 0) return Failf("gdi-native: zero-size display ({}x{})", sz->first, sz->second);
  // Stored only once the reading has passed, so after a failure Bounds() still gives the last good
  // size.
  w_ = sz->first;
  h_ = sz->second;
  return Ok();
}

Status GDIBGRACapture::CaptureInto(uint8_t* dst) {
  if (Status s = screen_->Grab(dst, w_, h_); !s) {
    Release();  // the next capture starts again from scratch
    return Fail(Wrapf(s.error(), "gdi-native: BitBlt failed: {}", s.error()));
  }
  return Ok();
}

Result<FrameChanges> GDIBGRACapture::FrameBGRA(BGRAFrame& f) {
  std::lock_guard lk(mu_);
  QM_CHECK(Prepare());
  SizeBGRAFrame(f, w_, h_);
  QM_CHECK(CaptureInto(f.Pix.data()));
  return FrameChanges{};
}

Result<IntoResult> GDIBGRACapture::FrameBGRAInto(std::span<uint8_t> dst) {
  std::lock_guard lk(mu_);
  QM_CHECK(Prepare());
  // A 1920x1080 display needs 8294400 bytes. The grab is given no length, so a short buffer has to
  // be refused before it.
  const size_t need = size_t(w_) * h_ * 4;
  if (dst.size() < need) {
    return Failf("gdi-native: FrameBGRAInto dst too small: {} < {} (display {}x{})", dst.size(), need, w_, h_);
  }
  QM_CHECK(CaptureInto(dst.data()));
  return IntoResult{w_, h_, 4 * w_};
}

void GDIBGRACapture::SelectDesktop() {
  std::lock_guard lk(mu_);
  // The next frame opens a new connection, and the raised counter lets a caller notice the switch.
  Release();
  desktopGen_++;
}

uint64_t GDIBGRACapture::DesktopGen() {
  std::lock_guard lk(mu_);
  return desktopGen_;
}

void GDIBGRACapture::Close() {
  std::lock_guard lk(mu_);
  // Taking the lock first lets a running capture finish. Closing twice is fine, as the destructor
  // does after an explicit Close.
  closed_ = true;
  Release();
}

}  // namespace qmesh::vnc::captureimpl
