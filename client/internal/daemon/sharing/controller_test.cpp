#include <thread>

#include "base/log.h"
#include "client/internal/daemon/sharing/test_support.h"

namespace qmesh::daemon::sharing {
namespace {

using ControllerTest = SharingTest;

// A controller is built with every service or not at all.
TEST(ControllerDeathTest, MissingServiceStopsTheBuild) {
  const struct {
    const char* name;
    void (*clear)(Services&);
  } cases[] = {
      {"activeTunnels", [](Services& s) { s.activeTunnels = nullptr; }},
      {"loadTunnel", [](Services& s) { s.loadTunnel = nullptr; }},
      {"markAgentUnauthorized", [](Services& s) { s.markAgentUnauthorized = nullptr; }},
      {"validateWorkerToken", [](Services& s) { s.validateWorkerToken = nullptr; }},
  };
  for (const auto& c : cases) {
    FakeService svc;
    Services s = svc.services();
    c.clear(s);
    EXPECT_DEATH(ScreenShare(s, std::make_shared<FakeClock>()),
                 std::string("screen share built without services.") + c.name)
        << c.name;
  }
}

TEST_F(ControllerTest, QueuesRouteByTypeAndKeepTheNewestHundred) {
  struct Case {
    std::string type;
    bool worker;
  } cases[] = {{"screenshare-enable", true},
               {"screenshare-disable", true},
               {"screenshare-password-changed", true},
               {"screenshare-approval-request", false},
               {"something-else", false},
               {"Screenshare-Enable", false}};
  for (const auto& c : cases) {
    share_->appendTrayAction(c.type, "r", "e");
    EXPECT_EQ(share_->drainWorkerActions().size(), c.worker ? 1u : 0u) << c.type;
    EXPECT_EQ(share_->drainTrayActions().size(), c.worker ? 0u : 1u) << c.type;
  }
  for (int i = 0; i < 101; ++i) share_->appendTrayAction("screenshare-approval-request", std::to_string(i), "");
  auto drained = share_->drainTrayActions();
  ASSERT_EQ(drained.size(), 100u);
  EXPECT_EQ(drained.front().RequestID, "1");
  EXPECT_EQ(drained.back().RequestID, "100");
  EXPECT_TRUE(share_->drainTrayActions().empty());
  EXPECT_TRUE(share_->drainWorkerActions().empty());
}

TEST_F(ControllerTest, IntentSourceKeepsAManualListenerManual) {
  struct Step {
    bool wanted;
    std::string source;
    std::string want_source;
  } steps[] = {{true, "manual", "manual"},           {true, "sessionRequest", "manual"},
               {false, "", ""},                      {true, "sessionRequest", "sessionRequest"},
               {true, "manual", "manual"},           {false, "", ""}};
  for (const auto& s : steps) {
    if (s.wanted)
      share_->enableScreenShareWithSource(s.source);
    else
      share_->DisableScreenShare();
    EXPECT_EQ(share_->screenShareEnableSource(), s.want_source) << s.source;
    EXPECT_EQ(share_->screenShareWanted(), s.wanted);
  }
  EXPECT_EQ(Types(share_->drainWorkerActions()),
            (std::vector<std::string>{"screenshare-enable", "screenshare-enable", "screenshare-disable",
                                      "screenshare-enable", "screenshare-enable", "screenshare-disable"}));
}

TEST_F(ControllerTest, ReissueBudgetGraceAndHello) {
  base::CapturedLog log;
  share_->enableScreenShareWithSource("manual");
  share_->drainWorkerActions();
  share_->reissueEnableIfWanted("t");
  EXPECT_EQ(share_->pendingWorkerActionCount(), 0u) << "within 500 ms of the enable";
  clock_->Advance(600ms);
  share_->SetTrayScreenShareStatus({.Enabled = true});
  share_->reissueEnableIfWanted("t");
  EXPECT_EQ(share_->pendingWorkerActionCount(), 0u) << "listener reported up";
  share_->SetTrayScreenShareStatus({});
  for (int i = 1; i <= 5; ++i) {
    share_->reissueEnableIfWanted("t");
    EXPECT_EQ(share_->pendingWorkerActionCount(), static_cast<size_t>(i));
  }
  EXPECT_TRUE(log.Contains(
      "[screenshare-intent] t: intent=true, listener=false — re-issuing enable (5/5 in rolling 1m0s)"));
  share_->reissueEnableIfWanted("t");
  EXPECT_EQ(share_->pendingWorkerActionCount(), 5u);
  EXPECT_FALSE(share_->screenShareWanted());
  EXPECT_EQ(share_->screenShareEnableSource(), "");
  EXPECT_TRUE(log.Contains(
      "[screenshare-intent] giving up after 5 re-issues; clearing intent — user must click Enable again"));

  // A hello empties the history first, so every hello re-queues one enable.
  share_->drainWorkerActions();
  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  share_->drainWorkerActions();
  for (int i = 0; i < 8; ++i) {
    share_->resetScreenShareIntentReissues();
    share_->reissueEnableIfWanted("worker-hello");
  }
  EXPECT_EQ(share_->pendingWorkerActionCount(), 8u);
  EXPECT_TRUE(share_->screenShareWanted());
  // Entries older than the rolling minute no longer count.
  share_->drainWorkerActions();
  share_->resetScreenShareIntentReissues();
  for (int i = 0; i < 5; ++i) share_->reissueEnableIfWanted("t");
  clock_->Advance(61s);
  share_->reissueEnableIfWanted("t");
  EXPECT_TRUE(share_->screenShareWanted());
  EXPECT_EQ(share_->pendingWorkerActionCount(), 6u);
}

TEST_F(ControllerTest, StatusReportsAndTheReissueHistory) {
  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  for (int i = 0; i < 5; ++i) share_->reissueEnableIfWanted("t");
  share_->SetTrayScreenShareStatus({.Enabled = false, .Port = 5900});
  share_->reissueEnableIfWanted("t");
  EXPECT_FALSE(share_->screenShareWanted()) << "a disabled report leaves the history";

  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  for (int i = 0; i < 5; ++i) share_->reissueEnableIfWanted("t");
  share_->SetTrayScreenShareStatus({true, "10.0.0.2", 5900, 1, "pw"});
  EXPECT_EQ(share_->ScreenShareStatusNow(), (ScreenShareStatus{true, "10.0.0.2", 5900, 1, "pw"}));
  share_->SetTrayScreenShareStatus({});
  share_->reissueEnableIfWanted("t");
  EXPECT_TRUE(share_->screenShareWanted()) << "an enabled report emptied the history, the intent stays";
}

TEST_F(ControllerTest, CapabilitiesFollowWorkerStatusAndSettings) {
  EXPECT_EQ(share_->agentCapabilities(), (std::vector<std::string>{"vnc:auto-allow", "os:windows"}))
      << "settings file missing: approval not required";
  svc_.installed = true;
  share_->SetTrayScreenShareStatus({.Enabled = true});
  EXPECT_EQ(share_->agentCapabilities(),
            (std::vector<std::string>{"vnc", "vnc:enabled", "vnc:auto-allow", "os:windows"}));
  svc_.installed = false;  // removed later: still reported until restart
  WriteSettings({.ScreenShareRequireApproval = true});
  share_->SetTrayScreenShareStatus({});
  EXPECT_EQ(share_->agentCapabilities(), (std::vector<std::string>{"vnc", "os:windows"}));

  // Unreadable settings: approval counts as required and the setters fail.
  ASSERT_TRUE(base::WriteFile(config::Path(), "url: [unclosed\n", 0600));
  EXPECT_FALSE(share_->ScreenShareAutoAllowNow());
  for (auto st : {share_->SetScreenShareRequireApproval(true), share_->SetScreenShareAutoStart(true)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("load config: parsing config: ", 0), 0u) << st.error().message();
  }
}

TEST_F(ControllerTest, VNCCapableAsksAgainOnlyWhileFalse) {
  EXPECT_FALSE(share_->VNCCapable());
  svc_.installed = true;
  EXPECT_TRUE(share_->VNCCapable());
  svc_.installed = false;
  EXPECT_TRUE(share_->VNCCapable());
}

TEST_F(ControllerTest, SettersKeepOtherKeysAndOnlyOffToOnClosesTheWindow) {
  WriteSettings({.URL = "https://cp", .ScreenShareAutoAllow = true});
  share_->extendStayWindow();
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(false));
  EXPECT_TRUE(share_->stayWindowOpen());
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(true));
  EXPECT_FALSE(share_->stayWindowOpen());
  share_->extendStayWindow();
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(true));
  EXPECT_TRUE(share_->stayWindowOpen()) << "already on: the window stays";
  ASSERT_TRUE(share_->SetScreenShareAutoStart(true));
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->URL, "https://cp");
  EXPECT_FALSE(cfg->ScreenShareAutoAllow) << "the legacy key goes";
  EXPECT_TRUE(cfg->ScreenShareRequireApproval);
  EXPECT_TRUE(cfg->ScreenShareAutoStart);
}

// A setting and a password change at the same time never undo each other.
TEST_F(ControllerTest, SettersAndPasswordChangesDoNotLoseEachOther) {
  for (int round = 0; round < 20; ++round) {
    WriteSettings({});
    std::jthread a([&] { ASSERT_TRUE(share_->SetScreenShareAutoStart(true)); });
    std::jthread b([&] { ASSERT_TRUE(config::SetScreenSharePassword("pw" + std::to_string(round))); });
    std::jthread c([&] { ASSERT_TRUE(share_->SetScreenShareRequireApproval(true)); });
    a.join();
    b.join();
    c.join();
    auto cfg = config::Load();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->ScreenShareAutoStart) << round;
    EXPECT_TRUE(cfg->ScreenShareRequireApproval) << round;
    EXPECT_FALSE(cfg->ScreenSharePasswordEnc.empty()) << round;
  }
}

}  // namespace
}  // namespace qmesh::daemon::sharing
