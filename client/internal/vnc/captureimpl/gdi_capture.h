// GDIBGRACapture: whole-screen images of the primary display, written into a
// frame or straight into a caller's buffer; no change detection, no pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "client/internal/vnc/vnc.h"

namespace qmesh::platform::capture {
class Screen;
}

namespace qmesh::vnc::captureimpl {

// Every procedure the capture needs is present (here: the display opens and
// has MIT-SHM); else "gdi-native: required proc %q unavailable: %w".
Status EnsureGDINativeProcsAvailable();

struct IntoResult {
  int w = 0, h = 0, stride = 0;
};

// Reads the display's size (GetSystemMetrics); empty means the capture's own
// reading through its display connection.
using ScreenSize = std::function<Result<std::pair<int, int>>()>;

class GDIBGRACapture {
 public:
  static Result<std::unique_ptr<GDIBGRACapture>> New(ScreenSize size = {});
  ~GDIBGRACapture();
  Rect Bounds();
  // A whole frame; no change list (never authoritative).
  Result<FrameChanges> FrameBGRA(BGRAFrame& frame);
  Result<IntoResult> FrameBGRAInto(std::span<uint8_t> dst);
  void SelectDesktop();
  uint64_t DesktopGen();
  void Close();

 private:
  GDIBGRACapture(int w, int h, ScreenSize size);
  Status Prepare();
  void Release();
  Status CaptureInto(uint8_t* dst);

  const ScreenSize size_;
  std::mutex mu_;
  int w_, h_;
  std::unique_ptr<platform::capture::Screen> screen_;
  bool closed_ = false;
  uint64_t desktopGen_ = 0;
};

}  // namespace qmesh::vnc::captureimpl
