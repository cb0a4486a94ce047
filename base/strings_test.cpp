/*
 * Checks the text helpers against fixed results, above all where bytes and code points differ:
 * broken UTF-8, wide spaces, surrogates and an embedded NUL. Non-ASCII input is spelled as byte
 * escapes, so the exact bytes are visible.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(GoQuote, MatchesStrconvQuote) {
  struct Case {
    // A std::string and not a char pointer, so the row with the NUL can give its length and keep
    // what follows.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(TrimSpace, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(TrimSpace("  a b \n\t"), "a b");
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, so both ends lose a space of several bytes.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xffx"), "\xffx");
}

TEST(Split, BehavesLikeGo) {
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a  b\tc\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(UTF16, RoundTripsAndReplacesBrokenSequences) {
  const std::string text = "a\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80";  // a é — 😀
  const std::u16string wide = ToUTF16(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E9, 0x2014, 0xD83D, 0xDE00}));
  EXPECT_EQ(FromUTF16(wide), text);
  EXPECT_EQ(ToUTF16("x\xff"), (std::u16string{u'x', 0xFFFD}));
  // The literal is split because a "b" right after \xbd would be read as one more hex digit.
  EXPECT_EQ(FromUTF16(std::u16string{0xD800, u'b'}), "\xef\xbf\xbd" "b");
}

TEST(Runes, CountsCodePointsNotBytes) {
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xe6\x97\xa5\xe6\x9c\xac"), 2u);
  EXPECT_TRUE(ValidUTF8("\xe6\x97\xa5"));
  // E6 announces two continuation bytes and only one follows.
  EXPECT_FALSE(ValidUTF8("\xe6\x97"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\x80"));      // overlong
}

}  // namespace
}  // namespace qmesh::base
