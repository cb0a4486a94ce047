// The mouse pointer's shape: as captured, and from a platform cursor image.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qmesh::platform::capture {
class CursorWatch;
}

namespace qmesh::vnc {

// One captured mouse pointer.
struct CursorShape {
  int Width = 0, Height = 0, HotspotX = 0, HotspotY = 0, ScreenX = 0, ScreenY = 0;
  std::vector<uint8_t> PixBGRA, AndMask;
  bool Usable() const {
    return Width >= 1 && Height >= 1 && PixBGRA.size() >= size_t(Width) * Height * 4 &&
           AndMask.size() >= size_t(Height) * ((Width + 7) / 8);
  }
};

// The last shape read from a compositor's stream, converted once per shape.
struct CompositorCursorCache {
  const void* session = nullptr;
  uint64_t serial = 0;
  std::optional<CursorShape> last;
};

// Reads the pointer shape of the calling thread's desktop (its compositor's
// stream, else its X display), converting an image only when it changed.
class CursorReader {
 public:
  CursorReader();
  ~CursorReader();
  CursorReader(const CursorReader&) = delete;
  CursorReader& operator=(const CursorReader&) = delete;
  std::optional<CursorShape> Read();

 private:
  std::optional<CursorShape> ReadX();

  std::mutex mu_;
  std::unique_ptr<platform::capture::CursorWatch> watch_;
  std::string watchDisplay_;
  std::optional<CursorShape> last_;
  CompositorCursorCache compositor_;
};

// From premultiplied ARGB pixels: colour un-premultiplied with alpha 255,
// drawn where alpha is at least 128; none outside 1..256 on either side.
std::optional<CursorShape> cursorFromImage(int w, int h, int xhot, int yhot, int x, int y, const uint32_t* argb,
                                           size_t n);

}  // namespace qmesh::vnc
