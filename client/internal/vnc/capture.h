// The capture interface: what a screen source gives (frames, the changes
// since the previous one, wait time-outs) and the frame helpers every
// back-end shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::vnc {

// A rectangle by its minimum corner (inclusive) and maximum corner (exclusive).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int W() const { return x1 - x0; }
  int H() const { return y1 - y0; }
  bool Empty() const { return x0 >= x1 || y0 >= y1; }
  int64_t Area() const { return Empty() ? 0 : int64_t(W()) * H(); }
  Rect Intersect(const Rect& o) const;
  // The smallest rectangle holding both (an empty one counts as nothing).
  Rect Union(const Rect& o) const;
  bool Contains(const Rect& o) const { return o.x0 >= x0 && o.y0 >= y0 && o.x1 <= x1 && o.y1 <= y1; }
  bool operator==(const Rect&) const = default;
};
// "(x0,y0)-(x1,y1)", as rectangles print in log lines.
std::string FormatRect(const Rect& r);

// One captured screen image: 4 bytes a pixel in the order blue, green, red,
// fourth byte; rows top-down. Owned by whoever asked for it and reused.
struct BGRAFrame {
  std::vector<uint8_t> Pix;
  int W = 0, H = 0, Stride = 0;
  Rect Bounds() const { return Rect{0, 0, W, H}; }
};

// An RGBA image (red, green, blue, alpha), rows top-down with its own stride.
struct RGBAImage {
  std::vector<uint8_t> Pix;
  int Stride = 0;
  Rect Bounds;
};

// A screen source. Every capture reports its bounds with the top-left corner
// at (0, 0). Several connections call one capture concurrently, so every
// back-end serialises its own state.
class Capture {
 public:
  virtual ~Capture() = default;
  virtual Rect Bounds() = 0;
  virtual Result<RGBAImage> Frame() = 0;
};

// What a BGRA capture reports besides its frame: the changed rectangles since
// its previous frame, and whether that list is exact (authoritative) or the
// consumer must compare frames itself.
struct FrameChanges {
  std::vector<Rect> rects;
  bool authoritative = false;
};

// A capture that fills a BGRAFrame directly (reusing its buffer).
class BGRACapture : public Capture {
 public:
  virtual Result<FrameChanges> FrameBGRA(BGRAFrame& frame) = 0;
};

// Captures that hold something to release; Server::Close calls it.
class ClosableCapture {
 public:
  virtual ~ClosableCapture() = default;
  virtual void Close() = 0;
};

// A capture whose picture has not come yet (a compositor's screen-cast that
// has not answered, its session request timed out): the error of a start
// without one says why in its text and Is() this one; worth trying again.
extern const Error ErrCaptureNotUp;

// A capture that may exist before its source gives a picture (a compositor's
// screen-cast still being asked for): why it has none yet ("" when it has
// one or cannot tell).
class PendingCapture {
 public:
  virtual ~PendingCapture() = default;
  virtual std::string WhyNoPicture() = 0;
};

// Marker of a capture whose FrameBGRA itself waits for the next change.
class KernelNotifyCapture {
 public:
  virtual ~KernelNotifyCapture() = default;
};

// "capture: no new frame (wait timeout)": the sentinel callers test for with
// Is(). It is never returned itself.
extern const Error ErrNoNewFrame;
// A wait-timeout error of a back-end: its own text, Is(ErrNoNewFrame) true,
// and recognised as a wait timeout by IsCaptureWaitTimeout only unwrapped.
Error MakeWaitTimeoutError(std::string text);
bool IsCaptureWaitTimeout(const Error& e);

// Gives the frame w x h pixels at stride 4w, keeping its buffer when its
// capacity suffices (only the length changes), else a new exact one.
void SizeBGRAFrame(BGRAFrame& f, int w, int h);
// Makes dst an equal copy of src, reusing dst's buffer the same way.
void copyBGRAFrame(BGRAFrame& dst, const BGRAFrame& src);

// Converts an RGBA image that starts at (0, 0); alpha becomes 255. `reuse`
// keeps its buffer when it is large enough.
void RGBAToBGRA(const RGBAImage& img, BGRAFrame& reuse);
// The RGBA image (alpha 255) of a BGRA frame.
RGBAImage BGRAToRGBA(const BGRAFrame& f);

}  // namespace qmesh::vnc
