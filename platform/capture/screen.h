// Whole-screen images of an X display: the stand-in for the GDI calls of the
// screen capture. One X connection per Screen; the display is the one the
// calling thread is set to when the Screen opens. The root must be 24-bit
// TrueColor at 32 bits a pixel, so rows arrive as blue, green, red, pad.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace qmesh::platform::capture {

// The display of the calling thread opens and offers MIT-SHM. On failure the
// error names the GDI step that stands for the missing piece.
struct ProcCheck {
  std::string proc;  // "" when everything is there
  std::string cause;
};
ProcCheck CheckProcs();

class Screen {
 public:
  // Opens the calling thread's display.
  static Result<std::unique_ptr<Screen>> Open();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The root's size now (GetSystemMetrics).
  Result<std::pair<int, int>> Size();
  // Copies the root's (0,0)-(w,h) into dst (4*w*h bytes, rows top-down).
  Status Grab(uint8_t* dst, int w, int h);

 private:
  struct Impl;
  explicit Screen(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::capture
