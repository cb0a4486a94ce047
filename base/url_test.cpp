/*
 * Checks the URL helpers against tables of exact results, printing the input of a row that fails.
 * For the two parsers that can fail, a row may hold an error message in place of a result, so the
 * wording is pinned too. A last test feeds both parsers seeded random strings to reach mixtures
 * the tables leave out. The tests share no state and can run in any order.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <random>

namespace qmesh::base {
namespace {

TEST(URLTest, PathSegment) {
  // Only a segment that is wholly "." or ".." has its dots escaped; "..." and the dots between
  // escaped slashes stay. The NUL row gives its length because a plain literal would end at the
  // first zero byte.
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
  // A literal "+" has to become %2B here, since a bare one stands for a blank.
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
  // Indexes 16 to 21 are the upper-case letters, so 'A' at 16 must give 16 - 6 = 10.
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(HexDigitValue(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  // Mostly the direct neighbours of the valid ranges: '/' and ':' enclose the digits, '@' and '`'
  // come just before the letters.
  for (char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  // '[' (0x5B) and '{' (0x7B) differ only in bit 0x20, just as 'A' and 'a' do, so folding by that
  // bit alone would fail here.
  EXPECT_FALSE(EqualFold("[", "{")) << "only letters fold";
}

TEST(Url, Unescape) {
  struct Case {
    std::string in;
    bool query;
    std::string out;  // or the error
    bool ok;
  } cases[] = {
      {"/sites/a%2Fb", false, "/sites/a/b", true},
      {"/a+b%20c", false, "/a+b c", true},
      {"a+b%20c", true, "a b c", true},
      {"%41%62", true, "Ab", true},
      {"", false, "", true},
      {"/%zz", false, "invalid URL escape \"%zz\"", false},
      {"/%4", false, "invalid URL escape \"%4\"", false},
      {"/%", true, "invalid URL escape \"%\"", false},
      {"%4g1", true, "invalid URL escape \"%4g\"", false},
  };
  for (const auto& c : cases) {
    auto r = Unescape(c.in, c.query);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error().message(), c.out) << c.in;
  }
}

TEST(Url, SplitHostPort) {
  // An empty `error` marks a row that must split; in failing rows host and port are not compared.
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"h:9", "h", "9", ""},
      {"198.18.0.1:51820", "198.18.0.1", "51820", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"h:", "h", "", ""},
      {":80", "", "80", ""},
      {"h", "", "", "address h: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Random text never crashes either parser, and what they return is never
// longer than what they were given.
TEST(Url, RandomInput) {
  std::mt19937 rng(14);
  // Weighted towards bytes the parsers treat specially, plus hex digits and one non-ASCII byte.
  const std::string alphabet = "%+:[]aF09/ \x80";
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, 'a');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    if (auto r = Unescape(s); r) {
      EXPECT_LE(r->size(), s.size());
      // With no "%" there is nothing to decode, and outside query mode "+" stays, so the text must
      // come back unchanged.
      if (s.find('%') == std::string::npos) {
        EXPECT_EQ(*r, s);
      }
    }
    (void)Unescape(s, true);
    if (auto hp = SplitHostPort(s); hp) {
      EXPECT_LE(hp->first.size() + hp->second.size(), s.size());
    }
  }
}

}  // namespace
}  // namespace qmesh::base
