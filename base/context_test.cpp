/*
 * Checks cancellation, deadlines and stop tokens through the public calls, with real threads and
 * short sleeps. The 5 s waits are only upper bounds; the awaited event comes within milliseconds.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  std::atomic<int> fired{0};
  child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Done());
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  // Callbacks run on the cancelling thread, possibly after the waiter woke.
  t.join();
  EXPECT_EQ(fired.load(), 1);
  // The child already holds its parent's error, so this cancel returns early and the count stays
  // at 1.
  child_cancel();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, DeadlineEndsWaitsAndChildCannotOutliveIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cc] = WithTimeout(ctx, 10s);
  // The child asked for 10 s but took over the parent's 30 ms deadline.
  EXPECT_LE(child.Remaining(), 30ms);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  cancel();
  cc();
}

TEST(Context, WaitForTimesOutWhenNotDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  // A wait that merely runs out stores no error.
  EXPECT_FALSE(ctx.Err());
  cancel();
  // The state is checked before any waiting, so a zero wait still reports done.
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(Context, StopTokenCancels) {
  std::stop_source src;
  Context ctx = WithStopToken(Context::Background(), src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, BackgroundIsNeverDone) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace qmesh::base
