// The mouse pointer's image on an X display through XFixes: the stand-in
// for the cursor calls of user32 and gdi32. One X connection per watch, on
// the display of the calling thread when it opens.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::capture {

struct CursorImage {
  int width = 0, height = 0;
  int xhot = 0, yhot = 0;
  int x = 0, y = 0;              // the hot spot's screen position
  std::vector<uint32_t> argb;    // premultiplied ARGB, rows top-down
  uint32_t serial = 0;
};

class CursorWatch {
 public:
  static Result<std::unique_ptr<CursorWatch>> Open();
  ~CursorWatch();
  CursorWatch(const CursorWatch&) = delete;
  CursorWatch& operator=(const CursorWatch&) = delete;
  // The current image. Only a cursor-change event since the last read makes
  // it read the image again; otherwise the last one comes back with the
  // pointer's position now, and `changed` is false.
  Result<const CursorImage*> Read(bool* changed);

 private:
  struct Impl;
  explicit CursorWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::capture
