/*
 * Tests the primitives against fixed vectors, by round trips with altered input, and by comparing
 * different paths to the same result. Published vectors pin down the one-shot AEAD, which then
 * serves as the reference for session contexts, appended padding and use from several threads.
 * Small helpers turn hex and C strings into the views and keys the calls take.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/encoding.h"

namespace qmesh::wg {
namespace {

std::string Hex(ByteView b) { return base::HexEncode(b.data(), b.size()); }
// For valid hex literals only: the decoded result is used without asking whether decoding
// succeeded.
std::vector<uint8_t> Unhex(std::string_view h) {
  auto s = base::HexDecode(h);
  return std::vector<uint8_t>(s->begin(), s->end());
}
// The view leaves out the terminating zero and points into the string itself, so the string must
// outlive it.
ByteView Text(const char* s) { return ByteView(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }
// The hex must give at most 32 bytes; with fewer, the rest of the key stays zero.
Key KeyOf(std::string_view hex) {
  Key k;
  auto b = Unhex(hex);
  std::copy(b.begin(), b.end(), k.b.begin());
  return k;
}
// The key bytes are 00, 01, 02 up to 1f, which is also the key of the HChaCha20 vector below.
Key Counting() {
  Key k;
  for (int i = 0; i < 32; i++) k.b[i] = static_cast<uint8_t>(i);
  return k;
}

// Expected values below come from an independent BLAKE2s (Python's hashlib).
TEST(Blake2s, HashMacAndHmac) {
  // No parts at all must equal the hash of empty input.
  EXPECT_EQ(Hex(Hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Two parts must give the hash of the joined text, so the split leaves no trace.
  EXPECT_EQ(Hex(Hash({Text("hel"), Text("lo")})), "19213bacc58dee6dbde3ceb9a47cbb330b3d86f8cca8997eb00be456f140ca25");
  EXPECT_EQ(Hex(Mac16(Counting(), Text("hello"))), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(Hex(Hmac(Counting(), {Text("hello")})), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
}

TEST(Kdf, ChainOfHmacs) {
  Key t1, t2, t3;
  Kdf(Counting(), Text("hello"), &t1, &t2, &t3);
  EXPECT_EQ(Hex(t1), "0ce1e8e88bc61a7d2e1ea4e73fbe496686adf8073228a74cdb9676e62fc6ad2b");
  EXPECT_EQ(Hex(t2), "cc5a6bea52f8d4c7425bbc06d713fc648928e873d0718d95718f9df74c9ed199");
  EXPECT_EQ(Hex(t3), "613df7c55d617a02a4d5550d18c63f383a9607c32504723d8ea6f9b07d013a55");
  // With t2 and t3 left null the first output must stay the same, so callers may ask for fewer
  // keys without changing those they get.
  Key only;
  Kdf(Counting(), Text("hello"), &only);
  EXPECT_EQ(only, t1);
}

TEST(HChaCha20, PublishedVector) {
  // draft-irtf-cfrg-xchacha, section 2.2.1.
  auto key = Counting();
  auto nonce = Unhex("000000090000004a0000000031415927");
  uint8_t out[32];
  HChaCha20(key.data(), nonce.data(), out);
  EXPECT_EQ(Hex(ByteView(out, 32)), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Aead, RoundTripAndTamper) {
  Key key = Counting();
  auto pt = Text("attack at dawn");
  auto ad = Text("header");
  // The 14 bytes of text become 30 with the tag. Each refusal below changes just one thing against
  // the call that succeeded: counter, additional data, a ciphertext bit or the length.
  std::vector<uint8_t> ct(pt.size() + kTagSize), back(pt.size());
  AeadSeal(key, 7, pt, ad, ct.data());
  ASSERT_TRUE(AeadOpen(key, 7, ct, ad, back.data()));
  EXPECT_EQ(std::memcmp(back.data(), pt.data(), pt.size()), 0);
  EXPECT_FALSE(AeadOpen(key, 8, ct, ad, back.data())) << "other counter";
  EXPECT_FALSE(AeadOpen(key, 7, ct, Text("headex"), back.data())) << "other data";
  // Byte 3 lies in the text and not in the tag, so this shows that the tag covers the ciphertext.
  ct[3] ^= 1;
  EXPECT_FALSE(AeadOpen(key, 7, ct, ad, back.data())) << "flipped bit";
  // Ten bytes cannot hold a 16-byte tag, so this is refused before any decryption.
  EXPECT_FALSE(AeadOpen(key, 7, ByteView(ct.data(), 10), ad, back.data())) << "shorter than a tag";

  uint8_t nonce[24] = {1, 2, 3};
  std::vector<uint8_t> xct(pt.size() + kTagSize);
  XAeadSeal(key, nonce, pt, ad, xct.data());
  ASSERT_TRUE(XAeadOpen(key, nonce, xct, ad, back.data()));
  EXPECT_EQ(std::memcmp(back.data(), pt.data(), pt.size()), 0);
  // Byte 20 is among the last eight, which go into the inner nonce while the subkey stays the
  // same. The refusal shows that this part is used too.
  nonce[20] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, nonce, xct, ad, back.data()));
}

// Published vectors, so neither side of the check is our own code.
TEST(Aead, PublishedVectors) {
  // RFC 8439, appendix A.5: its nonce is four zero bytes and then the
  // 64-bit little-endian counter 0x0807060504030201, as WireGuard builds it.
  {
    const Key key = KeyOf("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const auto ad = Unhex("f33388860000000000004e91");
    const std::string text =
        "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
        "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
        "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d";
    const std::string sealed =
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
      "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
      "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
      "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
      "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
      "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38";  // the tag
    const ByteView pt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // 265 is four 64-byte blocks and 9 bytes more, so the vector also covers a partial last block.
    ASSERT_EQ(pt.size(), 265u);
    std::vector<uint8_t> out(pt.size() + kTagSize), back(pt.size());
    // Written lowest byte first, this counter gives the nonce bytes 01 02 03 up to 08 after the
    // four zeros.
    AeadSeal(key, 0x0807060504030201ull, pt, ad, out.data());
    EXPECT_EQ(Hex(out), sealed);
    // Opens the published bytes and not our own output, so sealing and opening are checked
    // independently.
    ASSERT_TRUE(AeadOpen(key, 0x0807060504030201ull, Unhex(sealed), ad, back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    // The same through a session's kept context, twice so the second
    // sets only its nonce.
    const SessionKey session(key);
    for (int round = 0; round < 2; round++) {
      // Cleared so that a correct result left from the call before cannot pass for this round's.
      std::fill(out.begin(), out.end(), 0);
      AeadSeal(session, 0x0807060504030201ull, pt, ad, out.data());
      EXPECT_EQ(Hex(out), sealed) << round;
      std::fill(back.begin(), back.end(), 0);
      ASSERT_TRUE(AeadOpen(session, 0x0807060504030201ull, Unhex(sealed), ad, back.data())) << round;
      EXPECT_EQ(std::string(back.begin(), back.end()), text) << round;
    }
  }
  // draft-irtf-cfrg-xchacha, appendix A.3.1.
  {
    Key key;
    // Key bytes run from 80 to 9f and nonce bytes from 40 to 57, as the vector prescribes.
    for (int i = 0; i < 32; i++) key.b[i] = static_cast<uint8_t>(0x80 + i);
    uint8_t nonce[24];
    for (int i = 0; i < 24; i++) nonce[i] = static_cast<uint8_t>(0x40 + i);
    const auto ad = Unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string sealed =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
      "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";  // the tag
    const ByteView pt(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::vector<uint8_t> out(pt.size() + kTagSize), back(pt.size());
    XAeadSeal(key, nonce, pt, ad, out.data());
    EXPECT_EQ(Hex(out), sealed);
    ASSERT_TRUE(XAeadOpen(key, nonce, Unhex(sealed), ad, back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
  }
}

// A session's kept contexts give what a fresh initialisation gives, for
// every length class (empty, partial and whole blocks, a full packet), in
// place and not, with more sessions in turn than a thread keeps contexts.
TEST(Aead, SessionContextsMatchFreshInitialisation) {
  // Six sessions compete for four slots per direction. When sealing, the fifth takes the first
  // one's slot, so by the next round each session has to be keyed again, while its many lengths in
  // a row reuse the kept context.
  std::vector<SessionKey> sessions;
  for (int i = 0; i < 6; i++) {
    Key k = Counting();
    k.b[0] = static_cast<uint8_t>(i);
    sessions.emplace_back(k);
  }
  // The small lengths sit on and beside the 16-byte Poly1305 and 64-byte ChaCha20 block edges,
  // where carrying over a partial block could go wrong.
  const size_t lens[] = {0, 1, 15, 16, 17, 63, 64, 65, 1420, 1440, 4000};
  std::vector<uint8_t> pt(4000), want(4000 + kTagSize), got(4000 + kTagSize), back(4000);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(i * 31 + 7);
  for (int round = 0; round < 3; round++)
    for (size_t s = 0; s < sessions.size(); s++)
      for (size_t len : lens) {
        // Distinct for each round and length of a session: len * 17 is at most 68000, far below
        // the step of 1000003 between rounds. Round 1, length 64, session 2 gives 1001093.
        uint64_t counter = round * 1000003ull + len * 17 + s;
        ByteView in(pt.data(), len);
        AeadSeal(sessions[s].key(), counter, in, {}, want.data());
        AeadSeal(sessions[s], counter, in, {}, got.data());
        ASSERT_EQ(Hex(ByteView(got.data(), len + kTagSize)), Hex(ByteView(want.data(), len + kTagSize)))
            << "session " << s << " len " << len << " round " << round;
        // In place, as the data path seals.
        std::vector<uint8_t> inplace(pt.begin(), pt.begin() + len);
        // The tag is written right behind the text, so the buffer has to grow before sealing.
        inplace.resize(len + kTagSize);
        AeadSeal(sessions[s], counter, ByteView(inplace.data(), len), {}, inplace.data());
        ASSERT_TRUE(std::equal(inplace.begin(), inplace.end(), want.begin())) << len;
        ASSERT_TRUE(AeadOpen(sessions[s], counter, ByteView(want.data(), len + kTagSize), {}, back.data()));
        ASSERT_EQ(std::memcmp(back.data(), pt.data(), len), 0) << len;
        // Refused: a flipped tag, another counter, another session's key;
        // and none of them upsets the next open.
        want[len] ^= 0x40;
        EXPECT_FALSE(AeadOpen(sessions[s], counter, ByteView(want.data(), len + kTagSize), {}, back.data()));
        want[len] ^= 0x40;
        EXPECT_FALSE(AeadOpen(sessions[s], counter + 1, ByteView(want.data(), len + kTagSize), {}, back.data()));
        // Besides being refused, this open brings another session's context into play before the
        // first session is used again.
        EXPECT_FALSE(AeadOpen(sessions[(s + 1) % sessions.size()], counter, ByteView(want.data(), len + kTagSize), {},
                              back.data()));
        // Succeeds only if the three refusals left no stale nonce, tag or partial data in the kept
        // context.
        ASSERT_TRUE(AeadOpen(sessions[s], counter, ByteView(want.data(), len + kTagSize), {}, back.data()));
      }
  EXPECT_FALSE(AeadOpen(sessions[0], 1, ByteView(want.data(), kTagSize - 1), {}, back.data())) << "shorter than a tag";
}

// Sealing a packet with its zero padding appended by the cipher gives what
// sealing the padded copy gives.
TEST(Aead, PaddedSealMatchesSealingThePaddedCopy) {
  const SessionKey session(Counting());
  std::vector<uint8_t> pt(1500);
  for (size_t i = 0; i < pt.size(); i++) pt[i] = static_cast<uint8_t>(i * 13 + 1);
  for (size_t len : {0, 1, 15, 16, 33, 63, 64, 100, 1404, 1419, 1420})
    for (size_t pad : {0, 1, 3, 15}) {
      std::vector<uint8_t> padded(pt.begin(), pt.begin() + len);
      // The reference path gets real zero bytes behind the text, where AeadSealPadded has the
      // cipher add them.
      padded.resize(len + pad, 0);
      std::vector<uint8_t> want(len + pad + kTagSize), got(len + pad + kTagSize);
      // Both seals need the same counter to be comparable. As pad stays below 31, len * 31 + pad
      // differs for each pair of length and padding.
      AeadSeal(session.key(), len * 31 + pad, padded, {}, want.data());
      ASSERT_TRUE(AeadSealPadded(session, len * 31 + pad, ByteView(pt.data(), len), pad, got.data()));
      ASSERT_EQ(Hex(got), Hex(want)) << "len " << len << " pad " << pad;
    }
  std::vector<uint8_t> out(64);
  // The buffer would hold the 8 + 16 + 16 = 40 bytes, so it is the limit of 15 padding bytes that
  // refuses this.
  EXPECT_FALSE(AeadSealPadded(session, 1, ByteView(pt.data(), 8), 16, out.data())) << "more padding than a block";
}

// Each thread has its own contexts: one session sealed from several
// threads at once gives the same bytes everywhere.
TEST(Aead, SessionSealFromSeveralThreads) {
  const SessionKey session(Counting());
  std::vector<uint8_t> pt(1440, 0x5a);
  std::vector<std::vector<uint8_t>> want(64, std::vector<uint8_t>(pt.size() + kTagSize));
  // Reference packets from the one-shot path, made before the threads start and only read by them.
  for (size_t c = 0; c < want.size(); c++) AeadSeal(session.key(), c, pt, {}, want[c].data());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      // Each thread writes to its own buffer, so the atomic count is the only thing they change in
      // common.
      std::vector<uint8_t> out(pt.size() + kTagSize);
      // A thread's first seal sets up its context for the session; the repeats run on the kept
      // one.
      for (int r = 0; r < 20; r++)
        for (size_t c = 0; c < want.size(); c++) {
          AeadSeal(session, c, pt, {}, out.data());
          if (out != want[c]) bad++;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(X25519, Rfc7748VectorAndLowOrderPoints) {
  Key alice = KeyOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared;
  // The peer's public key is derived here as well, so the expected secret also vouches for
  // PublicFromPrivate on the second key.
  ASSERT_TRUE(Dh(alice, PublicFromPrivate(bob), &shared));
  EXPECT_EQ(Hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  PublicKey zero{};
  EXPECT_FALSE(Dh(alice, zero, &shared)) << "an all-zero result is refused";
  // `shared` held a real secret until now, so this shows that a refused exchange replaces it and
  // does not leave the old value.
  EXPECT_TRUE(shared.IsZero());
  PublicKey one{};
  // The point with coordinate 1 is also of low order: it is not zero itself, yet the result is, so
  // the check has to look at the result and not at the input.
  one[0] = 1;
  EXPECT_FALSE(Dh(alice, one, &shared));
}

TEST(Secret, ComparesInConstantTimeAndWipes) {
  Key a = Counting(), b = Counting();
  EXPECT_TRUE(a == b);
  // Changes only the top bit of the last byte, so a comparison that stopped early would miss it.
  b.b[31] ^= 0x80;
  EXPECT_FALSE(a == b);
  a.Wipe();
  EXPECT_TRUE(a.IsZero());
  auto k = GeneratePrivateKey();
  // Clamping leaves the three lowest bits of the first byte clear, and the top two bits of the
  // last byte as 0 and 1.
  EXPECT_EQ(k.b[0] & 7, 0);
  EXPECT_EQ(k.b[31] & 0xc0, 0x40);
}

}  // namespace
}  // namespace qmesh::wg
