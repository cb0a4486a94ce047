/*
 * Tests the sampler from the bottom up: interval parsing, the ring, the rate and path functions,
 * then the Poller as a whole. Most Poller tests use Fixture, which pairs a scripted backend with a
 * hand-moved clock and calls Tick directly, so no thread runs and rates come out exact. Only
 * StartAndStop uses the real sampling thread and real sleeps. Because Snapshot caches by the same
 * fake clock, tests must move time or tick successfully to see fresh data.
 */
#include "client/internal/wgstats/wgstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "base/env.h"
#include "base/json.h"

namespace qmesh::wgstats {
namespace {

using namespace std::chrono_literals;
using tunnel::PeerStats;

// A whole second, so converting it to a Unix handshake time and back loses nothing.
const TimePoint T0 = Clock::from_time_t(1'700'000'000);

// Answers Stats from a script: a list of peers, or an error when `fail` is set.
class ScriptedBackend : public StatsBackend {
 public:
  std::vector<PeerStats> peers;
  bool fail = false;
  // Atomic because StartAndStop reads it while the sampling thread increments it.
  std::atomic<int> calls{0};
  Result<std::vector<PeerStats>> Stats() override {
    ++calls;
    if (fail) return Fail("IpcGet: device gone");
    return peers;
  }
};

struct Fixture {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::vector<std::string> lines;
  TimePoint now = T0;
  std::unique_ptr<Poller> poller;
  Fixture() {
    // Both callbacks capture `this`, so a Fixture must stay where it was built. The poller is
    // declared last and therefore destroyed first, while the members its callbacks use still
    // exist.
    poller = Poller::New(backend, 5s, 0, [this](std::string_view l) { lines.emplace_back(l); });
    poller->SetNowFn([this] { return now; });
  }
  // One tick, `step` after the previous one.
  void TickAt(Duration step) {
    // The clock moves before the tick, so the sample carries the new time.
    now += step;
    poller->Tick();
  }
  std::vector<PeerSnapshot> Snap() {
    auto s = poller->Snapshot(60s);
    EXPECT_TRUE(s.has_value());
    return s ? *s : std::vector<PeerSnapshot>{};
  }
};

TEST(SampleInterval, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {{std::nullopt, 5s}, {"", 5s}, {"0", 5s}, {"-3", 5s}, {"abc", 5s}, {"2", 2s}, {"2s", 5s}, {"+7", 7s}};
  for (const auto& c : cases) {
    // An empty optional stands for the variable being unset, as opposed to set to "".
    base::ScopedEnv env("QMESH_BW_SAMPLE_SEC", c.value);
    EXPECT_EQ(SampleIntervalFromEnv(), c.want) << c.value.value_or("(unset)");
    // A zero interval sends New to the environment, so it must agree with the direct call.
    EXPECT_EQ(Poller::New(nullptr, 0s, 0)->SampleInterval(), c.want);
  }
  base::ScopedEnv env("QMESH_BW_SAMPLE_SEC", "9");
  // An explicit interval wins over the 9 s in the environment, and a negative capacity falls back
  // to the default.
  auto p = Poller::New(nullptr, 3s, -1);
  EXPECT_EQ(p->SampleInterval(), 3s);
  EXPECT_EQ(p->RingCap(), 60);
}

TEST(Ring, WrapsAndFindsByAge) {
  Ring r(3);
  EXPECT_FALSE(r.Newest().has_value());
  EXPECT_FALSE(r.Oldest().has_value());
  // The fourth push overwrites the first: the slots then hold 4, 2, 3, and the next write would go
  // to the slot holding 2, the oldest.
  for (int i = 1; i <= 4; ++i) r.Push({T0 + std::chrono::seconds(i), static_cast<uint64_t>(i), 0});
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_EQ(r.Cap(), 3u);
  EXPECT_EQ(r.Newest()->Rx, 4u);
  EXPECT_EQ(r.Oldest()->Rx, 2u);
  struct Case {
    Duration window;
    std::optional<uint64_t> rx;
  } cases[] = {{0s, 4}, {1s, 3}, {2s, 2}, {3s, std::nullopt}, {1500ms, 2}};
  // Ages at T0 + 4 s are 0, 1 and 2 s. A window of 1.5 s skips the 1 s sample and takes the 2 s
  // one; 3 s is older than anything kept.
  for (const auto& c : cases) {
    const auto s = r.At(c.window, T0 + 4s);
    ASSERT_EQ(s.has_value(), c.rx.has_value()) << c.window.count();
    if (s) {
      EXPECT_EQ(s->Rx, *c.rx) << c.window.count();
    }
  }
  r.Reset();
  EXPECT_EQ(r.Len(), 0u);
  // A capacity of 0 is raised to 1, so Push has a slot to write to.
  EXPECT_EQ(Ring(0).Cap(), 1u);
}

TEST(CurrentBps, Table) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    Duration window;
    bool ok;
    double rx, tx, span;
    size_t len_after;
  } cases[] = {
      {"empty", {}, 60s, false, 0, 0, 0, 0},
      {"one sample", {{T0, 10, 10}}, 60s, false, 0, 0, 0, 1},
      {"200 ms apart", {{T0, 0, 0}, {T0 + 200ms, 1000, 1000}}, 60s, false, 0, 0, 0, 2},
      {"250 ms apart", {{T0, 0, 0}, {T0 + 250ms, 1000, 500}}, 60s, true, 4000, 2000, 0.25, 2},
      {"less history than the window", {{T0, 0, 0}, {T0 + 5s, 500, 0}, {T0 + 10s, 1000, 100}}, 60s, true, 100, 10, 10, 3},
      {"base is the newest old enough",
       {{T0, 0, 0}, {T0 + 50s, 100, 0}, {T0 + 60s, 1000, 0}, {T0 + 70s, 1500, 0}, {T0 + 120s, 7000, 1200}},
       60s, true, 100, 20, 60, 5},
      {"received counter went down", {{T0, 1000, 0}, {T0 + 5s, 10, 0}}, 60s, false, 0, 0, 0, 1},
      {"sent counter went down", {{T0, 0, 50}, {T0 + 5s, 10, 40}}, 60s, false, 0, 0, 0, 1},
  };
  // In the "newest old enough" case the last sample is at 120 s and the window 60 s. The sample at
  // 70 s is only 50 s older, so the base is the one at 60 s: (7000 - 1000) / 60 = 100 received and
  // 1200 / 60 = 20 sent.
  for (const auto& c : cases) {
    Ring r(60);
    for (const auto& s : c.samples) r.Push(s);
    // Two seconds after the last sample, which is why AgeSec is 2 in every non-empty case,
    // including those without a rate.
    const TimePoint now = c.samples.empty() ? T0 : c.samples.back().Time + 2s;
    const Rate got = CurrentBps(r, c.window, now);
    EXPECT_EQ(got.Ok, c.ok) << c.name;
    EXPECT_DOUBLE_EQ(got.BpsRx, c.rx) << c.name;
    EXPECT_DOUBLE_EQ(got.BpsTx, c.tx) << c.name;
    EXPECT_DOUBLE_EQ(got.SpanSec, c.span) << c.name;
    // The length tells a restarted ring from one that merely had no rate: a counter that fell
    // leaves 1 sample, while too short a span leaves both.
    EXPECT_EQ(r.Len(), c.len_after) << c.name;
    if (!c.samples.empty()) {
      EXPECT_DOUBLE_EQ(got.AgeSec, 2) << c.name;
      EXPECT_EQ(r.Newest()->Rx, c.samples.back().Rx) << c.name;
    }
  }
}

TEST(InferPath, Table) {
  const int64_t t0 = Clock::to_time_t(T0);
  struct Case {
    int64_t handshake;
    const char* endpoint;
    const char* server;
    const char* want;
  } cases[] = {
      {0, "198.18.0.1:51820", "198.18.0.1:51820", "unknown-stale"},
      {t0 - 181, "198.18.0.5:1", "", "unknown-stale"},
      {t0 - 180, "198.18.0.5:1", "", "direct"},
      {t0 - 10, "198.18.0.1:51820", "198.18.0.1:51820", "relay-fallback"},
      {t0 - 10, "198.18.0.5:51820", "198.18.0.1:51820", "direct"},
      {t0 - 10, "", "", "direct"},
      // Compared as text: a name is not its address.
      {t0 - 10, "198.18.0.1:51820", "relay.example:51820", "direct"},
  };
  // The limit is exclusive: a handshake exactly 180 s old still counts as fresh, 181 s does not.
  // An empty server endpoint never matches, even against an empty peer endpoint.
  for (const auto& c : cases) {
    PeerStats p{"k", 0, 0, c.handshake, c.endpoint};
    EXPECT_EQ(InferPath(p, c.server, T0), c.want) << c.handshake << " " << c.endpoint;
  }
}

TEST(Poller, FailuresAreLoggedAtFourThenEverySixtieth) {
  Fixture f;
  f.backend->peers = {{"A", 1, 1, 0, ""}};
  f.TickAt(5s);
  f.backend->fail = true;
  for (int i = 0; i < 3; ++i) f.TickAt(5s);
  EXPECT_TRUE(f.lines.empty());
  // Continues the same run of failures up to 125 in a row, past the reports at 4, 60 and 120 but
  // short of 180.
  for (int i = 3; i < 125; ++i) f.TickAt(5s);
  EXPECT_THAT(f.lines, ::testing::ElementsAre(
                           "[wgstats] backend Stats() failing (4 consecutive): IpcGet: device gone",
                           "[wgstats] backend Stats() failing (60 consecutive): IpcGet: device gone",
                           "[wgstats] backend Stats() failing (120 consecutive): IpcGet: device gone"));
  f.backend->fail = false;
  f.TickAt(5s);
  EXPECT_EQ(f.lines.back(), "[wgstats] backend Stats() recovered after 125 consecutive failures");
  // A second good tick logs nothing, since the first one reset the failure count.
  f.TickAt(5s);
  EXPECT_EQ(f.lines.size(), 4u);
}

TEST(Poller, MissingPeerIsDroppedOnTheTenthTick) {
  Fixture f;
  f.backend->peers = {{"A", 1, 1, 0, ""}, {"B", 1, 1, 0, ""}};
  f.TickAt(5s);
  f.backend->peers = {{"B", 2, 2, 0, ""}};
  auto has_a = [&] {
    f.now += 2s;  // past the snapshot cache
    for (const auto& s : f.Snap()) {
      if (s.PublicKey == "A") return true;
    }
    return false;
  };
  // A was last seen on tick 1, so these are ticks 2 to 10 and the gap reaches at most 9. Every
  // third one fails.
  for (int i = 1; i <= 9; ++i) {
    // Failed ticks count as well.
    f.backend->fail = (i % 3 == 0);
    f.TickAt(5s);
    EXPECT_TRUE(has_a()) << "tick " << i;
  }
  f.backend->fail = false;
  // Tick 11 makes the gap 10. It has to succeed, because a failed tick returns before peers are
  // dropped.
  f.TickAt(5s);
  EXPECT_FALSE(has_a());
  EXPECT_EQ(f.Snap().size(), 1u);
}

TEST(Poller, SnapshotIsCachedForOneSecond) {
  Fixture f;
  f.backend->peers = {{"A", 100, 0, 0, ""}};
  f.TickAt(5s);
  f.backend->peers = {{"A", 600, 0, 0, ""}};
  f.TickAt(5s);
  const auto first = f.Snap();
  ASSERT_EQ(first.size(), 1u);
  // 500 bytes in the 5 s between the two samples.
  EXPECT_DOUBLE_EQ(first[0].BpsRx, 100);
  // A failed tick leaves the cache in place.
  f.backend->fail = true;
  // A zero step keeps the clock still, so only the failure itself could drop the cache; half a
  // second later the cached result is still young enough.
  f.TickAt(0s);
  f.now += 500ms;
  EXPECT_EQ(f.Snap(), first);
  // A successful one drops it.
  f.backend->fail = false;
  f.backend->peers = {{"A", 1100, 0, 0, ""}};
  // The clock is still within the cached second, so seeing 1100 below proves that the tick dropped
  // the cache.
  f.TickAt(0s);
  const auto third = f.Snap();
  EXPECT_EQ(third[0].RxBytes, 1100u);
  // Later readers within the second share the result, whatever window they ask.
  EXPECT_EQ(*f.poller->Snapshot(1s), third);
}

TEST(Poller, SnapshotFieldsAndPaths) {
  Fixture f;
  const int64_t t = Clock::to_time_t(T0);
  f.poller->SetServer("198.18.0.1:51820", "SERVER");
  f.backend->peers = {{"SERVER", 0, 0, 0, "198.18.0.1:51820"},
                      {"FALLBACK", 0, 0, t, "198.18.0.1:51820"},
                      {"DIRECT", 0, 0, t, "198.18.0.9:40000"},
                      {"STALE", 0, 0, t - 400, "198.18.0.9:40001"}};
  f.TickAt(0s);
  // Every peer gains 5000 bytes over the coming 5 s step, hence 1000 B/s.
  for (auto& p : f.backend->peers) p.RxBytes = 5000;
  f.TickAt(5s);
  // Moves only the clock: the sample age grows to 1.5 s while the rate window stays at the 5 s
  // between samples.
  f.now += 1500ms;
  std::map<std::string, PeerSnapshot> by_key;
  for (const auto& s : f.Snap()) by_key[s.PublicKey] = s;
  EXPECT_EQ(by_key["SERVER"].Path, "relay");  // whatever its handshake age
  EXPECT_EQ(by_key["FALLBACK"].Path, "relay-fallback");
  EXPECT_EQ(by_key["DIRECT"].Path, "direct");
  EXPECT_EQ(by_key["STALE"].Path, "unknown-stale");
  EXPECT_EQ(by_key["DIRECT"].Endpoint, "198.18.0.9:40000");
  EXPECT_DOUBLE_EQ(by_key["DIRECT"].BpsRx, 1000);
  EXPECT_DOUBLE_EQ(by_key["DIRECT"].WindowSec, 5);
  EXPECT_DOUBLE_EQ(by_key["DIRECT"].SampleAgeSec, 1.5);
  EXPECT_EQ(base::ToJSON(base::Json(by_key["SERVER"])),
            R"({"publicKey":"SERVER","rxBytes":5000,"txBytes":0,"lastHandshakeUnix":0,"endpoint":"198.18.0.1:51820",)"
            R"("bpsRx":1000,"bpsTx":0,"sampleAgeSec":1.5,"windowSec":5,"path":"relay"})");
}

TEST(Poller, WithoutServerEndpointOnlyTheServerHasAPath) {
  Fixture f;
  f.poller->SetServer("", "SERVER");
  f.backend->peers = {{"SERVER", 0, 0, 0, ""}, {"OTHER", 0, 0, 0, ""}};
  f.TickAt(0s);
  // One tick leaves a single sample per peer, too little for a rate, so WindowSec stays 0.
  for (const auto& s : f.Snap()) {
    const std::string json = base::ToJSON(base::Json(s));
    if (s.PublicKey == "SERVER") {
      EXPECT_THAT(json, ::testing::HasSubstr(R"("path":"relay")"));
    } else {
      EXPECT_THAT(json, ::testing::Not(::testing::HasSubstr("path")));
      EXPECT_DOUBLE_EQ(s.WindowSec, 0);
    }
  }
}

TEST(Poller, WithoutBackend) {
  auto p = Poller::New(nullptr, 5s, 0);
  // Must return before touching the null backend, and must leave the stored error for both
  // snapshots below.
  p->Tick();
  for (int i = 0; i < 2; ++i) {
    auto s = p->Snapshot(60s);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(tunnel::ErrNotSupported));
    EXPECT_EQ(s.error().message(),
              "wgstats: backend does not implement tunnel.StatsProvider: operation not supported by tunnel backend");
  }
}

TEST(Poller, StartAndStop) {
  // Stop without Start, and a second Stop, return at once.
  auto idle = Poller::New(nullptr, 5s, 0);
  idle->Stop();
  idle->Stop();
  idle->Start(base::Context::Background());  // after Stop: nothing runs

  auto backend = std::make_shared<ScriptedBackend>();
  auto p = Poller::New(backend, 20ms, 0);
  p->Start(base::Context::Background());
  p->Start(base::Context::Background());
  // Waits up to about a second for three ticks that are due 20 ms apart, and goes on as soon as
  // they are seen.
  for (int i = 0; i < 200 && backend->calls < 3; ++i) std::this_thread::sleep_for(5ms);
  p->Stop();
  const int calls = backend->calls;
  EXPECT_GE(calls, 3);
  // Longer than two intervals, so a task still running would very likely have added a call.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend->calls, calls);  // the task has ended
  p->Stop();

  // The context passed to Start ends the task too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With an hour between ticks, the only call to expect is the one Run makes before its first
  // wait.
  auto q = Poller::New(backend, 1h, 0);
  q->Start(ctx);
  for (int i = 0; i < 200 && backend->calls == calls; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(backend->calls, calls + 1);  // a tick at once
  cancel();
  q->Stop();
}

}  // namespace
}  // namespace qmesh::wgstats
