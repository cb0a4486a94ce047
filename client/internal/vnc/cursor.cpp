// The pointer's shape: read from the platform's cursor image, fingerprinted
// so that a connection sends it only when it changes, and written as the
// Cursor pseudo-rectangle in the client's pixel format.
#include "client/internal/vnc/cursor.h"
#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/input_compositor.h"
#include "platform/capture/cursor.h"
#include "platform/desktop/desktop.h"

namespace qmesh::vnc {

// Turns a platform cursor image into a shape, fingerprints it and writes it out as protocol bytes.
// Read picks the source for the calling thread; on X it keeps one watch and one converted shape,
// so cursorFromImage runs again only when the image changed or no converted shape is held. Hash
// gives 0 for no shape and otherwise covers size, hotspot, pixels and mask but not the screen
// position, so a pointer that merely moves keeps its hash.
uint64_t Hash(const std::optional<CursorShape>& s) {
  if (!s) return 0;
  uint64_t h = 14695981039346656037ull;
  auto byte = [&](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (int v : {s->Width, s->Height, s->HotspotX, s->HotspotY}) {
    const uint32_t u = uint32_t(v);
    byte(uint8_t(u >> 24));
    byte(uint8_t(u >> 16));
    byte(uint8_t(u >> 8));
    byte(uint8_t(u));
  }
  for (uint8_t b : s->PixBGRA) byte(b);
  for (uint8_t b : s->AndMask) byte(b);
  return h;
}

void encodeCursorPseudoRect(std::vector<uint8_t>& out, const std::optional<CursorShape>& s, const PixelTranslator& pt) {
  if (!s || !s->Usable()) return;
  writeRectHeader(out, Rect{s->HotspotX, s->HotspotY, s->HotspotX + s->Width, s->HotspotY + s->Height}, kEncCursor);
  pt.Append(out, s->PixBGRA.data(), s->Width * s->Height);
  // AndMask may be longer than the shape needs, so only its rows are copied: 32 x 32 takes 32 * 4
  // = 128 bytes after the pixels.
  const size_t mask = size_t(s->Height) * ((s->Width + 7) / 8);
  out.insert(out.end(), s->AndMask.begin(), s->AndMask.begin() + long(mask));
}

std::vector<Rect> subtractCursorRectImage(const std::vector<Rect>& rects, int x, int y, int w, int h) {
  if (w < 1 || h < 1) return rects;
  const Rect box{x, y, x + w, y + h};
  std::vector<Rect> keep;
  keep.reserve(rects.size());
  for (const Rect& r : rects) {
    // A rectangle that sticks out by even one pixel stays whole: with a 32 x 32 box at 100,100,
    // {99, 100, 120, 120} is kept.
    if (!box.Contains(r)) keep.push_back(r);
  }
  return keep;
}

std::optional<CursorShape> cursorFromImage(int w, int h, int xhot, int yhot, int x, int y, const uint32_t* argb,
                                           size_t n) {
  if (w < 1 || h < 1 || w > 256 || h > 256 || n < size_t(w) * h) return std::nullopt;
  CursorShape s;
  s.Width = w;
  s.Height = h;
  s.HotspotX = xhot;
  s.HotspotY = yhot;
  s.ScreenX = x;
  s.ScreenY = y;
  const int rowBytes = (w + 7) / 8;
  s.PixBGRA.resize(size_t(w) * h * 4);
  s.AndMask.assign(size_t(rowBytes) * h, 0);
  for (int j = 0; j < h; j++) {
    for (int i = 0; i < w; i++) {
      const uint32_t v = argb[size_t(j) * w + i];
      const uint32_t a = v >> 24;
      uint32_t c[3] = {v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff};  // blue, green, red
      if (a != 0 && a != 255) {
        // Rounded division undoes the premultiplying: 0x40 at alpha 128 gives (64 * 255 + 64) /
        // 128 = 128. The cap stops a colour larger than its alpha from wrapping when it is cut to
        // a byte.
        for (uint32_t& k : c) k = std::min<uint32_t>(255, (k * 255 + a / 2) / a);
      }
      uint8_t* p = &s.PixBGRA[(size_t(j) * w + i) * 4];
      p[0] = uint8_t(c[0]);
      p[1] = uint8_t(c[1]);
      p[2] = uint8_t(c[2]);
      p[3] = 255;
      // The leftmost pixel is the top bit, so pixel 10 sets 0x20 in its row's second byte.
      if (a >= 128) s.AndMask[size_t(j) * rowBytes + i / 8] |= uint8_t(0x80u >> (i % 8));
    }
  }
  return s;
}

CursorReader::CursorReader() = default;
CursorReader::~CursorReader() = default;

std::optional<CursorShape> CursorReader::Read() {
  std::lock_guard lk(mu_);
  if (auto t = platform::compositor::ThreadTarget()) return compositorCursor(*t, compositor_);
  return ReadX();
}

std::optional<CursorShape> CursorReader::ReadX() {
  const std::string display = platform::desktop::ThreadDisplay();
  // The second pass serves a watch that failed in Read; a failed Open returns at once.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!watch_ || watchDisplay_ != display) {
      last_.reset();
      watch_.reset();
      auto w = platform::capture::CursorWatch::Open();
      if (!w) return std::nullopt;
      watch_ = std::move(*w);
      watchDisplay_ = display;
    }
    bool changed = false;
    auto img = watch_->Read(&changed);
    if (!img) {
      watch_.reset();  // the display went away or broke: open it afresh
      continue;
    }
    const platform::capture::CursorImage& c = **img;
    // last_ is also empty after a reopen or a rejected image, and the image is then converted even
    // if no change is reported.
    if (changed || !last_) {
      last_ = cursorFromImage(c.width, c.height, c.xhot, c.yhot, c.x, c.y, c.argb.data(), c.argb.size());
    } else {
      last_->ScreenX = c.x;
      last_->ScreenY = c.y;
    }
    return last_;
  }
  return std::nullopt;
}

}  // namespace qmesh::vnc
