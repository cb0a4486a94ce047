// Records shared by every capture back-end and the package's start-up switch.
#include <algorithm>
#include <cstring>

#include "base/env.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

Rect Rect::Intersect(const Rect& o) const {
  // Rectangles that are disjoint or only touch come out inverted or flat and are turned into the
  // zero Rect: (0,0)-(10,10) with (10,0)-(20,10) gives x0 = x1 = 10, hence Rect{}.
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.Empty()) return Rect{};
  return r;
}

Rect Rect::Union(const Rect& o) const {
  // An empty operand is dropped before the min/max; otherwise the (0,0) corner of a Rect{} would
  // stretch the result to the origin.
  if (Empty()) return o;
  if (o.Empty()) return *this;
  return Rect{std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

std::string FormatRect(const Rect& r) { return fmt::format("({},{})-({},{})", r.x0, r.y0, r.x1, r.y1); }

const Error ErrNoNewFrame("capture: no new frame (wait timeout)");
const Error ErrCaptureNotUp("the screen capture has no picture yet");

namespace {
// Sits between a back-end's wait-timeout error and the sentinel, so that only
// an unwrapped wait timeout has it as its direct cause.
const Error kWaitTimeoutKind = Error::Wrapping(ErrNoNewFrame, ErrNoNewFrame.message());
}  // namespace

Error MakeWaitTimeoutError(std::string text) { return Error::Wrapping(kWaitTimeoutKind, std::move(text)); }

bool IsCaptureWaitTimeout(const Error& e) { return e.cause() != nullptr && e.cause()->SameAs(kWaitTimeoutKind); }

static void ReuseBuffer(std::vector<uint8_t>& pix, size_t n) {
  // Growing builds a new vector because resize would first copy the old pixels, which are about to
  // be overwritten.
  if (pix.capacity() < n) {
    pix = std::vector<uint8_t>(n);
  } else {
    pix.resize(n);
  }
}

void SizeBGRAFrame(BGRAFrame& f, int w, int h) {
  // The product is taken in size_t so that it cannot overflow int; a negative side counts as 0.
  ReuseBuffer(f.Pix, size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4);
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
}

void copyBGRAFrame(BGRAFrame& dst, const BGRAFrame& src) {
  ReuseBuffer(dst.Pix, src.Pix.size());
  std::copy(src.Pix.begin(), src.Pix.end(), dst.Pix.begin());
  dst.W = src.W;
  dst.H = src.H;
  dst.Stride = src.Stride;
}

void RGBAToBGRA(const RGBAImage& img, BGRAFrame& f) {
  const int w = img.Bounds.W(), h = img.Bounds.H();
  SizeBGRAFrame(f, w, h);
  for (int y = 0; y < h; y++) {
    // Source rows may be padded, so each row starts from its image's own stride.
    const uint8_t* s = img.Pix.data() + size_t(y) * img.Stride;
    uint8_t* d = f.Pix.data() + size_t(y) * f.Stride;
    for (int x = 0; x < w; x++, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
}

bool TraceEnabled() {
  // The variable is read at the first call; changing it later has no effect.
  static const bool on = base::EnvSwitch("QUILLMESH_VNC_TRACE");
  return on;
}

RGBAImage BGRAToRGBA(const BGRAFrame& f) {
  RGBAImage img;
  img.Bounds = f.Bounds();
  img.Stride = 4 * f.W;
  img.Pix.resize(f.Pix.size());
  // Writing i + 3 < size, not i < size - 3, keeps an empty buffer from wrapping around. The walk
  // ignores f.Stride and so relies on rows lying 4 * W bytes apart.
  for (size_t i = 0; i + 3 < f.Pix.size(); i += 4) {
    img.Pix[i] = f.Pix[i + 2];
    img.Pix[i + 1] = f.Pix[i + 1];
    img.Pix[i + 2] = f.Pix[i];
    img.Pix[i + 3] = 255;
  }
  return img;
}

}  // namespace qmesh::vnc
