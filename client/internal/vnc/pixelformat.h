// A client's pixel format: translating BGRA pixels into it, and the colour
// map offered to clients that want one.
#pragma once

#include <cstdint>
#include <vector>

#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

// Turns BGRA pixels into a client's pixel format. The server's own format is
// a plain copy.
class PixelTranslator {
 public:
  explicit PixelTranslator(const PixelFormat& pf = DefaultPixelFormat);
  bool Identity() const { return identity_; }
  int BytesPerPixel() const { return bpp_; }
  // Appends n pixels.
  void Append(std::vector<uint8_t>& out, const uint8_t* bgra, int n) const;
  // One pixel given as blue, green, red (Hextile's background).
  void AppendSolid(std::vector<uint8_t>& out, uint8_t b, uint8_t g, uint8_t r) const;
  // Whether a client's format can be translated; colour maps use ours.
  static bool Usable(const PixelFormat& pf);

 private:
  bool identity_ = true;
  int bpp_ = 4;
  bool bigEndian_ = false;
  uint32_t rtab_[256], gtab_[256], btab_[256];
};
// The fixed 3-3-2 map offered to colour-map clients, as a true-colour format.
PixelFormat ColourMapFormat();
// SetColourMapEntries with the 256 entries of that map.
std::vector<uint8_t> BuildColourMapEntries();

}  // namespace qmesh::vnc
