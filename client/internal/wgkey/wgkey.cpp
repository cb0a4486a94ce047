/*
 * Makes X25519 key pairs and derives public keys, taking and returning keys as Base64 and working
 * on raw 32-byte strings inside. Both entry points go through ScalarBaseMult, where OpenSSL does
 * the curve arithmetic. Each wipes its raw `priv` before returning, whether or not that call
 * succeeded.
 */
#include "client/internal/wgkey/wgkey.h"

#include <openssl/evp.h>

#include <cstdint>

#include "base/encoding.h"

namespace qmesh::wgkey {

namespace {

// X25519 with the base point 9.
Result<std::string> ScalarBaseMult(const std::string& scalar) {
  if (scalar.size() != 32) return Failf("bad scalar length: {}, expected 32", scalar.size());
  EVP_PKEY* key =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(scalar.data()), 32);
  if (key == nullptr) return Fail("x25519: cannot load private key");
  uint8_t pub[32];
  size_t len = sizeof pub;
  const int ok = EVP_PKEY_get_raw_public_key(key, pub, &len);
  EVP_PKEY_free(key);
  if (ok != 1 || len != 32) return Fail("x25519: cannot compute public key");
  return std::string(reinterpret_cast<const char*>(pub), 32);
}

}  // namespace

Result<KeyPair> Generate() {
  QM_TRY(std::string priv, base::RandomBytes(32));
  // Clamping clears the low three bits of byte 0, then clears bit 7 and sets bit 6 of byte 31:
  // 0xFF becomes 0xF8 in the first, 0x00 becomes 0x40 in the last.
  priv[0] = static_cast<char>(static_cast<uint8_t>(priv[0]) & 248);
  priv[31] = static_cast<char>((static_cast<uint8_t>(priv[31]) & 127) | 64);
  auto pub = ScalarBaseMult(priv);
  KeyPair kp;
  if (pub) {
    kp.private_key = base::Base64Encode(priv);
    kp.public_key = base::Base64Encode(*pub);
  }
  base::SecureZero(priv);
  if (!pub) return Fail(pub.error());
  return kp;
}

Result<std::string> PublicFromPrivate(const std::string& private_key) {
  QM_TRY(std::string priv, base::Base64Decode(private_key));
  auto pub = ScalarBaseMult(priv);
  base::SecureZero(priv);
  if (!pub) return Fail(pub.error());
  return base::Base64Encode(*pub);
}

}  // namespace qmesh::wgkey
