// The VNC server: an RFB 3.8 server (3.3 and 3.7 accepted) over one shared
// screen capture and one shared input target. Screen sources and input
// targets implement the interfaces below; Server serves every viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// An injection target. Button: 0 left, 1 middle, 2 right, 3 wheel up,
// 4 wheel down. Key takes an X keysym as RFB delivers it.
class Input {
 public:
  virtual ~Input() = default;
  virtual Status Button(uint8_t button, bool down) = 0;
  virtual Status Close() = 0;
  virtual Status Key(uint32_t keysym, bool down) = 0;
  virtual Status MoveMouse(int x, int y) = 0;
};

// The view-only target.
class NoopInput : public Input {
 public:
  Status Button(uint8_t, bool) override { return Ok(); }
  Status Close() override { return Ok(); }
  Status Key(uint32_t, bool) override { return Ok(); }
  Status MoveMouse(int, int) override { return Ok(); }
};

// Gives the frame w x h pixels at stride 4w, keeping its buffer when its
// capacity suffices (only the length changes), else a new exact one.
void SizeBGRAFrame(BGRAFrame& f, int w, int h);
// Makes dst an equal copy of src, reusing dst's buffer the same way.
void copyBGRAFrame(BGRAFrame& dst, const BGRAFrame& src);

// Converts an RGBA image that starts at (0, 0); alpha becomes 255. `reuse`
// keeps its buffer when it is large enough.
void RGBAToBGRA(const RGBAImage& img, BGRAFrame& reuse);

// Whether QUILLMESH_VNC_TRACE was set when the process started.
bool TraceEnabled();

// The RFB pixel-format record.
struct PixelFormat {
  uint8_t BitsPerPixel = 32, Depth = 24, BigEndianFlag = 0, TrueColorFlag = 1;
  uint16_t RedMax = 255, GreenMax = 255, BlueMax = 255;
  uint8_t RedShift = 16, GreenShift = 8, BlueShift = 0;
  bool operator==(const PixelFormat&) const = default;
  // The 16-byte wire form.
  void Encode(uint8_t out[16]) const;
  static PixelFormat Decode(const uint8_t in[16]);
};
inline constexpr PixelFormat DefaultPixelFormat{};

using LogFunc = std::function<void(std::string_view line)>;

// One RFB server per share. Built stopped; Listen (or Serve) until Close;
// never reopened.
class Server {
 public:
  // `input` may be null: no events are injected. The server never closes the
  // input; it closes the capture (when it is a ClosableCapture) in Close.
  Server(std::shared_ptr<Capture> capture, std::shared_ptr<Input> input);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Listen/Serve.
  std::string Name;                 // "" means "Quillmesh VNC"
  int FrameRate = 0;                // below 1 means 30
  LogFunc Logger;                   // the server's own lines; none drops them
  int64_t HandshakeReadTimeoutNs = 0;  // 0 means 10 s, negative no deadline

  // Binds "host:port" (retrying while the address is not yet assignable)
  // and serves until Close.
  Status Listen(const std::string& address);
  // Serves on a listening socket (owned from here on).
  Status Serve(int listenFd);
  Status Close();
  void SetPassword(const std::string& password);
  int64_t ActiveConnections() const;
  // Address Listen bound (host:port), empty before.
  std::string BoundAddress() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qmesh::vnc
