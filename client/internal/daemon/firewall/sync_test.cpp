/*
 * Drives the sync task, the sweep and the collector against fake drivers, a fake control plane and
 * a real consent file, and checks what ends up on the interface, in the caches and in the log. A
 * test prepares a world, starts a sync task on its own thread and then polls with Eventually or
 * waits for whole passes, since the task works on its own schedule. Most scenarios turn on order:
 * a decision before or after a pass, a stop in the middle of a fetch, or two tasks on one
 * interface name. The recording notifier is shared by the worlds of this program, so it is cleared
 * before each fixture test and pending notifications are awaited after it.
 */
#include "client/internal/daemon/firewall/firewall.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "client/internal/agentapi/agentapi.h"
#include "base/log.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/fake_test_support.h"
#include "client/internal/daemon/firewall/test_support.h"

namespace qmesh::daemon {
namespace {

using namespace qmesh::daemon::testing;
using namespace ::testing;
namespace consent = clientfw::consent;

// Notifications of the backends' queues: what was shown and whether its
// context was still alive a moment after the notify began.
struct Recorded {
  consent::PendingNotification n;
  bool aliveAfter200ms = false;
};
struct RecordingNotifier : consent::Notifier {
  Status Notify(const base::Context& ctx, const consent::PendingNotification& n) override {
    // WaitFor returns true if the context ended within the 200 ms, which means the notification
    // was cut short. The wait is done before taking the lock, so Seen and Clear are not held up by
    // it.
    const bool cut = ctx.WaitFor(200ms);
    std::lock_guard lk(mu);
    seen.push_back({n, !cut});
    return Ok();
  }
  std::vector<Recorded> Seen() {
    std::lock_guard lk(mu);
    return seen;
  }
  void Clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }
  std::mutex mu;
  std::vector<Recorded> seen;
};
// Handed to each World as a shared pointer, so a test that builds several worlds has to clear it
// between them.
std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();

// A world whose queue notifies through the recording notifier.
struct World : FwWorld {
  explicit World(const Tweak& tweak = {})
      : FwWorld([&tweak](Backend::Options& o) {
          o.firewallHooks.queueNotifier = [] { return std::shared_ptr<consent::Notifier>(notifier); };
          // Runs last, so a test's own options win over the recording notifier.
          if (tweak) tweak(o);
        }) {}
};

// One sync task of the world's backend on its own thread, stopped and
// joined at the end.
class Task {
 public:
  // The world is captured by reference and must outlive the task; tests declare it first so that
  // it is destroyed last.
  Task(FwWorld& world, ConfigPtr cfg, std::shared_ptr<FakeResolver> resolver)
      : resolver(std::move(resolver)), stop(std::make_shared<StopSignal>()) {
    // The constructor's parameter has the member's name and was already moved from, so the thread
    // has to take this->resolver.
    thread = std::thread([&world, cfg = std::move(cfg), r = this->resolver, s = stop] { world.RunSync(cfg, r, s); });
  }
  ~Task() { Stop(); }
  // May be called more than once: a test stops the task to look at the result, and the destructor
  // calls it again without giving the signal or joining twice.
  void Stop() {
    if (!stop->Given()) stop->Give();
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<FakeResolver> resolver;
  StopPtr stop;
  std::thread thread;
};

class FwSync : public ::testing::Test {
 protected:
  void SetUp() override { notifier->Clear(); }
  // Without this wait a late notification of one test could be recorded after the next test's
  // Clear.
  void TearDown() override { w.Queue().WaitNotifications(); }
  World w;
};

TEST_F(FwSync, RulesWithoutSourceAreCachedButNotEnforced) {
  auto cfg = w.Store("agent-1", "Lab");
  // Given in reverse order on purpose: the snapshot below has to come back sorted, r1 before r2.
  w.api->Set(true, {FwRule("r2", "10.77.0.1", 22), FwRule("r1", "", 80)});
  {
    // The inner scope stops and joins the task at its end, so the checks after it see the state
    // following the removal.
    Task t(w, cfg, std::make_shared<FakeResolver>("utun"));
    // A present but empty rule-set differs from none: present means the block is in place with no
    // rule allowed, nullopt means the interface has no filters.
    ASSERT_TRUE(Eventually([&] { return w.fw.On("utun").has_value(); }));
    EXPECT_THAT(*w.fw.On("utun"), ElementsAre());  // r2 pending: nothing allowed yet
    ASSERT_TRUE(Eventually([&] { return !w.State().statuses.latest().empty(); }));
    const auto snap = w.State().rules.snapshot();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0].Rule.RuleID, "r1");
    EXPECT_EQ(snap[1].Rule.RuleID, "r2");
    EXPECT_TRUE(w.Fw().EnabledForOrg());
    // Just r2 is pending; r1 has no source address and never reaches the queue.
    EXPECT_EQ(w.Queue().Len(), 1u);
    EXPECT_THAT(w.urls, ElementsAre("https://cp.test"));
    EXPECT_THAT(w.api->tokens, Contains("tok"));
    // A decision kicks the task: the approved rule is applied at once.
    ASSERT_TRUE(FirewallTestAccess::DecidePending(w.Fw(), "r2", "approved"));
    ASSERT_TRUE(Eventually([&] {
      auto on = w.fw.On("utun");
      return on && *on == std::vector<std::string>{"r2"};
    }));
    ASSERT_TRUE(Eventually([&] {
      auto l = w.State().statuses.latest();
      return l["agent-1"]["r2"].Status == "approved";
    }));
    // Taking hands the reports over and clears them, so the second take below finds nothing.
    const auto taken = w.State().statuses.take("agent-1");
    EXPECT_EQ(taken, (std::vector<StatusReport>{{"r2", "approved", ""}}));
    EXPECT_TRUE(w.State().statuses.take("agent-1").empty());
  }
  EXPECT_FALSE(w.fw.On("utun").has_value()) << "the stopped task removes the interface's rule-set";
  // Each driver that was built has been released, which shows that the task closes its engine
  // session.
  EXPECT_EQ(w.fw.drivers, w.fw.released);
}

TEST_F(FwSync, ManagedFirewallTurnedOffKeepsFiltersUntilStop) {
  auto cfg = w.Store("agent-1", "Lab");
  // Saved before the task starts, so the first pass applies r1 without leaving it pending.
  ASSERT_TRUE(consent::Store::Load(w.ConsentPath()).value()->SetDecision("r1", "approved", "user"));
  w.api->Set(true, {FwRule("r1", "10.77.0.1", 22)});
  Task t(w, cfg, std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return !w.State().statuses.latest().empty(); }));
  w.api->Set(false, {});
  w.Kicks().KickAll();
  ASSERT_TRUE(Eventually([&] { return !w.Fw().EnabledForOrg(); }));
  EXPECT_TRUE(w.State().rules.snapshot().empty());
  EXPECT_TRUE(w.State().statuses.latest().empty());
  // The pass that saw the feature off cleared the caches but left r1 allowed; the rule-set goes
  // only with the stop below.
  EXPECT_THAT(*w.fw.On("utun"), ElementsAre("r1"));
  t.Stop();
  EXPECT_FALSE(w.fw.On("utun").has_value());
}

TEST_F(FwSync, ThirdConsecutive401LogsReimportOnceThenSendsNothing) {
  base::CapturedLog log;
  auto cfg = w.Store("agent-1", "Lab");
  w.api->error = agentapi::APIError{401, "", "unauthorized"}.ToError();
  Task t(w, cfg, std::make_shared<FakeResolver>("utun"));
  // Waits for the registration first, since a kick sent before it would not reach the task.
  ASSERT_TRUE(Eventually([&] { return w.Kicks().Registered() == 1; }));
  // The first pass makes call 1. Each round then kicks and waits for its call, so calls 2 and 3
  // come from separate passes.
  for (int i = 2; i <= 3; ++i) {
    w.Kicks().KickAll();
    ASSERT_TRUE(Eventually([&] { return w.api->Calls() >= i; }));
  }
  // Each wait returns once the task finished a pass that began after it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.AskAllAndWait(5s));
  // Passes still run after the third 401, but they return before the request, so the count stays
  // at 3.
  EXPECT_EQ(w.api->Calls(), 3);
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[firewall] Lab: GetConfig failed: agentapi: HTTP 401: unauthorized"));
  EXPECT_THAT(text, HasSubstr("[firewall] Lab: 3 consecutive 401s — connection [Lab] needs to be re-imported from "
                              "the dashboard. Backing off to 5m0s; download a fresh .qmesh and run `qmesh "
                              "connections import <file>` to recover."));
  // The first and the last occurrence are at the same place, so the message was logged exactly
  // once.
  EXPECT_EQ(text.find("consecutive 401s"), text.rfind("consecutive 401s"));
}

TEST_F(FwSync, EmptyTokenEndsCyclesSilently) {
  base::CapturedLog log;
  auto cfg = w.Store("agent-1", "Lab", "");
  Task t(w, cfg, std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return w.Kicks().Registered() == 1; }));
  // Proves that a full pass took place; otherwise zero calls could just mean that none had run
  // yet.
  ASSERT_TRUE(w.AskAllAndWait(5s));
  EXPECT_EQ(w.api->Calls(), 0);
  // Checked while the task is still running, because its stop logs a line with this prefix.
  EXPECT_THAT(log.Text(), Not(HasSubstr("[firewall] Lab:")));
}

TEST_F(FwSync, StopDuringFetchStoresNothingAndRemovesTheRuleSet) {
  auto cfg = w.Store("agent-1", "Lab");
  {
    std::lock_guard lk(w.fw.mu);
    // Seeded by hand because the blocked pass never gets to apply anything; its disappearance
    // therefore shows the removal on stop.
    w.fw.applied["utun"] = {"old"};
  }
  w.api->block = true;
  Task t(w, cfg, std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return w.api->Calls() == 1; }));
  // The join can finish while the fetch is blocked because the stop cancels the context the fetch
  // runs with.
  t.Stop();
  EXPECT_TRUE(w.State().statuses.latest().empty());
  EXPECT_FALSE(w.fw.On("utun").has_value());
}

// A site switch on the same interface name: the stopped task's removal must
// not wipe what its successor applied.
TEST_F(FwSync, StoppedTaskNeverRemovesItsSuccessorsRuleSet) {
  ASSERT_TRUE(consent::Store::Load(w.ConsentPath()).value()->SetDecision("r1", "approved", "user"));
  w.api->Set(true, {FwRule("r1", "10.77.0.1", 22)});
  auto a = std::make_unique<Task>(w, w.Store("agent-1", "Old"), std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return w.fw.Count("apply utun") == 1; }));
  // Holds the old task's resolver once the stop is given, so its name lookup before the removal
  // waits until Release.
  a->resolver->HoldAfterStop(a->stop);
  a->stop->Give();  // the old task now waits just before its removal
  // The second task draws a newer generation and claims "utun" while the first is held, so the
  // first one's later claim is refused.
  Task b(w, w.Store("agent-2", "New"), std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return w.fw.Count("apply utun") == 2; }));
  a->resolver->Release();
  a->Stop();
  EXPECT_EQ(w.fw.Count("remove utun"), 0u);
  EXPECT_THAT(*w.fw.On("utun"), ElementsAre("r1"));
  // The successor still owns the interface, so its stop does remove the rule-set: one removal in
  // total.
  b.Stop();
  EXPECT_EQ(w.fw.Count("remove utun"), 1u);
}

TEST_F(FwSync, PerRuleNotificationOutlivesTheReconcileThatQueuedIt) {
  w.api->Set(true, {FwRule("r1", "10.77.0.1", 22)});
  Task t(w, w.Store("agent-1", "Lab"), std::make_shared<FakeResolver>("utun"));
  // The task keeps running through the 200 ms in the notifier, while the pass that queued r1 has
  // long returned. A context tied to the pass would show as cut here.
  ASSERT_TRUE(Eventually([&] { return notifier->Seen().size() == 1; }));
  const auto seen = notifier->Seen();
  EXPECT_EQ(seen[0].n.RuleID, "r1");
  EXPECT_FALSE(seen[0].n.Consolidated);
  EXPECT_TRUE(seen[0].aliveAfter200ms) << "the toast's context ended with the reconcile";
}

TEST_F(FwSync, FirstPassWithSeveralNewRulesNotifiesOnceConsolidated) {
  struct Case {
    std::vector<std::string> alreadyQueued;
    bool consolidated;
  };
  // With an empty queue the first pass goes from 0 to 3 pending and consolidates. With x1 and x2
  // already queued it goes from 2 to 5 and does not.
  for (const auto& c : std::vector<Case>{{{}, true}, {{"x1", "x2"}, false}}) {
    World world;
    notifier->Clear();
    // The address is built from the digit in the name: "x1" becomes 10.9.9.1.
    for (const auto& id : c.alreadyQueued)
      world.Queue().Add(base::Context::Background(), {id, "10.9.9." + id.substr(1), 1, "tcp"});
    world.api->Set(true, {FwRule("r1", "10.77.0.1", 22), FwRule("r2", "10.77.0.2", 22), FwRule("r3", "10.77.0.3", 22)});
    {
      Task t(world, world.Store("agent-1", "Lab"), std::make_shared<FakeResolver>("utun"));
      ASSERT_TRUE(Eventually([&] { return world.Queue().Len() == c.alreadyQueued.size() + 3; }));
      // Awaited before the task stops, because the stop would cancel the context these
      // notifications run with.
      world.Queue().WaitNotifications();
    }
    int consolidated = 0;
    for (const auto& r : notifier->Seen())
      if (r.n.Consolidated) ++consolidated;
    EXPECT_EQ(consolidated, c.consolidated ? 1 : 0) << c.alreadyQueued.size();
  }
}

// Each backend has its own pending queue, made with its own hooks' notifier;
// it goes with its backend once its notifications have ended.
TEST_F(FwSync, EachBackendHasItsOwnQueue) {
  // Held outside the inner scope so that it can still be read after its backend is gone.
  auto theirs = std::make_shared<RecordingNotifier>();
  {
    FwWorld other([theirs](Backend::Options& o) {
      o.firewallHooks.queueNotifier = [theirs] { return std::shared_ptr<consent::Notifier>(theirs); };
    });
    ASSERT_TRUE(other.Queue().Add(base::Context::Background(), {"r1", "10.77.0.1", 22, "tcp"}));
    EXPECT_EQ(w.Queue().Len(), 0u);
    ASSERT_TRUE(w.Queue().Add(base::Context::Background(), {"r2", "10.77.0.2", 22, "tcp"}));
    EXPECT_EQ(other.Queue().Len(), 1u);
    EXPECT_THAT(other.Queue().List(), ElementsAre(Field(&consent::PendingEntry::RuleID, "r1")));
  }  // its notification is still under way here
  // Read without any wait: if the backend's destruction did not wait for its notifications, the
  // list would still be empty, as the notifier sleeps before it records.
  const auto seen = theirs->Seen();
  ASSERT_EQ(seen.size(), 1u) << "the notification outlived its backend";
  EXPECT_EQ(seen[0].n.RuleID, "r1");
  w.Queue().WaitNotifications();
  const auto mine = notifier->Seen();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].n.RuleID, "r2");
}

TEST_F(FwSync, DisabledTaskOnlyWaitsForStop) {
  struct Case {
    std::optional<Error> driverError;
    bool badConsent;
    std::string line;
  };
  // One case for each reason a task is disabled: unsupported driver, failed driver and a consent
  // file that does not parse. The last line is only a prefix, since Contains needs no more.
  for (const auto& c : std::vector<Case>{
           {clientfw::ErrDriverNotSupported, false,
            "[firewall] Lab: driver not supported on this platform; client-side enforcement disabled (waiting for "
            "stop)"},
           {Error("boom"), false, "[firewall] Lab: driver construction failed: boom (disabled, waiting for stop)"},
           {std::nullopt, true, "[firewall] Lab: consent store load failed: consent: parse"},
       }) {
    FwWorld world;
    base::CapturedLog log;
    world.driverError = c.driverError;
    if (c.badConsent) {
      ASSERT_TRUE(base::WriteFile(world.ConsentPath(), "{nope", 0600));
    }
    Task t(world, world.Store("agent-1", "Lab"), std::make_shared<FakeResolver>("utun"));
    ASSERT_TRUE(Eventually([&] { return log.Contains(c.line); })) << log.Text();
    t.Stop();
    EXPECT_EQ(world.api->Calls(), 0);
    // This line belongs to the normal end of a task; a disabled one returns before it ever gets
    // there.
    EXPECT_FALSE(log.Contains("sync stopped"));
  }
}

TEST_F(FwSync, ConsentCacheFollowsTheFile) {
  const std::string path = w.ConsentPath();
  auto load = [&] { return w.LoadConsentCached(path); };
  auto missing1 = load().value();
  // Both stores are kept alive while they are compared, so equal pointers could not come from a
  // reused address.
  auto missing2 = load().value();
  EXPECT_NE(missing1, missing2) << "a missing file is loaded afresh every time";
  EXPECT_EQ(missing1->Killswitch(), "on");
  ASSERT_TRUE(consent::Store::Load(path).value()->SetKillswitch("off"));
  auto first = load().value();
  EXPECT_EQ(first->Killswitch(), "off");
  EXPECT_EQ(load().value(), first) << "unchanged file: the cached store";
  // Written through a separate store, so the cache can learn of the change only from the file.
  ASSERT_TRUE(consent::Store::Load(path).value()->SetDecision("r1", "denied", "user"));
  auto changed = load().value();
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->GetDecision("r1").first, "denied");
  ASSERT_TRUE(base::WriteFile(path, "{bad", 0600));
  // A broken file gives an error, not the last good store, so a pass skips its cycle instead of
  // enforcing outdated decisions.
  EXPECT_FALSE(load());
}

TEST_F(FwSync, PolicyFromEnvironmentOverridesAndPersists) {
  struct Case {
    std::string env, stored, want, file;
  };
  // A valid value in the environment wins and is written to the file. "Auto-Approve" does not
  // match because of its case, so the stored "block-new" stands. With neither set, the result is
  // "prompt".
  for (const auto& c : std::vector<Case>{{"auto-approve", "prompt", "auto-approve", "auto-approve"},
                                         {"Auto-Approve", "block-new", "block-new", "block-new"},
                                         {"", "", "prompt", "prompt"}}) {
    FwWorld world;
    if (!c.stored.empty()) {
      ASSERT_TRUE(consent::Store::Load(world.ConsentPath()).value()->SetPolicy(c.stored));
    }
    base::ScopedEnv env("QMESH_FIREWALL_POLICY", c.env);
    EXPECT_EQ(world.ResolvePolicy(), c.want) << c.env;
    EXPECT_EQ(consent::Store::Load(world.ConsentPath()).value()->Policy(), c.file) << c.env;
  }
  FwWorld world;
  // The unreadable file costs only the stored policy: the log reports the fallback to "prompt",
  // yet the value from the environment is still returned.
  ASSERT_TRUE(base::WriteFile(world.ConsentPath(), "[", 0600));
  base::ScopedEnv env("QMESH_FIREWALL_POLICY", "block-new");
  base::CapturedLog log;
  EXPECT_EQ(world.ResolvePolicy(), "block-new");
  EXPECT_TRUE(log.Contains("(falling back to safe default \"prompt\")"));
}

TEST(FwCaches, SnapshotSortsByAgentThenRule) {
  RunningBackend running;
  auto& backend = running.backend();
  auto& rules = FirewallTestAccess::StateOf(backend.Firewall()).rules;
  rules.set("b", {FwRule("z", "", 1), FwRule("a", "", 2)});
  rules.set("a", {FwRule("m", "", 3)});
  // An agent with an empty list adds no entry to the snapshot, so "c" does not appear below.
  rules.set("c", {});
  std::vector<std::string> got;
  for (const auto& r : rules.snapshot()) got.push_back(r.AgentID + "/" + r.Rule.RuleID);
  EXPECT_THAT(got, ElementsAre("a/m", "b/a", "b/z"));
  for (const char* id : {"a", "b", "c"}) backend.Firewall().DropAgent(id);
  EXPECT_TRUE(rules.snapshot().empty());
}

// The production services keep the 401 record in the table of the backend
// they are made for, which the heartbeat shares, not in another backend's.
TEST(FwDefaults, UnauthorizedRecordIsTheGivenBackends) {
  RunningBackend running;
  // This backend is never started; its services have to work on its own table even while another
  // backend is running.
  Backend other(Backend::Options{});
  Services& d = other.FirewallServices();
  Services& theirs = running.backend().FirewallServices();
  // The pair is the count and whether this call made the agent unauthorized. It is (1, false), (2,
  // false), then (3, true), and the agent reads as unauthorized only from the third on.
  EXPECT_EQ(d.MarkAgentUnauthorized("agent-1"), std::pair(1, false));
  EXPECT_EQ(d.MarkAgentUnauthorized("agent-1"), std::pair(2, false));
  EXPECT_FALSE(d.IsAgentUnauthorized("agent-1"));
  EXPECT_EQ(d.MarkAgentUnauthorized("agent-1"), std::pair(3, true));
  EXPECT_TRUE(d.IsAgentUnauthorized("agent-1"));
  EXPECT_TRUE(other.Auth().IsUnauthorized("agent-1"));
  EXPECT_FALSE(theirs.IsAgentUnauthorized("agent-1"));
  // Not even a count has been recorded in the other backend.
  EXPECT_FALSE(running.backend().Auth().Get("agent-1").has_value());
}

TEST_F(FwSync, CollectorSparesLiveInterfacesAndSweepRemovesAll) {
  FakeWorld tunnels(w.backend());  // live tunnels report "utun"
  tunnels.Store("agent-1", "Lab");
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("agent-1"));
  {
    std::lock_guard lk(w.fw.mu);
    // "gone1" has no rules but is still listed as a rule-set, so it has to be collected as well:
    // two orphans in total.
    w.fw.applied = {{"utun", {"r1"}}, {"gone0", {"r2"}}, {"gone1", {}}};
  }
  base::CapturedLog log;
  // Works on the world's shared firewall state, so its removals show up in w.fw.
  FakeDriver driver(&w.fw);
  w.CollectOrphans(&driver);
  EXPECT_TRUE(w.fw.On("utun").has_value());
  EXPECT_FALSE(w.fw.On("gone0").has_value());
  EXPECT_TRUE(log.Contains("[firewall-gc] removed 2 orphan rule-sets (ifnames: gone0, gone1)"));
  {
    std::lock_guard lk(w.fw.mu);
    w.fw.applied["gone2"] = {};
  }
  // The sweep ignores live tunnels: "utun", spared by the collector above, is removed here along
  // with "gone2".
  w.SweepOrphans();
  EXPECT_TRUE(log.Contains(
      "[firewall] startup sweep: removed 2 orphan rule-sets across 2 interfaces (ifnames: gone2, utun)"));
  EXPECT_TRUE(w.fw.applied.empty());
  w.backend().Tunnels().DisconnectAll();
}

TEST_F(FwSync, CollectorRunsEveryPeriodUntilStopped) {
  // A short period lets the test see a collection quickly; the first one comes only after a full
  // period has passed.
  World world([](Backend::Options& o) { o.firewallTimings.gcPeriod = std::chrono::milliseconds(20); });
  {
    std::lock_guard lk(world.fw.mu);
    world.fw.applied["gone0"] = {};
  }
  base::CapturedLog log;
  auto gc = world.StartCollector();
  EXPECT_TRUE(Eventually([&] { return !world.fw.On("gone0").has_value(); }));
  gc->StopAndJoin();
  EXPECT_TRUE(Eventually([&] { return log.Contains("[firewall-gc] stopped"); }));
  EXPECT_TRUE(Eventually([&] { return world.fw.drivers == world.fw.released; }));
}

// The kill switch answers only once its state is enforced: "off" leaves no
// filter on the interface, even while passes that read "on" are running;
// "on" has the block in place.
TEST_F(FwSync, KillSwitchAnswersOnlyOnceEnforced) {
  w.api->Set(true, {FwRule("r1", "10.77.0.1", 22)});
  Task t(w, w.Store("agent-1", "Lab"), std::make_shared<FakeResolver>("utun"));
  ASSERT_TRUE(Eventually([&] { return w.fw.On("utun").has_value(); }));
  std::atomic<bool> done{false};
  // Passes all the time, so some read the consent just before each save.
  std::thread kicker([&] {
    // The upper bound ends the thread's loop even if done is never set.
    for (int i = 0; i < 2'000'000 && !done; ++i) {
      w.Kicks().KickAll();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(w.Fw().SetKillswitch("off"));
    // Read directly, without Eventually: the answer itself is the promise that no running pass
    // will put the filters back.
    EXPECT_FALSE(w.fw.On("utun").has_value()) << "filters remain after \"off\" answered (round " << i << ")";
    ASSERT_TRUE(w.Fw().SetKillswitch("on"));
    EXPECT_TRUE(w.fw.On("utun").has_value()) << "no block after \"on\" answered (round " << i << ")";
    if (HasFailure()) break;
  }
  // Must be set before the join, or the join would wait until the loop above had used up its
  // rounds.
  done = true;
  kicker.join();
}

// With no running task there is no pass to wait for.
TEST_F(FwSync, NoRunningTaskMeansNoPassToWaitFor) {
  ASSERT_TRUE(w.Fw().SetKillswitch("on"));
  // Succeeds with a timeout of zero because no task has joined the passes, so there is nothing to
  // wait for.
  EXPECT_TRUE(w.AskAllAndWait(0ms));
}

}  // namespace
}  // namespace qmesh::daemon
