#include "base/url.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(Url, Helpers) {
  struct Trim {
    std::string in, out;
  } trims[] = {{"https://cp.test//", "https://cp.test"}, {"https://cp.test", "https://cp.test"}, {"///", ""}, {"", ""}};
  for (const auto& t : trims) EXPECT_EQ(TrimTrailingSlashes(t.in), t.out) << t.in;
  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(HexDigitValue(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  for (char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("[", "{")) << "only letters fold";
}

}  // namespace
}  // namespace qmesh::base
