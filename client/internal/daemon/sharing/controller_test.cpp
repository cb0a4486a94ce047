/*
 * Drives the controller's bookkeeping directly, without its background tasks: actions go in
 * through enable, disable and re-issue calls, and the tests drain or count the two queues to see
 * what came out. Time is a fake clock that the tests advance past the grace period and the rolling
 * window, so no test waits for them. Since a drain empties a queue, tests drain before a step
 * whose own actions they want to count. The later tests cover capabilities and settings, including
 * setters that run at the same time on one settings file.
 */
#include <thread>

#include "base/log.h"
#include "client/internal/daemon/sharing/test_access.h"
#include "client/internal/daemon/sharing/test_support.h"

namespace qmesh::daemon::sharing {
namespace {

// The controller's own steps, which the tests drive and watch.
using Access = ScreenShareTestAccess;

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
  // Every round starts from a full set of services with one taken out, so the message has to name
  // exactly that one.
  for (const auto& c : cases) {
    FakeService svc;
    Services s = svc.services();
    c.clear(s);
    // The constructor runs in a child process that is expected to die, which lets the loop go on
    // to the next case.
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
  // Draining both queues after each append proves the action went to one and not the other, and
  // leaves them empty for the next case. The last case shows that the match minds upper and lower
  // case.
  for (const auto& c : cases) {
    Access::appendTrayAction(*share_, c.type, "r", "e");
    EXPECT_EQ(Access::drainWorkerActions(*share_).size(), c.worker ? 1u : 0u) << c.type;
    EXPECT_EQ(Access::drainTrayActions(*share_).size(), c.worker ? 0u : 1u) << c.type;
  }
  // 101 appends numbered 0 to 100 go over the limit by one, so "0" is dropped and "1" is at the
  // front.
  for (int i = 0; i < 101; ++i)
    Access::appendTrayAction(*share_, "screenshare-approval-request", std::to_string(i), "");
  auto drained = Access::drainTrayActions(*share_);
  ASSERT_EQ(drained.size(), 100u);
  EXPECT_EQ(drained.front().RequestID, "1");
  EXPECT_EQ(drained.back().RequestID, "100");
  EXPECT_TRUE(Access::drainTrayActions(*share_).empty());
  EXPECT_TRUE(Access::drainWorkerActions(*share_).empty());
}

TEST_F(ControllerTest, IntentSourceKeepsAManualListenerManual) {
  // The steps build on each other: "sessionRequest" stays "manual" in the second step because of
  // the first, and takes effect in the fourth because a disable came between.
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
    EXPECT_EQ(Access::screenShareEnableSource(*share_), s.want_source) << s.source;
    EXPECT_EQ(Access::screenShareWanted(*share_), s.wanted);
  }
  // Six steps give six actions: an enable is queued even when sharing was already wanted.
  EXPECT_EQ(Types(Access::drainWorkerActions(*share_)),
            (std::vector<std::string>{"screenshare-enable", "screenshare-enable", "screenshare-disable",
                                      "screenshare-enable", "screenshare-enable", "screenshare-disable"}));
}

TEST_F(ControllerTest, ReissueBudgetGraceAndHello) {
  base::CapturedLog log;
  share_->enableScreenShareWithSource("manual");
  // Takes out the action queued by the enable itself, so the counts below are of re-issues alone.
  Access::drainWorkerActions(*share_);
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 0u) << "within 500 ms of the enable";
  // Moves past the 500 ms grace, so the next refusal can only be due to the reported listener.
  clock_->Advance(600ms);
  share_->SetTrayScreenShareStatus({.Enabled = true});
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 0u) << "listener reported up";
  share_->SetTrayScreenShareStatus({});
  // All five fall on the same fake instant, well inside the window, and use up the budget.
  for (int i = 1; i <= 5; ++i) {
    Access::reissueEnableIfWanted(*share_, "t");
    EXPECT_EQ(Access::pendingWorkerActionCount(*share_), static_cast<size_t>(i));
  }
  EXPECT_TRUE(log.Contains(
      "[screenshare-intent] t: intent=true, listener=false — re-issuing enable (5/5 in rolling 1m0s)"));
  // The sixth call queues nothing and gives up: the count stays at 5 and the intent is cleared.
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 5u);
  EXPECT_FALSE(Access::screenShareWanted(*share_));
  EXPECT_EQ(Access::screenShareEnableSource(*share_), "");
  EXPECT_TRUE(log.Contains(
      "[screenshare-intent] giving up after 5 re-issues; clearing intent — user must click Enable again"));

  // A hello empties the history first, so every hello re-queues one enable.
  Access::drainWorkerActions(*share_);
  // Going from not wanted to wanted clears the used-up history, so the budget starts afresh.
  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  Access::drainWorkerActions(*share_);
  // Eight rounds go beyond the budget of five, which works only because the history is emptied
  // before each one.
  for (int i = 0; i < 8; ++i) {
    Access::resetScreenShareIntentReissues(*share_);
    Access::reissueEnableIfWanted(*share_, "worker-hello");
  }
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 8u);
  EXPECT_TRUE(Access::screenShareWanted(*share_));
  // Entries older than the rolling minute no longer count.
  Access::drainWorkerActions(*share_);
  Access::resetScreenShareIntentReissues(*share_);
  // Five calls spend the budget, then 61 s pass the 60 s window. The next call finds the old
  // entries expired and queues a sixth enable instead of giving up.
  for (int i = 0; i < 5; ++i) Access::reissueEnableIfWanted(*share_, "t");
  clock_->Advance(61s);
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_TRUE(Access::screenShareWanted(*share_));
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 6u);
}

TEST_F(ControllerTest, StatusReportsAndTheReissueHistory) {
  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  for (int i = 0; i < 5; ++i) Access::reissueEnableIfWanted(*share_, "t");
  // Five re-issues have used the budget; if this report emptied the history, the call after it
  // would be the first of a new five and the intent would survive.
  share_->SetTrayScreenShareStatus({.Enabled = false, .Port = 5900});
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_FALSE(Access::screenShareWanted(*share_)) << "a disabled report leaves the history";

  share_->enableScreenShareWithSource("manual");
  clock_->Advance(1s);
  for (int i = 0; i < 5; ++i) Access::reissueEnableIfWanted(*share_, "t");
  share_->SetTrayScreenShareStatus({true, "10.0.0.2", 5900, 1, "pw"});
  EXPECT_EQ(share_->ScreenShareStatusNow(), (ScreenShareStatus{true, "10.0.0.2", 5900, 1, "pw"}));
  // The listener is reported down again, since a re-issue stops early while the status says
  // enabled. What is tested is the history emptied by the report before.
  share_->SetTrayScreenShareStatus({});
  Access::reissueEnableIfWanted(*share_, "t");
  EXPECT_TRUE(Access::screenShareWanted(*share_)) << "an enabled report emptied the history, the intent stays";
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
  // Both setters run while the list is built. Only the start of the message is compared, as the
  // parser's own words follow it.
  for (auto st : {share_->SetScreenShareRequireApproval(true), share_->SetScreenShareAutoStart(true)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("load config: parsing config: ", 0), 0u) << st.error().message();
  }
}

// The first no is not remembered, so a worker installed later is noticed; after a yes the
// service's answer no longer matters.
TEST_F(ControllerTest, VNCCapableAsksAgainOnlyWhileFalse) {
  EXPECT_FALSE(share_->VNCCapable());
  svc_.installed = true;
  EXPECT_TRUE(share_->VNCCapable());
  svc_.installed = false;
  EXPECT_TRUE(share_->VNCCapable());
}

TEST_F(ControllerTest, SettersKeepOtherKeysAndOnlyOffToOnClosesTheWindow) {
  WriteSettings({.URL = "https://cp", .ScreenShareAutoAllow = true});
  // The window is open while approval is off, so the first setter call, off to off, must leave it
  // open.
  Access::extendStayWindow(*share_);
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(false));
  EXPECT_TRUE(Access::stayWindowOpen(*share_));
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(true));
  EXPECT_FALSE(Access::stayWindowOpen(*share_));
  // Opens the window again with approval already on, to tell a real change from a repeated
  // setting.
  Access::extendStayWindow(*share_);
  ASSERT_TRUE(share_->SetScreenShareRequireApproval(true));
  EXPECT_TRUE(Access::stayWindowOpen(*share_)) << "already on: the window stays";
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
  // How the threads interleave differs from run to run, so one round could pass by luck. Each
  // round starts from fresh settings, or values left by the round before would hide a lost write.
  for (int round = 0; round < 20; ++round) {
    WriteSettings({});
    // A failed ASSERT_TRUE in here leaves only the lambda; the test goes on to the checks below.
    std::jthread a([&] { ASSERT_TRUE(share_->SetScreenShareAutoStart(true)); });
    std::jthread b([&] { ASSERT_TRUE(config::SetScreenSharePassword("pw" + std::to_string(round))); });
    std::jthread c([&] { ASSERT_TRUE(share_->SetScreenShareRequireApproval(true)); });
    // The threads would join by themselves only at the end of the round, after the file had been
    // read.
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
