#include "wireguard/pipeline.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/env.h"

namespace qmesh::wg {
namespace {

using namespace std::chrono_literals;

// Every submitted batch is processed once and finished in submission order,
// with crypto workers that take different times per batch.
TEST(Pipeline, FinishesEverySlotOnceInSubmissionOrder) {
  for (size_t workers : {0, 1, 3}) {
    for (size_t depth : {1, 2, 4}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + " depth " + std::to_string(depth));
      std::vector<uint64_t> batch(depth);  // the sequence number a slot carries
      std::vector<std::atomic<int>> processed(depth);
      std::vector<uint64_t> finished;
      std::atomic<bool> unprocessed_finished{false}, overlapped{false};
      std::atomic<int> finishing{0};
      Pipeline p(
          "test", depth, workers,
          [&](size_t slot) {
            // Uneven work, so later slots often finish their crypto first.
            std::this_thread::sleep_for(std::chrono::microseconds((batch[slot] * 7919) % 300));
            processed[slot]++;
          },
          [&](size_t slot) {
            // One slot at a time, whichever thread finishes it.
            if (finishing.fetch_add(1) != 0) overlapped = true;
            if (processed[slot].exchange(0) != 1) unprocessed_finished = true;
            finished.push_back(batch[slot]);
            finishing.fetch_sub(1);
          });
      constexpr uint64_t kBatches = 300;
      for (uint64_t seq = 0; seq < kBatches; seq++) {
        auto slot = p.Acquire();
        ASSERT_TRUE(slot);
        ASSERT_LT(*slot, depth);
        batch[*slot] = seq;
        p.Submit(*slot);
      }
      p.Drain();
      ASSERT_EQ(finished.size(), kBatches);
      for (uint64_t i = 0; i < kBatches; i++) ASSERT_EQ(finished[i], i);
      EXPECT_FALSE(unprocessed_finished) << "a slot was finished without being processed exactly once";
      EXPECT_FALSE(overlapped) << "two slots were finished at once";
    }
  }
}

// At most `depth` batches are in flight: the reader waits for one to be finished,
// and Stop wakes a reader that waits, refusing it a slot.
TEST(Pipeline, ReaderWaitsWhileEverySlotIsInFlightAndStopWakesIt) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "released");
    std::atomic<bool> release{false};
    Pipeline p("test", 2, 1, [](size_t) {}, [&](size_t) {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    for (int i = 0; i < 2; i++) p.Submit(*p.Acquire());
    std::atomic<bool> returned{false};
    std::optional<size_t> got;
    std::thread reader([&] {
      got = p.Acquire();
      returned = true;
    });
    // Nothing can come back while the writer holds the first slot.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "a third slot while two are in flight";
    if (stop) {
      std::thread stopper([&] { p.Stop(); });
      reader.join();
      EXPECT_FALSE(got) << "a slot after Stop";
      release = true;
      stopper.join();
    } else {
      release = true;
      reader.join();
      EXPECT_EQ(got, std::optional<size_t>(0));
    }
  }
}

TEST(Pipeline, SwitchAndWorkerCountComeFromTheEnvironment) {
  struct Case {
    const char* value;
    bool on;
  } switches[] = {{"1", true}, {"0", false}, {"false", false}, {"yes", true}};
  for (const auto& c : switches) {
    base::ScopedEnv env("QMESH_WG_PIPELINE", c.value);
    EXPECT_EQ(PipelineEnabled(), c.on) << c.value;
  }
  {
    base::ScopedEnv env("QMESH_WG_PIPELINE", "");
    EXPECT_EQ(PipelineEnabled(), UsableCpus() >= kPipelineMinCpus) << "an empty switch leaves the default";
  }
  struct Count {
    const char* value;
    size_t want;
  } counts[] = {{"0", 0}, {"2", 2}, {"64", kMaxPipelineWorkers}, {"x", 2}, {"", 2}};
  for (const auto& c : counts) {
    base::ScopedEnv env("QMESH_WG_WORKERS", c.value);
    EXPECT_EQ(PipelineWorkers(), c.want) << c.value;
  }
}

// Idle answers whether a slot is still in flight, so the reader may do a
// small slot itself without passing one that was submitted before it.
TEST(Pipeline, IdleOnlyWhileNothingSubmittedIsUnfinished) {
  for (size_t workers : {0, 2}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    std::atomic<bool> release{false};
    Pipeline p("test", 4, workers, [&](size_t) {
      while (!release) std::this_thread::sleep_for(1ms);
    }, [](size_t) {});
    EXPECT_TRUE(p.Idle());
    auto slot = p.Acquire();
    ASSERT_TRUE(slot);
    EXPECT_TRUE(p.Idle()) << "an acquired slot is the reader's own, not in flight";
    p.Submit(*slot);
    EXPECT_FALSE(p.Idle());
    release = true;
    p.Drain();
    EXPECT_TRUE(p.Idle());
  }
}

// Unset, the switch follows the CPUs the process may use: on two cores the
// stages only add hand-offs.
TEST(Pipeline, DefaultFollowsTheCpusTheThreadMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Put back whatever happens below, so later tests run on every CPU again.
  struct Restore {
    cpu_set_t* set;
    ~Restore() { sched_setaffinity(0, sizeof *set, set); }
  } restore{&saved};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  base::ScopedEnv env("QMESH_WG_PIPELINE", std::nullopt);
  auto pin = [&](size_t n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < n; i++) CPU_SET(cpus[i], &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  };
  for (size_t n : {size_t{1}, size_t{2}, kPipelineMinCpus - 1, kPipelineMinCpus}) {
    if (n > cpus.size()) continue;
    SCOPED_TRACE(std::to_string(n) + " CPUs");
    ASSERT_TRUE(pin(n));
    EXPECT_EQ(UsableCpus(), n);
    EXPECT_EQ(PipelineEnabled(), n >= kPipelineMinCpus);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace qmesh::wg
