#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "base/encoding.h"

namespace qmesh::wg {
namespace {

// Algorithms fetched once; OpenSSL's algorithm objects may be shared by threads.
struct Algorithms {
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC* blake2smac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_CIPHER* chachapoly = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  Algorithms() {
    if (!blake2s || !hmac || !blake2smac || !chachapoly) throw std::runtime_error("OpenSSL lacks BLAKE2s or ChaCha20-Poly1305");
  }
};

const Algorithms& Algs() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts: the data path must not allocate per packet.
struct ThreadContexts {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool seal_init = false, open_init = false;
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_MD_CTX_free(md);
  }
};

ThreadContexts& Ctx() {
  thread_local ThreadContexts c;
  return c;
}

void Nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void SealWithNonce(const uint8_t key[32], const uint8_t nonce[12], ByteView pt, ByteView ad, uint8_t* out) {
  auto& c = Ctx();
  if (!c.seal_init) {
    EVP_EncryptInit_ex2(c.seal, Algs().chachapoly, nullptr, nullptr, nullptr);
    c.seal_init = true;
  }
  EVP_EncryptInit_ex2(c.seal, nullptr, key, nonce, nullptr);
  int len = 0;
  if (!ad.empty()) EVP_EncryptUpdate(c.seal, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!pt.empty()) EVP_EncryptUpdate(c.seal, out, &len, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c.seal, out + pt.size(), &len);
  EVP_CIPHER_CTX_ctrl(c.seal, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + pt.size());
}

bool OpenWithNonce(const uint8_t key[32], const uint8_t nonce[12], ByteView ct, ByteView ad, uint8_t* out) {
  if (ct.size() < kTagSize) return false;
  auto& c = Ctx();
  if (!c.open_init) {
    EVP_DecryptInit_ex2(c.open, Algs().chachapoly, nullptr, nullptr, nullptr);
    c.open_init = true;
  }
  EVP_DecryptInit_ex2(c.open, nullptr, key, nonce, nullptr);
  size_t n = ct.size() - kTagSize;
  int len = 0;
  if (!ad.empty() && !EVP_DecryptUpdate(c.open, nullptr, &len, ad.data(), static_cast<int>(ad.size()))) return false;
  if (n > 0 && !EVP_DecryptUpdate(c.open, out, &len, ct.data(), static_cast<int>(n))) return false;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ct.data() + n, kTagSize);
  EVP_CIPHER_CTX_ctrl(c.open, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  if (EVP_DecryptFinal_ex(c.open, out + n, &len) != 1) {
    base::SecureZero(out, n);
    return false;
  }
  return true;
}

uint32_t Load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

EVP_PKEY* RawKey(int type, const uint8_t* k, bool priv) {
  return priv ? EVP_PKEY_new_raw_private_key(type, nullptr, k, 32) : EVP_PKEY_new_raw_public_key(type, nullptr, k, 32);
}

}  // namespace

template <size_t N>
void Secret<N>::Wipe() {
  base::SecureZero(b.data(), N);
}
template <size_t N>
bool Secret<N>::IsZero() const {
  return IsAllZero(b);
}
template <size_t N>
bool Secret<N>::operator==(const Secret& o) const {
  return ConstantTimeEq(b, o.b);
}
template struct Secret<32>;

bool ConstantTimeEq(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= a[i] ^ b[i];
  return d == 0;
}

bool IsAllZero(ByteView a) {
  uint8_t d = 0;
  for (uint8_t x : a) d |= x;
  return d == 0;
}

Bytes32 Hash(std::initializer_list<ByteView> parts) {
  auto* md = Ctx().md;
  EVP_DigestInit_ex2(md, Algs().blake2s, nullptr);
  for (auto p : parts) EVP_DigestUpdate(md, p.data(), p.size());
  Bytes32 out;
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out.data(), &len);
  return out;
}

Mac Mac16(ByteView key, ByteView data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().blake2smac);
  size_t size = kMacSize;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Bytes32 Hmac(ByteView key, std::initializer_list<ByteView> parts) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Algs().hmac);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Bytes32 out{};
  size_t len = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  for (auto p : parts) EVP_MAC_update(ctx, p.data(), p.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

void Kdf(const Key& chain, ByteView input, Key* t1, Key* t2, Key* t3) {
  Key prk, t;
  prk.b = Hmac(chain, {input});
  const uint8_t one = 1, two = 2, three = 3;
  t.b = Hmac(prk, {ByteView(&one, 1)});
  *t1 = t;
  if (t2) {
    t.b = Hmac(prk, {ByteView(t.b), ByteView(&two, 1)});
    *t2 = t;
  }
  if (t3) {
    t.b = Hmac(prk, {ByteView(t.b), ByteView(&three, 1)});
    *t3 = t;
  }
}

void AeadSeal(const Key& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  SealWithNonce(key.data(), nonce, plaintext, ad, out);
}

bool AeadOpen(const Key& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  return OpenWithNonce(key.data(), nonce, ciphertext, ad, out);
}

void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = Load32(nonce + 4 * i);
  for (int i = 0; i < 10; i++) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(x[words[i]] >> (8 * j));
  base::SecureZero(x, sizeof x);
}

void XAeadSeal(const Key& key, const uint8_t nonce[24], ByteView plaintext, ByteView ad, uint8_t* out) {
  Key sub;
  HChaCha20(key.data(), nonce, sub.data());
  uint8_t n[12] = {0};
  std::memcpy(n + 4, nonce + 16, 8);
  SealWithNonce(sub.data(), n, plaintext, ad, out);
}

bool XAeadOpen(const Key& key, const uint8_t nonce[24], ByteView ciphertext, ByteView ad, uint8_t* out) {
  Key sub;
  HChaCha20(key.data(), nonce, sub.data());
  uint8_t n[12] = {0};
  std::memcpy(n + 4, nonce + 16, 8);
  return OpenWithNonce(sub.data(), n, ciphertext, ad, out);
}

void RandomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

Key GeneratePrivateKey() {
  Key k;
  RandomFill(k.b);
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

PublicKey PublicFromPrivate(const Key& priv) {
  PublicKey pub{};
  EVP_PKEY* pk = RawKey(EVP_PKEY_X25519, priv.data(), true);
  size_t len = pub.size();
  if (pk) EVP_PKEY_get_raw_public_key(pk, pub.data(), &len);
  EVP_PKEY_free(pk);
  return pub;
}

bool Dh(const Key& priv, const PublicKey& pub, Key* out) {
  EVP_PKEY* a = RawKey(EVP_PKEY_X25519, priv.data(), true);
  EVP_PKEY* b = RawKey(EVP_PKEY_X25519, pub.data(), false);
  bool ok = false;
  if (a && b) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, a, nullptr);
    size_t len = 32;
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, b) == 1 &&
         EVP_PKEY_derive(ctx, out->data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok || out->IsZero()) {
    out->Wipe();
    return false;
  }
  return true;
}

Timings& DefaultTimings() {
  static Timings t;
  return t;
}

}  // namespace qmesh::wg
