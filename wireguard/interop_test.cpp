// Real peers in two network namespaces joined by veth: our qmesh-wg against
// Debian's wireguard-go, and against a second qmesh-wg, both configured with
// the stock wg tool over the standard socket.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/support/netns.h"
#include "wireguard/cookie.h"
#include "wireguard/crypto.h"
#include "tests/support/skip.h"

namespace qmesh::wg {
namespace {

using namespace std::chrono_literals;
using testsupport::NetnsPair;
using testsupport::NsProcess;
using testsupport::RunIn;

constexpr char kTunA[] = "198.19.0.1", kTunB[] = "198.19.0.2";

struct KeyFile {
  std::string base64_public, path;
  PublicKey pub;
  explicit KeyFile(const std::string& tag) {
    Key k = GeneratePrivateKey();
    pub = PublicFromPrivate(k);
    base64_public = base::Base64Encode(pub.data(), pub.size());
    path = "/tmp/qmt-key-" + std::to_string(::getpid()) + "-" + tag;
    // Owner-only from the first byte.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string text = base::Base64Encode(k.data(), k.size()) + "\n";
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  ~KeyFile() { ::unlink(path.c_str()); }
};

struct Side {
  std::string ns, ifname, tunnel_ip, underlay_ip;
  uint16_t port = 0;
  std::unique_ptr<NsProcess> proc;
  std::unique_ptr<KeyFile> key;
};

// Starts a device program in its side's namespace and waits for its socket.
void LaunchDevice(Side& s, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  auto p = NsProcess::Start(s.ns, argv, env);
  ASSERT_TRUE(p) << p.error().message();
  s.proc = std::move(*p);
  std::string sock = "/var/run/wireguard/" + s.ifname + ".sock";
  for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << argv[0] << " did not start: " << s.proc->Output();
}

// Two sides as each other's only peer, addressed and up.
void PairUp(Side& x, Side& y) {
  for (auto [self, other] : {std::pair{&x, &y}, std::pair{&y, &x}}) {
    auto wg = RunIn(self->ns, {"wg", "set", self->ifname, "private-key", self->key->path, "listen-port",
                               std::to_string(self->port), "peer", other->key->base64_public, "endpoint",
                               other->underlay_ip + ":" + std::to_string(other->port), "allowed-ips",
                               other->tunnel_ip + "/32"});
    ASSERT_TRUE(wg.ok()) << wg.output;
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "addr", "add", self->tunnel_ip + "/24", "dev", self->ifname},
                                          std::vector<std::string>{"ip", "link", "set", self->ifname, "up"}}) {
      auto r = RunIn(self->ns, argv);
      ASSERT_TRUE(r.ok()) << r.output;
    }
  }
}

enum class PeerKind { kWireguardGo, kOurs };

// The peer, and whether our devices run their data path as a pipeline.
struct InteropCase {
  PeerKind peer;
  bool pipeline;
};

class Interop : public ::testing::TestWithParam<InteropCase> {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (GetParam().peer == PeerKind::kWireguardGo && !platform::exec::LookPath("wireguard-go"))
      QMESH_SKIP_MISSING() << "wireguard-go is not installed";
    if (!platform::exec::LookPath("wg")) QMESH_SKIP_MISSING() << "wg (wireguard-tools) is not installed";
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
  }

  // Starts both devices; `ours_env` goes to our side (b) only, the pipeline
  // switch to every qmesh-wg.
  void Start(std::map<std::string, std::string> ours_env = {}) {
    const std::map<std::string, std::string> pipeline{{"QMESH_WG_PIPELINE", GetParam().pipeline ? "1" : "0"}};
    ours_env.insert(pipeline.begin(), pipeline.end());
    peer_ = {pair_->a(), testsupport::UniqueIfname("wqa"), kTunA, pair_->addr_a(), 51820};
    ours_ = {pair_->b(), testsupport::UniqueIfname("wqb"), kTunB, pair_->addr_b(), 51821};
    std::string qmesh_wg = platform::exec::ExecutableDir() + "/qmesh-wg";
    if (GetParam().peer == PeerKind::kWireguardGo)
      Launch(peer_, {"wireguard-go", "-f", peer_.ifname}, {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
    else
      Launch(peer_, {qmesh_wg, "-f", peer_.ifname}, pipeline);
    Launch(ours_, {qmesh_wg, "-f", ours_.ifname}, ours_env);
    peer_.key = std::make_unique<KeyFile>("a");
    ours_.key = std::make_unique<KeyFile>("b");
    PairUp(peer_, ours_);
  }

  void Launch(Side& s, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    LaunchDevice(s, argv, env);
  }

  void TearDown() override {
    for (Side* s : {&ours_, &peer_})
      if (s->proc) {
        s->proc->Stop();
        if (HasFailure()) ADD_FAILURE() << s->ifname << " log:\n" << s->proc->Output();
      }
  }

  void Must(const std::string& ns, const std::vector<std::string>& argv) {
    auto r = RunIn(ns, argv);
    ASSERT_TRUE(r.ok()) << argv[0] << " " << argv[1] << ": " << r.output;
  }
  std::string Wg(const Side& s, std::vector<std::string> args) {
    args.insert(args.begin(), "wg");
    auto r = RunIn(s.ns, args);
    EXPECT_TRUE(r.ok()) << "wg " << args[1] << ": " << r.output;
    return r.output;
  }
  // One ping, retried until it answers (the first one waits for a handshake).
  bool Ping(const Side& from, const std::string& to, int tries = 5, const std::string& source = "") {
    for (int i = 0; i < tries; i++) {
      std::vector<std::string> argv{"ping", "-c", "1", "-W", "1"};
      if (!source.empty()) argv.insert(argv.end(), {"-I", source});
      argv.push_back(to);
      if (RunIn(from.ns, argv).ok()) return true;
    }
    return false;
  }
  // "wg show IF dump" peer line fields: public key, psk, endpoint, allowed ips,
  // latest handshake, rx, tx, keepalive.
  std::vector<std::string> PeerDump(const Side& s) {
    auto lines = base::Split(base::TrimSpaceCopy(Wg(s, {"show", s.ifname, "dump"})), "\n");
    if (lines.size() < 2) return {};
    return base::Split(lines[1], "\t");
  }

  // A TCP transfer from the peer to us, its bytes and both sides' counters.
  void CheckTransfer();

  std::unique_ptr<NetnsPair> pair_;
  Side peer_, ours_;
};

TEST_P(Interop, HandshakeInitiatedByThePeerThenPingBothWays) {
  Start();
  ASSERT_TRUE(Ping(peer_, kTunB));
  EXPECT_TRUE(Ping(ours_, kTunA, 1));
  EXPECT_NE(PeerDump(ours_).at(4), "0");
}

TEST_P(Interop, HandshakeInitiatedByUsThenPingBothWays) {
  Start();
  ASSERT_TRUE(Ping(ours_, kTunA));
  EXPECT_TRUE(Ping(peer_, kTunB, 1));
  EXPECT_NE(PeerDump(peer_).at(4), "0");
}

// The raw "get=1" answer of a device's socket.
std::string UapiGet(const std::string& ifname) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "/var/run/wireguard/%s.sock", ifname.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    (void)!::write(fd, "get=1\n\n", 7);
    char buf[4096];
    for (ssize_t n; out.find("\n\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends `size` bytes over TCP from a to b and returns what b read.
std::string TcpTransfer(const NetnsPair& pair, const std::string& data) {
  std::string received;
  int listener = -1;
  EXPECT_TRUE(testsupport::InNetns(pair.b(), [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, kTunB, &sa.sin_addr);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(listener, 1);
  }));
  std::thread server([&] {
    timeval tv{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[65536];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
    ::close(c);
  });
  EXPECT_TRUE(testsupport::InNetns(pair.a(), [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, kTunB, &sa.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(s, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(s);
  }));
  server.join();
  ::close(listener);
  return received;
}

TEST_P(Interop, TcpTransferArrivesIntactAndWgShowReadsOurCounters) {
  Start();
  CheckTransfer();
}

TEST_P(Interop, TcpTransferArrivesIntactWithEveryOffloadSwitchedOff) {
  Start({{"QMESH_WG_NO_TSO", "1"}, {"QMESH_WG_NO_UDP_GSO", "1"}, {"QMESH_WG_NO_UDP_GRO", "1"}});
  CheckTransfer();
}

TEST_P(Interop, TcpTransferArrivesIntactWithCryptoSpreadOverWorkers) {
  Start({{"QMESH_WG_WORKERS", "4"}});
  CheckTransfer();
}

void Interop::CheckTransfer() {
  ASSERT_TRUE(Ping(peer_, kTunB));
  std::string data(8 << 20, '\0');
  uint32_t x = 12345;
  for (auto& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  std::string got = TcpTransfer(*pair_, data);
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes differ";
  std::this_thread::sleep_for(300ms);
  auto ours = PeerDump(ours_), theirs = PeerDump(peer_);
  ASSERT_EQ(ours.size(), 8u);
  ASSERT_EQ(theirs.size(), 8u);
  // wg prints exactly what our socket answers.
  std::string raw = UapiGet(ours_.ifname);
  EXPECT_NE(raw.find("rx_bytes=" + ours[5] + "\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("tx_bytes=" + ours[6] + "\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("last_handshake_time_sec=" + ours[4] + "\n"), std::string::npos) << raw;
  // What one side counts as received the other sent, less what a socket
  // buffer dropped under the burst (wireguard-go drops some of our ACKs).
  EXPECT_LE(std::stoull(ours[5]), std::stoull(theirs[6]));
  EXPECT_GE(std::stoull(ours[5]), std::stoull(theirs[6]) * 98 / 100);
  EXPECT_LE(std::stoull(theirs[5]), std::stoull(ours[6]));
  EXPECT_GT(std::stoull(ours[5]), data.size()) << "we received the transfer";
  EXPECT_EQ(ours[2], peer_.underlay_ip + ":" + std::to_string(peer_.port));
  EXPECT_EQ(ours[3], std::string(kTunA) + "/32");
}

TEST_P(Interop, RekeysOnOurShortenedTimers) {
  Start({{"QMESH_WG_TEST_TIMINGS", "rekey_after_time_ms=1500,rekey_timeout_ms=300,keepalive_timeout_ms=1000"}});
  ASSERT_TRUE(Ping(ours_, kTunA));  // we initiate, so we rekey
  std::set<std::string> handshakes;
  int answered = 0;
  for (int i = 0; i < 12; i++) {
    answered += Ping(ours_, kTunA, 1);
    handshakes.insert(PeerDump(peer_).at(4));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_GE(answered, 11);
  EXPECT_GE(handshakes.size(), 2u) << "the peer saw new handshakes";
}

TEST_P(Interop, PersistentKeepaliveReachesThePeer) {
  Start();
  ASSERT_TRUE(Ping(ours_, kTunA));
  Wg(ours_, {"set", ours_.ifname, "peer", peer_.key->base64_public, "persistent-keepalive", "1"});
  auto before = std::stoull(PeerDump(peer_).at(5));
  // Waits for the two keepalives themselves; that they keep to the
  // one-second interval follows from the time they took.
  const auto t0 = std::chrono::steady_clock::now();
  auto after = before;
  for (int i = 0; i < 200 && after - before < 2u * 32; ++i) {
    std::this_thread::sleep_for(50ms);
    after = std::stoull(PeerDump(peer_).at(5));
  }
  EXPECT_GE(after - before, 2u * 32) << "at least two keepalives";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << "two keepalives a second apart";
  EXPECT_EQ(PeerDump(ours_).at(7), "1");
}

TEST_P(Interop, RoamsToThePeersNewEndpoint) {
  Start();
  ASSERT_TRUE(Ping(peer_, kTunB));
  // The peer moves to another address and port; its next packet tells us.
  auto moved = pair_->AddAddressA();
  ASSERT_TRUE(moved) << moved.error().message();
  Must(peer_.ns, {"ip", "addr", "del", peer_.underlay_ip + "/24", "dev", pair_->veth_a()});
  Wg(peer_, {"set", peer_.ifname, "listen-port", "51830"});
  ASSERT_TRUE(Ping(peer_, kTunB));
  EXPECT_EQ(PeerDump(ours_).at(2), *moved + ":51830");
  EXPECT_TRUE(Ping(ours_, kTunA, 2)) << "our answers follow the peer";
}

// Our side has a second address and the peer reaches us there: our replies
// must come from that address (the peer learns our endpoint from them), and
// after our listen port changes, from wherever routing sends them (the first
// address) until the peer's packets say otherwise. With the switch off,
// routing picks the source from the start.
TEST_P(Interop, RepliesLeaveFromTheAddressThePeersPacketArrivedOn) {
  for (bool sticky : {true, false}) {
    SCOPED_TRACE(sticky ? "sticky source" : "sticky source off");
    if (sticky) Start();
    else Start({{"QMESH_WG_NO_STICKY_SOURCE", "1"}});
    auto second = pair_->AddAddressB();
    ASSERT_TRUE(second) << second.error().message();
    Wg(peer_, {"set", peer_.ifname, "peer", ours_.key->base64_public, "endpoint",
               *second + ":" + std::to_string(ours_.port)});
    ASSERT_TRUE(Ping(peer_, kTunB));  // the peer initiates, to our second address
    ASSERT_TRUE(Ping(ours_, kTunA, 2));
    EXPECT_EQ(PeerDump(peer_).at(2), (sticky ? *second : ours_.underlay_ip) + ":" + std::to_string(ours_.port))
        << "where the peer saw our replies come from";
    if (sticky) {
      Wg(ours_, {"set", ours_.ifname, "listen-port", "51841"});
      ASSERT_TRUE(Ping(ours_, kTunA));  // we speak first on the new socket
      EXPECT_EQ(PeerDump(peer_).at(2), ours_.underlay_ip + ":51841") << "the source was forgotten with the old socket";
      EXPECT_TRUE(Ping(peer_, kTunB, 2));
    }
    TearDown();
    ours_ = {};
    peer_ = {};
    Must(pair_->b(), {"ip", "addr", "del", *second + "/24", "dev", pair_->veth_b()});
  }
}

TEST_P(Interop, InnerSourceOutsideThePeersAllowedIpsIsDropped) {
  Start();
  ASSERT_TRUE(Ping(peer_, kTunB));
  Must(peer_.ns, {"ip", "addr", "add", "198.19.0.99/24", "dev", peer_.ifname});
  auto rx_before = std::stoull(PeerDump(ours_).at(5));
  EXPECT_FALSE(Ping(peer_, kTunB, 2, "198.19.0.99"));
  EXPECT_GT(std::stoull(PeerDump(ours_).at(5)), rx_before) << "it did arrive, and was dropped";
  EXPECT_TRUE(Ping(peer_, kTunB, 1));
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(InteropCase{PeerKind::kWireguardGo, true}, InteropCase{PeerKind::kOurs, true},
                                           InteropCase{PeerKind::kWireguardGo, false}, InteropCase{PeerKind::kOurs, false}),
                         [](const auto& p) {
                           return std::string(p.param.peer == PeerKind::kOurs ? "QmeshWg" : "WireguardGo") +
                                  (p.param.pipeline ? "Pipelined" : "Unpipelined");
                         });

// ---- A handshake flood from one address ---------------------------------

// A ping run's figures, from ping's summary lines.
struct PingFigures {
  int sent = 0, received = 0;
  double avg_ms = 0, max_ms = 0;
  double loss_percent() const { return sent ? 100.0 * (sent - received) / sent : 100; }
};

PingFigures ParsePing(const std::string& out) {
  PingFigures f;
  if (auto at = out.find(" packets transmitted, "); at != std::string::npos) {
    f.sent = std::atoi(out.c_str() + out.rfind('\n', at) + 1);
    f.received = std::atoi(out.c_str() + at + 22);
  }
  if (auto at = out.find("min/avg/max/mdev = "); at != std::string::npos) {
    auto parts = base::Split(out.substr(at + 19, out.find(' ', at + 19) - at - 19), "/");
    if (parts.size() == 4) {
      f.avg_ms = std::atof(parts[1].c_str());
      f.max_ms = std::atof(parts[2].c_str());
    }
  }
  return f;
}

// Sends initiations that pass MAC1 and carry a valid cookie (MAC2) from one
// address: each costs the sender two MACs and the responder, unless it
// limits them, a Diffie-Hellman before the garbage inside is found out.
class Flooder {
 public:
  Flooder(const std::string& ns, const std::string& source, const std::string& target, uint16_t port,
          const PublicKey& responder) {
    cookies_.Init(responder);
    EXPECT_TRUE(testsupport::InNetns(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &sa.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      sa.sin_port = htons(port);
      inet_pton(AF_INET, target.c_str(), &sa.sin_addr);
      EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }));
  }
  ~Flooder() { ::close(fd_); }

  // Bursts of one initiation without MAC2 until the responder, under load,
  // answers with a cookie reply; true once the cookie is held.
  bool TakeCookie() {
    std::array<uint8_t, kInitiationSize> m = Next();
    cookies_.AddMacs(m);
    for (int round = 0; round < 100; round++) {
      for (int i = 0; i < 400; i++) (void)::send(fd_, m.data(), m.size(), 0);
      pollfd p{fd_, POLLIN, 0};
      while (::poll(&p, 1, 50) == 1) {
        uint8_t reply[256];
        ssize_t n = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(kCookieReplySize) && cookies_.ConsumeReply(ByteView(reply, kCookieReplySize))) {
          // Whatever else the burst brought back goes unread.
          while (::recv(fd_, reply, sizeof reply, MSG_DONTWAIT) > 0) {
          }
          return true;
        }
      }
    }
    return false;
  }

  // Until `stop`: every `period`, a burst of `burst` copies of one initiation
  // without MAC2, each costing the responder a Diffie-Hellman unless it is
  // under load; `replies` counts the cookie replies that come back.
  void Provoke(size_t burst, std::chrono::milliseconds period, const std::atomic<bool>& stop,
               std::atomic<size_t>& replies) {
    std::array<uint8_t, kInitiationSize> m = Next();
    cookies_.AddMacs(m);
    std::vector<iovec> iov(burst, iovec{m.data(), m.size()});
    std::vector<mmsghdr> msgs(burst);
    for (size_t i = 0; i < burst; i++) {
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      for (size_t off = 0; off < burst;) {
        int put = ::sendmmsg(fd_, msgs.data() + off, static_cast<unsigned>(burst - off), 0);
        if (put <= 0) break;  // a full buffer drops the rest, as the wire would
        off += static_cast<size_t>(put);
      }
      const auto next = std::chrono::steady_clock::now() + period;
      while (!stop.load() && std::chrono::steady_clock::now() < next) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 5);
        uint8_t reply[256];
        for (ssize_t n; (n = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT)) > 0;)
          if (n == static_cast<ssize_t>(kCookieReplySize) && reply[0] == kMessageCookieReply) replies++;
      }
    }
  }

  // At least `count` initiations at `per_second` and on until `stop` (at
  // most ten times `count`), each with its own sender index and ephemeral
  // key; `sent` counts them as they go.
  void Flood(size_t count, double per_second, std::atomic<size_t>& sent, const std::atomic<bool>& stop) {
    constexpr size_t kBurst = 32;
    std::vector<std::array<uint8_t, kInitiationSize>> burst(kBurst);
    std::vector<iovec> iov(kBurst);
    std::vector<mmsghdr> msgs(kBurst);
    const auto start = std::chrono::steady_clock::now();
    for (size_t done = 0; done < 10 * count && (done < count || !stop.load());) {
      const size_t n = kBurst;
      for (size_t i = 0; i < n; i++) {
        burst[i] = Next();
        cookies_.AddMacs(burst[i]);
        iov[i] = {burst[i].data(), burst[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int put = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), 0);
      if (put <= 0) put = static_cast<int>(n);  // a full buffer drops them, as the wire would
      done += static_cast<size_t>(put);
      sent.store(done);
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(done / per_second)));
    }
  }

 private:
  std::array<uint8_t, kInitiationSize> Next() {
    std::array<uint8_t, kInitiationSize> m{};
    m[0] = kMessageInitiation;
    for (size_t i = 4; i < 116; i++) m[i] = static_cast<uint8_t>((x_ = x_ * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    return m;
  }
  int fd_ = -1;
  CookieGenerator cookies_;
  uint64_t x_ = 0x243f6a8885a308d3ull;
};

// Two namespaces with wireguard-go and wg at hand.
class HandshakeFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (!platform::exec::LookPath("wireguard-go")) QMESH_SKIP_MISSING() << "wireguard-go is not installed";
    if (!platform::exec::LookPath("wg")) QMESH_SKIP_MISSING() << "wg (wireguard-tools) is not installed";
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
  }
  std::unique_ptr<NetnsPair> pair_;
};

// Our device and wireguard-go side by side in one pair of namespaces, each
// with a wireguard-go peer, each flooded in turn while a ping crosses its
// tunnel. Only our figures are held to a bound; wireguard-go's are printed
// beside them as the yardstick.
TEST_F(HandshakeFlood, ValidCookieFloodFromOneAddressLeavesTunnelTrafficAlone) {
  const std::map<std::string, std::string> wggo_env{{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
  const std::string qmesh_wg = platform::exec::ExecutableDir() + "/qmesh-wg";
  struct Target {
    const char* name;
    Side peer, device;
    std::vector<std::string> argv;
    PingFigures quiet, flooded;
  };
  Target targets[2] = {
      {"qmesh-wg",
       {pair_->a(), testsupport::UniqueIfname("wfa"), "198.19.0.1", pair_->addr_a(), 51820},
       {pair_->b(), testsupport::UniqueIfname("wfb"), "198.19.0.2", pair_->addr_b(), 51821},
       {qmesh_wg}},
      {"wireguard-go",
       {pair_->a(), testsupport::UniqueIfname("wga"), "198.19.1.1", pair_->addr_a(), 51822},
       {pair_->b(), testsupport::UniqueIfname("wgb"), "198.19.1.2", pair_->addr_b(), 51823},
       {"wireguard-go"}},
  };
  auto stop_all = [&] {
    for (auto& t : targets)
      for (Side* s : {&t.device, &t.peer})
        if (s->proc) s->proc->Stop();
  };
  for (auto& t : targets) {
    t.peer.key = std::make_unique<KeyFile>(std::string(t.name) + "-peer");
    t.device.key = std::make_unique<KeyFile>(std::string(t.name) + "-dev");
    LaunchDevice(t.peer, {"wireguard-go", "-f", t.peer.ifname}, wggo_env);
    std::vector<std::string> argv = t.argv;
    argv.insert(argv.end(), {"-f", t.device.ifname});
    LaunchDevice(t.device, argv, t.name == std::string("qmesh-wg") ? std::map<std::string, std::string>{} : wggo_env);
    PairUp(t.peer, t.device);
    if (HasFatalFailure()) return stop_all();
  }
  auto flooder_addr = pair_->AddAddressA();
  ASSERT_TRUE(flooder_addr) << flooder_addr.error().message();

  constexpr size_t kInitiations = 200'000;
  constexpr double kPerSecond = 40'000;
  const std::vector<std::string> ping_argv_head{"ping", "-q", "-n", "-c", "250", "-i", "0.01", "-W", "1"};
  for (auto& t : targets) {
    SCOPED_TRACE(t.name);
    // The session is up before the flood: a ping answers.
    bool up = false;
    for (int i = 0; i < 5 && !up; i++) up = RunIn(t.peer.ns, {"ping", "-c", "1", "-W", "1", t.device.tunnel_ip}).ok();
    ASSERT_TRUE(up) << t.device.proc->Output();
    auto argv = ping_argv_head;
    argv.push_back(t.device.tunnel_ip);
    t.quiet = ParsePing(RunIn(t.peer.ns, argv, 30s).output);

    Flooder flooder(t.peer.ns, *flooder_addr, t.device.underlay_ip, t.device.port, t.device.key->pub);
    ASSERT_TRUE(flooder.TakeCookie()) << "the device never answered with a cookie reply";
    std::atomic<size_t> sent{0};
    std::atomic<bool> ping_done{false};
    std::thread flood([&] { flooder.Flood(kInitiations, kPerSecond, sent, ping_done); });
    // The ping starts once the flood is under way; the flood lasts until the
    // ping has ended.
    for (int i = 0; i < 2000 && sent.load() < kInitiations / 20; i++) std::this_thread::sleep_for(1ms);
    auto out = RunIn(t.peer.ns, argv, 30s).output;
    ping_done = true;
    flood.join();
    t.flooded = ParsePing(out);
    EXPECT_TRUE(t.device.proc->Running()) << t.device.proc->Output();
    std::printf("[ figures  ] %s: quiet ping loss %.1f%% avg %.3f ms max %.3f ms; under a %zu-initiation flood at "
                "%.0f/s: loss %.1f%% (%d of %d) avg %.3f ms max %.3f ms\n",
                t.name, t.quiet.loss_percent(), t.quiet.avg_ms, t.quiet.max_ms, sent.load(), kPerSecond,
                t.flooded.loss_percent(), t.flooded.sent - t.flooded.received, t.flooded.sent, t.flooded.avg_ms,
                t.flooded.max_ms);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(std::string(t.name) + "_flood_loss_percent", std::to_string(t.flooded.loss_percent()));
    ::testing::Test::RecordProperty(std::string(t.name) + "_flood_max_rtt_ms", std::to_string(t.flooded.max_ms));
  }
  const PingFigures& ours = targets[0].flooded;
  EXPECT_EQ(ours.sent, 250) << "ping ran to its end";
  EXPECT_LE(ours.loss_percent(), 3.0);
  // The delay the flood adds, against the same tunnel's quiet ping just
  // before: a loaded machine slows both alike, while a device the flood
  // starves loses pings and slows far more than five times.
  const double bound = std::max(20.0, 5 * targets[0].quiet.avg_ms);
  EXPECT_LE(ours.avg_ms, bound) << "quiet avg " << targets[0].quiet.avg_ms << " ms";
  stop_all();
}

// ---- The cookie reply path with a real peer ------------------------------

// The WireGuard messages to and from one UDP port, as seen on a veth end
// (an independent view: neither program's own counters).
class PortWatch {
 public:
  struct Seen {
    bool to_port;  // sent to the watched port, else sent from it
    uint8_t type;
    size_t len;
    bool mac2;  // an initiation or response whose MAC2 is not all zero
  };

  PortWatch(const std::string& ns, const std::string& veth, uint16_t port) : port_(port) {
    EXPECT_TRUE(testsupport::InNetns(ns, [&] {
      fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (fd_ < 0) return;
      // Only UDP to or from the port reaches the socket, so the flood beside
      // it cannot crowd the peer's few messages out of the buffer.
      sock_filter code[] = {
          {0x28, 0, 0, 12},    // ldh [12]: ethertype
          {0x15, 0, 10, 0x0800},  // IPv4, else drop
          {0x30, 0, 0, 23},    // ldb [23]: protocol
          {0x15, 0, 8, 17},    // UDP, else drop
          {0x28, 0, 0, 20},    // ldh [20]: fragment offset
          {0x45, 6, 0, 0x1fff},  // a later fragment: drop
          {0xb1, 0, 0, 14},    // x = IP header length
          {0x48, 0, 0, 14},    // ldh [x+14]: source port
          {0x15, 2, 0, port},  // the port: accept
          {0x48, 0, 0, 16},    // ldh [x+16]: destination port
          {0x15, 0, 1, port},  // the port: accept, else drop
          {0x06, 0, 0, 0xffff},
          {0x06, 0, 0, 0},
      };
      sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
      EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0) << std::strerror(errno);
      sockaddr_ll sa{};
      sa.sll_family = AF_PACKET;
      sa.sll_protocol = htons(ETH_P_ALL);
      sa.sll_ifindex = static_cast<int>(::if_nametoindex(veth.c_str()));
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    }));
    EXPECT_GE(fd_, 0) << "packet socket: " << std::strerror(errno);
    if (fd_ >= 0) reader_ = std::jthread([this](std::stop_token stop) { Read(stop); });
  }
  ~PortWatch() {
    reader_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  std::vector<Seen> Messages() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Read(std::stop_token stop) {
    uint8_t frame[2048];
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::recv(fd_, frame, sizeof frame, MSG_DONTWAIT);
      // Frames taken before the filter was in place are sorted out here too.
      if (n < 14 + 20 + 8 || frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17) continue;
      const size_t ihl = (frame[14] & 0x0f) * 4u, udp = 14 + ihl;
      if (static_cast<size_t>(n) < udp + 8 + 4) continue;
      const uint16_t src = static_cast<uint16_t>(frame[udp] << 8 | frame[udp + 1]);
      const uint16_t dst = static_cast<uint16_t>(frame[udp + 2] << 8 | frame[udp + 3]);
      if (src != port_ && dst != port_) continue;
      const uint8_t* msg = frame + udp + 8;
      const size_t len = static_cast<size_t>(n) - udp - 8;
      bool mac2 = false;
      if ((msg[0] == kMessageInitiation && len == kInitiationSize) || (msg[0] == kMessageResponse && len == kResponseSize))
        mac2 = std::any_of(msg + len - 16, msg + len, [](uint8_t b) { return b != 0; });
      std::lock_guard lock(mu_);
      seen_.push_back({dst == port_, msg[0], len, mac2});
    }
  }

  uint16_t port_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::jthread reader_;
};

// Our device under a flood of initiations answers with cookie replies; a
// wireguard-go peer that starts a handshake meanwhile is asked for a cookie
// too, and gets through on its next initiation, which carries MAC2.
TEST_F(HandshakeFlood, WireguardGoCompletesItsHandshakeThroughOurCookieReply) {
  Side peer{pair_->a(), testsupport::UniqueIfname("wca"), kTunA, pair_->addr_a(), 51820};
  Side ours{pair_->b(), testsupport::UniqueIfname("wcb"), kTunB, pair_->addr_b(), 51821};
  peer.key = std::make_unique<KeyFile>("cookie-peer");
  ours.key = std::make_unique<KeyFile>("cookie-ours");
  struct Stopper {
    Side *a, *b;
    ~Stopper() {
      for (Side* s : {a, b})
        if (s->proc) s->proc->Stop();
    }
  } stopper{&peer, &ours};
  LaunchDevice(peer, {"wireguard-go", "-f", peer.ifname}, {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
  if (HasFatalFailure()) return;
  LaunchDevice(ours, {platform::exec::ExecutableDir() + "/qmesh-wg", "-f", ours.ifname}, {});
  if (HasFatalFailure()) return;
  PairUp(peer, ours);
  if (HasFatalFailure()) return;
  auto flooder_addr = pair_->AddAddressA();
  ASSERT_TRUE(flooder_addr) << flooder_addr.error().message();

  PortWatch wire(peer.ns, pair_->veth_a(), peer.port);
  Flooder flooder(peer.ns, *flooder_addr, ours.underlay_ip, ours.port, ours.key->pub);
  std::atomic<bool> stop{false};
  std::atomic<size_t> flood_replies{0};
  std::jthread flood([&] { flooder.Provoke(512, 50ms, stop, flood_replies); });
  struct StopFlood {
    std::atomic<bool>& stop;
    ~StopFlood() { stop = true; }
  } stop_flood{stop};
  // Under load: the flood's own initiations are answered with cookies.
  for (int i = 0; i < 1000 && flood_replies.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GT(flood_replies.load(), 0u) << "the device never answered the flood with a cookie reply";

  // The peer has a packet for us: it initiates, and again after each
  // rekey timeout, until a handshake completes (our UAPI says when).
  auto our_handshake = [&] {
    auto lines = base::Split(base::TrimSpaceCopy(RunIn(ours.ns, {"wg", "show", ours.ifname, "dump"}).output), "\n");
    auto fields = lines.size() >= 2 ? base::Split(lines[1], "\t") : std::vector<std::string>{};
    return fields.size() == 8 && fields[4] != "0";
  };
  bool done = false;
  // wireguard-go retries every 5 s; a flood may cost it a few initiations.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    RunIn(peer.ns, {"ping", "-c", "1", "-W", "1", ours.tunnel_ip});  // answered or not, it starts a handshake
    done = our_handshake();
  }
  ASSERT_TRUE(done) << "no handshake with the peer within 60 s; ours:\n" << ours.proc->Output();
  const size_t replies_at_handshake = flood_replies.load();
  EXPECT_TRUE(RunIn(peer.ns, {"ping", "-c", "1", "-W", "2", ours.tunnel_ip}).ok()) << "the tunnel carries traffic";
  // Still under load after it: the flood goes on being answered with cookies.
  for (int i = 0; i < 300 && flood_replies.load() == replies_at_handshake; i++) std::this_thread::sleep_for(10ms);
  EXPECT_GT(flood_replies.load(), replies_at_handshake) << "the device left the under-load state";
  stop = true;
  flood.join();

  // What crossed the wire, in order: initiations without MAC2 answered by
  // cookie replies and never by a response, then an initiation with MAC2
  // answered by a response.
  auto seen = wire.Messages();
  std::string trace;
  for (const auto& m : seen)
    trace += fmt::format("{} type {} len {}{}\n", m.to_port ? "to peer" : "from peer", m.type, m.len, m.mac2 ? " mac2" : "");
  auto first_mac2_init = std::find_if(seen.begin(), seen.end(), [](const PortWatch::Seen& m) {
    return !m.to_port && m.type == kMessageInitiation && m.mac2;
  });
  ASSERT_NE(first_mac2_init, seen.end()) << "the peer never sent an initiation with a cookie\n" << trace;
  auto before = std::vector<PortWatch::Seen>(seen.begin(), first_mac2_init);
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const PortWatch::Seen& m) {
    return !m.to_port && m.type == kMessageInitiation && !m.mac2;
  })) << "the peer's first initiation carried no cookie\n" << trace;
  EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](const PortWatch::Seen& m) {
    return m.to_port && m.type == kMessageCookieReply && m.len == kCookieReplySize;
  })) << "a cookie reply reached the peer before it used a cookie\n" << trace;
  EXPECT_FALSE(std::any_of(before.begin(), before.end(), [](const PortWatch::Seen& m) {
    return m.to_port && m.type == kMessageResponse;
  })) << "under load, an initiation without a cookie was answered\n" << trace;
  EXPECT_TRUE(std::any_of(first_mac2_init, seen.end(), [](const PortWatch::Seen& m) {
    return m.to_port && m.type == kMessageResponse && m.len == kResponseSize;
  })) << "our response to the initiation with a cookie\n" << trace;
}

}  // namespace
}  // namespace qmesh::wg
