// Mandatory integrity levels: their names and the parsing of an integrity
// label SID (S-1-16-RID) as the token reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qmesh::uacdetect {

// A mandatory-label RID.
struct IntegrityLevel {
  uint32_t rid = 0;
  // "Untrusted", "Low", "Medium", "MediumPlus", "High", "System",
  // "Protected", "SecureProcess", else "0x" and the low 16 bits in 4 hex digits.
  std::string String() const;
};

// The RID of a label SID, when the bytes are one: revision 1, at least one
// sub-authority, the mandatory label authority (0,0,0,0,0,16), all present.
std::optional<uint32_t> ParseIntegritySIDBytes(std::span<const uint8_t> b);

}  // namespace qmesh::uacdetect
