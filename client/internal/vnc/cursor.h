// The mouse pointer's shape: as captured, and from a platform cursor image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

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

// The current pointer shape (replaceable for tests).
extern std::function<std::optional<CursorShape>()> captureCursor;

// From premultiplied ARGB pixels: colour un-premultiplied with alpha 255,
// drawn where alpha is at least 128; none outside 1..256 on either side.
std::optional<CursorShape> cursorFromImage(int w, int h, int xhot, int yhot, int x, int y, const uint32_t* argb,
                                           size_t n);

}  // namespace qmesh::vnc
