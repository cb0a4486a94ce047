#include "client/internal/daemon/sharing/clock.h"

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qmesh::daemon::sharing {
namespace {

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// However the clock is shut down (from outside, from its own timer, or not
// at all before it goes), it is gone only once its timer thread is: a
// callback still running when the clock goes is waited for, and no thread
// is left behind.
TEST(RealClock, ItsTimerThreadIsAlwaysJoined) {
  enum class Way { kOutside, kOwnCallbackThenOutside, kOwnCallbackThenDestructor, kDestructor };
  for (Way way : {Way::kOutside, Way::kOwnCallbackThenOutside, Way::kOwnCallbackThenDestructor, Way::kDestructor}) {
    const size_t before = ThreadCount();
    std::atomic<bool> returned{false};
    {
      auto clock = std::make_unique<RealClock>();
      std::promise<void> shut;
      const bool from_callback = way == Way::kOwnCallbackThenOutside || way == Way::kOwnCallbackThenDestructor;
      clock->AfterFunc(std::chrono::milliseconds(1), [&] {
        if (from_callback) clock->Shutdown();
        shut.set_value();
        // Still busy when the test goes on: whoever ends the clock waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        returned = true;
      });
      shut.get_future().wait();
      if (from_callback) {
        EXPECT_EQ(clock->AfterFunc(std::chrono::milliseconds(1), [] {}), 0u) << "down";
      }
      if (way == Way::kOutside || way == Way::kOwnCallbackThenOutside) clock->Shutdown();
    }
    EXPECT_TRUE(returned) << static_cast<int>(way);
    // A joined thread may still be listed for a moment while the kernel
    // reaps it; one left running never goes.
    for (int i = 0; i < 2000 && ThreadCount() != before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ThreadCount(), before) << static_cast<int>(way);
  }
}

}  // namespace
}  // namespace qmesh::daemon::sharing
