// Session changes from a private session broker reach the handler as
// control 14 with WTSSESSION_NOTIFICATION's record.
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "platform/scm/scm.h"
#include "tests/sessions/rig.h"
#include "tests/support/skip.h"

namespace qmesh::platform::scm {
namespace {

using namespace std::chrono_literals;

// Accepts session changes and keeps each request until a stop arrives. The stop itself is not
// kept, so received can be compared with the broker's events alone.
class SessionHandler : public Handler {
 public:
  ExecuteResult Execute(const std::vector<std::string>&, RequestQueue& requests, const StatusReporter& report) override {
    report({State::Running, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});
    while (auto r = requests.Pop(base::Context::Background())) {
      if (r->cmd == kControlStop) break;
      // The driver thread reads received while this loop fills it, so both hold mu.
      std::lock_guard lk(mu);
      received.push_back(*r);
      cv.notify_all();
    }
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ChangeRequest> received;
};

TEST(ScmSessions, BrokerEventsBecomeSessionChangeControls) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  testsessions::Rig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  base::ScopedEnv env("QMESH_SESSION_BROKER", rig.socket());
  ASSERT_TRUE(rig.NewSession());
  ASSERT_TRUE(rig.NewSession());
  SessionHandler h;
  std::thread driver([&] {
    // Waits up to 250 times 20 ms, five seconds, for the runner's subscription to be counted
    // before causing events.
    for (int i = 0; i < 250 && rig.Ctl({"subscribers"}).value_or("0\n") == "0\n"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(rig.Ctl({"console", "1"}));
    EXPECT_TRUE(rig.Ctl({"console", "2"}));
    EXPECT_TRUE(rig.Ctl({"lock", "2"}));
    {
      // The stop is raised only after four events came or ten seconds passed; raised sooner, it
      // could end the handler before they arrive.
      std::unique_lock lk(h.mu);
      EXPECT_TRUE(h.cv.wait_for(lk, 10s, [&] { return h.received.size() >= 4; }));
    }
    ::raise(SIGTERM);
  });
  EXPECT_TRUE(RunConsole("Quillmesh", h));
  driver.join();
  // The first console move only connects 1; the second disconnects 1, then connects 2; the lock
  // gives 7 for 2.
  const std::pair<uint32_t, uint8_t> want[] = {{1, 1}, {2, 1}, {1, 2}, {7, 2}};
  ASSERT_EQ(h.received.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(h.received[i].cmd, kControlSessionChange);
    EXPECT_EQ(h.received[i].event_type, want[i].first);
    // The size 8 and the session number, each as four bytes, low byte first.
    EXPECT_EQ(h.received[i].event_data, (std::vector<uint8_t>{8, 0, 0, 0, want[i].second, 0, 0, 0}));
    EXPECT_EQ(h.received[i].current_status.state, State::Running);
  }
}

}  // namespace
}  // namespace qmesh::platform::scm
