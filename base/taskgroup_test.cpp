#include "base/taskgroup.h"

#include <atomic>
#include <condition_variable>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace qmesh::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopAndJoinWakesWaitsAtOnceAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  std::vector<std::string> names;
  std::mutex mu;
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Spawn("qm-task-" + std::to_string(i), [&](std::stop_token st) {
        {
          std::lock_guard lk(mu);
          names.push_back(CurrentThreadName());
        }
        // A wait on the token: wakes when the stop is asked, not at an hour.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        cv.wait_for(lk, st, std::chrono::hours(1), [] { return false; });
        ended.fetch_add(1);
      }));
    }
    EXPECT_EQ(g.Size(), 4u);
    g.StopAndJoin(1h);
    EXPECT_EQ(ended.load(), 4) << "StopAndJoin returned before every task ended";
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_FALSE(g.Spawn("late", [](std::stop_token) {})) << "a stopped group starts nothing";
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("qm-task-0", "qm-task-1", "qm-task-2", "qm-task-3"));
}

TEST(TaskGroup, NamesATaskThatOverrunsItsGraceAndStillJoinsIt) {
  CapturedLog log;
  std::atomic<bool> release{false}, ended{false};
  TaskGroup g;
  ASSERT_TRUE(g.Spawn("a-very-long-task-name", [&](std::stop_token) {
    // Ignores its token until the log line about it was written.
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ended = true;
  }));
  std::jthread releaser([&] {
    for (int i = 0; i < 10'000 && !log.Contains("still running"); ++i) std::this_thread::sleep_for(1ms);
    release = true;
  });
  g.StopAndJoin(1ms);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(log.Contains("[tasks] a-very-long-task-name still running 1 ms after its stop; waiting for it"))
      << log.Text();
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> ended{false};
  {
    TaskGroup g;
    g.Spawn("t", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace qmesh::base
