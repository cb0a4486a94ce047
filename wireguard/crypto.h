// The primitives of Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s over OpenSSL 3:
// BLAKE2s-256, keyed BLAKE2s MAC, HMAC-BLAKE2s and its KDF, ChaCha20-Poly1305,
// XChaCha20-Poly1305 (HChaCha20 here, ChaCha20 from OpenSSL) and X25519.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "wireguard/constants.h"

namespace qmesh::wg {

using Bytes32 = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, kMacSize>;
using ByteView = std::span<const uint8_t>;

// Secret bytes: wiped when dropped, compared in constant time.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    b = o.b;
    return *this;
  }
  ~Secret() { Wipe(); }
  void Wipe();
  bool IsZero() const;
  bool operator==(const Secret& o) const;
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
  operator ByteView() const { return ByteView(b); }
};

using Key = Secret<32>;         // symmetric keys, chaining keys, private keys
using PublicKey = Bytes32;      // public, so plain bytes

bool ConstantTimeEq(ByteView a, ByteView b);
bool IsAllZero(ByteView a);

// BLAKE2s-256 of the concatenated parts.
Bytes32 Hash(std::initializer_list<ByteView> parts);
// Keyed BLAKE2s with 16 bytes of output (key 1..32 bytes).
Mac Mac16(ByteView key, ByteView data);
Bytes32 Hmac(ByteView key, std::initializer_list<ByteView> parts);
// HKDF over HMAC-BLAKE2s giving one, two or three 32-byte outputs.
void Kdf(const Key& chain, ByteView input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// ChaCha20-Poly1305 with the 64-bit little-endian counter as nonce.
// `out` has plaintext.size() + 16 bytes. In-place use is allowed.
void AeadSeal(const Key& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out);
// `out` has ciphertext.size() - 16 bytes; false when authentication fails.
bool AeadOpen(const Key& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out);

// A transport session's key with an identity of its own: each thread keeps a
// cipher context per identity with the key already set, so sealing or
// opening a packet only sets its nonce. Copies share the identity (and the
// key); a new key always gets a new one.
class SessionKey {
 public:
  SessionKey() = default;
  explicit SessionKey(const Key& key);
  const Key& key() const { return key_; }
  uint64_t id() const { return id_; }
  bool operator==(const SessionKey& o) const { return key_ == o.key_; }

 private:
  Key key_;
  uint64_t id_ = 0;
};

// The same AEAD as above, byte for byte, through the thread's context for
// `key`. `out` may be the input (in place) or a separate buffer.
void AeadSeal(const SessionKey& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out);
bool AeadOpen(const SessionKey& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out);
// Seals `plaintext` followed by `zero_pad` zero bytes (at most 15) without
// additional data, out of place: `out` gets plaintext.size() + zero_pad + 16
// bytes. False when it could not (the caller pads and seals in place then).
bool AeadSealPadded(const SessionKey& key, uint64_t counter, ByteView plaintext, size_t zero_pad, uint8_t* out);

void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]);
void XAeadSeal(const Key& key, const uint8_t nonce[24], ByteView plaintext, ByteView ad, uint8_t* out);
bool XAeadOpen(const Key& key, const uint8_t nonce[24], ByteView ciphertext, ByteView ad, uint8_t* out);

// X25519.
Key GeneratePrivateKey();
PublicKey PublicFromPrivate(const Key& priv);
// False when the result is all zero (a low-order point).
bool Dh(const Key& priv, const PublicKey& pub, Key* out);

void RandomFill(std::span<uint8_t> out);

}  // namespace qmesh::wg
