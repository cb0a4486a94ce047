/*
 * Plays initiator and responder against each other in memory, with no sockets or peers. The Pair
 * fixture holds both identities and each side's view of the other, and the tests pass the raw
 * message buffers from one side's call to the other's. They cover a full handshake, rejected
 * messages, timestamp order, the MAC and cookie exchange, and the size and type check on
 * datagrams.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "wireguard/cookie.h"
#include "wireguard/messages.h"

namespace qmesh::wg {
namespace {

StaticIdentity Identity() {
  StaticIdentity id;
  id.private_key = GeneratePrivateKey();
  id.public_key = PublicFromPrivate(id.private_key);
  id.present = true;
  return id;
}

// Each side computes static_static from its own private key and the other's public key, so both
// views hold the same secret. Equal psk_byte values give matching preshared keys.
PeerKeys KeysFor(const StaticIdentity& self, const PublicKey& remote, uint8_t psk_byte) {
  PeerKeys k;
  k.remote_static = remote;
  k.preshared.b.fill(psk_byte);
  k.static_static_ok = Dh(self.private_key, remote, &k.static_static);
  return k;
}

// The identities are declared before the views because members initialise in declaration order and
// KeysFor reads them.
struct Pair : ::testing::Test {
  StaticIdentity i = Identity(), r = Identity();
  PeerKeys i_view = KeysFor(i, r.public_key, 7);  // the initiator's view of the responder
  PeerKeys r_view = KeysFor(r, i.public_key, 7);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  Handshake ihs, rhs;

  // Acts as the responder, which knows a single peer, the initiator.
  std::optional<ConsumedInitiation> Consume(const uint8_t* m) {
    return ConsumeInitiation(r, m, [&](const PublicKey& pk) -> std::optional<PeerKeys> {
      if (pk == i.public_key) return r_view;
      return std::nullopt;
    });
  }
};

TEST_F(Pair, BothRolesDeriveMatchingSessions) {
  ASSERT_TRUE(CreateInitiation(i, i_view, 0x11223344, ihs, init));
  EXPECT_EQ(msg::Get32(init), kMessageInitiation);
  EXPECT_EQ(msg::Get32(init + msg::initiation::kSender), 0x11223344u);
  auto consumed = Consume(init);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->remote_static, i.public_key);
  EXPECT_EQ(consumed->hs.remote_index, 0x11223344u);
  rhs = consumed->hs;
  ASSERT_TRUE(CreateResponse(r_view, 0x55667788, rhs, resp));
  EXPECT_EQ(msg::Get32(resp + msg::response::kReceiver), 0x11223344u);
  ASSERT_TRUE(ConsumeResponse(i, i_view, resp, ihs));
  EXPECT_EQ(ihs.remote_index, 0x55667788u);
  // Both handshakes are wiped here, so the indices had to be checked above.
  auto is = DeriveSessionKeys(ihs, true), rs = DeriveSessionKeys(rhs, false);
  EXPECT_TRUE(is.send == rs.receive);
  EXPECT_TRUE(is.receive == rs.send);
  EXPECT_FALSE(is.send == is.receive);
  EXPECT_EQ(ihs.state, Handshake::State::kZeroed);
  EXPECT_TRUE(ihs.chain_key.IsZero());
}

TEST_F(Pair, TamperedOrMisdirectedMessagesFail) {
  ASSERT_TRUE(CreateInitiation(i, i_view, 1, ihs, init));
  // The three flips fail at different points. A changed ephemeral (byte 8) alters the hash and
  // keys, so the static field no longer opens; byte 45 damages that field itself; byte 91 gets
  // past the peer lookup and fails on the timestamp.
  for (size_t off : {msg::initiation::kEphemeral, msg::initiation::kStatic + 5, msg::initiation::kTimestamp + 3}) {
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[off] ^= 0x01;
    EXPECT_FALSE(Consume(bad)) << "flip at " << off;
  }
  // An initiation for another responder does not open.
  StaticIdentity other = Identity();
  // The lookup accepts any key, so a failure here has to come from the decryption.
  EXPECT_FALSE(ConsumeInitiation(other, init, [&](const PublicKey&) { return std::optional<PeerKeys>(r_view); }));
  // Unknown initiator.
  EXPECT_FALSE(ConsumeInitiation(r, init, [](const PublicKey&) { return std::optional<PeerKeys>(); }));

  auto consumed = Consume(init);
  ASSERT_TRUE(consumed);
  rhs = consumed->hs;
  ASSERT_TRUE(CreateResponse(r_view, 2, rhs, resp));
  uint8_t bad[kResponseSize];
  std::memcpy(bad, resp, sizeof bad);
  bad[msg::response::kEmpty] ^= 1;
  // The same copy goes through both failures and then the success, which shows that a rejected
  // response leaves the handshake usable.
  Handshake copy = ihs;
  EXPECT_FALSE(ConsumeResponse(i, i_view, bad, copy));
  EXPECT_EQ(copy.state, Handshake::State::kInitiationCreated) << "unchanged on failure";
  // A different preshared key on one side fails the response.
  PeerKeys wrong_psk = i_view;
  wrong_psk.preshared.b[0] ^= 1;
  EXPECT_FALSE(ConsumeResponse(i, wrong_psk, resp, copy));
  EXPECT_TRUE(ConsumeResponse(i, i_view, resp, copy));
  // The handshake completes once only.
  EXPECT_FALSE(ConsumeResponse(i, i_view, resp, copy));
}

TEST_F(Pair, TimestampsGrowAndKeyMustBeUsable) {
  ASSERT_TRUE(CreateInitiation(i, i_view, 1, ihs, init));
  auto a = Consume(init);
  // Timestamps are cut to whole milliseconds, so two initiations made within one millisecond would
  // compare equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(CreateInitiation(i, i_view, 2, ihs, init));
  auto b = Consume(init);
  ASSERT_TRUE(a && b);
  EXPECT_LT(std::memcmp(a->timestamp.data(), b->timestamp.data(), kTimestampSize), 0);
  PeerKeys low_order = i_view;
  // With the flag off, CreateInitiation returns before it writes to the message or the handshake.
  low_order.static_static_ok = false;
  EXPECT_FALSE(CreateInitiation(i, low_order, 3, ihs, init));
  StaticIdentity none;
  EXPECT_FALSE(CreateInitiation(none, i_view, 3, ihs, init));
}

TEST_F(Pair, Mac1Mac2AndCookieReply) {
  CookieChecker checker;
  checker.Init(r.public_key);
  CookieGenerator gen;
  gen.Init(r.public_key);
  ASSERT_TRUE(CreateInitiation(i, i_view, 9, ihs, init));
  // MACs go on last, since CreateInitiation zeroes their fields and MAC1 covers the finished body.
  gen.AddMacs(std::span<uint8_t>(init, kInitiationSize));
  EXPECT_TRUE(checker.CheckMac1(ByteView(init, kInitiationSize)));
  uint8_t src[] = {198, 18, 0, 1, 0xca, 0x6c};
  uint8_t other_src[] = {198, 18, 0, 9, 0xca, 0x6c};
  EXPECT_FALSE(checker.CheckMac2(ByteView(init, kInitiationSize), src)) << "no cookie yet";

  uint8_t reply[kCookieReplySize];
  checker.CreateReply(ByteView(init, kInitiationSize), 9, src, reply);
  EXPECT_EQ(msg::Classify(ByteView(reply, sizeof reply)), kMessageCookieReply);
  EXPECT_EQ(msg::Get32(reply + msg::cookie_reply::kReceiver), 9u);
  uint8_t tampered[kCookieReplySize];
  std::memcpy(tampered, reply, sizeof reply);
  // Byte 40 lies in the sealed cookie, which starts at 32. The rejected copy must not use up the
  // pending request, as the genuine reply is accepted next.
  tampered[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(ByteView(tampered, sizeof tampered)));
  ASSERT_TRUE(gen.ConsumeReply(ByteView(reply, sizeof reply)));
  EXPECT_FALSE(gen.ConsumeReply(ByteView(reply, sizeof reply))) << "one reply per message sent";

  // The cookie takes effect on the next message, so a new initiation is built to carry a valid
  // MAC2.
  ASSERT_TRUE(CreateInitiation(i, i_view, 10, ihs, init));
  gen.AddMacs(std::span<uint8_t>(init, kInitiationSize));
  EXPECT_TRUE(checker.CheckMac1(ByteView(init, kInitiationSize)));
  EXPECT_TRUE(checker.CheckMac2(ByteView(init, kInitiationSize), src));
  EXPECT_FALSE(checker.CheckMac2(ByteView(init, kInitiationSize), other_src)) << "cookie is bound to the address";
  // Byte 20 is inside the ephemeral key (8 to 40), which MAC1 covers.
  init[20] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(ByteView(init, kInitiationSize)));

  CookieChecker someone_else;
  someone_else.Init(i.public_key);
  // A second flip of the same bit restores the message, leaving the wrong key as the sole reason
  // to fail.
  init[20] ^= 1;
  EXPECT_FALSE(someone_else.CheckMac1(ByteView(init, kInitiationSize))) << "MAC1 names the responder's key";
}

// Sizes sit on and just beside each limit: transport passes at 32 bytes and fails at 31. Word
// 0x0101 has a valid low byte but a nonzero reserved byte, so it yields 0.
TEST(Messages, ClassifyChecksTypeWordAndSize) {
  struct Case {
    uint32_t word;
    size_t size;
    uint8_t want;
  } cases[] = {
      {1, 148, kMessageInitiation}, {1, 147, 0}, {1, 149, 0}, {2, 92, kMessageResponse}, {2, 91, 0},
      {3, 64, kMessageCookieReply}, {3, 65, 0}, {4, 32, kMessageTransport}, {4, 31, 0}, {4, 1500, kMessageTransport},
      {0x0101, 148, 0}, {5, 148, 0}, {0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size);
    // Put32 writes four bytes, which the empty case has no room for.
    if (c.size >= 4) msg::Put32(d.data(), c.word);
    EXPECT_EQ(msg::Classify(d), c.want) << c.word << "/" << c.size;
  }
}

}  // namespace
}  // namespace qmesh::wg
