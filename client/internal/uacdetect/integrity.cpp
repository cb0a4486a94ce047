/*
 * Extracts the number held in the last sub-authority of a binary SID and, separately, turns such a
 * number into a readable level name.
 */
#include "client/internal/uacdetect/integrity.h"

#include <fmt/format.h>

namespace qmesh::uacdetect {

std::string IntegrityLevel::String() const {
  switch (rid) {
    case 0x0000: return "Untrusted";
    case 0x1000: return "Low";
    case 0x2000: return "Medium";
    case 0x2100: return "MediumPlus";
    case 0x3000: return "High";
    case 0x4000: return "System";
    case 0x5000: return "Protected";
    case 0x6000: return "SecureProcess";
    default: return fmt::format("0x{:04x}", rid & 0xFFFF);
  }
}

std::optional<uint32_t> ParseIntegritySIDBytes(std::span<const uint8_t> b) {
  if (b.size() < 8 || b[0] != 1 || b[1] < 1) return std::nullopt;
  static constexpr uint8_t kLabelAuthority[6] = {0, 0, 0, 0, 0, 16};
  for (int i = 0; i < 6; ++i) {
    if (b[2 + i] != kLabelAuthority[i]) return std::nullopt;
  }
  const size_t n = b[1];
  if (b.size() < 8 + 4 * n) return std::nullopt;
  // With n = 2 the last sub-authority starts at byte 12, after 8 header bytes and one 4-byte
  // entry. The size check above guarantees its four bytes, lowest first.
  const size_t at = 8 + 4 * (n - 1);
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace qmesh::uacdetect
