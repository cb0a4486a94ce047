/*
 * Tests the request queue, the request text and both runners with a handler that records what it
 * receives. The runner tests raise real signals from a second thread, which first waits for the
 * handler to report running; by then the runner has installed its control handler, so the signal
 * becomes a request instead of ending the process.
 */
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "platform/scm/scm.h"

namespace qmesh::platform::scm {
namespace {

// Reports running, then stops at the first stop request, remembering what came.
class RecordingHandler : public Handler {
 public:
  explicit RecordingHandler(ExecuteResult result) : result_(result) {}
  ExecuteResult Execute(const std::vector<std::string>&, RequestQueue& requests, const StatusReporter& report) override {
    report({State::Running, kAcceptStop | kAcceptShutdown});
    // Set after the report, so whoever WaitRunning lets go finds Running as the last status.
    running_.test_and_set();
    running_.notify_all();
    while (auto r = requests.Pop(base::Context::Background())) {
      received.push_back(*r);
      if (r->cmd == kControlStop || r->cmd == kControlShutdown) break;
    }
    return result_;
  }
  // Returns at once when the flag is already set, so it does not matter which thread gets there
  // first.
  void WaitRunning() { running_.wait(false); }
  std::vector<ChangeRequest> received;

 private:
  ExecuteResult result_;
  std::atomic_flag running_;
};

TEST(ScmTest, FinalReportCarriesTheExitCode) {
  struct Case {
    ExecuteResult result;
    uint32_t win32;
    uint32_t specific;
  };
  // A service-specific 1 must show as 1066 with 1 beside it, while a plain 5 goes straight into
  // the Win32 field.
  for (const Case& c : {Case{{false, 0}, 0, 0}, Case{{true, 1}, kErrorServiceSpecificError, 1}, Case{{false, 5}, 5, 0}}) {
    RecordingHandler h(c.result);
    RequestQueue q;
    // Queued before the handler runs, so its first Pop returns the stop and no second thread is
    // needed.
    q.Push({kControlStop});
    std::vector<ServiceStatus> reports;
    RunHandler(h, {}, q, [&](const ServiceStatus& s) { reports.push_back(s); });
    // One report is the handler's Running, the other RunHandler's Stopped.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].state, State::Stopped);
    EXPECT_EQ(reports[1].win32_exit_code, c.win32);
    EXPECT_EQ(reports[1].service_specific_exit_code, c.specific);
  }
}

TEST(ScmTest, PopEndsWhenTheContextEnds) {
  RequestQueue q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_FALSE(q.Pop(ctx).has_value());
  t.join();
  q.Push({kControlInterrogate});
  EXPECT_EQ(q.Pop(ctx)->cmd, kControlInterrogate);  // queued requests still come out
}

TEST(ScmTest, FormatRequestPrintsEveryField) {
  // 0x85 is 128 + 4 + 1, printed as 133: session changes, shutdown and stop.
  ChangeRequest r{kControlPreshutdown, 3, {1, 2}, {State::Running, 0x85, 0, 0, 0, 0}};
  EXPECT_EQ(FormatRequest(r), "{15 3 [1 2] {4 133 0 0 0 0}}");
}

TEST(ScmTest, SignalsBecomeRequestsWithTheLastStatus) {
  struct Case {
    int sig;
    bool dispatcher;
    uint32_t want;
  };
  // Only SIGINT tells the runners apart: a stop from the console, a shutdown from the dispatcher.
  for (const Case& c : {Case{SIGTERM, false, kControlStop}, Case{SIGINT, false, kControlStop},
                        Case{SIGTERM, true, kControlStop}, Case{SIGINT, true, kControlShutdown}}) {
    RecordingHandler h({false, 0});
    std::vector<ServiceStatus> seen;
    std::mutex mu;
    const StatusReporter observer = [&](const ServiceStatus& s) {
      std::lock_guard l(mu);
      seen.push_back(s);
    };
    std::thread killer([&] {
      h.WaitRunning();
      ::raise(c.sig);
    });
    const qmesh::Status st =
        c.dispatcher ? RunDispatcher("Quillmesh", h, observer) : RunConsole("Quillmesh", h, observer);
    killer.join();
    EXPECT_TRUE(st.has_value());
    // The handler leaves its loop at the first stop or shutdown, so one signal gives exactly one
    // request.
    ASSERT_EQ(h.received.size(), 1u);
    EXPECT_EQ(h.received[0].cmd, c.want);
    EXPECT_EQ(h.received[0].current_status.state, State::Running);
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back().state, State::Stopped);
  }
}

TEST(ScmTest, FailingExitCodesFailTheRunners) {
  for (bool dispatcher : {false, true}) {
    RecordingHandler h({true, 1});
    std::thread killer([&] {
      h.WaitRunning();
      ::raise(SIGTERM);
    });
    const qmesh::Status st = dispatcher ? RunDispatcher("Quillmesh", h) : RunConsole("Quillmesh", h);
    killer.join();
    ASSERT_FALSE(st.has_value());
    // The same result reads differently: the dispatcher names the service-specific code, the
    // console looks 1 up as a Win32 code.
    EXPECT_EQ(st.error().message(), dispatcher ? "service Quillmesh stopped with service-specific exit code 1"
                                                : "Incorrect function.");
  }
}

}  // namespace
}  // namespace qmesh::platform::scm
