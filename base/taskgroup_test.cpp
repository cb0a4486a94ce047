/*
 * Runs real threads through the group and checks that a stop reaches them, that joining is
 * complete and that a stopped group refuses work. The tasks report through variables that outlive
 * the group, so what is read after the join is final. Where the test thread polls for progress,
 * the number of tries is capped, so a stuck task fails the test there.
 */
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
  // Declared outside the inner block, so the group has joined its threads before these go and
  // names can be read without the lock.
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
        // The _any variant is needed: std::condition_variable has no wait that takes a stop token.
        std::condition_variable_any cv;
        std::unique_lock lk(m);
        // The predicate is constantly false, so only the stop or the full hour ends the wait.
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
  // At 21 characters the name is longer than the kernel keeps; the log line must still carry it in
  // full.
  ASSERT_TRUE(g.Spawn("a-very-long-task-name", [&](std::stop_token) {
    // Ignores its token until the log line about it was written.
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ended = true;
  }));
  // StopAndJoin blocks this thread until the task ends, so another one has to release it. It also
  // releases after its tries run out, so a missing log line fails the check below instead of
  // hanging.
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

TEST(TaskGroup, EndedTasksAreJoinedAsNewOnesStart) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(g.Spawn("short", [](std::stop_token) {}));
    // Wait until it has ended, so the next Spawn finds it finished.
    for (int j = 0; j < 10'000 && g.Running() != 0; ++j) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(g.Running(), 0u);
  }
  ASSERT_TRUE(g.Spawn("last", [](std::stop_token) {}));
  // Spawn drops the tasks marked as ended before it adds its own, so the 51 starts do not add up;
  // the bound leaves room for one besides the last.
  EXPECT_LE(g.Size(), 2u) << "ended tasks pile up instead of being joined";
}

TEST(TaskGroup, ATaskThatStopsItsOwnGroupJoinsTheOthersAndIsJoinedByTheOwner) {
  std::atomic<bool> other_ended{false}, stopper_returned{false}, late_refused{false};
  std::atomic<bool> stopper_done{false};
  auto g = std::make_unique<TaskGroup>();
  ASSERT_TRUE(g->Spawn("other", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    other_ended = true;
  }));
  TaskGroup* raw = g.get();
  // The pointer is captured by value, so the task does not touch the unique_ptr that the test
  // thread resets.
  ASSERT_TRUE(g->Spawn("stopper", [&, raw](std::stop_token) {
    raw->StopAndJoin(1h);
    // The others are joined by now; a task started during the stop is refused.
    late_refused = !raw->Spawn("late", [](std::stop_token) {});
    // Recorded right as StopAndJoin returns; a look from the test thread later could find the
    // other task ended even if this call had not waited for it.
    stopper_returned = other_ended.load();
    // Set last, so once the test thread sees it, the two results above are in place.
    stopper_done = true;
  }));
  for (int i = 0; i < 100'000 && !stopper_done.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(stopper_done.load());
  g.reset();  // joins the stopper, which could not join itself
  EXPECT_TRUE(other_ended.load());
  EXPECT_TRUE(stopper_returned.load()) << "StopAndJoin returned to a task before the other tasks ended";
  EXPECT_TRUE(late_refused.load());
}

}  // namespace
}  // namespace qmesh::base
