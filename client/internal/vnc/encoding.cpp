// The rectangle header, the stateless encodings by number, and lists of
// encodings as log lines print them.
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {

// Puts a rectangle on the wire as a 12-byte big-endian header followed by its pixel body,
// appending to the caller's buffer throughout. A 16-bit header field keeps the low 16 bits of its
// int, so 1920 goes out as 07 80.
static void PutU16(std::vector<uint8_t>& b, int v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void writeRectHeader(std::vector<uint8_t>& buf, const Rect& r, int32_t enc) {
  PutU16(buf, r.x0);
  PutU16(buf, r.y0);
  PutU16(buf, r.W());
  PutU16(buf, r.H());
  const uint32_t e = uint32_t(enc);
  buf.push_back(uint8_t(e >> 24));
  buf.push_back(uint8_t(e >> 16));
  buf.push_back(uint8_t(e >> 8));
  buf.push_back(uint8_t(e));
}

void EncodeRectBGRA(std::vector<uint8_t>& buf, const BGRAFrame& f, const Rect& r, int32_t enc,
                    const PixelTranslator& pt) {
  writeRectHeader(buf, r, enc);
  // The header above already carries enc as given; a number other than Hextile's gets a Raw body.
  if (enc == kEncHextile) {
    encodeHextileBGRA(buf, f, r, pt);
  } else {
    encodeRawBGRA(buf, f, r, pt);
  }
}

std::string FormatIntList(const std::vector<int32_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace qmesh::vnc
