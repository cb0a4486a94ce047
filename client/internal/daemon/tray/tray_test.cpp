#include "client/internal/daemon/tray/tray.h"

#include <gtest/gtest.h>

#include <memory>

#include "client/internal/daemon/fake_test_support.h"
#include "client/internal/daemon/tunnels.h"
#include "tests/support/eventually.h"

namespace qmesh::daemon::tray {
namespace {

using namespace std::chrono_literals;

// Two services in one process, each with its own tray: each tray's rows,
// status and tooltip come from its own backend, and its clicks act on it
// alone.
TEST(ServiceTray, TwoBackendsTraysEachShowTheirOwnTunnels) {
  struct One {
    std::string agent, site, address, vpnIP;
    daemon::testing::FakeWorld world;
    platform::tray::Tray tray;
    std::unique_ptr<ServiceTray> view;
  };
  One ones[2] = {{"agent-a", "site-a", "10.10.0.2/32", "10.10.0.2"},
                 {"agent-b", "site-b", "10.20.0.2/32", "10.20.0.2"}};
  for (auto& o : ones) {
    o.world.Store(o.agent, o.site, o.address);
    ASSERT_TRUE(o.world.backend().Tunnels().ConnectSite(o.agent));
    // One refresh at Ready; the test asks for the later ones itself.
    o.view = std::make_unique<ServiceTray>(o.tray, o.world.backend(), nullptr, ServiceTrayOptions{.refresh = 1h});
    o.view->Ready();
  }
  for (auto& o : ones) {
    ASSERT_TRUE(testsupport::Eventually([&] { return o.view->refreshes() > 0; })) << o.agent;
    auto& m = o.view->menu();
    EXPECT_EQ(m.rows[0].agentID.load(), o.agent);
    EXPECT_EQ(o.tray.State(m.rows[0].item->id())->title, o.site);
    EXPECT_TRUE(m.rows[0].item->Checked()) << o.agent;
    EXPECT_FALSE(o.tray.State(m.rows[1].item->id())->visible) << o.agent << ": one stored tunnel, one row";
    EXPECT_EQ(o.tray.State(m.status->id())->title, "Status: Active");
    EXPECT_EQ(o.tray.Tooltip(), fmt::format("Quillmesh — {} ({})", o.site, o.vpnIP));
  }

  // "Deactivate" on the first tray disconnects the first backend only.
  ones[0].tray.Click(ones[0].view->menu().deactivate->id());
  ASSERT_TRUE(testsupport::Eventually([&] { return !ones[0].world.backend().Tunnels().IsConnected("agent-a"); }));
  EXPECT_TRUE(ones[1].world.backend().Tunnels().IsConnected("agent-b"));
  const struct {
    int i;
    bool checked;
    std::string status, tooltip;
  } after[] = {{0, false, "Status: Inactive", "Quillmesh VPN"},
               {1, true, "Status: Active", "Quillmesh — site-b (10.20.0.2)"}};
  for (const auto& c : after) {
    auto& o = ones[c.i];
    o.view->refresh();
    EXPECT_EQ(o.view->menu().rows[0].item->Checked(), c.checked) << o.agent;
    EXPECT_EQ(o.tray.State(o.view->menu().status->id())->title, c.status) << o.agent;
    EXPECT_EQ(o.tray.Tooltip(), c.tooltip) << o.agent;
  }
  for (auto& o : ones) {
    o.view.reset();
    o.world.backend().Tunnels().DisconnectAll();
  }
}

}  // namespace
}  // namespace qmesh::daemon::tray
