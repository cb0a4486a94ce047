// Pixel formats: the server's own (a plain copy of BGRA rows) and the client
// formats a SetPixelFormat asks for, translated per pixel through tables.
#include <cstring>

#include "client/internal/vnc/pixelformat.h"
#include "client/internal/vnc/rfb.h"

namespace qmesh::vnc {

// Converts between the 16-byte wire form of a pixel format and its struct, and turns BGRA pixels
// into the layout a format describes. The constructor works out one table per channel, so Append
// only has to OR three lookups and write the bytes in the client's order. Colour-map clients take
// the same path with the 3-3-2 format in place of their own, and BuildColourMapEntries gives the
// palette that their pixel values index.
void PixelFormat::Encode(uint8_t o[16]) const {
  o[0] = BitsPerPixel;
  o[1] = Depth;
  o[2] = BigEndianFlag;
  o[3] = TrueColorFlag;
  o[4] = uint8_t(RedMax >> 8);
  o[5] = uint8_t(RedMax);
  o[6] = uint8_t(GreenMax >> 8);
  o[7] = uint8_t(GreenMax);
  o[8] = uint8_t(BlueMax >> 8);
  o[9] = uint8_t(BlueMax);
  o[10] = RedShift;
  o[11] = GreenShift;
  o[12] = BlueShift;
  o[13] = o[14] = o[15] = 0;
}

// Checks nothing and ignores the three padding bytes; Usable decides whether the result can be
// translated.
PixelFormat PixelFormat::Decode(const uint8_t in[16]) {
  PixelFormat p;
  p.BitsPerPixel = in[0];
  p.Depth = in[1];
  p.BigEndianFlag = in[2];
  p.TrueColorFlag = in[3];
  p.RedMax = uint16_t(in[4] << 8 | in[5]);
  p.GreenMax = uint16_t(in[6] << 8 | in[7]);
  p.BlueMax = uint16_t(in[8] << 8 | in[9]);
  p.RedShift = in[10];
  p.GreenShift = in[11];
  p.BlueShift = in[12];
  return p;
}

bool PixelTranslator::Usable(const PixelFormat& pf) {
  if (pf.BitsPerPixel != 8 && pf.BitsPerPixel != 16 && pf.BitsPerPixel != 32) return false;
  if (pf.TrueColorFlag == 0) return true;  // served with the fixed colour map
  const int bits = pf.BitsPerPixel;
  // The shifted maximum must stay within the pixel: at 16 bits, max 31 with shift 11 gives 63488
  // and fits, with shift 12 it gives 126976 and is refused. The 64-bit operands keep the shift by
  // 32 defined.
  auto fits = [&](uint16_t max, uint8_t shift) {
    if (max == 0 || shift >= bits) return false;
    return (uint64_t(max) << shift) < (uint64_t(1) << bits);
  };
  return fits(pf.RedMax, pf.RedShift) && fits(pf.GreenMax, pf.GreenShift) && fits(pf.BlueMax, pf.BlueShift);
}

PixelFormat ColourMapFormat() {
  PixelFormat p;
  p.BitsPerPixel = 8;
  p.Depth = 8;
  p.BigEndianFlag = 0;
  p.TrueColorFlag = 1;
  p.RedMax = 7;
  p.GreenMax = 7;
  p.BlueMax = 3;
  p.RedShift = 5;
  p.GreenShift = 2;
  p.BlueShift = 0;
  return p;
}

// One channel value of 0..255 scaled to 0..max, rounded to the nearest.
static uint32_t Scale(uint32_t v, uint32_t max) { return (v * max + 127) / 255; }

std::vector<uint8_t> BuildColourMapEntries() {
  // Padding, first colour 0, 256 colours.
  std::vector<uint8_t> m{servermsg::kSetColourMapEntries, 0, 0, 0, 1, 0};
  for (int i = 0; i < 256; i++) {
    // The index splits at the same shifts as ColourMapFormat; changing one alone would show wrong
    // colours.
    const uint32_t r = (i >> 5) & 7, g = (i >> 2) & 7, b = i & 3;
    // Multiplying before dividing keeps the precision: green 3 becomes 196605 / 7 = 28086, sent as
    // 0x6D 0xB6.
    for (uint32_t c : {r * 65535 / 7, g * 65535 / 7, b * 65535 / 3}) {
      m.push_back(uint8_t(c >> 8));
      m.push_back(uint8_t(c));
    }
  }
  return m;
}

PixelTranslator::PixelTranslator(const PixelFormat& in) {
  PixelFormat pf = in.TrueColorFlag ? in : ColourMapFormat();
  identity_ = pf.BitsPerPixel == 32 && pf.BigEndianFlag == 0 && pf.RedMax == 255 && pf.GreenMax == 255 &&
              pf.BlueMax == 255 && pf.RedShift == 16 && pf.GreenShift == 8 && pf.BlueShift == 0;
  bpp_ = pf.BitsPerPixel / 8;
  bigEndian_ = pf.BigEndianFlag != 0;
  for (uint32_t v = 0; v < 256; v++) {
    // For max 31 and shift 11, red 200 scales to 24 and is stored as 49152.
    rtab_[v] = Scale(v, pf.RedMax) << pf.RedShift;
    gtab_[v] = Scale(v, pf.GreenMax) << pf.GreenShift;
    btab_[v] = Scale(v, pf.BlueMax) << pf.BlueShift;
  }
}

void PixelTranslator::Append(std::vector<uint8_t>& out, const uint8_t* p, int n) const {
  if (identity_) {
    out.insert(out.end(), p, p + size_t(n) * 4);
    return;
  }
  const size_t at = out.size();
  out.resize(at + size_t(n) * bpp_);
  // Taken after the resize, which may move the buffer.
  uint8_t* d = out.data() + at;
  for (int i = 0; i < n; i++, p += 4) {
    // The source's fourth byte is dropped here, while the identity copy passes it through.
    const uint32_t v = btab_[p[0]] | gtab_[p[1]] | rtab_[p[2]];
    switch (bpp_) {
      case 1:
        *d++ = uint8_t(v);
        break;
      case 2:
        if (bigEndian_) {
          *d++ = uint8_t(v >> 8);
          *d++ = uint8_t(v);
        } else {
          *d++ = uint8_t(v);
          *d++ = uint8_t(v >> 8);
        }
        break;
      default:
        if (bigEndian_) {
          *d++ = uint8_t(v >> 24);
          *d++ = uint8_t(v >> 16);
          *d++ = uint8_t(v >> 8);
          *d++ = uint8_t(v);
        } else {
          *d++ = uint8_t(v);
          *d++ = uint8_t(v >> 8);
          *d++ = uint8_t(v >> 16);
          *d++ = uint8_t(v >> 24);
        }
    }
  }
}

void PixelTranslator::AppendSolid(std::vector<uint8_t>& out, uint8_t b, uint8_t g, uint8_t r) const {
  // The 255 reaches the client only through the identity copy.
  const uint8_t px[4] = {b, g, r, 255};
  if (identity_) {
    out.insert(out.end(), px, px + 4);
    return;
  }
  Append(out, px, 1);
}

}  // namespace qmesh::vnc
