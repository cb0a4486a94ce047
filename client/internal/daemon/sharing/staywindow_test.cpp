/*
 * Checks the stay window and the auto-start watcher on a fake clock, against a worker whose status
 * the tests set directly. Hooks replace the status read and the teardown's disable, so a test can
 * change the viewer count and count the shutdowns. The window tests move time in steps matched to
 * the viewer watcher's interval, and the auto-start tests move it one watcher pass at a time.
 * Since the watchers run on real threads, a test waits for them to be asleep on the fake clock
 * before advancing it.
 */
#include <thread>

#include "base/log.h"
#include "client/internal/daemon/sharing/test_access.h"
#include "client/internal/daemon/sharing/test_support.h"

namespace qmesh::daemon::sharing {
namespace {

// The controller's own steps, which the tests drive and watch.
using Access = ScreenShareTestAccess;

// The worker as the stay window sees it: a status the test sets, and a
// disable that takes the listener down as the worker would.
class StayWindowTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    Fresh();
  }
  // A fresh controller on a fresh clock whose worker is the fixture's: its
  // status and its teardown (besides any `hooks` of the test's own).
  void Fresh(ScreenShare::Hooks hooks = {}) {
    // The old controller is stopped before its clock is replaced, so nothing of it still waits on
    // the old clock when the new one takes over.
    share_->Stop();
    clock_ = std::make_shared<FakeClock>();
    // These two hooks overwrite whatever the caller passed; the other hooks in the argument are
    // kept.
    hooks.readScreenShareStatus = [this] {
      std::lock_guard lk(mu_);
      return status_;
    };
    hooks.disableForTeardown = [this]() -> Result<ScreenShareStatus> {
      // Called before mu_ is taken, so the fixture's lock is not held across a call into the
      // controller. The status is cleared afterwards, as if the worker had closed the listener.
      auto st = share_->DisableScreenShare();
      std::lock_guard lk(mu_);
      ++disables_;
      status_ = {};
      return st;
    };
    share_ = std::make_unique<ScreenShare>(svc_.services(),
                                           ScreenShare::Options{.clock = clock_, .hooks = std::move(hooks)});
    std::lock_guard lk(mu_);
    status_ = {};
    disables_ = 0;
  }
  // What the fixture's worker reports now.
  ScreenShareStatus WorkerStatus() {
    std::lock_guard lk(mu_);
    return status_;
  }
  void Viewers(int n) {
    std::lock_guard lk(mu_);
    // Reports the listener as up even for n = 0, which is how a test gets a running listener that
    // nobody watches.
    status_ = ScreenShareStatus{true, "10.10.0.2", 5900, n, "pw"};
  }
  int Disables() {
    std::lock_guard lk(mu_);
    return disables_;
  }
  // Moves the clock in 15 s steps, each once the viewer watcher (when one
  // runs) has reached its next wait.
  void Run(Duration total) {
    // A total that is not a multiple of 15 s is rounded up to the next step; the waits used below
    // are all multiples.
    for (Duration done{}; done < total; done += 15s) {
      const auto limit = std::chrono::steady_clock::now() + 5s;
      // Without this wait a step could pass before the watcher sleeps again, and an extension
      // would be missed. The watcher count is read again on each turn because the watcher may end
      // meanwhile, and the 5 s of real time keep a stuck one from hanging the test.
      while (Access::viewerWatchersRunning(*share_) > 0 && !clock_->WaitForSleep(15s, 1ms) &&
             std::chrono::steady_clock::now() < limit) {
      }
      clock_->Advance(15s);
    }
  }

  std::mutex mu_;
  ScreenShareStatus status_;
  int disables_ = 0;
};

// One action followed by the state expected after it. d matters only for Wait and viewers only for
// SetViewers.
struct Step {
  enum Kind { Approve, Manual, ApprovalOn, SetViewers, Wait } kind;
  Duration d{};  // Wait: how long; SetViewers: unused
  int viewers = 0;
  // Checked after the step.
  bool open = false;
  // The total since the scenario began, not the change made by this step.
  int disables = 0;
  // Text that must appear somewhere in the scenario's log so far; null skips the check.
  const char* line = nullptr;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(StayWindowTest, Table) {
  using K = Step::Kind;
  // Waits add up within a scenario. In the first, 4min45s is still inside the window and 15 s more
  // reach the five minutes. In the one re-checked each minute, viewers extend the window until
  // about minute 1, so it runs out by minute 6 and not at 5: that falls in the third 1min wait,
  // which logs the re-check, and the next minute finds no viewer and disables.
  const Scenario scenarios[] = {
      {"no viewer: off after five minutes",
       {{K::Approve, {}, 0, true, 0},
        {K::Wait, 4min + 45s, 0, true, 0},
        {K::Wait, 15s, 0, false, 1, "[screenshare-signal] approval window expired, no active viewers — disabling"}}},
      {"a viewer stays: stretched up to the hour, then off regardless",
       {{K::Approve, {}, 0, true, 0},
        {K::SetViewers, {}, 1, true, 0},
        {K::Wait, 59min + 45s, 0, true, 0},
        {K::Wait, 15s, 0, false, 1,
         "[screenshare-signal] approval window expired and 1h0m0s hard ceiling hit — disabling regardless of 1 "
         "active viewer(s)"}}},
      {"second approval after four minutes: five minutes from the second",
       {{K::Approve, {}, 0, true, 0},
        {K::Wait, 4min, 0, true, 0},
        {K::Approve, {}, 0, true, 0},
        {K::Wait, 4min + 45s, 0, true, 0},
        {K::Wait, 15s, 0, false, 1, "no active viewers — disabling"}}},
      {"switched on by hand: kept at expiry, window cleared",
       {{K::Manual, {}, 0, false, 0},
        {K::Approve, {}, 0, true, 0},
        {K::Wait, 5min, 0, false, 0,
         "[screenshare-signal] approval window expired but listener was manually enabled — keeping listener up "
         "(active viewers=0, hardCeilingHit=false)"},
        {K::Wait, 10min, 0, false, 0}}},
      {"approval switched on with viewers: not reopened, viewers re-checked each minute",
       {{K::Approve, {}, 0, true, 0},
        {K::SetViewers, {}, 1, true, 0},
        {K::Wait, 1min, 0, true, 0},
        {K::ApprovalOn, {}, 0, false, 0},
        {K::Wait, 15s, 0, false, 0},
        {K::Wait, 3min + 45s, 0, false, 0},
        {K::Wait, 1min, 0, false, 0,
         "[screenshare-signal] approval window expired but 1 viewer(s) still connected — re-checking in 1m0s"},
        {K::SetViewers, {}, 0, false, 0},
        {K::Wait, 1min, 0, false, 1, "no active viewers — disabling"}}},
      {"approval switched on with a viewer that stays: the hour still ends it",
       {{K::Approve, {}, 0, true, 0},
        {K::SetViewers, {}, 2, true, 0},
        {K::ApprovalOn, {}, 0, false, 0},
        {K::Wait, 59min + 45s, 0, false, 0},
        {K::Wait, 15s, 0, false, 1, "hard ceiling hit — disabling regardless of 2 active viewer(s)"}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // A new controller and clock for each scenario, so no window, timer or disable count carries
    // over.
    Fresh();
    base::CapturedLog log;
    int i = 0;
    for (const auto& s : sc.steps) {
      SCOPED_TRACE(i++);
      switch (s.kind) {
        case K::Approve:
          // The listener is reported as up only if it was down, so a repeated approval does not
          // wipe a viewer count set by an earlier step.
          if (!WorkerStatus().Enabled) Viewers(0);
          Access::extendStayWindow(*share_);
          break;
        case K::Manual:
          // Records the source that teardownTick looks for when it decides to keep the listener;
          // the next line then plays the worker reporting it up.
          share_->enableScreenShareWithSource("manual");
          Viewers(0);
          break;
        case K::ApprovalOn: Access::invalidateStayWindow(*share_); break;
        case K::SetViewers: Viewers(s.viewers); break;
        case K::Wait: Run(s.d); break;
      }
      EXPECT_EQ(Access::stayWindowOpen(*share_), s.open);
      EXPECT_EQ(Disables(), s.disables);
      if (s.line) {
        EXPECT_TRUE(log.Contains(s.line)) << log.Text();
      }
    }
    // At most one, rather than none: a watcher may still be in its last wait and not have noticed
    // that the window is gone.
    EXPECT_LE(Access::viewerWatchersRunning(*share_), 1);
  }
}

TEST_F(StayWindowTest, OneWatcherPerWindowAndItEndsWithTheListener) {
  Access::extendStayWindow(*share_);
  // The second approval renews the window but must not start a second watcher; the count of 1
  // below checks this.
  Access::extendStayWindow(*share_);
  Viewers(1);
  Run(15s);
  EXPECT_EQ(Access::viewerWatchersRunning(*share_), 1);
  {
    std::lock_guard lk(mu_);
    // An empty status says that the listener is down, so the watcher should return after its next
    // 15 s wait, well before the window expires.
    status_ = {};
  }
  Run(15s);
  const auto limit = std::chrono::steady_clock::now() + 5s;
  // The watcher ends on its own thread after the clock has moved, so its end is awaited in real
  // time.
  while (Access::viewerWatchersRunning(*share_) > 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Access::viewerWatchersRunning(*share_), 0);
}

// ---- Auto-start --------------------------------------------------------

class AutoStartTest : public StayWindowTest {
 protected:
  // Runs the watcher on a thread of the test's own; ended_ is set once it returns by itself or is
  // stopped.
  void Start() {
    watcher_ = std::jthread([this](std::stop_token st) {
      Access::screenShareAutoStartWatcher(*share_, st);
      ended_ = true;
    });
  }
  // One pass of the watcher: once it waits `interval`, move time by it.
  void Pass(Duration interval) {
    // Asking for this exact interval also checks the polling pace: a watcher sleeping 60 s does
    // not satisfy a wait for 5 s.
    ASSERT_TRUE(clock_->WaitForSleep(interval)) << "watcher not waiting " << goDuration(interval) << " at pass "
                                                << passes_;
    ++passes_;
    clock_->Advance(interval);
  }
  void WaitEnded() {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!ended_ && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended_);
  }
  void SetTunnel(const std::string& ip) {
    std::lock_guard lk(svc_.mu);
    svc_.live = {{"agent-1", "Head Office", "https://cp", ip}};
  }
  int passes_ = 0;
  std::atomic<bool> ended_{false};
  // Declared last and so destroyed first: the jthread requests a stop and joins while ended_,
  // which its thread writes, still exists.
  std::jthread watcher_;
};

TEST_F(AutoStartTest, NoTunnelWaitsUncountedThenEnablesWithinOnePass) {
  WriteSettings({.ScreenShareAutoStart = true});
  Start();
  // Thirty passes are far beyond the limit of 12 attempts, so still polling afterwards shows that
  // passes without a tunnel are not counted.
  for (int i = 0; i < 30; ++i) Pass(5s);
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 0u);
  // The tunnel is added while the watcher sleeps, so the very next pass sees it and not one
  // already under way.
  ASSERT_TRUE(clock_->WaitForSleep(5s));
  SetTunnel("10.10.0.2");
  Pass(5s);
  ASSERT_TRUE(clock_->WaitForSleep(60s)) << "the queued enable is not drained: slowed";
  EXPECT_EQ(Types(Access::drainWorkerActions(*share_)), (std::vector<std::string>{"screenshare-enable"}));
  EXPECT_EQ(Access::screenShareEnableSource(*share_), "manual");
}

TEST_F(AutoStartTest, WorkerNotDrainingSlowsToAMinuteAndNeverEnds) {
  base::CapturedLog log;
  WriteSettings({.ScreenShareAutoStart = true});
  SetTunnel("10.10.0.2");
  Start();
  Pass(5s);
  // The first pass queues one enable and switches to the slow pace; twenty more add one each,
  // which gives the 21 below. That is also past 12, so the watcher would have given up had these
  // passes counted.
  for (int i = 0; i < 20; ++i) Pass(60s);
  ASSERT_TRUE(clock_->WaitForSleep(60s));
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 21u);
  EXPECT_FALSE(ended_);
  const std::string text = log.Text();
  const std::string slow =
      "[screenshare-autostart] worker hasn't drained queue (1 action(s) pending) — slowing poll to 1m0s; will keep "
      "watching";
  EXPECT_NE(text.find(slow), std::string::npos) << text;
  // The search resumes after the first match, so a second slow-down message would be found.
  EXPECT_EQ(text.find("slowing poll", text.find(slow) + slow.size()), std::string::npos) << "logged once";
  EXPECT_EQ(text.find("attempt"), std::string::npos) << "nothing counted";
}

TEST_F(AutoStartTest, TwelveCountedAttemptsThenGivesUp) {
  base::CapturedLog log;
  WriteSettings({.ScreenShareAutoStart = true});
  SetTunnel("10.10.0.2");
  // A worker that takes each enable at once but never reports the listener up.
  std::atomic<int> taken{0};
  // The enable is drained inside the hook, so the watcher finds an empty queue and an unconfirmed
  // listener: the one combination that counts as an attempt. This also keeps the pace at 5 s for
  // all twelve passes.
  Fresh({.enableManual = [&] {
    auto st = share_->enableScreenShareWithSource("manual");
    taken += static_cast<int>(Access::drainWorkerActions(*share_).size());
    return st;
  }});
  Start();
  for (int i = 1; i <= 12; ++i) Pass(5s);
  WaitEnded();
  EXPECT_EQ(taken.load(), 12);
  EXPECT_TRUE(log.Contains("[screenshare-autostart] enable queued (attempt 12/12), waiting for confirmation"));
  EXPECT_TRUE(log.Contains("[screenshare-autostart] tray never confirmed after 12 attempts; giving up"));
}

TEST_F(AutoStartTest, OffQueuesNothingUntilSwitchedOnAndEndsWhenUp) {
  base::CapturedLog log;
  SetTunnel("10.10.0.2");
  Start();
  for (int i = 0; i < 5; ++i) Pass(5s);
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 0u);
  ASSERT_TRUE(clock_->WaitForSleep(5s));
  // Both changes are made while the watcher sleeps. The next pass then finds auto-start on and the
  // listener already up, and returns before it queues an enable.
  ASSERT_TRUE(share_->SetScreenShareAutoStart(true));
  share_->SetTrayScreenShareStatus({true, "10.10.0.2", 5900, 0, ""});
  Pass(5s);
  WaitEnded();
  EXPECT_TRUE(log.Contains("[screenshare-autostart] listener up; watcher exiting"));
  EXPECT_EQ(Access::pendingWorkerActionCount(*share_), 0u);
}

}  // namespace
}  // namespace qmesh::daemon::sharing
