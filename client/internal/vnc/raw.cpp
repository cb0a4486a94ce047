// Raw: the rectangle's rows as they stand in the frame.
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

void encodeRawBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, const PixelTranslator& pt) {
  buf.reserve(buf.size() + size_t(r.W()) * r.H() * pt.BytesPerPixel());
  for (int y = r.y0; y < r.y1; y++) {
    pt.Append(buf, f.Pix.data() + size_t(y) * f.Stride + size_t(r.x0) * 4, r.W());
  }
}

}  // namespace qmesh::vnc
