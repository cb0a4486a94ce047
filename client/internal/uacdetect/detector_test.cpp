// The detector's desktop poller and publishing on a scripted desktop name,
// the fallback mode's transitions and report, the process query, and the
// foreground hook on a real display with a window manager (openbox) and
// windows of root and of nobody raised with xdotool.
#include "client/internal/uacdetect/detector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/localapi/localapi.h"
#include "platform/exec/exec.h"
#include "platform/process/query.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"
#include "tests/support/eventually.h"

namespace qmesh::uacdetect {
namespace {

using namespace std::chrono_literals;

// The hook thread without a display: the foreground hook cannot install.
Settings NoDisplay() {
  Settings s = SystemSettings();
  // The desktop is returned as a success but names no display, so the failure comes when the hook
  // is installed, and the log then reports hook=false.
  s.foregroundDesktop = [] {
    return Result<platform::desktop::HDESK>(std::make_shared<platform::desktop::Desktop>());
  };
  return s;
}

// A desktop name the test sets.
struct ScriptedDesktop {
  // Guards name, because the detector's poller reads it through Get while the test's own thread
  // changes it through Set.
  std::mutex mu;
  std::string name;
  void Set(std::string n) {
    std::lock_guard lk(mu);
    name = std::move(n);
  }
  std::string Get() {
    std::lock_guard lk(mu);
    return name;
  }
};

// Bounds Receive with a timed context, so a missing event becomes nullopt after limit instead of a
// test that hangs. A closed queue gives nullopt as well.
std::optional<Event> WaitEvent(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds limit = 5s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto e = s->Channel->Receive(ctx);
  cancel();
  return e;
}

// Looks at the captured log every 20 ms until the limit. The last look after the loop catches a
// line written during the final sleep.
bool WaitLog(base::CapturedLog& log, const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (log.Contains(text)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return log.Contains(text);
}

TEST(Detector, PollerFindsSwitches) {
  ScriptedDesktop desk;
  // Starting on the secure desktop makes the first reading the interesting one: it must be
  // remembered as the previous name without an event.
  desk.Set("Winlogon");
  Settings settings = NoDisplay();
  // A short poll makes each 200 ms pause below span about ten readings, enough for a wrong event
  // to turn up.
  settings.poll = 20ms;
  settings.currentInputDesktopName = [&] { return desk.Get(); };
  Detector detector(settings);
  base::CapturedLog log;
  // Subscribing before Start leaves no moment in which an event could be published with nobody
  // listening.
  auto sub = detector.Subscribe();
  auto stop = detector.Start(base::Context::Background());
  // The first reading only records, even the secure desktop.
  ASSERT_TRUE(WaitLog(log, "[uac-detect] starting (hook=false poll=true) hookFg=0x0"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sub->Channel->TryReceive());
  desk.Set("Default");
  auto e = WaitEvent(sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Event{false, false, "desktop=Default (poll)"}));
  // Lower case on purpose: the name must still count as the secure desktop, and the event's reason
  // spells it "Winlogon", while the switch line in the log keeps "winlogon" as read.
  desk.Set("winlogon");
  e = WaitEvent(sub);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Event{true, false, "desktop=Winlogon (poll)"}));
  // An unreadable name is a skipped tick.
  desk.Set("");
  std::this_thread::sleep_for(200ms);
  // The same name as before the gap must not count as a switch. If the empty reading had replaced
  // the remembered name, this would publish a second secure-desktop event.
  desk.Set("winlogon");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sub->Channel->TryReceive());
  // Returns once the poller has ended, so the log checks below see everything it wrote.
  stop();
  EXPECT_TRUE(log.Contains("[uac-detect] desktop switch: input=Default previous=Winlogon elapsed_since_last="));
  EXPECT_TRUE(log.Contains("[uac-detect] desktop switch: input=winlogon previous=Default elapsed_since_last="));
  EXPECT_TRUE(log.Contains("[uac-detect] stopped"));
  sub->Close();
}

// There is nothing to assert: a stop that waits forever shows up as a test that does not finish.
// Each round builds a new Detector because Start may be called once per detector.
TEST(Detector, StopRightAfterStartNeverHangs) {
  Settings settings = NoDisplay();
  settings.currentInputDesktopName = [] { return std::string("Default"); };
  // Some stops land before the hook thread has published its id.
  for (int i = 0; i < 200; ++i) {
    Detector detector(settings);
    auto stop = detector.Start(base::Context::Background());
    stop();
  }
}

TEST(Detector, PublishDropsBeyondEightAndSkipsClosed) {
  // The detector is never started; subscribing and publishing work without its threads, which
  // keeps the queue contents exact.
  Detector detector(SystemSettings());
  auto a = detector.Subscribe();
  auto b = detector.Subscribe();
  b->Close();
  // A second Close must be harmless.
  b->Close();
  // Ten events go to a queue with room for eight: "0" to "7" stay in order, while "8" and "9" are
  // dropped. The oldest events survive, not the newest.
  for (int i = 0; i < 10; ++i) detector.publish(Event{false, false, std::to_string(i)});
  for (int i = 0; i < 8; ++i) {
    auto e = a->Channel->TryReceive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Reason, std::to_string(i));
  }
  EXPECT_FALSE(a->Channel->TryReceive());
  // Closing took b out of the detector's list before the first publish, so its queue is still open
  // but empty.
  EXPECT_FALSE(b->Channel->TryReceive());
  a->Close();
}

TEST(FallbackMode, Transitions) {
  std::vector<std::tuple<bool, std::string, std::string>> audits;
  auto fm = newFallbackMode([&](bool en, const std::string& d, const std::string& r) { audits.emplace_back(en, d, r); });
  base::CapturedLog log;
  fm->handleEvent(Event{false, false, "desktop=Default"});  // already exit on Default
  EXPECT_TRUE(audits.empty());
  // High integrity alone enters the mode while the desktop stays Default.
  fm->handleEvent(Event{false, true, "high-integrity foreground"});
  // The mode is already on, but the desktop changes from Default to Winlogon, which is enough for
  // another report.
  fm->handleEvent(Event{true, true, "desktop=Winlogon"});
  fm->handleEvent(Event{true, false, "foreground returned to medium-or-lower"});  // no change: still enter Winlogon
  fm->handleEvent(Event{false, false, "desktop=Default"});
  using A = std::tuple<bool, std::string, std::string>;
  // Five events give three reports: one is made only when the enabled state or the desktop differs
  // from the last. The fourth event brought a new reason but neither change, so it is absent.
  EXPECT_EQ(audits, (std::vector<A>{{true, "Default", "high-integrity foreground"},
                                    {true, "Winlogon", "desktop=Winlogon"},
                                    {false, "Default", "desktop=Default"}}));
  EXPECT_TRUE(log.Contains(
      "[fallback-mode] enter: desktop=Default prev_desktop=Default reason=\"high-integrity foreground\""));
  EXPECT_TRUE(log.Contains("[fallback-mode] enter: desktop=Winlogon prev_desktop=Default reason=\"desktop=Winlogon\""));
  EXPECT_TRUE(log.Contains("[fallback-mode] exit: desktop=Default prev_desktop=Winlogon reason=\"desktop=Default\""));
}

TEST(FallbackMode, RunEndsWithTheContext) {
  // A null audit function must be accepted: the mode still changes, with nobody to report to.
  auto fm = newFallbackMode(nullptr);
  Detector detector(SystemSettings());
  auto sub = detector.Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context, while fm and sub are used by reference and must
  // outlive the join below.
  std::thread t([&, c = ctx] { fm->Run(c, sub); });
  // It does not matter whether Run is already waiting: the subscriber's queue holds the event
  // until it is received.
  detector.publish(Event{true, false, "desktop=Winlogon"});
  // Waits at most about one second, 200 rounds of 5 ms.
  for (int i = 0; i < 200 && !fm->Active(); ++i) std::this_thread::sleep_for(5ms);
  // These checks must not return early: leaving the test with the thread still joinable would
  // terminate the whole program.
  EXPECT_TRUE(fm->Active());
  EXPECT_EQ(fm->Desktop(), "Winlogon");
  // Cancelling is what wakes Run from its wait for the next event; the join then proves that it
  // returned.
  cancel();
  t.join();
  fm->Run(ctx, nullptr);  // returns at once
  sub->Close();
}

// Takes the place of the network under DaemonHTTPClient: it keeps each request with the timeout it
// was given, and answers 200 or, once fail is set, a connection error.
struct Recorder final : localapi::RoundTripper {
  Result<localapi::DaemonResponse> RoundTrip(const localapi::DaemonRequest& req, std::chrono::milliseconds t) override {
    reqs.push_back(req);
    timeouts.push_back(t);
    if (fail) return Fail("dial tcp 127.0.0.1:9876: connect: connection refused");
    return localapi::DaemonResponse{200, "{\"ok\":true}\n"};
  }
  std::vector<localapi::DaemonRequest> reqs;
  std::vector<std::chrono::milliseconds> timeouts;
  bool fail = false;
};

TEST(FallbackMode, SystemModeReport) {
  auto rec = std::make_shared<Recorder>();
  localapi::DaemonHTTPClient client(5s, rec);
  postSystemMode(client, "https://127.0.0.1:9876", "wtok", true, "Default", "high-integrity foreground");
  ASSERT_EQ(rec->reqs.size(), 1u);
  EXPECT_EQ(rec->reqs[0].method, "POST");
  EXPECT_EQ(rec->reqs[0].url, "https://127.0.0.1:9876/screenshare/system-mode");
  EXPECT_EQ(rec->reqs[0].body.value_or(""),
            "{\"desktop\":\"Default\",\"enabled\":true,\"reason\":\"high-integrity foreground\"}");
  EXPECT_EQ(rec->reqs[0].Header("Authorization").value_or(""), "Bearer wtok");
  EXPECT_EQ(rec->reqs[0].Header("Content-Type").value_or(""), "application/json");
  // The client above was built with 5 s, so 2 s here shows that the report uses its own shorter
  // limit over the same transport.
  EXPECT_EQ(rec->timeouts[0], 2s);
  rec->fail = true;
  base::CapturedLog log;
  // With an empty token the Authorization header must be left out altogether, and the failed
  // request must end in a log line rather than reach the caller.
  postSystemMode(client, "https://127.0.0.1:9876", "", false, "Winlogon", "x");
  EXPECT_FALSE(rec->reqs.back().Header("Authorization"));
  EXPECT_TRUE(log.Contains("[fallback-mode] system-mode POST failed: dial tcp 127.0.0.1:9876: connect: connection "
                           "refused"));
}

TEST(ProcessIntegrity, RootNobodyAndVanished) {
  const ProcessIntegrity self = queryProcessIntegrity(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.read);
  // Root is reported as System (0x4000) and any other user as Medium (0x2000), so the test holds
  // under both.
  EXPECT_EQ(self.rid, ::geteuid() == 0 ? 0x4000u : 0x2000u);
  char exe[4096];
  // readlink does not end its result with a zero byte, so the string below is built from the
  // returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(self.image, std::string(exe, static_cast<size_t>(n)));
  // A process that has gone cannot be read.
  pid_t child = ::fork();
  // _exit keeps the child from running the exit handlers and flushing the buffers it copied from
  // the test process.
  if (child == 0) ::_exit(0);
  // The child must be reaped before the query: until then it remains in the process table as a
  // zombie.
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_FALSE(queryProcessIntegrity(static_cast<uint32_t>(child)).read);
  EXPECT_FALSE(queryProcessIntegrity(0).read);
}

// ---- the foreground hook on a real display ----

bool Have(const char* path) { return ::access(path, X_OK) == 0; }

// The directory of the running test binary, where Window expects its helper program. If the link
// cannot be read, the result is an empty string.
std::string BinDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/'));
}

// Gives each test its own virtual X server with openbox on it. Window starts helper processes that
// stay open until TearDown, and Activate moves the focus between them, which is what the
// foreground hook reacts to.
class ForegroundHook : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (!Have("/usr/bin/openbox")) QMESH_SKIP_MISSING() << "openbox is not installed";
    if (!Have("/usr/bin/xdotool")) QMESH_SKIP_MISSING() << "xdotool is not installed";
    if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to open a window as nobody";
    auto x = vnctest::Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    auto wm = testsupport::NsProcess::Start("", {"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", x_->display()},
                                                                                        {"HOME", "/tmp"}});
    ASSERT_TRUE(wm) << wm.error().message();
    wm_ = std::move(*wm);
    // Openbox manages the screen once it names itself on the root.
    ASSERT_TRUE(WaitFor([&] { return Run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                     std::string::npos; }));
  }
  void TearDown() override {
    // Ends things in the reverse order of their start: the windows and the window manager are
    // clients of the X server, so it goes last.
    wins_.clear();
    wm_.reset();
    x_.reset();
  }
  template <typename F>
  bool WaitFor(F f, std::chrono::milliseconds limit = 10s) {
    return testsupport::Eventually(f, limit);
  }
  // Runs a tool against the test's display for at most 10 s. The exit status is not passed on, so
  // callers judge by the text alone.
  std::string Run(const std::vector<std::string>& argv) {
    platform::exec::Options o;
    o.env["DISPLAY"] = x_->display();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    o.ctx = ctx;
    auto out = platform::exec::CombinedOutput(argv[0], {argv.begin() + 1, argv.end()}, o);
    cancel();
    return out.output;
  }
  // Opens a window (as `uid` when given); its id and the process.
  std::pair<uint32_t, pid_t> Window(std::optional<uid_t> uid) {
    std::vector<std::string> argv{BinDir() + "/qmesh-test-xwindow", x_->display()};
    if (uid) argv.push_back(std::to_string(*uid));
    auto p = testsupport::NsProcess::Start("", argv);
    EXPECT_TRUE(p);
    if (!p) return {0, 0};
    uint32_t id = 0;
    WaitFor([&] {
      const std::string out = (*p)->Output();
      // The helper prints its window id and a newline; waiting for the newline avoids parsing half
      // a number. If it never comes, id stays 0, which the test rejects.
      if (out.find('\n') == std::string::npos) return false;
      id = static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
      return true;
    });
    // Read before the move below, which leaves p without its process.
    const pid_t pid = (*p)->pid();
    wins_.push_back(std::move(*p));
    return {id, pid};
  }
  // Asked again until the window manager has made it the active window: a
  // window it has not managed yet ignores the request.
  void Activate(uint32_t id) {
    // xdotool prints ids in decimal, so the two can be compared as text. Each request gets 1 s to
    // take effect before it is sent again, for about 10 s in all.
    const std::string want = std::to_string(id);
    EXPECT_TRUE(WaitFor([&] {
      (void)Run({"/usr/bin/xdotool", "windowactivate", want});
      return WaitFor([&] { return base::TrimSpace(Run({"/usr/bin/xdotool", "getactivewindow"})) == want; }, 1s);
    }))
        << "window " << id << " never became the active one";
  }

  std::unique_ptr<vnctest::Xvfb> x_;
  std::unique_ptr<testsupport::NsProcess> wm_;
  std::vector<std::unique_ptr<testsupport::NsProcess>> wins_;
};

TEST_F(ForegroundHook, RootWindowIsHighNobodyReturns) {
  const std::string display = x_->display();
  Settings settings = SystemSettings();
  // Points the hook at the virtual display instead of the session's own desktop.
  settings.foregroundDesktop = [display] {
    auto d = std::make_shared<platform::desktop::Desktop>();
    d->name = "Default";
    d->display = display;
    return Result<platform::desktop::HDESK>(d);
  };
  // A name that never changes keeps the poller silent, so every event received here comes from the
  // hook.
  settings.currentInputDesktopName = [] { return std::string("Default"); };
  Detector detector(settings);
  base::CapturedLog log;
  auto sub = detector.Subscribe();
  auto stop = detector.Start(base::Context::Background());
  // The hook must be in place before any window opens, or a change of foreground could pass
  // unseen.
  ASSERT_TRUE(WaitLog(log, "[uac-detect] starting (hook=true poll=true)")) << log.Text();
  auto [rootWin, rootPid] = Window(std::nullopt);
  // 65534 is the usual uid of nobody, whose processes rank below high integrity.
  auto [nobodyWin, nobodyPid] = Window(65534);
  ASSERT_NE(rootWin, 0u);
  ASSERT_NE(nobodyWin, 0u);
  Activate(rootWin);
  auto e = WaitEvent(sub, 10s);
  ASSERT_TRUE(e) << log.Text();
  EXPECT_EQ(*e, (Event{false, true, "high-integrity foreground"}));
  EXPECT_TRUE(log.Contains(
      fmt::format("[uac-detect] foreground HIGH-integrity: pid={} exe=qmesh-test-xwindow integrity=System", rootPid)));
  Activate(nobodyWin);
  e = WaitEvent(sub, 10s);
  ASSERT_TRUE(e) << log.Text();
  EXPECT_EQ(*e, (Event{false, false, "foreground returned to medium-or-lower"}));
  // Back to the root window: the interval opens again.
  Activate(rootWin);
  e = WaitEvent(sub, 10s);
  ASSERT_TRUE(e);
  // The second entry must publish again, so the return to medium has to have cleared the
  // remembered high state.
  EXPECT_TRUE(e->HighIntegrityForeground);
  stop();
  sub->Close();
  (void)nobodyPid;
}

}  // namespace
}  // namespace qmesh::uacdetect
