/*
 * Wraps OpenSSL's EVP interface into hashes, MACs, key derivation, AEAD ciphers and X25519.
 * One-shot AEAD calls key a per-thread context anew for each message, while session calls find a
 * per-thread context that already holds the key and change only its nonce. Both end in Run, which
 * feeds the data and produces or checks the tag, so key, nonce and, for an open, the expected tag
 * must be set before it finishes. Algorithm objects are fetched once and shared, while the kept
 * cipher and digest contexts belong to one thread and need no lock.
 */
#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <cstring>
#include <iterator>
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
    // Throwing here leaves the static in Algs() unbuilt, so a later call tries again; whoever gets
    // a reference has four non-null algorithms.
    if (!blake2s || !hmac || !blake2smac || !chachapoly) throw std::runtime_error("OpenSSL lacks BLAKE2s or ChaCha20-Poly1305");
  }
};

const Algorithms& Algs() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts: the data path must not allocate per packet.
struct ThreadContexts {
  // Sealing and opening have a context each, so neither has to switch direction between messages.
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Set once the cipher has been chosen for that context; from then on only key and nonce change.
  bool seal_init = false, open_init = false;
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_MD_CTX_free(md);
  }
};

// The reference is for the calling thread only. There is one digest context per thread, so a hash
// must be finished before the next one starts.
ThreadContexts& Ctx() {
  thread_local ThreadContexts c;
  return c;
}

// Four zero bytes, then the counter with its lowest byte first: counter 0x0102 gives 00 00 00 00
// 02 01 00 00 00 00 00 00.
void Nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// The tag of a finished seal, or the expected tag of an open, by parameter:
// cheaper per packet than the control call.
bool GetTag(EVP_CIPHER_CTX* c, uint8_t* tag) {
  // OpenSSL writes through the pointer in the parameter, so the 16 bytes land directly in `tag`.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(c, p) == 1;
}

// Feeds the additional data and the text (followed by `zero_pad` zero
// bytes, at most kMaxZeroPad), finishes, and fetches (sealing) or checks
// (opening) the tag. The context has its key and nonce.
constexpr size_t kMaxZeroPad = 15;
// When opening, text reaches `out` before the tag has been checked, so after a false return the
// caller must discard what is there.
bool Run(EVP_CIPHER_CTX* c, bool seal, ByteView in, ByteView ad, uint8_t* out, size_t zero_pad = 0) {
  static const uint8_t kZeros[kMaxZeroPad] = {};
  int len = 0;
  // A null output pointer marks the bytes as additional data, which must go in before the text.
  // Empty views are skipped, as their pointer may be null.
  if (!ad.empty() && !EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()))) return false;
  if (!in.empty() && !EVP_CipherUpdate(c, out, &len, in.data(), static_cast<int>(in.size()))) return false;
  // The keystream left from the text's last block covers the padding: no
  // extra block, and no copy of the text to pad it.
  size_t n = in.size() + zero_pad;
  // With 33 bytes of text and 15 of padding, the encrypted zeros fill out[33] to out[47], and the
  // tag follows at n = 48.
  if (zero_pad && !EVP_CipherUpdate(c, out + in.size(), &len, kZeros, static_cast<int>(zero_pad))) return false;
  // A stream cipher has no text left to write at this point. When opening, this is the call that
  // compares the tags and fails on a mismatch.
  if (EVP_CipherFinal_ex(c, out + n, &len) != 1) return false;
  return !seal || GetTag(c, out + n);
}

bool SetExpectedTag(EVP_CIPHER_CTX* c, const uint8_t* tag) {
  // The parameter constructor takes a non-const pointer, so the tag is copied instead of casting
  // away the caller's const.
  uint8_t copy[kTagSize];
  std::memcpy(copy, tag, kTagSize);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, copy, kTagSize),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(c, p) == 1;
}

// `out` must have room for the text and kTagSize more bytes. The cipher is chosen on the thread's
// first call; key and nonce are replaced together on each one.
void SealWithNonce(const uint8_t key[32], const uint8_t nonce[12], ByteView pt, ByteView ad, uint8_t* out) {
  auto& c = Ctx();
  if (!c.seal_init) {
    EVP_EncryptInit_ex2(c.seal, Algs().chachapoly, nullptr, nullptr, nullptr);
    c.seal_init = true;
  }
  EVP_EncryptInit_ex2(c.seal, nullptr, key, nonce, nullptr);
  Run(c.seal, true, pt, ad, out);
}

bool OpenWithNonce(const uint8_t key[32], const uint8_t nonce[12], ByteView ct, ByteView ad, uint8_t* out) {
  // Without this check the subtraction below would wrap around for input shorter than a tag.
  if (ct.size() < kTagSize) return false;
  auto& c = Ctx();
  if (!c.open_init) {
    EVP_DecryptInit_ex2(c.open, Algs().chachapoly, nullptr, nullptr, nullptr);
    c.open_init = true;
  }
  EVP_DecryptInit_ex2(c.open, nullptr, key, nonce, nullptr);
  size_t n = ct.size() - kTagSize;
  // A 30-byte input is 14 bytes of text with the tag at offset 14. The tag has to be in the
  // context before Run finishes, since that is when it is compared.
  if (!SetExpectedTag(c.open, ct.data() + n) || !Run(c.open, false, ct.first(n), ad, out)) {
    // Removes the unauthenticated text that Run may already have written.
    base::SecureZero(out, n);
    return false;
  }
  return true;
}

// Session contexts: per thread, a few contexts per direction, each with one
// session key set. A new nonce alone goes in as the cipher's fixed IV
// parameter, which is the whole 96-bit nonce for this cipher and, unlike a
// new initialisation, costs no key set-up; a check at first use confirms that
// this OpenSSL gives the same bytes that way, else every packet
// initialises its nonce in full.
struct SessionContexts {
  // A thread that uses more than four sessions in one direction has to set up keys again as they
  // displace each other.
  static constexpr size_t kSlots = 4;
  struct Slot {
    // Zero means no key is set; ids given out for real keys start at 1.
    uint64_t id = 0;
    EVP_CIPHER_CTX* ctx = nullptr;
  };
  std::array<Slot, kSlots> slots[2];  // [0] opening, [1] sealing
  size_t next[2] = {0, 0};
  ~SessionContexts() {
    for (auto& dir : slots)
      for (auto& s : dir) EVP_CIPHER_CTX_free(s.ctx);
  }
  // Looks the context up by identity and not by key bytes, so a hit compares no secrets. The
  // pointer stays owned by the slot, and a later miss on this thread may give it another key, so
  // use it at once and do not keep it.
  EVP_CIPHER_CTX* For(const SessionKey& key, bool seal) {
    auto& dir = slots[seal];
    for (auto& s : dir)
      if (s.id == key.id() && s.ctx) return s.ctx;
    // Slots are replaced in turn, however recently they were used: four misses fill slots 0 to 3
    // and the fifth takes slot 0 again.
    Slot& s = dir[next[seal]++ % kSlots];
    if (!s.ctx) s.ctx = EVP_CIPHER_CTX_new();
    if (!s.ctx) return nullptr;
    // Only a placeholder to complete the initialisation; callers set the packet's own nonce before
    // any data goes in.
    static const uint8_t kZeroNonce[12] = {};
    // Cleared first, so that a failed initialisation cannot leave the slot answering to its former
    // key's id.
    s.id = 0;
    if (EVP_CipherInit_ex2(s.ctx, Algs().chachapoly, key.key().data(), kZeroNonce, seal ? 1 : 0, nullptr) != 1)
      return nullptr;
    s.id = key.id();
    return s.ctx;
  }
};

SessionContexts& Sessions() {
  thread_local SessionContexts s;
  return s;
}

bool SetNonceOnly(EVP_CIPHER_CTX* c, const uint8_t nonce[12]) {
  uint8_t copy[12];
  std::memcpy(copy, nonce, 12);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, copy, 12),
                    OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(c, p) == 1;
}

// Whether setting only the nonce gives what a full initialisation gives:
// a few seals and opens, a failed open among them, compared with the full path.
bool NonceOnlyWorks() {
  Key k;
  for (int i = 0; i < 32; i++) k.b[i] = static_cast<uint8_t>(0xa0 + i);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  static const uint8_t kZeroNonce[12] = {};
  // Both contexts start with a key and a zero nonce, just as SessionContexts::For sets them up, so
  // the trial follows the path real packets take.
  bool ok = seal && open && EVP_CipherInit_ex2(seal, Algs().chachapoly, k.data(), kZeroNonce, 1, nullptr) == 1 &&
            EVP_CipherInit_ex2(open, Algs().chachapoly, k.data(), kZeroNonce, 0, nullptr) == 1;
  uint8_t pt[200], want[200 + kTagSize], got[200 + kTagSize], back[200];
  for (size_t i = 0; i < sizeof pt; i++) pt[i] = static_cast<uint8_t>(i * 7);
  const size_t lens[] = {0, 1, 64, 100, 200};
  for (size_t i = 0; ok && i < std::size(lens); i++) {
    // Bytes on both sides of the counter part change: i = 2 gives 3 in byte 4 and 0x82 in byte 11.
    // A nonce taken over only in part would show up as different output.
    uint8_t nonce[12] = {0, 0, 0, 0, static_cast<uint8_t>(i + 1), 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(0x80 + i)};
    ByteView in(pt, lens[i]), ad(pt, i);
    SealWithNonce(k.data(), nonce, in, ad, want);
    ok = SetNonceOnly(seal, nonce) && Run(seal, true, in, ad, got) &&
         std::memcmp(want, got, lens[i] + kTagSize) == 0;
    // A forged tag fails, and the next open is not disturbed by it.
    got[lens[i]] ^= 1;
    // The text comes unaltered from `want`, so only the flipped tag bit can cause the refusal.
    ok = ok && SetNonceOnly(open, nonce) && SetExpectedTag(open, got + lens[i]) &&
         !Run(open, false, ByteView(want, lens[i]), ad, back);
    ok = ok && SetNonceOnly(open, nonce) && SetExpectedTag(open, want + lens[i]) &&
         Run(open, false, ByteView(want, lens[i]), ad, back) && std::memcmp(back, pt, lens[i]) == 0;
  }
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  return ok;
}

bool SetNonce(EVP_CIPHER_CTX* c, const uint8_t nonce[12]) {
  // Runs once per process, at the first session packet; threads arriving meanwhile wait for the
  // result. The trial uses other contexts, so `c` is not disturbed.
  static const bool nonce_only = NonceOnlyWorks();
  if (nonce_only) return SetNonceOnly(c, nonce);
  // Null cipher and key keep those already set, and -1 keeps the direction.
  return EVP_CipherInit_ex2(c, nullptr, nullptr, nonce, -1, nullptr) == 1;
}

// Little-endian. The top byte is widened to unsigned first, because a value such as 0x80 shifted
// by 24 does not fit in an int.
uint32_t Load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
// `n` must be 1 to 31: a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

// `k` must point to 32 bytes. The caller frees the result, which is null when OpenSSL refuses the
// key.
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
// The members are defined in this source file, so each size in use elsewhere needs its own
// instantiation here or it will not link.
template struct Secret<32>;

// Differences are collected with OR and tested at the end, so the time does not tell where the
// first one is. Only a length mismatch returns early.
bool ConstantTimeEq(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  for (size_t i = 0; i < a.size(); i++) d |= a[i] ^ b[i];
  return d == 0;
}

// Reads all bytes before answering; an empty view counts as all zero.
bool IsAllZero(ByteView a) {
  uint8_t d = 0;
  for (uint8_t x : a) d |= x;
  return d == 0;
}

// Parts run together without separators: "hel" and "lo" hash like "hello". Where boundaries
// matter, the caller has to fix the lengths.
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
  // BLAKE2 mixes the output length into its initial state, so a 16-byte MAC is not the first half
  // of a 32-byte one.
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
  // A mutable array because the parameter takes a char pointer; length 0 lets OpenSSL measure the
  // string.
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

// First condenses `input` under `chain` into prk, then derives t1 = HMAC(prk, 1), t2 = HMAC(prk,
// t1, 2) and t3 = HMAC(prk, t2, 3). Pass t3 only together with t2, since it is chained on it.
// `chain` is not read after the first step, so t1 may point to it.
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

// A counter must not be used twice with the same key for different messages, or the two share
// their keystream.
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

SessionKey::SessionKey(const Key& key) : key_(key) {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, as only uniqueness matters and no other data is published through the
  // counter.
  id_ = next.fetch_add(1, std::memory_order_relaxed);
}

void AeadSeal(const SessionKey& key, uint64_t counter, ByteView plaintext, ByteView ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* c = Sessions().For(key, true);
  // The one-shot path gives the same bytes, so losing the kept context costs speed but not the
  // packet.
  if (!c || !SetNonce(c, nonce)) return SealWithNonce(key.key().data(), nonce, plaintext, ad, out);
  Run(c, true, plaintext, ad, out);
}

bool AeadSealPadded(const SessionKey& key, uint64_t counter, ByteView plaintext, size_t zero_pad, uint8_t* out) {
  // Run takes its padding from an array of kMaxZeroPad zeros, so a larger count would read past
  // it.
  if (zero_pad > kMaxZeroPad) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* c = Sessions().For(key, true);
  if (!c) return false;
  return SetNonce(c, nonce) && Run(c, true, plaintext, {}, out, zero_pad);
}

bool AeadOpen(const SessionKey& key, uint64_t counter, ByteView ciphertext, ByteView ad, uint8_t* out) {
  if (ciphertext.size() < kTagSize) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* c = Sessions().For(key, false);
  if (!c) return OpenWithNonce(key.key().data(), nonce, ciphertext, ad, out);
  size_t n = ciphertext.size() - kTagSize;
  // The order matters: nonce, expected tag, then data.
  if (!SetNonce(c, nonce) || !SetExpectedTag(c, ciphertext.data() + n) || !Run(c, false, ciphertext.first(n), ad, out)) {
    // For an in-place open this also erases the ciphertext in front of the tag, so a refused
    // packet cannot be tried again from the same buffer.
    base::SecureZero(out, n);
    return false;
  }
  return true;
}

// The state holds constants in words 0 to 3, the key in 4 to 11 and the nonce in 12 to 15.
void HChaCha20(const uint8_t key[32], const uint8_t nonce[16], uint8_t out[32]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) x[4 + i] = Load32(key + 4 * i);
  for (int i = 0; i < 4; i++) x[12 + i] = Load32(nonce + 4 * i);
  // Each pass is a double round, four columns and then four diagonals, so ten passes make ChaCha's
  // twenty rounds.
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
  // Unlike a ChaCha20 block, the input state is not added back; the first and last rows are the
  // output.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) out[4 * i + j] = static_cast<uint8_t>(x[words[i]] >> (8 * j));
  base::SecureZero(x, sizeof x);
}

// The first 16 nonce bytes go into the subkey, and the last 8 become bytes 4 to 11 of the inner
// nonce. The whole 24-byte nonce therefore counts, and must not repeat under one key.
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
  // Throws on failure, so a caller that carries on has random bytes and not an unfilled buffer.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

Key GeneratePrivateKey() {
  Key k;
  RandomFill(k.b);
  // X25519 clamping: clears the three lowest bits, then clears the top bit and sets the one below.
  // For example, 0xff becomes 0xf8 in byte 0 and 0x7f in byte 31.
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
  // Reached on success and failure alike; freeing null is allowed.
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  // An all-zero secret does not depend on our private key, so it counts as failure. The output is
  // wiped, so no earlier or partial value stays in it.
  if (!ok || out->IsZero()) {
    out->Wipe();
    return false;
  }
  return true;
}

// One object for the whole process, returned for writing: a change is seen by later callers.
// Nothing here locks it.
Timings& DefaultTimings() {
  static Timings t;
  return t;
}

}  // namespace qmesh::wg
