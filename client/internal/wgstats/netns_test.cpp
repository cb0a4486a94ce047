// The poller over a real tunnel: rates during a transfer of known speed and
// the path classes of a server, a direct and an idle peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "client/internal/tunnel/testing/netns_fixture.h"
#include "client/internal/tunnel/tunnel.h"
#include "client/internal/wgstats/wgstats.h"
#include "platform/exec/exec.h"
#include "tests/support/skip.h"

namespace qmesh::wgstats {
namespace {

using namespace std::chrono_literals;
namespace tt = tunnel::testing;

class PollerNetns : public ::testing::TestWithParam<tt::DeviceKind> {};

TEST_P(PollerNetns, RatesAndPathsThroughATunnel) {
  std::string why;
  auto net = tt::Hosts::Create(why);
  if (!net) QMESH_SKIP_MISSING() << why;
  if (!platform::exec::LookPath("iperf3")) QMESH_SKIP_MISSING() << "no iperf3 on this machine";
  tt::DeviceUnderTest device(GetParam());
  net->Enter();
  const auto ours = tt::GenKey();
  const auto server = net->AddPeer("198.19.0.1/24", 51820, ours.pub, "198.19.0.2/32");
  const auto direct = net->AddPeer("198.19.1.1/24", 51821, ours.pub, "198.19.0.2/32");
  net->InPeer({"ip", "rule", "add", "from", "198.19.1.1", "table", "100"});
  net->InPeer({"ip", "route", "add", "198.19.0.2/32", "dev", direct.ifname, "table", "100"});
  const auto idle = tt::GenKey();

  tunnel::Config cfg;
  cfg.PrivateKey = ours.priv;
  cfg.Address = "198.19.0.2/24";
  cfg.ServerPubkey = server.key.pub;
  cfg.Endpoint = net->PeerEndpoint(51820);
  cfg.AllowedIPs = "198.19.0.0/24,198.19.1.0/24";
  cfg.Peers = {{direct.key.pub, net->PeerEndpoint(51821), "198.19.1.1/32", 0}, {idle.pub, "", "198.19.1.9/32", 0}};
  auto t = tunnel::Start(cfg, device.platform());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  std::shared_ptr<tunnel::Tunnel> tun = *t;
  ASSERT_TRUE(tt::Ping("198.19.0.1", 5));
  ASSERT_TRUE(tt::Ping("198.19.1.1", 5));

  auto poller = Poller::New(tun, 250ms, 0);
  poller->SetServer(cfg.Endpoint, cfg.ServerPubkey);
  poller->Start(base::Context::Background());

  auto sentToServer = [&]() -> uint64_t {
    auto s = poller->Snapshot(1500ms);
    if (!s) return 0;
    for (const auto& p : *s)
      if (p.PublicKey == server.key.pub) return p.TxBytes;
    return 0;
  };
  const uint64_t before = sentToServer();

  // 8 Mbit/s to the server for 4 s: about a million bytes a second out.
  auto iperf_server = net->SpawnInPeer({"iperf3", "-s", "-1", "-B", "198.19.0.1"});
  ASSERT_TRUE(net->PeerListening(5201));
  auto client = tt::Spawn({"iperf3", "-c", "198.19.0.1", "-t", "4", "-b", "8M"});
  ASSERT_TRUE(client);
  // The window is read once the traffic has filled it: 1.6 MB out at no
  // more than 1 MB/s is at least 1.6 s of flow, seen on the sampled counter
  // itself rather than guessed from a start-up time.
  bool filled = false;
  for (int i = 0; i < 1000 && !filled; ++i) {
    filled = sentToServer() >= before + 1'600'000;
    if (!filled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(filled) << "the iperf3 traffic never reached 1.6 MB: " << sentToServer() - before;
  auto snap = poller->Snapshot(1500ms);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  for (int i = 0; i < 1000 && client->Running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client->Stop(), 0) << "iperf3 client: " << client->Output();

  std::map<std::string, PeerSnapshot> by_key;
  for (const auto& s : *snap) by_key[s.PublicKey] = s;
  ASSERT_EQ(by_key.size(), 3u);
  const PeerSnapshot& srv = by_key[server.key.pub];
  EXPECT_GT(srv.BpsTx, 0.6e6) << "rx " << srv.BpsRx << " B/s, window " << srv.WindowSec << " s";
  EXPECT_LT(srv.BpsTx, 1.6e6);
  EXPECT_LT(srv.BpsRx, srv.BpsTx / 5);  // acknowledgements only
  EXPECT_GE(srv.WindowSec, 1.5);
  // Loose bounds: a loaded machine delays ticks.
  EXPECT_LT(srv.WindowSec, 3.0);
  EXPECT_LT(srv.SampleAgeSec, 2.0);
  EXPECT_EQ(srv.Path, "relay");
  EXPECT_EQ(by_key[direct.key.pub].Path, "direct");
  EXPECT_EQ(by_key[direct.key.pub].Endpoint, net->PeerEndpoint(51821));
  EXPECT_EQ(by_key[idle.pub].Path, "unknown-stale");

  poller->Stop();
  tun->Stop();
}

INSTANTIATE_TEST_SUITE_P(Devices, PollerNetns, ::testing::ValuesIn(tt::DeviceKinds()),
                         [](const auto& p) { return tt::DeviceKindName(p.param); });

}  // namespace
}  // namespace qmesh::wgstats
