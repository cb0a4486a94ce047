// Test support for the VNC server: a private Xvfb per test, drawing a known
// scene on a display and reading its root back, an X11 BGRA capture over the
// GDI stand-in, and a scripted RFB client that keeps its own framebuffer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnctest {

// A listening socket on 127.0.0.1 with a free port.
int ListenLoopback(int* port);

// Why X tests cannot run here, or nullopt.
std::optional<std::string> XvfbUnavailable();

// An Xvfb started with -displayfd, stopped by pid.
class Xvfb {
 public:
  struct Options {
    std::string name;  // ":N" to take that number (Start fails when it is taken), else a free one
    std::string auth;  // an authority file: only clients holding its cookie get in
    bool reset = false;  // resets whenever its last client leaves, as a display started for sharing alone does
    // Runs a window manager (openbox) on it, up before Start returns: a
    // full-screen TigerVNC viewer draws its picture only under one from 1.15.
    bool window_manager = false;
  };
  static Result<std::unique_ptr<Xvfb>> Start(int w, int h, const Options& opts);
  static Result<std::unique_ptr<Xvfb>> Start(int w, int h) { return Start(w, h, Options{}); }
  // A resizable Xephyr shown on `parent` (stopped the same way).
  static Result<std::unique_ptr<Xvfb>> StartXephyr(const std::string& parent, int w, int h);
  static Result<std::unique_ptr<Xvfb>> StartResetting(int w, int h) { return Start(w, h, {.reset = true}); }
  ~Xvfb();
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  Xvfb() = default;
  static Result<std::unique_ptr<Xvfb>> Launch(const std::string& parent, int w, int h, const Options& opts);
  pid_t pid_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

// Writes an authority file of one MIT-MAGIC-COOKIE-1 entry for any display,
// the cookie 16 bytes of `fill`.
Status WriteCookie(const std::string& path, char fill);

// Draws a deterministic scene (seeded) of coloured rectangles over the whole
// root of `display`, or one rectangle of a colour.
Status DrawScene(const std::string& display, int w, int h, uint32_t seed);
Status FillRect(const std::string& display, int x, int y, int w, int h, uint32_t rgb);
// The folder of the running test binary (where the test viewers are built).
std::string TestBinDir();
// Asks a dumping test viewer (request file <out>.req) for its framebuffer
// and waits up to 10 s for the file <out>.
std::optional<std::string> ViewerDump(const std::string& out, const char* what);
// Pixels of a gtk-vnc pixbuf dump ("w h rowstride channels\n" and the
// bytes, red first) that differ from a root image; -1 when not w x h.
int64_t PixbufDumpDiff(const std::string& dump, const std::vector<uint8_t>& root, int w, int h);
// Puts a w x h image (blue, green, red, pad) at the root's top-left corner.
Status PutImage(const std::string& display, const std::vector<uint8_t>& bgra, int w, int h);
// How many keycodes of the display's keymap carry the keysym.
Result<int> KeycodesWithKeysym(const std::string& display, uint32_t keysym);
// The root's pixels as blue, green, red, pad (the pad byte is cleared).
Result<std::vector<uint8_t>> RootImage(const std::string& display, int w, int h);

// A BGRA capture of the calling thread's display through the GDI stand-in.
class X11Capture : public vnc::BGRACapture, public vnc::ClosableCapture {
 public:
  static Result<std::shared_ptr<X11Capture>> New();
  vnc::Rect Bounds() override { return impl_->Bounds(); }
  Result<vnc::RGBAImage> Frame() override;
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& f) override { return impl_->FrameBGRA(f); }
  void Close() override { impl_->Close(); }

 private:
  std::unique_ptr<vnc::captureimpl::GDIBGRACapture> impl_;
};

// A scripted RFB client over TCP to 127.0.0.1.
class RfbClient {
 public:
  static Result<std::unique_ptr<RfbClient>> Dial(int port);
  // From a source address of the loopback net ("127.0.0.2").
  static Result<std::unique_ptr<RfbClient>> Dial(int port, const std::string& from);
  ~RfbClient();
  int fd() const { return fd_; }

  Status Send(const std::vector<uint8_t>& b);
  // Reads exactly n bytes within the time-out.
  Result<std::vector<uint8_t>> Read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection within the time-out (after
  // reading whatever else comes).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // True when something from the server waits to be read within the time-out.
  bool Readable(std::chrono::milliseconds timeout);

  // The whole 3.8 handshake with None or VNC authentication; ends after
  // ServerInit and sets width, height and name. `think`: how long the
  // viewer's user takes over the password once the challenge is there.
  Status Handshake(const std::string& password = "", bool shared = true,
                   std::chrono::milliseconds think = std::chrono::milliseconds(0));
  int width = 0, height = 0;
  std::string name;

  Status SetEncodings(const std::vector<int32_t>& encs);
  Status RequestUpdate(bool incremental, int x = 0, int y = 0, int w = 0, int h = 0);
  Status SetPixelFormat(const vnc::PixelFormat& pf);
  Status Key(uint32_t keysym, bool down);
  Status Pointer(uint8_t mask, int x, int y);
  Status Fence(uint32_t flags, const std::vector<uint8_t>& payload);

  // One server message, decoded into the framebuffer (updates) or recorded.
  struct Message {
    uint8_t type = 0;
    int rects = 0;
    std::vector<int32_t> encodings;
    uint32_t fenceFlags = 0;
    std::vector<uint8_t> fencePayload;
    std::optional<std::pair<int, int>> desktopSize;
  };
  Result<Message> ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads messages until an update arrives; fences are answered as viewers do.
  Result<Message> ReadUpdate(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The client's framebuffer in the server's pixel layout (B, G, R, pad).
  std::vector<uint8_t> fb;
  vnc::PixelFormat pf = vnc::DefaultPixelFormat;
  // Colour map entries received (r, g, b 16-bit), by index.
  std::vector<std::array<uint16_t, 3>> colourMap;

 private:
  Status DecodeRect(int x, int y, int w, int h, int32_t enc, Message& m, std::chrono::steady_clock::time_point dl);
  void StorePixel(int x, int y, const uint8_t* p);
  int fd_ = -1;
};

// A connection that stalls in its handshake (kind 0: sends nothing, 1: half
// a version, 2: stops once it chose security type None); none when the
// dial failed. The server may close it to make room at any step.
std::unique_ptr<RfbClient> StalledHandshake(int port, const std::string& from, int kind);

}  // namespace qmesh::vnctest
