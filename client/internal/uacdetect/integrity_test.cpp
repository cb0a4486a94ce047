/*
 * Runs the level names and the SID parser through tables of inputs and expected results, covering
 * both accepted and rejected forms.
 */
#include "client/internal/uacdetect/integrity.h"

#include <vector>

#include <gtest/gtest.h>

namespace qmesh::uacdetect {
namespace {

TEST(IntegrityTest, Names) {
  // 0x1500 is not rounded down to Low, and 0x12345 loses everything above its low 16 bits.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x0000, "Untrusted"}, {0x1000, "Low"},    {0x2000, "Medium"},    {0x2100, "MediumPlus"},
      {0x3000, "High"},      {0x4000, "System"}, {0x5000, "Protected"}, {0x6000, "SecureProcess"},
      {0x1500, "0x1500"},    {0x12345, "0x2345"}, {0xABCD, "0xabcd"},
  };
  for (const auto& [rid, name] : cases) EXPECT_EQ(IntegrityLevel{rid}.String(), name) << rid;
}

TEST(IntegrityTest, ParseLabelSID) {
  // The last four bytes are little-endian: 0x00, 0x30 gives 0x3000, or 12288. One sub-authority
  // needs 12 bytes, so the 11 of "cut short" fail, and "last of two" must skip the leading 1.
  const std::vector<uint8_t> high = {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0x00, 0x00};
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> rid;
  } cases[] = {
      {"S-1-16-12288", high, 0x3000},
      {"authority byte 7 is 5", {1, 1, 0, 0, 0, 0, 0, 5, 0x00, 0x30, 0x00, 0x00}, std::nullopt},
      {"revision 2", {2, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0x00, 0x00}, std::nullopt},
      {"no sub-authority", {1, 0, 0, 0, 0, 0, 0, 16}, std::nullopt},
      {"cut short", {1, 1, 0, 0, 0, 0, 0, 16, 0x00, 0x30, 0x00}, std::nullopt},
      {"under 8 bytes", {1, 1, 0, 0}, std::nullopt},
      {"last of two", {1, 2, 0, 0, 0, 0, 0, 16, 1, 0, 0, 0, 0x00, 0x40, 0x00, 0x00}, 0x4000},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntegritySIDBytes(c.bytes), c.rid) << c.what;
}

}  // namespace
}  // namespace qmesh::uacdetect
