// A tunnel brought up in a network namespace to a wireguard-go peer in a
// second one: address, MTU and routes really in place, traffic through it,
// counters, in-place peer replacement and rekey, teardown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <ctime>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "client/internal/tunnel/tunnel.h"
#include "tests/support/skip.h"

namespace qmesh::tunnel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::KeyPair;
using testing::Must;
using testing::Hosts;
using testing::Ping;

class TunnelNetns : public ::testing::TestWithParam<testing::DeviceKind> {
 protected:
  void SetUp() override {
    std::string why;
    net_ = Hosts::Create(why);
    if (!net_) QMESH_SKIP_MISSING() << why;
    device_ = std::make_unique<testing::DeviceUnderTest>(GetParam());
    net_->Enter();
    ours_ = testing::GenKey();
    server_ = net_->AddPeer("198.19.0.1/24", 51820, ours_.pub, "198.19.0.2/32");
    // A second address behind the server, reached through its own route.
    net_->InPeer({"ip", "addr", "add", "198.19.0.20/32", "dev", server_.ifname});
  }
  void TearDown() override {
    if (tunnel_) tunnel_->Stop();
    device_.reset();
    net_.reset();
  }

  Config Cfg() const {
    Config c;
    c.SiteName = "HQ";
    c.PrivateKey = ours_.priv;
    c.Address = "198.19.0.2/24";
    c.ServerPubkey = server_.key.pub;
    c.Endpoint = net_->PeerEndpoint(51820);
    c.AllowedIPs = "198.19.0.0/24, 198.19.0.2/32, 198.19.0.20/32, 198.19.1.0/24";
    return c;
  }
  static std::string Ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"ip"};
    all.insert(all.end(), args.begin(), args.end());
    return Must(all).output;
  }
  PeerStats StatsOf(const std::string& pub) {
    auto stats = tunnel_->Stats();
    EXPECT_TRUE(stats.has_value());
    for (const auto& s : stats.value_or(std::vector<PeerStats>{})) {
      if (s.PublicKey == pub) return s;
    }
    ADD_FAILURE() << "no stats for " << pub;
    return {};
  }

  std::unique_ptr<Hosts> net_;
  std::unique_ptr<testing::DeviceUnderTest> device_;
  KeyPair ours_;
  Hosts::WgPeer server_;
  std::shared_ptr<Tunnel> tunnel_;
};

TEST_P(TunnelNetns, UpPingStatsApplyPeersRekeyStop) {
  base::CapturedLog log;
  auto t = Start(Cfg(), device_->platform());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  tunnel_ = *t;
  EXPECT_EQ(tunnel_->Name(), "utun");
  EXPECT_EQ(tunnel_->VpnIP(), "198.19.0.2");

  // Address, MTU and routes as netsh set them; the own /32 is not routed,
  // 198.19.0.20/32 (sharing its text prefix) is.
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "utun"}), HasSubstr("inet 198.19.0.2/24"));
  EXPECT_THAT(Ip({"link", "show", "dev", "utun"}), HasSubstr("mtu 1420"));
  const std::string routes = Ip({"-4", "route", "show", "dev", "utun"});
  EXPECT_THAT(routes, HasSubstr("198.19.0.0/24"));
  EXPECT_THAT(routes, HasSubstr("198.19.0.20 "));
  EXPECT_THAT(routes, HasSubstr("198.19.1.0/24"));
  EXPECT_THAT(routes, Not(HasSubstr("198.19.0.2 ")));
  EXPECT_FALSE(log.Contains("Warning")) << log.Text();
  const unsigned ifindex = if_nametoindex("utun");

  ASSERT_TRUE(Ping("198.19.0.1", 5));
  EXPECT_TRUE(Ping("198.19.0.20", 2));
  const PeerStats s = StatsOf(server_.key.pub);
  EXPECT_GT(s.RxBytes, 0u);
  EXPECT_GT(s.TxBytes, 0u);
  EXPECT_EQ(s.Endpoint, net_->PeerEndpoint(51820));
  EXPECT_LE(std::abs(static_cast<int64_t>(std::time(nullptr)) - s.LastHandshakeUnix), 30);

  // A new peer set: the server plus a direct peer on another port; the
  // adapter stays as it is.
  const auto direct = net_->AddPeer("198.19.1.1/24", 51821, ours_.pub, "198.19.0.2/32");
  // Both peers live in one namespace: the direct peer's answers leave by its own interface.
  net_->InPeer({"ip", "rule", "add", "from", "198.19.1.1", "table", "100"});
  net_->InPeer({"ip", "route", "add", "198.19.0.2/32", "dev", direct.ifname, "table", "100"});
  const auto idle = testing::GenKey();
  ASSERT_TRUE(tunnel_->ApplyPeers(server_.key.pub, net_->PeerEndpoint(51820), "198.19.0.0/24",
                                  {{direct.key.pub, net_->PeerEndpoint(51821), "198.19.1.1", 0}, {idle.pub, "", "198.19.1.9/32", 0}}));
  EXPECT_EQ(if_nametoindex("utun"), ifindex);
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "utun"}), HasSubstr("inet 198.19.0.2/24"));
  ASSERT_TRUE(Ping("198.19.1.1", 5));
  EXPECT_TRUE(Ping("198.19.0.1", 2));
  auto stats = tunnel_->Stats();
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 3u);
  EXPECT_EQ(StatsOf(direct.key.pub).Endpoint, net_->PeerEndpoint(51821));
  EXPECT_EQ(StatsOf(idle.pub).LastHandshakeUnix, 0);
  // Peers left out of the next set are gone.
  ASSERT_TRUE(tunnel_->ApplyPeers(server_.key.pub, net_->PeerEndpoint(51820), "198.19.0.0/24", {}));
  stats = tunnel_->Stats();
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->size(), 1u);
  EXPECT_EQ((*stats)[0].PublicKey, server_.key.pub);
  EXPECT_TRUE(Ping("198.19.0.1", 2));

  // Rekey in place; traffic goes on once the server knows the new key.
  const KeyPair next = testing::GenKey();
  ASSERT_TRUE(tunnel_->Rekey(next.priv));
  EXPECT_EQ(if_nametoindex("utun"), ifindex);
  net_->InPeer({"wg", "set", server_.ifname, "peer", ours_.pub, "remove"});
  net_->InPeer({"wg", "set", server_.ifname, "peer", next.pub, "allowed-ips", "198.19.0.2/32"});
  EXPECT_TRUE(Ping("198.19.0.1", 12));
  EXPECT_THAT(net_->InPeer({"wg", "show", server_.ifname, "latest-handshakes"}).output, HasSubstr(next.pub));

  tunnel_->Stop();
  EXPECT_EQ(if_nametoindex("utun"), 0u);
  tunnel_->Stop();
  EXPECT_EQ(tunnel_->Stats().error().message(), "device not running");
  EXPECT_TRUE(log.Contains("[tunnel] Stopped tunnel utun"));
}

TEST_P(TunnelNetns, SecondLiveTunnelIsRefused) {
  auto first = Start(Cfg(), device_->platform());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  tunnel_ = *first;
  auto second = Start(Cfg(), device_->platform());
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message(), ::testing::StartsWith("creating TUN device: "));
  // The first one is untouched.
  EXPECT_TRUE(Ping("198.19.0.1", 5));
  tunnel_->Stop();
  // Once it is gone the name is free again.
  auto third = Start(Cfg(), device_->platform());
  ASSERT_TRUE(third.has_value()) << third.error().message();
  tunnel_ = *third;
  EXPECT_TRUE(Ping("198.19.0.1", 5));
}

INSTANTIATE_TEST_SUITE_P(Devices, TunnelNetns, ::testing::ValuesIn(testing::DeviceKinds()),
                         [](const auto& p) { return testing::DeviceKindName(p.param); });

}  // namespace
}  // namespace qmesh::tunnel
