/*
 * Checks the encoders and decoders against each other, against fixed texts and against exact error
 * messages, along with random hex and the comparison.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  using namespace std::string_literals;
  const std::string data = "\x00\x01\x02\xfe\xff quillmesh"s;  // with its length: it starts with a NUL
  ASSERT_EQ(data.size(), 15u);
  // Lengths 0 to 15 cover all three remainders modulo 3, and so no padding, one '=' and two.
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string in = data.substr(0, n);
    auto out = Base64Decode(Base64Encode(in));
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(*out, in);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, RejectsMalformedInputWithOffset) {
  // Each case breaks one rule: a character outside the alphabet, a missing last character, a lone
  // '=' in third place, padding too early in a group, padding before the last group, and leftover
  // bits.
  struct Case {
    std::string in;
    std::string err;
  } cases[] = {
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm=8", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm9=Zm9v", "illegal base64 data at input byte 3"},
      {"Zm9=", "illegal base64 data at input byte 2"},  // non-zero padding bits
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
  // Line breaks are dropped before grouping, so they may fall anywhere.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Hex, EncodesLowerAndDecodesBoth) {
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  // An odd length fails before any digit is looked at; "zz" has the right length but no hex
  // digits.
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Random, HexHasRequestedLengthAndVaries) {
  auto a = RandomHex(32);
  auto b = RandomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // Two equal draws of 32 random bytes are too unlikely to make this test flaky.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace qmesh::base
