// Two devices in one process over loopback UDP, each on an adapter whose
// other end the test holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "wireguard/constants.h"
#include "wireguard/device_impl.h"
#include "wireguard/messages.h"
#include "wireguard/testing.h"
#include "tests/support/skip.h"

namespace qmesh::wg {
namespace {

using namespace std::chrono_literals;
using testing::HexKey;
using testing::Ipv4;
using testing::Node;
using testing::Payload;
using testing::UdpSocket;

constexpr std::array<uint8_t, 4> kA{10, 0, 0, 1}, kB{10, 0, 0, 2};

// Timings for the devices made in this scope.
class ScopedTimings {
 public:
  explicit ScopedTimings(const std::function<void(Timings&)>& change) : saved_(DefaultTimings()) {
    change(DefaultTimings());
  }
  ~ScopedTimings() { DefaultTimings() = saved_; }

 private:
  Timings saved_;
};

class DevicePair : public ::testing::Test {
 protected:
  // Makes both devices (with `timings` changed for them) and introduces them.
  void Connect(bool b_knows_a = false, const std::function<void(Timings&)>& timings = nullptr) {
    {
      ScopedTimings scope([&](Timings& t) {
        if (timings) timings(t);
      });
      a_ = std::make_unique<Node>();
      b_ = std::make_unique<Node>();
    }
    Node& a = *a_;
    Node& b = *b_;
    ASSERT_TRUE(a.device->Up());
    ASSERT_TRUE(b.device->Up());
    ASSERT_TRUE(a.device->IpcSet("private_key=" + HexKey(a.private_key) + "\n"));
    ASSERT_TRUE(b.device->IpcSet("private_key=" + HexKey(b.private_key) + "\n"));
    a_port = static_cast<uint16_t>(std::stoi(a.Get("listen_port")));
    b_port = static_cast<uint16_t>(std::stoi(b.Get("listen_port")));
    ASSERT_TRUE(a.device->IpcSet("public_key=" + HexKey(b.public_key) + "\nendpoint=127.0.0.1:" +
                                 std::to_string(b_port) + "\nallowed_ip=10.0.0.2/32\n"));
    std::string b_conf = "public_key=" + HexKey(a.public_key) + "\nallowed_ip=10.0.0.1/32\n";
    if (b_knows_a) b_conf += "endpoint=127.0.0.1:" + std::to_string(a_port) + "\n";
    ASSERT_TRUE(b.device->IpcSet(b_conf));
  }

  // Sends from `from` to `to` and expects exactly that packet to arrive.
  static void ExpectDelivered(const Node& from, const Node& to, std::array<uint8_t, 4> src,
                              std::array<uint8_t, 4> dst, const std::string& payload) {
    auto packet = Ipv4(src, dst, payload);
    from.Inject(packet);
    auto got = to.Receive();
    ASSERT_TRUE(got) << "nothing delivered for " << payload;
    EXPECT_EQ(*got, packet);
  }

  std::unique_ptr<Node> a_, b_;
  uint16_t a_port = 0, b_port = 0;
};

#define NODES    \
  Node& a = *a_; \
  Node& b = *b_

TEST_F(DevicePair, HandshakeThenDataBothWaysWithMatchingCounters) {
  Connect();
  NODES;
  ExpectDelivered(a, b, kA, kB, "hello from a");
  ExpectDelivered(b, a, kB, kA, "hello from b");
  for (int i = 0; i < 20; i++) ExpectDelivered(a, b, kA, kB, std::string(static_cast<size_t>(i * 50), 'x'));
  // The counters are compared once both sides have counted every packet
  // (a keepalive may still be on its way), not after a guessed pause.
  for (int i = 0; i < 1000 && !(a.Get("tx_bytes") == b.Get("rx_bytes") && b.Get("tx_bytes") == a.Get("rx_bytes")); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(a.Get("last_handshake_time_sec"), "0");
  EXPECT_NE(b.Get("last_handshake_time_sec"), "0");
  EXPECT_EQ(a.Get("tx_bytes"), b.Get("rx_bytes"));
  EXPECT_EQ(b.Get("tx_bytes"), a.Get("rx_bytes"));
  EXPECT_EQ(b.Get("endpoint"), "127.0.0.1:" + std::to_string(a_port)) << "learnt from the handshake";
}

TEST_F(DevicePair, PacketStagedByTheResponderLeavesOnceTheSessionIsConfirmed) {
  Connect();
  NODES;
  auto early = Ipv4(kB, kA, "queued at b");
  b.Inject(early);  // b has no endpoint for a yet: staged
  EXPECT_FALSE(a.Receive(200ms));
  ExpectDelivered(a, b, kA, kB, "first from a");
  auto got = a.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, early);
}

TEST_F(DevicePair, InnerSourceOutsideAllowedIpsIsDropped) {
  Connect();
  NODES;
  ExpectDelivered(a, b, kA, kB, "allowed");
  a.Inject(Ipv4({10, 0, 0, 99}, kB, "spoofed"));
  ExpectDelivered(a, b, kA, kB, "allowed again");  // the spoofed one never arrives before it
  EXPECT_FALSE(b.Receive(100ms));
  // Nor is a packet routed for which no peer has the destination.
  a.Inject(Ipv4(kA, {10, 9, 9, 9}, "nowhere"));
  EXPECT_FALSE(b.Receive(100ms));
}

TEST_F(DevicePair, ReplayedAndDuplicatedDatagramsDeliverOnce) {
  // A relay between the two copies every datagram from a to b twice.
  UdpSocket relay;
  Connect();
  NODES;
  ASSERT_TRUE(a.device->IpcSet("public_key=" + HexKey(b.public_key) + "\nendpoint=127.0.0.1:" +
                               std::to_string(relay.port) + "\n"));
  std::atomic<bool> stop{false};
  std::thread t([&] {
    uint8_t buf[2048];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(relay.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (ntohs(from.sin_port) == b_port) {
        relay.SendTo(a_port, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      } else {
        relay.SendTo(b_port, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        relay.SendTo(b_port, std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      }
    }
  });
  ASSERT_TRUE(b.device->IpcSet("public_key=" + HexKey(a.public_key) + "\nendpoint=127.0.0.1:" +
                               std::to_string(relay.port) + "\n"));
  for (int i = 0; i < 10; i++) ExpectDelivered(a, b, kA, kB, "once " + std::to_string(i));
  EXPECT_FALSE(b.Receive(200ms)) << "a duplicate got through";
  stop = true;
  t.join();
}

TEST_F(DevicePair, RoamsToTheEndpointAnAuthenticatedPacketCameFrom) {
  Connect(true);
  NODES;
  ExpectDelivered(a, b, kA, kB, "before");
  uint16_t free_port;
  {
    UdpSocket probe;  // a port nobody holds once the probe is gone
    free_port = probe.port;
  }
  ASSERT_TRUE(a.device->IpcSet("listen_port=" + std::to_string(free_port) + "\n"));
  uint16_t moved = static_cast<uint16_t>(std::stoi(a.Get("listen_port")));
  ASSERT_NE(moved, a_port);
  ExpectDelivered(a, b, kA, kB, "after the move");
  EXPECT_EQ(b.Get("endpoint"), "127.0.0.1:" + std::to_string(moved));
  ExpectDelivered(b, a, kB, kA, "answer to the new port");
}

TEST_F(DevicePair, OneSocketCarriesIpv4AndIpv6Peers) {
  Connect();
  NODES;
  ExpectDelivered(a, b, kA, kB, "over IPv4");
  int probe = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) QMESH_SKIP_MISSING() << "no IPv6 loopback here";
  ASSERT_TRUE(a.device->IpcSet("public_key=" + HexKey(b.public_key) + "\nendpoint=[::1]:" + std::to_string(b_port) + "\n"));
  ExpectDelivered(a, b, kA, kB, "over IPv6");
  EXPECT_EQ(b.Get("endpoint"), "[::1]:" + std::to_string(a_port));
  ExpectDelivered(b, a, kB, kA, "back over IPv6");
}

TEST_F(DevicePair, RekeysAfterTimeWithoutLosingPackets) {
  Connect(false, [](Timings& t) {
    t.rekey_after_time = 300ms;
    t.reject_after_time = 1200ms;
    t.rekey_timeout = 100ms;
    t.keepalive_timeout = 100ms;
    t.max_jitter = 10ms;
  });
  NODES;
  std::set<std::string> handshakes;
  for (int i = 0; i < 30; i++) {
    ExpectDelivered(a, b, kA, kB, "tick " + std::to_string(i));
    ExpectDelivered(b, a, kB, kA, "tock " + std::to_string(i));
    handshakes.insert(a.Get("last_handshake_time_nsec"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(handshakes.size(), 3u) << "a new session every 300 ms over 1.5 s";
}

TEST_F(DevicePair, RekeysAfterMessages) {
  // Handshakes are at most one per rekey timeout, so that is short too.
  Connect(false, [](Timings& t) {
    t.rekey_after_messages = 20;
    t.rekey_timeout = 20ms;
  });
  NODES;
  ExpectDelivered(a, b, kA, kB, "first");
  std::this_thread::sleep_for(30ms);
  std::string first = a.Get("last_handshake_time_nsec");
  for (int i = 0; i < 40; i++) ExpectDelivered(a, b, kA, kB, "n" + std::to_string(i));
  // The new handshake follows the messages in its own time; a slow machine
  // (or a sanitizer build) can take longer than any guessed pause.
  std::string now = first;
  for (int i = 0; i < 1000 && now == first; ++i) {
    std::this_thread::sleep_for(5ms);
    now = a.Get("last_handshake_time_nsec");
  }
  EXPECT_NE(now, first);
}

TEST_F(DevicePair, HandshakeUnderLoadGoesThroughTheCookieReply) {
  // Only b is under load: it answers a's first initiation with a cookie
  // reply, and the retry, carrying MAC2, is accepted.
  Connect(false, [](Timings& t) {
    t.rekey_timeout = 150ms;
    t.max_jitter = 10ms;
  });
  NODES;
  {
    ScopedTimings scope([](Timings& t) { t.force_under_load = true; });
    b_ = std::make_unique<Node>();
  }
  Node& loaded = *b_;
  ASSERT_TRUE(loaded.device->Up());
  ASSERT_TRUE(loaded.device->IpcSet("private_key=" + HexKey(loaded.private_key) + "\npublic_key=" +
                                    HexKey(a.public_key) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(a.device->IpcSet("replace_peers=true\npublic_key=" + HexKey(loaded.public_key) +
                               "\nendpoint=127.0.0.1:" + loaded.Get("listen_port") + "\nallowed_ip=10.0.0.2/32\n"));
  auto packet = Ipv4(kA, kB, "through the cookie");
  a.Inject(packet);
  auto got = loaded.Receive(3000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet);
  (void)b;
}

TEST_F(DevicePair, PersistentKeepaliveKeepsTalking) {
  Connect(true);
  NODES;
  ExpectDelivered(a, b, kA, kB, "up");
  ASSERT_TRUE(b.device->IpcSet("public_key=" + HexKey(a.public_key) + "\npersistent_keepalive_interval=1\n"));
  EXPECT_EQ(b.Get("persistent_keepalive_interval"), "1");
  auto before = std::stoull(a.Get("rx_bytes"));
  // Waits for two empty transport messages, however long the machine takes,
  // and checks they kept to the one-second interval.
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t after = before;
  for (int i = 0; i < 2000 && after - before < 2u * 32; ++i) {
    std::this_thread::sleep_for(5ms);
    after = std::stoull(a.Get("rx_bytes"));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(after - before, 2u * 32) << "two empty transport messages";
  EXPECT_GE(took, 900ms) << "two keepalives a second apart cannot both arrive sooner";
  EXPECT_FALSE(a.Receive(10ms)) << "keepalives are not delivered";
}

TEST_F(DevicePair, ReceiverAnswersDataWithAKeepaliveWhenItHasNothingToSend) {
  Connect(false, [](Timings& t) { t.keepalive_timeout = 150ms; });
  NODES;
  // The session is set up first, so a's received bytes from here on are b's
  // keepalives only.
  ExpectDelivered(a, b, kA, kB, "warm up");
  ExpectDelivered(b, a, kB, kA, "warm up back");
  for (int i = 0; i < 1000 && a.Get("tx_bytes") != b.Get("rx_bytes"); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(2 * 150ms);  // b's keepalive for the warm-up, if any, has gone out
  auto before = std::stoull(a.Get("rx_bytes"));
  ExpectDelivered(a, b, kA, kB, "one way only");
  uint64_t now = before;
  for (int i = 0; i < 2000 && now == before; ++i) {
    std::this_thread::sleep_for(5ms);
    now = std::stoull(a.Get("rx_bytes"));
  }
  // Twice the keepalive time more: a second message would have come by then.
  std::this_thread::sleep_for(2 * 150ms);
  EXPECT_EQ(std::stoull(a.Get("rx_bytes")) - before, 32u) << "one empty transport message from b";
}

TEST(Timers, ZeroKeyMaterialDropsEverySessionAndTheHandshake) {
  Node n;
  auto& dev = static_cast<DeviceImpl&>(*n.device);
  Peer p(PublicKey{});
  for (auto* slot : {&p.previous, &p.current, &p.next}) *slot = std::make_shared<Keypair>();
  p.handshake.state = Handshake::State::kInitiationCreated;
  p.handshake.chain_key.b.fill(7);
  auto now = Clock::now();
  p.timers.zero_key_material = now + 1s;
  dev.ExpireTimers(p, now);
  EXPECT_TRUE(p.current) << "not yet due";
  p.timers.zero_key_material = now - 1ms;
  auto actions = dev.ExpireTimers(p, now);
  EXPECT_FALSE(p.previous || p.current || p.next);
  EXPECT_EQ(p.handshake.state, Handshake::State::kZeroed);
  EXPECT_TRUE(p.handshake.chain_key.IsZero());
  EXPECT_FALSE(actions.send_initiation || actions.send_keepalive);
}

TEST_F(DevicePair, ExpiredSessionIsReplacedByANewHandshake) {
  Connect(false, [](Timings& t) {
    t.reject_after_time = 300ms;
    t.rekey_after_time = 250ms;
    t.rekey_timeout = 20ms;
    t.keepalive_timeout = 2000ms;
  });
  NODES;
  ExpectDelivered(a, b, kA, kB, "first session");
  std::string first = a.Get("last_handshake_time_nsec");
  std::this_thread::sleep_for(1000ms);  // past 3 x reject-after-time with no traffic
  ExpectDelivered(a, b, kA, kB, "second session");
  EXPECT_NE(a.Get("last_handshake_time_nsec"), first);
}

TEST_F(DevicePair, HandshakeRetriesStopAfterTheAttemptTime) {
  Connect(false, [](Timings& t) {
    t.rekey_timeout = 50ms;
    t.rekey_attempt_time = 250ms;
    t.max_jitter = 5ms;
  });
  NODES;
  UdpSocket sink;  // nobody answers here
  ASSERT_TRUE(a.device->IpcSet("public_key=" + HexKey(b.public_key) + "\nendpoint=127.0.0.1:" +
                               std::to_string(sink.port) + "\n"));
  a.Inject(Ipv4(kA, kB, "into the void"));
  // Every initiation as the sink receives it, until six retry periods pass
  // without one: the bounds come from the times measured, not a guess.
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> at;
  std::array<uint8_t, 512> buf{};
  const auto limit = Clock::now() + 10s;
  while (Clock::now() < limit) {
    const ssize_t n = ::recv(sink.fd, buf.data(), buf.size(), 0);  // 100 ms receive time-out
    if (n > 0) {
      EXPECT_EQ(static_cast<size_t>(n), kInitiationSize);
      at.push_back(Clock::now());
    } else if (!at.empty() && Clock::now() - at.back() > 6 * 50ms) {
      break;
    }
  }
  ASSERT_GE(at.size(), 2u);
  // The attempts are counted (attempt time / retry time), so a slow machine
  // stretches them but does not change how many there are.
  const auto sent = std::stoull(a.Get("tx_bytes"));
  EXPECT_EQ(sent % kInitiationSize, 0u);
  EXPECT_EQ(sent, at.size() * kInitiationSize);
  EXPECT_GE(sent / kInitiationSize, 5u);
  EXPECT_LE(sent / kInitiationSize, 7u);
  std::this_thread::sleep_for(6 * 50ms);
  EXPECT_EQ(std::stoull(a.Get("tx_bytes")), sent) << "gave up";
}

TEST_F(DevicePair, GarbageDatagramsAreDroppedAndChangeNothing) {
  Connect(true);
  NODES;
  ExpectDelivered(a, b, kA, kB, "before");
  // b's handshake thread counts its response after sending it, so the
  // count can trail a's first data packet.
  for (int i = 0; i < 500 && b.Get("tx_bytes") == "0"; i++) std::this_thread::sleep_for(10ms);
  std::string before = b.device->IpcGet().value();
  UdpSocket attacker;
  std::vector<uint8_t> d(2000);
  uint32_t seed = 1;
  for (int i = 0; i < 3000; i++) {
    size_t n = seed % 200;
    for (size_t j = 0; j < n; j++) d[j] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    if (n >= 4 && i % 2) d[0] = static_cast<uint8_t>(1 + i % 4), d[1] = d[2] = d[3] = 0;  // plausible types
    if (i % 7 == 0) n = std::array<size_t, 4>{148, 92, 64, 32}[i % 4];
    attacker.SendTo(b_port, std::span<const uint8_t>(d.data(), n));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.device->IpcGet().value(), before);
  ExpectDelivered(a, b, kA, kB, "after");
  ExpectDelivered(b, a, kB, kA, "and back");
}

TEST_F(DevicePair, RemovedPeerGetsNothingMore) {
  Connect();
  NODES;
  ExpectDelivered(a, b, kA, kB, "hello");
  ASSERT_TRUE(b.device->IpcSet("public_key=" + HexKey(a.public_key) + "\nremove=true\n"));
  a.Inject(Ipv4(kA, kB, "after removal"));
  EXPECT_FALSE(b.Receive(300ms));
  EXPECT_EQ(b.Get("public_key"), "");
}

TEST_F(DevicePair, CloseIsIdempotentAndEndsTheDevice) {
  Connect();
  NODES;
  ExpectDelivered(a, b, kA, kB, "hello");
  a.device->Close();
  a.device->Close();
  a.device->Wait();
  auto st = a.device->IpcSet("listen_port=1\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(IpcErrno(st.error()), ENODEV);
  EXPECT_FALSE(a.device->IpcGet());
}

// A transport datagram of `text` sealed with `key` at `counter`.
std::vector<uint8_t> SealedDatagram(const Key& key, uint64_t counter, std::string_view text) {
  std::vector<uint8_t> d(kTransportMinSize + text.size());
  msg::Put32(d.data(), kMessageTransport);
  msg::Put64(d.data() + msg::transport::kCounter, counter);
  AeadSeal(SessionKey(key), counter,
           ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), {}, d.data() + msg::transport::kData);
  return d;
}

// Datagrams received into the batch's storage open where they lie; others
// open after it. When those make the storage grow, the ones in it move with
// it and still open, and a tampered one fails without touching the rest.
TEST(OpenRx, DatagramsInTheStorageOpenInPlaceOthersAfterIt) {
  struct Case {
    const char* name;
    std::vector<bool> inside;  // per datagram: received into the storage
    size_t spare;              // storage beyond the datagrams received into it
    int tampered;              // index of a datagram with a flipped byte, or -1
  } cases[] = {
      {"all in place", {true, true, true}, 4096, -1},
      {"none in place", {false, false}, 0, -1},
      {"mixed, storage grows", {true, false, true, false}, 0, -1},
      {"mixed with a tampered one", {true, false, true}, 0, 2},
  };
  Node node;
  auto& impl = static_cast<DeviceImpl&>(*node.device);
  Key key = GeneratePrivateKey();
  auto kp = std::make_shared<Keypair>();
  kp->receive = SessionKey(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t n = c.inside.size();
    std::vector<std::string> texts;
    std::vector<std::vector<uint8_t>> grams;
    for (size_t i = 0; i < n; i++) {
      texts.push_back(std::string(100 + 37 * i, static_cast<char>('a' + i)));
      grams.push_back(SealedDatagram(key, 7 + i, texts.back()));
      if (static_cast<int>(i) == c.tampered) grams.back()[msg::transport::kData + 3] ^= 1;
    }
    platform::wintun::PacketBatch rx;
    std::vector<size_t> at(n, 0);
    size_t used = 0;
    for (size_t i = 0; i < n; i++)
      if (c.inside[i]) {
        at[i] = used;
        used += grams[i].size() + 5;  // not back to back, as with GRO buffers
      }
    rx.storage.resize(used + c.spare);
    for (size_t i = 0; i < n; i++)
      if (c.inside[i]) std::copy(grams[i].begin(), grams[i].end(), rx.storage.begin() + static_cast<long>(at[i]));
    const size_t size = rx.storage.size();
    RxBatch batch(n);
    for (size_t i = 0; i < n; i++) {
      auto& job = batch.jobs[i];
      job.entry.keypair = kp;
      job.counter = 7 + i;
      job.data = c.inside[i] ? std::span<uint8_t>(rx.storage.data() + at[i], grams[i].size())
                             : std::span<uint8_t>(grams[i]);
    }
    batch.count = n;
    impl.OpenRx(batch, rx);
    for (size_t i = 0; i < n; i++) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      const auto& job = batch.jobs[i];
      if (c.inside[i]) EXPECT_EQ(job.out, at[i] + msg::transport::kData) << "opened in place";
      else EXPECT_GE(job.out, size) << "opened after the storage";
      if (static_cast<int>(i) == c.tampered) {
        EXPECT_FALSE(job.opened);
        continue;
      }
      ASSERT_TRUE(job.opened);
      ASSERT_LE(job.out + texts[i].size(), rx.storage.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rx.storage.data() + job.out), texts[i].size()), texts[i]);
    }
  }
}

}  // namespace
}  // namespace qmesh::wg
