#include "base/url.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(URLTest, PathSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"site-0001_a.b~c", "site-0001_a.b~c"},
      {"$&+:=@", "$&+:=@"},
      {"x/../../users/u1", "x%2F..%2F..%2Fusers%2Fu1"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\\;,\"", "%5C%3B%2C%22"},
      {std::string("\x00\xff", 2), "%00%FF"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(URLTest, QueryValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"device.created", "device.created"},
      {"a b&c", "a+b%26c"},
      {"x=y+z", "x%3Dy%2Bz"},
      {"~-_.", "~-_."},
      {"/?#%", "%2F%3F%23%25"},
      {"é", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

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
