#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace qmesh::platform::console {
namespace {

TEST(ConsoleTest, StandardHandlesAreUsableAndRebindable) {
  for (StdStream s : {StdStream::Input, StdStream::Output, StdStream::Error}) {
    auto h = GetStdHandle(s);
    ASSERT_TRUE(h.has_value());
    EXPECT_NE(*h, kNullHandle);
    EXPECT_NE(*h, kInvalidHandle);
    EXPECT_TRUE(BindStdStream(s, *h).has_value());
  }
  EXPECT_FALSE(BindStdStream(StdStream::Output, kNullHandle).has_value());
  EXPECT_FALSE(BindStdStream(StdStream::Output, kInvalidHandle).has_value());
}

TEST(ConsoleTest, SignalsArriveAsControlEventsAndHandlingIsRestored) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CtrlEvent> events;
  {
    ScopedCtrlHandler h([&](CtrlEvent e) {
      std::lock_guard l(mu);
      events.push_back(e);
      cv.notify_all();
    });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return events.size() == 2; }));
  }
  EXPECT_EQ(events[0], CtrlEvent::Close);
  EXPECT_EQ(events[1], CtrlEvent::Interrupt);
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace qmesh::platform::console
