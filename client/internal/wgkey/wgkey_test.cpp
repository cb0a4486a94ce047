/*
 * Checks key derivation against published vectors, then the shape of random keys, then the two
 * ways a supplied private key is rejected. Expected values are Base64-encoded from hex, so they
 * compare directly with what the functions return.
 */
#include "client/internal/wgkey/wgkey.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace qmesh::wgkey {
namespace {

std::string B64OfHex(const char* hex) { return base::Base64Encode(*base::HexDecode(hex)); }

TEST(WgKey, MatchesTheRfc7748TestVectors) {
  // RFC 7748 section 6.1: Alice's and Bob's key pairs.
  EXPECT_EQ(*PublicFromPrivate(B64OfHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
            B64OfHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*PublicFromPrivate(B64OfHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")),
            B64OfHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(WgKey, GeneratedKeysAreClampedAndConsistent) {
  for (int i = 0; i < 32; ++i) {
    auto kp = Generate();
    ASSERT_TRUE(kp);
    // 32 bytes encode to 44 characters: ten groups of three give 40, and the last two bytes give
    // three more plus one '='.
    EXPECT_EQ(kp->private_key.size(), 44u);
    EXPECT_EQ(kp->public_key.size(), 44u);
    const std::string raw = *base::Base64Decode(kp->private_key);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(static_cast<uint8_t>(raw[0]) & 7, 0);
    EXPECT_EQ(static_cast<uint8_t>(raw[31]) & 0x80, 0);
    EXPECT_EQ(static_cast<uint8_t>(raw[31]) & 0x40, 0x40);
    EXPECT_EQ(*PublicFromPrivate(kp->private_key), kp->public_key);
  }
}

TEST(WgKey, BadPrivateKeysFail) {
  // The space at offset 3 is the first character outside the Base64 alphabet.
  auto not_b64 = PublicFromPrivate("not base64!");
  ASSERT_FALSE(not_b64);
  EXPECT_EQ(not_b64.error().message(), "illegal base64 data at input byte 3");
  // This one decodes cleanly, so it gets as far as the length check.
  auto short_key = PublicFromPrivate(base::Base64Encode(std::string(31, 'a')));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "bad scalar length: 31, expected 32");
}

}  // namespace
}  // namespace qmesh::wgkey
