// Hextile: 16 x 16 tiles, each either solid (its own background) or raw, so
// no tile depends on an earlier one.
#include <cstring>

#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

// Encodes a rectangle of a BGRA frame as Hextile by walking it in tiles, left to right and top to
// bottom, and appending each to the buffer. A tile is scanned against its first pixel, then
// written as one colour or as all its rows through the pixel translator.
void encodeHextileTileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& t, const PixelTranslator& pt) {
  const uint8_t* first = f.Pix.data() + size_t(t.y0) * f.Stride + size_t(t.x0) * 4;
  bool solid = true;
  for (int y = t.y0; y < t.y1 && solid; y++) {
    const uint8_t* p = f.Pix.data() + size_t(y) * f.Stride + size_t(t.x0) * 4;
    for (int x = t.x0; x < t.x1; x++, p += 4) {
      // The fourth byte is not compared, so pixels that differ only there still count as one
      // colour.
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) {
        solid = false;
        break;
      }
    }
  }
  if (solid) {
    buf.push_back(2);
    pt.AppendSolid(buf, first[0], first[1], first[2]);
    return;
  }
  buf.push_back(1);
  for (int y = t.y0; y < t.y1; y++) {
    pt.Append(buf, f.Pix.data() + size_t(y) * f.Stride + size_t(t.x0) * 4, t.W());
  }
}

void encodeHextileBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt) {
  for (int y = r.y0; y < r.y1; y += 16) {
    for (int x = r.x0; x < r.x1; x += 16) {
      // Edge tiles are clipped: a width of 40 gives tiles of 16, 16 and 8.
      encodeHextileTileBGRA(buf, f, Rect{x, y, std::min(x + 16, r.x1), std::min(y + 16, r.y1)}, pt);
    }
  }
}

}  // namespace qmesh::vnc
