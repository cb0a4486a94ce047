/*
 * Exercises the timer queue across real threads: run order, cancelling, rearming and stopping.
 * Promises hold a callback at a known point while the test thread acts, so most checks do not
 * depend on scheduling; where a state can only be polled, Eventually waits for it. Ran records
 * which callbacks ran and on which thread, and CallsBackWhenLetGo shows when a callback's captures
 * are destroyed.
 */
#include "base/timerqueue.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace qmesh::base {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and on which thread.
struct Ran {
  // Guards both lists. Note fills them under one lock, so a reader who has seen a name through
  // Names knows that its thread id is there too.
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::thread::id> threads;
  void Note(std::string n) {
    std::lock_guard lk(mu);
    names.push_back(std::move(n));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    return names;
  }
};

TEST(TimerQueue, RunsTimersByDueTimeThenArmingOrderOnItsOwnThread) {
  Ran ran;
  TimerQueue q("qm-test-timers");
  std::promise<void> holding, release;
  std::string thread_name;
  // Taken before any timer is armed. The holder sleeps until 300ms after it.
  const auto armed = TimerQueue::Clock::now();
  // Holds the thread until every timer below is due, so the order is the
  // queue's alone, not the scheduler's.
  q.After(0ms, [&] {
    thread_name = CurrentThreadName();
    holding.set_value();
    release.get_future().wait();
    std::this_thread::sleep_until(armed + 300ms);
    ran.Note("holder");
  });
  // Without this wait the timers below could be armed before the holder runs, and the pending
  // count would be uncertain.
  holding.get_future().wait();
  q.After(300ms, [&] { ran.Note("300"); });
  q.After(100ms, [&] { ran.Note("100"); });
  q.After(0ms, [&] { ran.Note("0a"); });
  q.After(200ms, [&] { ran.Note("200"); });
  q.After(0ms, [&] { ran.Note("0b"); });
  // The holder is not counted: a timer leaves the queue before its function is called.
  EXPECT_EQ(q.Pending(), 5u);
  release.set_value();
  ASSERT_TRUE(testsupport::Eventually([&] { return ran.Names().size() == 6; }));
  // The zero-delay timers share no exact due time, but the earlier armed one is never due later,
  // and equal times fall back to the id.
  EXPECT_EQ(ran.Names(), (std::vector<std::string>{"holder", "0a", "0b", "100", "200", "300"}));
  for (const auto& t : ran.threads) EXPECT_EQ(t, ran.threads.front());
  EXPECT_NE(ran.threads.front(), std::this_thread::get_id());
  EXPECT_EQ(thread_name, "qm-test-timers");
  EXPECT_EQ(q.Pending(), 0u);
}

// A capture whose release calls into the queue: a cancel or stop that let
// a function go under the queue's lock would hang here.
std::shared_ptr<void> CallsBackWhenLetGo(TimerQueue& q, std::atomic<int>& released) {
  // A shared_ptr calls its deleter even when it holds a null pointer, so this runs once, when the
  // last copy goes.
  return std::shared_ptr<void>(nullptr, [&q, &released](void*) {
    (void)q.Pending();
    ++released;
  });
}

TEST(TimerQueue, CancelKeepsATimerFromRunningOnceAndOnlyBeforeItStarts) {
  Ran ran;
  std::atomic<int> destroyed{0};
  TimerQueue::Timer fired;
  // Declared outside the block, so that it is still there after the queue is destroyed.
  TimerQueue::Timer outlives;
  {
    TimerQueue q;
    auto cancelled = q.After(0ms, [&, cb = CallsBackWhenLetGo(q, destroyed)] { ran.Note("cancelled"); });
    auto byId = q.After(1h, [&] { ran.Note("by id"); });
    fired = q.After(0ms, [&] { ran.Note("fired"); });
    // Cancelled before the thread could reach it: 0ms is due at once, so
    // the cancel may lose the race; the test then says so.
    const bool won = cancelled.Cancel();
    // Holds whoever won the race: the timer is gone from the index either way.
    EXPECT_FALSE(cancelled.Cancel()) << "a second cancel keeps nothing from running";
    EXPECT_TRUE(q.Cancel(byId.Id()));
    EXPECT_FALSE(byId.Cancel());
    EXPECT_FALSE(q.Cancel(0));
    EXPECT_FALSE(q.Cancel(12345));
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto n = ran.Names();
      return std::find(n.begin(), n.end(), "fired") != n.end();
    }));
    // The queue removes a timer before calling it, so a cancel finds nothing even if the callback
    // has only just begun.
    EXPECT_FALSE(fired.Cancel()) << "it has run";
    auto names = ran.Names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cancelled"), won ? 0 : 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "by id"), 0);
    // Whether cancelled or run, the function is destroyed exactly once, so the count does not
    // depend on the race.
    EXPECT_TRUE(testsupport::Eventually([&] { return destroyed.load() == 1; })) << "its function is let go";
    // Still pending when the block ends, so the destructor has to drop it without waiting out the
    // hour.
    outlives = q.After(1h, [] {});
  }
  EXPECT_FALSE(outlives.Cancel()) << "the queue has gone; its handle still answers";
  EXPECT_FALSE(TimerQueue::Timer().Cancel());
}

TEST(TimerQueue, ACallbackMayRearmAndStopTheQueue) {
  Ran ran;
  TimerQueue q;
  std::promise<void> stopped, finish;
  std::atomic<bool> returned{false};
  TimerQueue::Timer after_stop;
  q.After(0ms, [&] {
    ran.Note("first");
    q.After(0ms, [&] {
      ran.Note("rearmed");
      q.After(1h, [&] { ran.Note("pending at stop"); });
      // Called on the queue's own thread, which cannot join itself, so this returns while the
      // callback is still running.
      q.Stop();
      after_stop = q.After(0ms, [&] { ran.Note("after stop"); });
      stopped.set_value();
      finish.get_future().wait();
      returned = true;
    });
  });
  // Also makes it sound to read after_stop here: the callback assigns it before it fulfils the
  // promise.
  stopped.get_future().wait();
  EXPECT_EQ(after_stop.Id(), 0u) << "a stopped queue arms nothing";
  EXPECT_EQ(q.After(0ms, [&] { ran.Note("late"); }).Id(), 0u);
  EXPECT_EQ(q.Pending(), 0u);
  finish.set_value();
  // From outside, Stop joins the thread the callback could not join.
  q.Stop();
  // The flag is set as the callback's last step, so a true value shows that the outer Stop waited
  // for it.
  EXPECT_TRUE(returned);
  EXPECT_EQ(ran.Names(), (std::vector<std::string>{"first", "rearmed"}));
  EXPECT_EQ(ran.threads[0], ran.threads[1]);
}

TEST(TimerQueue, StopDropsPendingTimersAndWaitsForTheOneRunning) {
  Ran ran;
  std::atomic<int> destroyed{0};
  TimerQueue q;
  std::promise<void> running, release;
  std::atomic<bool> returned{false};
  q.After(0ms, [&] {
    running.set_value();
    release.get_future().wait();
    returned = true;
  });
  // The first callback now occupies the only thread, so the hour-long timers below stay pending.
  running.get_future().wait();
  for (int i = 0; i < 3; ++i) q.After(1h, [&, cb = CallsBackWhenLetGo(q, destroyed)] { ran.Note("pending"); });
  ASSERT_EQ(q.Pending(), 3u);
  std::atomic<bool> stop_returned{false};
  bool returned_before_stop = false;
  // Stop has to run on another thread, because it blocks until the callback is released and the
  // test thread is the one that releases it.
  std::thread stopper([&] {
    q.Stop();
    // Copied straight after Stop returns, to record what was true at that moment and not at the
    // later check.
    returned_before_stop = returned.load();
    stop_returned = true;
  });
  // Stop has begun once nothing can be armed any more.
  ASSERT_TRUE(testsupport::Eventually([&] { return q.After(1h, [] {}).Id() == 0; }));
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_TRUE(testsupport::Eventually([&] { return destroyed.load() == 3; }))
      << "dropped timers let go of what they hold at the stop";
  EXPECT_FALSE(stop_returned) << "Stop returned while a callback still ran";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(returned_before_stop);
  EXPECT_TRUE(ran.Names().empty());
  q.Stop();  // again: nothing left to do
}

// The thread starts with the first timer, so here Stop has no loop to wait for and must still
// return.
TEST(TimerQueue, StopsWithoutEverStartingAThread) {
  TimerQueue q;
  q.Stop();
  EXPECT_EQ(q.After(0ms, [] {}).Id(), 0u);
}

}  // namespace
}  // namespace qmesh::base
