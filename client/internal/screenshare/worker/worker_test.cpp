// The worker's service client against an in-process stand-in of the local
// API: exit-free parts of the program (flags, tokens, the poll and its
// actions, the enable-retry chain on a fake clock) with a real host.
#include "client/internal/screenshare/worker/worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "client/internal/screenshare/helperbacked/helperbacked.h"
#include "tests/support/ports.h"
#include "tests/support/mutate.h"

namespace qmesh::screenshare::worker {
namespace {

using namespace std::chrono_literals;

// The local API as the worker sees it: answers by method and path, records
// every request.
class FakeService final : public RoundTripper {
 public:
  // A row such as {0, "", true} means no answer at all: with fail set, RoundTrip returns an error
  // and neither status nor body is read.
  struct Answer {
    int status = 200;
    std::string body;
    bool fail = false;  // no answer at all
  };
  // Records the request first, then runs the path's hook, then picks the answer. A queued answer
  // wins and is used up by one request, next comes the standing answer from Set, and a path with
  // neither gets 404. Keys are method, space and path, as in "GET /tunnels".
  Result<DaemonResponse> RoundTrip(const DaemonRequest& req, std::chrono::milliseconds) override {
    std::function<void()> hook;
    Answer a;
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
      const std::string key = req.method + " " + Path(req.url);
      if (auto it = hooks.find(key); it != hooks.end()) hook = it->second;
    }
    // The hook runs without mu. One that blocks here leaves the other threads free to send
    // requests and lets the test call Set or Count meanwhile; under the lock,
    // DisableWhileAnAttemptRuns would hang.
    if (hook) hook();
    {
      std::lock_guard lk(mu);
      // The answer is looked up only after the hook returns, so what the test sets while a hook
      // holds the request is what that request gets.
      const std::string key = req.method + " " + Path(req.url);
      if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
        a = q->second.front();
        q->second.pop_front();
      } else if (auto it = answers.find(key); it != answers.end()) {
        a = it->second;
      } else {
        a = Answer{404, "404 page not found\n"};
      }
    }
    cv.notify_all();
    if (a.fail) return Fail("connection refused");
    return DaemonResponse{a.status, a.body};
  }
  static std::string Path(const std::string& url) {
    auto p = url.find('/', url.find("://") + 3);
    return p == std::string::npos ? "/" : url.substr(p);
  }
  void Set(const std::string& key, Answer a) {
    std::lock_guard lk(mu);
    answers[key] = std::move(a);
  }
  // Queued answers are served in order, one for each request, ahead of the standing one. After the
  // last, the path falls back to what Set gave it.
  void Queue(const std::string& key, Answer a) {
    std::lock_guard lk(mu);
    queued[key].push_back(std::move(a));
  }
  // A later call replaces the key's hook. Passing nullptr stores an empty function, which
  // RoundTrip skips, so that is how a hook is removed.
  void Hook(const std::string& key, std::function<void()> fn) {
    std::lock_guard lk(mu);
    hooks[key] = std::move(fn);
  }
  // Returns copies in order of arrival, so the caller can read them without the lock. A request
  // without a body still adds an empty string, which lets Count rely on the size for GET requests
  // too.
  std::vector<std::string> Bodies(const std::string& key) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : requests)
      if (r.method + " " + Path(r.url) == key) out.push_back(r.body.value_or(""));
    return out;
  }
  size_t Count(const std::string& key) { return Bodies(key).size(); }

  // Guards the members below. The methods take it themselves and it is not recursive, so a test
  // that holds it to walk requests must not call Bodies, Count or Set at the same time.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DaemonRequest> requests;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::deque<Answer>> queued;
  std::map<std::string, std::function<void()>> hooks;
};

const char* kStatus = "POST /tray/screenshare-status";
const char* kTunnels = "GET /tunnels";
const char* kEnsure = "POST /screen-share/ensure-password";
const char* kActions = "GET /screenshare-worker/actions";

// A small still picture as the host's capture.
class StillCapture final : public vnc::BGRACapture {
 public:
  vnc::Rect Bounds() override { return {0, 0, 64, 48}; }
  Result<vnc::RGBAImage> Frame() override {
    vnc::RGBAImage img;
    img.Bounds = Bounds();
    // Four bytes a pixel without padding: 64 * 4 = 256 bytes a row, and 48 rows make 12288 bytes
    // in Pix.
    img.Stride = 64 * 4;
    img.Pix.assign(64 * 48 * 4, 0x80);
    return img;
  }
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& f) override {
    vnc::SizeBGRAFrame(f, 64, 48);
    std::fill(f.Pix.begin(), f.Pix.end(), 0x80);
    return vnc::FrameChanges{};
  }
};

// Timers fired by the test; the clock moves with them.
struct ManualTimers {
  // A timer is pending until it is either stopped or fired. The flags stay set afterwards, so a
  // test that kept the pointer can still ask how the timer ended.
  struct T final : Timer {
    // True only when this call is the one that kept the timer from running; a second call, or one
    // after the firing, gives false. TimerTask's own timers are held to the same rule in the
    // WorkerTimers test.
    bool Stop() override {
      bool was = !stopped && !fired;
      stopped = true;
      return was;
    }
    std::chrono::nanoseconds delay;
    std::function<void()> fn;
    bool stopped = false, fired = false;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<T>> all;
  // The tests look only at differences from this point. Time stands still until FireNext adds a
  // delay, so elapsed times in the log are exact, such as "elapsed 10s/1m0s".
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000s);

  // Only stores the timer; nothing runs until a test fires it. Stopped and fired timers stay in
  // the list too, so all.back() is the newest one armed.
  std::shared_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) {
    auto t = std::make_shared<T>();
    t->delay = d;
    t->fn = std::move(fn);
    std::lock_guard lk(mu);
    all.push_back(t);
    return t;
  }
  // Gives the pending timer that was armed first, not the one due first. A single retry chain has
  // one pending timer at a time, so there the two are the same.
  std::shared_ptr<T> Pending() {
    std::lock_guard lk(mu);
    for (auto& t : all)
      if (!t->stopped && !t->fired) return t;
    return nullptr;
  }
  // Moves the clock by the pending timer's delay and runs it here.
  bool FireNext() {
    auto t = Pending();
    if (!t) return false;
    {
      // The lock is dropped before fn runs. A retry attempt reads the clock and may arm the next
      // timer, and both take this mutex, so calling fn under it would deadlock.
      std::lock_guard lk(mu);
      t->fired = true;
      now += t->delay;
    }
    t->fn();
    return true;
  }
};

// Runs a real client, host and worker over a fake transport and hand-fired timers. With the
// defaults of SetUp no tunnel is up, so an enable arms a retry; a test that wants the host to
// start sets kTunnels first.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<FakeService>();
    client_ = std::make_unique<DaemonHTTPClient>(5s, service_);
    capture_ = []() -> Result<std::shared_ptr<vnc::Capture>> {
      return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
    };
    vnc::HostOptions options;
    // A capture without its picture is waited for briefly here.
    options.captureWait = 50ms;
    // A wait of 50 ms in steps of 5 ms leaves room for about ten looks at a capture. The row of
    // AStartListensOnlyOnACaptureThatIsUp with four empty looks depends on fitting in here.
    options.captureWaitStep = 5ms;
    // Through the member, so a test can swap what the next start gets.
    options.capture = [this] { return capture_(); };
    options.input = []() -> Result<std::shared_ptr<vnc::Input>> {
      return std::shared_ptr<vnc::Input>(std::make_shared<vnc::NoopInput>());
    };
    host_ = vnc::NewScreenShareHostWithPrefix("host:worker", std::move(options));
    Settings settings;
    // Each test gets a loopback port that was free when asked for. The host really listens on it,
    // and tests connect to it or occupy it.
    settings.vncPort = testsupport::UnusedLoopbackPort();
    settings.afterFunc = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      return timers_.After(d, std::move(fn));
    };
    // Takes the timers' mutex on every reading, so code that holds timers_.mu must not call into
    // the worker.
    settings.now = [this] {
      std::lock_guard lk(timers_.mu);
      return timers_.now;
    };
    worker_ = std::make_unique<Worker>(*client_, base_, *host_, std::move(settings));
    service_->Set(kStatus, {200, "{\"ok\":true}\n"});
    service_->Set(kEnsure, {200, "{\"password\":\"pw123456\"}\n"});
    // A null list reads as no tunnel, which is what sends tryEnable into its retry chain by
    // default.
    service_->Set(kTunnels, {200, "{\"tunnels\":null}\n"});
  }
  void TearDown() override {
    // The chain ends before the host is stopped, so no pending retry is left that could start the
    // host again.
    worker_->clearEnableRetry();
    (void)host_->Stop();
  }
  // Gives the body of the newest status post, or an empty string if nothing was posted. Posts from
  // earlier loop rows count as well, so a row that posts nothing would see the previous row's
  // status.
  std::string LastStatus() {
    auto b = service_->Bodies(kStatus);
    return b.empty() ? "" : b.back();
  }
  std::shared_ptr<FakeService> service_;
  std::unique_ptr<DaemonHTTPClient> client_;
  // For captures that follow the input desktop; it outlives the host.
  helperbacked::HelperLink link_{helperbacked::SystemSettings()};
  std::unique_ptr<vnc::ScreenShareHost> host_;
  // Declared after client_ and host_, which it was built on, so it is destroyed before them.
  std::unique_ptr<Worker> worker_;
  ManualTimers timers_;
  vnc::CaptureFactory capture_;
  // Nothing has to listen here: requests end in service_, which looks at the path alone. The only
  // real sockets in these tests are those on the VNC port.
  const std::string base_ = "https://127.0.0.1:9876";
};

// Holds the task inside its first timer while others are armed and one is stopped, then lets go.
// The expected order is "first", "due", "chained": "due" was armed before "chained" with the same
// zero delay, and "late" is an hour away.
TEST(WorkerTimers, OneTaskRunsThemInDueOrderAndStoppedOnesNever) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(what));
    cv.notify_all();
  };
  std::thread::id first, second;
  {
    TimerTask timers;
    // The first timer holds the task until the others are armed and one
    // of them stopped, so the order below is the queue's alone.
    std::promise<void> release;
    std::promise<void> holding;
    std::shared_ptr<Timer> self;
    std::mutex selfMu;
    {
      // The task may start this function before After has returned and self is assigned. Both
      // sides touch self under selfMu, so the function cannot read it half written.
      std::lock_guard lk(selfMu);
      self = timers.After(0ms, [&] {
        first = std::this_thread::get_id();
        holding.set_value();
        release.get_future().wait();
        {
          std::lock_guard lk2(selfMu);
          EXPECT_FALSE(self->Stop());  // its own timer has fired
        }
        // A timer's function may arm the next one.
        timers.After(0ms, [&] {
          second = std::this_thread::get_id();
          note("chained");
        });
        note("first");
      });
    }
    holding.get_future().wait();
    auto late = timers.After(1h, [&] { note("late"); });
    auto stopped = timers.After(0ms, [&] { note("stopped"); });
    auto due = timers.After(0ms, [&] { note("due"); });
    EXPECT_TRUE(stopped->Stop());
    EXPECT_FALSE(stopped->Stop());
    release.set_value();
    std::unique_lock lk(mu);
    // Waits for three entries, with 20 seconds as the limit for a slow machine. Had "stopped" run,
    // it would stand in the list and break the comparison below.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "due", "chained"}));
    lk.unlock();
    // Not due yet when the task ends: never run.
    EXPECT_TRUE(late->Stop());
    // Still armed when the block ends and timers is destroyed. The size check after the block
    // shows that destruction drops a waiting timer instead of running it or waiting an hour.
    timers.After(1h, [&] { note("never"); });
  }
  EXPECT_EQ(ran.size(), 3u);
  // The chained function ran on the same thread as the one that armed it, and that thread is not
  // the test's own.
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
}

// The flag takes one or two dashes and its value after "=" or as the next argument. Numbers are
// not checked for range, so 0 and -5 pass. After an error or a help request the port is not
// compared, and the 9876 in those rows is only a filler.
TEST(WorkerArgs, PortForms) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string error;
    bool help = false;
  } cases[] = {
      {{}, 9876, ""},
      {{"--port=9877"}, 9877, ""},
      {{"-port=9878"}, 9878, ""},
      {{"--port", "9879"}, 9879, ""},
      {{"-port", "0"}, 0, ""},
      {{"-port", "-5"}, -5, ""},
      {{"--port=1", "left", "-port=2"}, 1, ""},  // flags end at the first non-flag
      {{"--port"}, 9876, "flag needs an argument: -port"},
      {{"--port=x"}, 9876, "invalid value \"x\" for flag -port: parse error"},
      {{"--port="}, 9876, "invalid value \"\" for flag -port: parse error"},
      {{"-p", "1"}, 9876, "flag provided but not defined: -p"},
      {{"---port=1"}, 9876, "bad flag syntax: ---port=1"},
      {{"-h"}, 9876, "", true},
      {{"--help"}, 9876, "", true},
  };
  for (const auto& c : cases) {
    const ParsedArgs p = parseArgs(c.args);
    EXPECT_EQ(p.error, c.error) << c.args.size();
    EXPECT_EQ(p.help, c.help);
    if (c.error.empty() && !c.help) {
      EXPECT_EQ(p.port, c.port);
    }
  }
  EXPECT_EQ(usageText(), "Usage of qmesh-screenshare-worker:\n  -port int\n    \tDaemon localhost IPC port (default 9876)\n");
}

// The worker token goes to an exact list of paths, and the rest get the daemon token. The match
// ignores a query, but a trailing slash or a capital letter misses it:
// "/screenshare-worker/hello/" gets "Bearer svc". A header the caller set itself is kept.
TEST(WorkerTransport, TokenByPath) {
  auto rec = std::make_shared<FakeService>();
  workerBearerTransport t;
  t.base = rec;
  t.daemonToken = "svc";
  t.systemHelperWorkerTk = "wrk";
  struct Case {
    std::string path;
    std::string preset;  // an Authorization the request already carries
    std::string want;
  } cases[] = {
      {"/screenshare/system-mode", "", "Bearer wrk"},
      {"/screenshare-worker/hello", "", "Bearer wrk"},
      {"/screenshare/system-input", "", "Bearer wrk"},
      {"/screenshare/system-capture", "", "Bearer wrk"},
      {"/tray/screenshare-status", "", "Bearer wrk"},
      {"/screenshare-worker/actions", "", "Bearer wrk"},
      {"/screenshare-worker/actions?x=1", "", "Bearer wrk"},
      {"/tunnels", "", "Bearer svc"},
      {"/screen-share/ensure-password", "", "Bearer svc"},
      {"/screenshare-worker/hello/", "", "Bearer svc"},
      {"/Screenshare-worker/hello", "", "Bearer svc"},
      {"/tunnels", "Bearer mine", "Bearer mine"},
      {"/screenshare-worker/hello", "Bearer mine", "Bearer mine"},
  };
  for (const auto& c : cases) {
    DaemonRequest r;
    r.url = "https://127.0.0.1:9876" + c.path;
    if (!c.preset.empty()) r.headers.emplace_back("Authorization", c.preset);
    // The result does not matter here. The fake has no answers set and replies 404, and the checks
    // below look only at the request it recorded.
    ASSERT_TRUE(t.RoundTrip(r, 1s) || true);
    const DaemonRequest& sent = rec->requests.back();
    int n = 0;
    // Counts the headers as well as reading the value, since a preset header with a second one
    // added behind it could pass a lookup by name.
    for (const auto& h : sent.headers) n += h.first == "Authorization";
    EXPECT_EQ(n, 1) << c.path;
    EXPECT_EQ(sent.Header("Authorization").value_or(""), c.want) << c.path;
  }
  // No token: nothing is added.
  workerBearerTransport empty;
  empty.base = rec;
  DaemonRequest r;
  r.url = "https://127.0.0.1:9876/tunnels";
  (void)empty.RoundTrip(r, 1s);
  // With both tokens empty the header is missing altogether, not sent as "Bearer " with nothing
  // after it.
  EXPECT_FALSE(rec->requests.back().Header("Authorization"));
}

// One path goes through three states: no file, a file of only a newline, and a token with blanks
// around it. Each call reads the file again, since the answers differ within one process.
// Emptiness is judged after trimming, so "\n" counts as empty.
TEST(WorkerToken, ReadOnceTrimmed) {
  base::TempDir dir("worker-token");
  const std::string path = dir.path() + "/daemon-auth.token";
  base::ScopedEnv env("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", path);
  auto missing = readWorkerDaemonAuthToken();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read " + path + ": ")) << missing.error().message();
  ASSERT_TRUE(base::WriteFile(path, "\n", 0600));
  auto empty = readWorkerDaemonAuthToken();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "daemon auth token file " + path + " is empty");
  ASSERT_TRUE(base::WriteFile(path, "  abcdef\r\n", 0600));
  EXPECT_EQ(readWorkerDaemonAuthToken().value_or(""), "abcdef");
}

// Separates what fails a poll from what is only logged. No answer or an HTTP error is returned to
// the caller; bad JSON, an action meant for the tray and an unknown action leave a log line and
// the poll succeeds.
TEST_F(WorkerTest, PollAnswers) {
  base::CapturedLog log;
  struct Case {
    FakeService::Answer answer;
    bool ok;
    std::string line;
  } cases[] = {
      {{200, "{\"actions\":[]}\n"}, true, ""},
      {{401, "{\"error\":\"unauthorized\"}\n"}, false, ""},
      {{500, ""}, false, ""},
      {{0, "", true}, false, ""},
      {{200, "not json"}, true, "[screenshare-worker] /screenshare-worker/actions: bad JSON: invalid character 'o' in "
                                "literal null (expecting 'u')"},
      {{200, "{\"actions\":[{\"type\":\"screenshare-approval-request\",\"requestId\":\"r-1\"}]}"}, true,
       "[screenshare-worker] unexpected approval-request on worker queue (tray handles UI prompts) — ignored"},
      {{200, "{\"actions\":[{\"type\":\"reboot\"}]}"}, true, "[screenshare-worker] unknown action \"reboot\""},
  };
  for (const auto& c : cases) {
    // Queued, not set, so each row's answer serves exactly one poll and cannot leak into the next
    // row.
    service_->Queue(kActions, c.answer);
    auto st = worker_->pollOnce();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.answer.body;
    // The HTTP message is expected only when there was an answer; a failed connection has no
    // status to name.
    if (!c.ok && !c.answer.fail) {
      EXPECT_EQ(st.error().message(), "/screenshare-worker/actions HTTP " + std::to_string(c.answer.status));
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
  EXPECT_TRUE(log.Contains("[screenshare-worker] draining 1 action(s)"));
  // None of these rows starts or stops the host, so the service has nothing to be told.
  EXPECT_EQ(service_->Count(kStatus), 0u);
}

TEST_F(WorkerTest, EnableTwiceInOneAnswerThenDisable) {
  base::CapturedLog log;
  // The first tunnel has no address yet and is passed over; the host binds to the address of the
  // second.
  service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"\"},{\"vpnIP\":\"127.0.0.1\",\"siteName\":\"a\"}]}"});
  // Both actions are handled in one poll. The first starts the host and posts its status; the
  // second finds it running and posts the same status again, so two equal bodies are expected.
  service_->Queue(kActions, {200, "{\"actions\":[{\"type\":\"screenshare-enable\"},{\"type\":\"screenshare-enable\"}]}"});
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_TRUE(host_->Status().Enabled);
  // Compared as a whole string, so field order and spelling count. The doubled braces are fmt's
  // escape for single ones.
  const std::string want = fmt::format(
      "{{\"enabled\":true,\"bindIp\":\"127.0.0.1\",\"port\":{},\"activeConnections\":0,\"password\":\"pw123456\"}}",
      worker_->settings.vncPort);
  auto posted = service_->Bodies(kStatus);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], want);
  EXPECT_EQ(posted[1], want);
  EXPECT_TRUE(log.Contains("[screenshare-worker] enable: already running, re-publishing status"));
  EXPECT_TRUE(log.Contains(fmt::format("[screenshare-worker] handleEnable: tunnel up, listener bound on 127.0.0.1:{}",
                                       worker_->settings.vncPort)));
  // The password belongs in the status post but must not reach the log.
  EXPECT_FALSE(log.Contains("pw123456"));

  // A password change hot-swaps and re-posts.
  service_->Set(kEnsure, {200, "{\"password\":\"other\"}"});
  service_->Queue(kActions, {200, "{\"actions\":[{\"type\":\"screenshare-password-changed\"}]}"});
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_NE(LastStatus().find("\"password\":\"other\""), std::string::npos);

  service_->Queue(kActions, {200, "{\"actions\":[{\"type\":\"screenshare-disable\"}]}"});
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_FALSE(host_->Status().Enabled);
  // Once off, the address, port and password are left out of the body entirely. The other tests
  // look for this same short status after a failed start.
  EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");

  // Stopped: a password change does nothing and posts nothing.
  const size_t before = service_->Count(kStatus);
  service_->Queue(kActions, {200, "{\"actions\":[{\"type\":\"screenshare-password-changed\"}]}"});
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_EQ(service_->Count(kStatus), before);
  EXPECT_TRUE(log.Contains("[screenshare-worker] password-changed: host not running, ignoring"));
}

// The service keeps an approved session up while viewers stay, and knows
// of them only from the reports: a poll posts the status when the number of
// viewers changed since the last report, and only then.
TEST_F(WorkerTest, ViewerCountChangesAreReported) {
  service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
  // The standing answer has no actions, so polls without a queued answer show only what the worker
  // reports by itself.
  service_->Set(kActions, {200, "{\"actions\":[]}"});
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_EQ(service_->Count(kStatus), 0u);  // not running: nothing to say
  service_->Queue(kActions, {200, "{\"actions\":[{\"type\":\"screenshare-enable\"}]}"});
  ASSERT_TRUE(worker_->pollOnce());
  ASSERT_EQ(service_->Count(kStatus), 1u);
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_EQ(service_->Count(kStatus), 1u);

  // A viewer counts from its connection's acceptance.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(worker_->settings.vncPort));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The host accepts on its own time, so the test looks every 10 ms for up to 5 seconds before it
  // asserts. Polling too early would find the count still at 0 and post nothing.
  for (int i = 0; i < 500 && host_->Status().ActiveConnections != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_->Status().ActiveConnections, 1);
  ASSERT_TRUE(worker_->pollOnce());
  ASSERT_EQ(service_->Count(kStatus), 2u);
  EXPECT_NE(LastStatus().find("\"activeConnections\":1"), std::string::npos) << LastStatus();
  // The last report already said 1, so this poll must stay silent.
  ASSERT_TRUE(worker_->pollOnce());
  EXPECT_EQ(service_->Count(kStatus), 2u);

  ::close(fd);
  for (int i = 0; i < 500 && host_->Status().ActiveConnections != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host_->Status().ActiveConnections, 0);
  ASSERT_TRUE(worker_->pollOnce());
  ASSERT_EQ(service_->Count(kStatus), 3u);
  EXPECT_NE(LastStatus().find("\"activeConnections\":0"), std::string::npos) << LastStatus();
  // The last viewer leaving changes only the count; the host itself keeps running.
  EXPECT_NE(LastStatus().find("\"enabled\":true"), std::string::npos) << LastStatus();
}

// With a tunnel up, tryEnable gets as far as asking for the password, and each fault there keeps
// the host off. An empty password without an error does start it, without authentication. That row
// comes last because the host then stays running until TearDown.
TEST_F(WorkerTest, EnsurePasswordAnswers) {
  service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
  struct Case {
    FakeService::Answer answer;
    std::string error;  // "" starts the host
  } cases[] = {
      {{200, "{\"password\":\"\",\"error\":\"boom\"}"}, "ensure screen-share password: boom"},
      {{500, "{\"error\":\"x\"}"}, "ensure screen-share password: /screen-share/ensure-password HTTP 500"},
      {{200, "[1]"}, "ensure screen-share password: decode ensure-password response: json: cannot unmarshal array "
                     "into Go value of type main.ensurePasswordResp"},
      {{0, "", true}, "ensure screen-share password: POST /screen-share/ensure-password: connection refused"},
      {{200, "{\"password\":\"\"}"}, ""},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    service_->Set(kEnsure, c.answer);
    worker_->tryEnable(1);
    if (c.error.empty()) {
      EXPECT_TRUE(host_->Status().Enabled);
      EXPECT_TRUE(log.Contains("[vnc] auth: NO PASSWORD — accepting unauthenticated connections"));
    } else {
      EXPECT_FALSE(host_->Status().Enabled) << c.error;
      EXPECT_TRUE(log.Contains("[screenshare-worker] posting error: " + c.error)) << log.Text();
      EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
    }
  }
}

// Walks the chain on the fake clock. The first attempt runs at once and finds no tunnel, and each
// later one runs when the test fires its timer, so half a minute passes without waiting.
TEST_F(WorkerTest, RetryChainTunnelUpThirtySecondsLater) {
  base::CapturedLog log;
  const auto start = worker_->settings.now();
  worker_->tryEnable(1);
  ASSERT_TRUE(worker_->enableRetryStateForTest().active);
  // A second enable meanwhile is ignored.
  worker_->handleEnable();
  EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: retry already in flight (started 0s ago), ignoring "
                           "duplicate enable"));
  std::vector<int64_t> delays;
  while (worker_->settings.now() - start < 30s) {
    auto t = timers_.Pending();
    ASSERT_TRUE(t);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(t->delay).count());
    // Brings the tunnel up just before the firing that reaches 30 seconds. At 25 seconds with a 5
    // second delay, 25 + 5 >= 30 holds, so the attempts up to 25 seconds all find no tunnel.
    if (worker_->settings.now() + t->delay - start >= 30s) {
      service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
    }
    ASSERT_TRUE(timers_.FireNext());
  }
  // Five waits of 2 seconds make 10, four of 5 make 20 more: the tenth attempt runs at 30 seconds
  // and succeeds. The step to 5 seconds comes with attempt 6, as the log lines below show.
  EXPECT_EQ(delays, (std::vector<int64_t>{2, 2, 2, 2, 2, 5, 5, 5, 5}));
  EXPECT_TRUE(host_->Status().Enabled);
  EXPECT_FALSE(worker_->enableRetryStateForTest().active);
  EXPECT_FALSE(timers_.Pending());
  EXPECT_EQ(LastStatus(), fmt::format("{{\"enabled\":true,\"bindIp\":\"127.0.0.1\",\"port\":{},\"activeConnections\":0,"
                                      "\"password\":\"pw123456\"}}",
                                      worker_->settings.vncPort));
  EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: tunnel not up yet, requeuing in 2s (attempt 1, elapsed "
                           "0s/1m0s)"));
  EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: tunnel not up yet, requeuing in 5s (attempt 6, elapsed "
                           "10s/1m0s)"));
}

// Counts matches that do not overlap, since each search resumes behind the last match. The needle
// must not be empty, or the search would never advance.
int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// A listening socket on the loopback port, as a worker of an earlier run holds it.
int HoldPort(int port) {
  // The caller owns the returned descriptor, and the port stays taken until it is closed. A result
  // of -1 means the port could not be held, and nothing is left open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A session just signed in to: its compositor comes up some tries later,
// or never. Each failed start tells the service why; the chain tries again.
TEST_F(WorkerTest, ACompositorStillStartingIsTriedAgainUntilItComes) {
  const std::string why = "session 29 is a Wayland session whose compositor lacks org.gnome.Mutter.ScreenCast";
  for (int upAfter : {2, 0}) {  // 0: never
    SCOPED_TRACE(upAfter);
    base::CapturedLog log;
    service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
    int tries = 0;
    // With upAfter 2 the first two calls fail and the third gives a capture, so the start succeeds
    // on attempt 3. The function refers to locals of this pass, and the next pass replaces it
    // before it starts the host again.
    capture_ = [&]() -> Result<std::shared_ptr<vnc::Capture>> {
      // The wrapped error kind sets the wording and the limit of the chain: "the session's
      // compositor not up" with five minutes, where a missing tunnel gets one. The text in why
      // only explains it to the service.
      if (upAfter == 0 || ++tries <= upAfter) return Fail(Error::Wrapping(helperbacked::ErrCompositorNotUp, why));
      return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
    };
    worker_->tryEnable(1);
    EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: the session's compositor not up (screen capture "
                             "unavailable: " + why + "), requeuing in 2s (attempt 1, elapsed 0s/5m0s)"))
        << log.Text();
    int attempt = 1;
    while (timers_.Pending()) {
      ASSERT_TRUE(timers_.FireNext());
      // Firing costs no real time, so a chain that never gave up would spin here for good; the
      // bound turns that into a failure.
      ASSERT_LT(++attempt, 100);
    }
    EXPECT_NE(log.Text().find("posting error: screen capture unavailable: " + why), std::string::npos) << log.Text();
    if (upAfter > 0) {
      EXPECT_EQ(attempt, upAfter + 1);
      EXPECT_TRUE(host_->Status().Enabled);
    } else {
      EXPECT_FALSE(host_->Status().Enabled);
      EXPECT_TRUE(log.Contains("handleEnable: the session's compositor still not up after 5m0s — giving up")) << log.Text();
    }
    (void)host_->Stop();
  }
}

// A capture that has its picture (a size) only after `late` looks at it.
class LateCapture final : public vnc::BGRACapture {
 public:
  explicit LateCapture(int late) : late_(late) {}
  // Every call counts as a look. With late_ 4, looks 0 to 3 return an empty rectangle and the
  // fifth returns 64 by 48; from then on the size stays.
  vnc::Rect Bounds() override { return looks_++ < late_ ? vnc::Rect{} : still_.Bounds(); }
  Result<vnc::RGBAImage> Frame() override { return still_.Frame(); }
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& f) override { return still_.FrameBGRA(f); }
  // Atomic because the host may look from its own threads while the test reads the count.
  std::atomic<int> looks_{0};

 private:
  const int late_;
  StillCapture still_;
};

// What a viewer that connects to the port gets first: the server's RFB
// version, or "" when the connection is closed without a word.
std::string FirstWords(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A server that accepts but sends nothing ends the read after 5 seconds instead of hanging the
  // test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The version line "RFB 003.008\n" is exactly 12 bytes. TCP may deliver it in pieces, so the
    // loop reads until the buffer is full; a close, an error or the timeout leaves what came so
    // far.
    char buf[12];
    size_t n = 0;
    while (n < sizeof buf) {
      const ssize_t r = ::read(fd, buf + n, sizeof buf - n);
      if (r <= 0) break;
      n += size_t(r);
    }
    got.assign(buf, n);
  }
  ::close(fd);
  return got;
}

// GNOME under load: the worker's first start came before the compositor's
// screen-cast answered. The host listens only once its capture has a
// picture: a picture that comes during the start's wait is waited for; a
// session request that timed out all through it makes the start fail with
// why, and the chain's next start is served; one that never comes is asked
// for until the chain gives up. No viewer is ever closed for a late capture.
TEST_F(WorkerTest, AStartListensOnlyOnACaptureThatIsUp) {
  const std::string timeout = "compositor screen-cast: org.gnome.Mutter.RemoteDesktop.CreateSession: Timeout was reached";
  struct Case {
    const char* name;
    int lateLooks;       // looks at a capture before its picture (-1: a compositor's capture, below;
                         // -2: the platform's own, which cannot be made while the request times out)
    int timeoutStarts;   // starts whose session request times out (a compositor's capture; -1: every one)
    int listenAtAttempt;  // 0: never
  } cases[] = {
      {"capture up at once", 0, 0, 1},
      {"first picture after a few looks", 4, 0, 1},
      {"session request times out, then succeeds", -1, 1, 2},
      {"the platform's capture cannot be made while it times out", -2, 2, 3},
      {"never up", -1, -1, 0},
  };
  link_.settings.retryOpen = std::chrono::hours(1);  // one open a start
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::CapturedLog log;
    service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
    // Status posts pile up over the rows, so each row counts from where it began.
    const size_t postedBefore = service_->Count(kStatus);
    int starts = 0;
    std::shared_ptr<LateCapture> late;
    capture_ = [&]() -> Result<std::shared_ptr<vnc::Capture>> {
      // The start's number is copied, because the capture made here opens its member later, when
      // starts could already have moved on.
      const int start = ++starts;
      // The two kinds of failure differ in where they show. Here the factory itself fails with
      // ErrCaptureNotUp; for -1 it succeeds and the capture then stays without a size through the
      // host's wait. Both must lead to the same retry.
      if (c.lateLooks == -2) {
        // As newPlatformCapture fails on a compositor that has not answered.
        if (start <= c.timeoutStarts) return Fail(Error::Wrapping(vnc::ErrCaptureNotUp, timeout));
        return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
      }
      if (c.lateLooks >= 0) {
        late = std::make_shared<LateCapture>(c.lateLooks);
        return std::shared_ptr<vnc::Capture>(late);
      }
      // The worker's own capture on a compositor desktop, its member opened
      // at the first look.
      auto open = [&c, &timeout, start]() -> Result<std::shared_ptr<vnc::Capture>> {
        if (c.timeoutStarts < 0 || start <= c.timeoutStarts) return Fail(timeout);
        return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
      };
      return std::shared_ptr<vnc::Capture>(
          std::make_shared<helperbacked::desktopFollowingCapture>(link_, open, nullptr, [] { return false; }));
    };
    worker_->tryEnable(1);
    int attempt = 1;
    // Stops at the first start that succeeds or when the chain has no timer left. attempt begins
    // at 1 for the direct tryEnable, so it equals the number of starts made.
    while (!host_->Status().Enabled && timers_.Pending()) {
      // Every start without a picture said why before its retry.
      EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
      ASSERT_TRUE(timers_.FireNext());
      ASSERT_LT(++attempt, 100);
    }
    if (c.listenAtAttempt > 0) {
      ASSERT_TRUE(host_->Status().Enabled) << log.Text();
      EXPECT_EQ(attempt, c.listenAtAttempt) << log.Text();
      // The first viewer is served, not closed for a capture without a size.
      EXPECT_EQ(FirstWords(worker_->settings.vncPort), "RFB 003.008\n") << log.Text();
      EXPECT_FALSE(log.Contains("capture has zero dimensions")) << log.Text();
      EXPECT_TRUE(LastStatus().starts_with("{\"enabled\":true,")) << LastStatus();
      EXPECT_FALSE(worker_->enableRetryStateForTest().active);
      if (c.lateLooks > 0) {
        EXPECT_TRUE(log.Contains("capture has no picture yet: waiting up to 50 ms for it")) << log.Text();
        // More looks than the empty ones means the size was seen at last within the same start,
        // without a retry.
        EXPECT_GT(late->looks_.load(), c.lateLooks);
      }
    } else {
      EXPECT_FALSE(host_->Status().Enabled);
      EXPECT_GT(attempt, 10);
      EXPECT_TRUE(log.Contains("handleEnable: the screen capture still has no picture after 5m0s — giving up"))
          << log.Text();
      EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
    }
    if (c.timeoutStarts != 0) {
      // The reason went to the service, and the chain tried again.
      const std::string why = c.lateLooks == -2 ? "screen capture unavailable: " + timeout
                                                : "screen capture unavailable: the screen capture has no picture yet "
                                                  "after 50 ms: local capture unavailable: " + timeout;
      EXPECT_TRUE(log.Contains("[screenshare-worker] posting error: " + why)) << log.Text();
      EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: the screen capture has no picture yet (" + why +
                               "), requeuing in 2s (attempt 1, elapsed 0s/5m0s)"))
          << log.Text();
      // At least two posts: one for the first failed start, and then either the running status or
      // those of further failures.
      EXPECT_GT(service_->Count(kStatus), postedBefore + 1);
    } else {
      EXPECT_FALSE(log.Contains("posting error")) << log.Text();
    }
    (void)host_->Stop();
  }
}

TEST_F(WorkerTest, APortStillInUseIsTriedAgainUntilItFrees) {
  struct Case {
    const char* what;
    int freeAfterAttempt;  // 0: never
  };
  for (const Case& c : {Case{"frees after the third try", 3}, Case{"never frees", 0}}) {
    SCOPED_TRACE(c.what);
    base::CapturedLog log;
    service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
    int held = HoldPort(worker_->settings.vncPort);
    ASSERT_GE(held, 0);
    const size_t postedBefore = service_->Bodies(kStatus).size();
    worker_->tryEnable(1);
    EXPECT_FALSE(host_->Status().Enabled);
    ASSERT_TRUE(worker_->enableRetryStateForTest().active);
    const std::string addr = "127.0.0.1:" + std::to_string(worker_->settings.vncPort);
    // The address appears twice because the host's message wraps the listen error, which names it
    // again.
    const std::string inUse = "vnc: listen " + addr + ": listen tcp " + addr + ": bind: Address already in use";
    EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: port in use (" + inUse +
                             "), requeuing in 2s (attempt 1, elapsed 0s/1m0s)"))
        << log.Text();
    int attempt = 1;
    while (timers_.Pending()) {
      // Frees the port after the given number of failed tries and before the next firing. With 3,
      // attempts 1 to 3 fail and attempt 4 starts the host; 0 never matches, since attempt begins
      // at 1.
      if (attempt == c.freeAfterAttempt) {
        ::close(held);
        held = -1;
      }
      ASSERT_TRUE(timers_.FireNext());
      ASSERT_LT(++attempt, 40);
    }
    if (held >= 0) ::close(held);
    EXPECT_FALSE(worker_->enableRetryStateForTest().active);
    // Every failed start tells the service why sharing is off (the zero
    // status), the give-up once more.
    const int failed = c.freeAfterAttempt > 0 ? c.freeAfterAttempt : attempt;
    const int errorPosts = failed + (c.freeAfterAttempt > 0 ? 0 : 1);
    // The newline in the needle limits the count to lines that end with the reason, so the requeue
    // lines, which quote it in brackets, are not counted.
    EXPECT_EQ(Occurrences(log.Text(), "[screenshare-worker] posting error: " + inUse + "\n"), errorPosts) << log.Text();
    const auto bodies = service_->Bodies(kStatus);
    ASSERT_EQ(bodies.size() - postedBefore, size_t(errorPosts + (c.freeAfterAttempt > 0 ? 1 : 0)));
    for (size_t i = postedBefore; i < postedBefore + size_t(errorPosts); i++)
      EXPECT_EQ(bodies[i], "{\"enabled\":false,\"activeConnections\":0}") << i;
    if (c.freeAfterAttempt > 0) {
      EXPECT_EQ(attempt, c.freeAfterAttempt + 1);
      EXPECT_TRUE(host_->Status().Enabled);
      EXPECT_TRUE(LastStatus().starts_with("{\"enabled\":true,")) << LastStatus();
    } else {
      EXPECT_FALSE(host_->Status().Enabled);
      EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: port still in use after 1m0s — giving up"))
          << log.Text();
      EXPECT_TRUE(log.Contains("[screenshare-worker] posting error: " + inUse)) << log.Text();
      EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
    }
    (void)host_->Stop();
  }
}

TEST_F(WorkerTest, RetryChainGivesUpAfterAMinute) {
  base::CapturedLog log;
  worker_->tryEnable(1);
  int fired = 0;
  while (timers_.FireNext()) ASSERT_LT(++fired, 40);
  // Five waits of 2 seconds and ten of 5 make exactly 60. Together with the direct first attempt
  // that is 16, and the last one finds the minute used up and arms nothing.
  EXPECT_EQ(fired, 15);  // 16 attempts in all
  EXPECT_FALSE(host_->Status().Enabled);
  EXPECT_FALSE(worker_->enableRetryStateForTest().active);
  EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
  EXPECT_TRUE(log.Contains("[screenshare-worker] handleEnable: tunnel still not up after 1m0s — giving up (attempt 16)"));
  EXPECT_TRUE(log.Contains("[screenshare-worker] posting error: tunnel not connected after 1m0s"));
  // The next enable starts a chain of its own.
  const uint64_t old = worker_->enableRetryStateForTest().generation;
  worker_->handleEnable();
  EXPECT_TRUE(worker_->enableRetryStateForTest().active);
  EXPECT_NE(worker_->enableRetryStateForTest().generation, old);
}

// Each worker keeps its own chain: another one's enable, disable or end
// neither sees nor touches it.
TEST_F(WorkerTest, TwoWorkersKeepTheirOwnRetryChains) {
  base::CapturedLog log;
  worker_->tryEnable(1);
  ASSERT_TRUE(worker_->enableRetryStateForTest().active);
  auto mine = timers_.Pending();
  ASSERT_TRUE(mine);
  // Declared outside the block so that the timer can still be examined after the second worker is
  // gone.
  std::shared_ptr<ManualTimers::T> theirs;
  {
    // Shares the client, host, clock and port with worker_ through the copied settings. Only the
    // chain state is separate, which is what the checks below tell apart.
    Worker other(*client_, base_, *host_, worker_->settings);
    EXPECT_FALSE(other.enableRetryStateForTest().active);
    other.handleEnable();
    EXPECT_FALSE(log.Contains("retry already in flight"));
    ASSERT_TRUE(other.enableRetryStateForTest().active);
    {
      std::lock_guard lk(timers_.mu);
      // Pending() would return the first worker's timer, which was armed earlier, so the newest
      // entry is taken instead.
      theirs = timers_.all.back();
    }
    ASSERT_NE(theirs, mine);
    other.handleDisable();
    EXPECT_FALSE(other.enableRetryStateForTest().active);
    EXPECT_TRUE(theirs->stopped);
    other.handleEnable();
    // Locked only after handleEnable, which arms its timer under the same mutex. Being declared
    // after other, the lock is also released before that worker's destructor runs.
    std::lock_guard lk(timers_.mu);
    theirs = timers_.all.back();
  }
  EXPECT_TRUE(theirs->stopped) << "a worker that goes ends its chain";
  EXPECT_TRUE(worker_->enableRetryStateForTest().active);
  EXPECT_FALSE(mine->stopped);
  EXPECT_EQ(timers_.Pending(), mine);
}

TEST_F(WorkerTest, DisableDuringChainEndsIt) {
  worker_->tryEnable(1);
  ASSERT_TRUE(timers_.FireNext());
  auto pending = timers_.Pending();
  ASSERT_TRUE(pending);
  worker_->handleDisable();
  EXPECT_TRUE(pending->stopped);
  EXPECT_FALSE(worker_->enableRetryStateForTest().active);
  // Even a timer that fired regardless: its attempt does nothing.
  service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
  const size_t tunnelsBefore = service_->Count(kTunnels);
  // Calls the function past its stopped flag, as when a timer fires at the moment it is stopped.
  // The unchanged tunnel count shows that the attempt quits before asking anything.
  pending->fn();
  EXPECT_EQ(service_->Count(kTunnels), tunnelsBefore);
  EXPECT_FALSE(host_->Status().Enabled);
}

TEST_F(WorkerTest, DisableWhileAnAttemptRuns) {
  // Two moments: the attempt waits in its tunnel query, or inside the
  // host's start (the capture factory); the disable comes meanwhile.
  for (int where = 0; where < 2; ++where) {
    SCOPED_TRACE(where);
    // No tunnel is up yet, so this only arms a timer. The tunnel set on the next line then gives
    // that timer's attempt every reason to succeed, and only the disable can keep the host off.
    worker_->tryEnable(1);
    service_->Set(kTunnels, {200, "{\"tunnels\":[{\"vpnIP\":\"127.0.0.1\"}]}"});
    std::promise<void> reached, release;
    // Shared because block is copied into a std::function, which needs a copyable target; a plain
    // future can only be moved.
    auto releaseF = release.get_future().share();
    std::atomic<bool> armed{true};
    auto block = [&, releaseF] {
      // Only the first call blocks. A later one must pass straight through, since setting the
      // reached promise twice would throw.
      if (!armed.exchange(false)) return;
      reached.set_value();
      releaseF.wait();
    };
    if (where == 0) {
      service_->Hook(kTunnels, block);
    } else {
      capture_ = [block]() -> Result<std::shared_ptr<vnc::Capture>> {
        block();
        return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
      };
    }
    auto t = timers_.Pending();
    ASSERT_TRUE(t);
    // Marked by hand because the function runs on its own thread and not through FireNext. Pending
    // then skips this timer, and a Stop from the disable returns false, as for one already
    // running.
    t->fired = true;
    std::thread attempt([fn = t->fn] { fn(); });
    reached.get_future().wait();
    std::thread disable([&] { worker_->handleDisable(); });
    // The disable clears the chain at once (then waits for the host's lock
    // when the start holds it).
    for (int i = 0; i < 200 && worker_->enableRetryStateForTest().active; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(worker_->enableRetryStateForTest().active);
    // Released only once the chain is cleared, so the attempt resumes with its tunnel or capture
    // in hand and must notice that it is no longer wanted.
    release.set_value();
    attempt.join();
    disable.join();
    EXPECT_FALSE(host_->Status().Enabled);
    EXPECT_EQ(LastStatus(), "{\"enabled\":false,\"activeConnections\":0}");
    // The hook and the capture function refer to promises that end with this pass, so both are
    // replaced here. The tunnel goes down again so that the next tryEnable arms a timer instead of
    // starting the host.
    service_->Hook(kTunnels, nullptr);
    service_->Set(kTunnels, {200, "{\"tunnels\":null}\n"});
    capture_ = []() -> Result<std::shared_ptr<vnc::Capture>> {
      return std::shared_ptr<vnc::Capture>(std::make_shared<StillCapture>());
    };
  }
}

// The first address that is not empty wins. No answer, a body that is not JSON or an address of
// the wrong type reads as no tunnel, the same empty string as a list without tunnels.
TEST_F(WorkerTest, FirstActiveTunnelIP) {
  struct Case {
    FakeService::Answer a;
    std::string want;
  } cases[] = {
      {{200, "{\"tunnels\":[{\"vpnIP\":\"\"},{\"vpnIP\":\"10.0.0.7\"},{\"vpnIP\":\"10.0.0.8\"}]}"}, "10.0.0.7"},
      {{200, "{\"tunnels\":null}"}, ""},
      {{200, "{}"}, ""},
      {{200, "{\"tunnels\":[{\"vpnIP\":5}]}"}, ""},
      {{500, "{\"tunnels\":[{\"vpnIP\":\"10.0.0.9\"}]}"}, "10.0.0.9"},  // the status is not looked at
      {{200, "garbage"}, ""},
      {{0, "", true}, ""},
  };
  for (const auto& c : cases) {
    service_->Set(kTunnels, c.a);
    EXPECT_EQ(firstActiveTunnelIP(*client_, base_), c.want) << c.a.body;
  }
}

// What the actions answer reads as: a fault is logged whole and the poll
// goes on.
TEST_F(WorkerTest, ActionsAnswersDecodeAsGoDoes) {
  struct Case {
    const char* body;
    const char* bad;  // the logged reason; empty: read
  } cases[] = {
      {R"({"actions":null,"more":{}})", ""},
      {"null", ""},
      {R"({"ACTIONS":[{"TYPE":"reboot","requestId":null}]})", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type main.actionsResp"},
      {R"({"actions":{}})",
       "json: cannot unmarshal object into Go struct field main.actionsResp.actions of type []screenshareapi.TrayAction"},
      {R"({"actions":[5]})",
       "json: cannot unmarshal number into Go struct field main.actionsResp.actions of type screenshareapi.TrayAction"},
      {R"({"actions":[{"type":1}]})",
       "json: cannot unmarshal number into Go struct field screenshareapi.TrayAction.type of type string"},
      {R"({"actions":[{"type":"reboot"},{"type":"reboot","userEmail":false}]})",
       "json: cannot unmarshal bool into Go struct field screenshareapi.TrayAction.userEmail of type string"},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    service_->Queue(kActions, {200, c.body});
    EXPECT_TRUE(worker_->pollOnce()) << c.body;
    if (*c.bad == '\0') {
      EXPECT_FALSE(log.Contains("bad JSON")) << c.body << ": " << log.Text();
    } else {
      EXPECT_TRUE(log.Contains(std::string("[screenshare-worker] /screenshare-worker/actions: bad JSON: ") + c.bad))
          << c.body << ": " << log.Text();
      EXPECT_FALSE(log.Contains("draining")) << c.body;
    }
  }
}

TEST_F(WorkerTest, TunnelListsDecodeAsGoDoes) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"tunnels":[null,{"vpnIP":"10.0.0.3"}]})", "10.0.0.3"},
      {R"({"Tunnels":[{"VPNIP":"10.0.0.4","other":[1]}]})", "10.0.0.4"},
      {R"({"tunnels":[1,{"vpnIP":"10.0.0.3"}]})", ""},
      {R"({"tunnels":[{"vpnIP":"10.0.0.3"},{"vpnIP":false}]})", ""},
      {R"({"tunnels":{}})", ""},
      {"[]", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    service_->Set(kTunnels, {200, c.body});
    EXPECT_EQ(firstActiveTunnelIP(*client_, base_), c.want) << c.body;
  }
}

// Mutated answers to the worker's three questions never crash it.
TEST_F(WorkerTest, RandomAnswersAreReadOrLogged) {
  const std::string alphabet = "{}[]:,\"-.0123456789 ";
  // The fixed seed makes each run try the same sequence of answers, and a failure prints the one
  // that caused it.
  std::mt19937 rng(0x77);
  for (int round = 0; round < 300; round++) {
    base::CapturedLog log;
    const std::string actions =
        testsupport::Mutated(rng, R"({"actions":[{"type":"reboot","requestId":"r","userEmail":"e"}]})", alphabet, 3);
    service_->Queue(kActions, {200, actions});
    // Whatever the change did to the JSON, the poll succeeds: a broken answer is logged, not
    // returned.
    EXPECT_TRUE(worker_->pollOnce()) << actions;
    const std::string tunnels = testsupport::Mutated(rng, R"({"tunnels":[{"vpnIP":"10.0.0.7"}]})", alphabet, 3);
    service_->Set(kTunnels, {200, tunnels});
    const std::string ip = firstActiveTunnelIP(*client_, base_);
    // An address that is found must stand literally in the answer, so a damaged list may give none
    // but not one made up.
    EXPECT_TRUE(ip.empty() || tunnels.find(ip) != std::string::npos) << tunnels << " -> " << ip;
  }
}

// Any HTTP status counts as delivered, even 401, and ends the hello. Only a missing answer is
// retried, once, and a second miss is just logged, because the action poll goes on without it.
TEST_F(WorkerTest, HelloRetriesOnceAndLogsAnyStatus) {
  const char* kHello = "POST /screenshare-worker/hello";
  {
    base::CapturedLog log;
    service_->Queue(kHello, {0, "", true});
    service_->Queue(kHello, {401, "{\"error\":\"unauthorized\"}"});
    postWorkerHello(*client_, base_, "wtok", 10ms);
    EXPECT_TRUE(log.Contains("[screenshare-worker] hello post failed: connection refused — retrying once after 500ms"));
    EXPECT_TRUE(log.Contains("[screenshare-worker] hello posted (HTTP 401)"));
  }
  {
    base::CapturedLog log;
    service_->Queue(kHello, {0, "", true});
    service_->Queue(kHello, {0, "", true});
    postWorkerHello(*client_, base_, "wtok", 10ms);
    EXPECT_TRUE(log.Contains("[screenshare-worker] hello post failed: connection refused — continuing, action-queue "
                             "poll is safety net"));
  }
  auto bodies = service_->Bodies(kHello);
  // Two calls with two tries each: the first call stops at its answered retry and the second after
  // its failed one.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], fmt::format("{{\"pid\":{},\"sessionId\":{}}}", ::getpid(), getSessionID()));
  // requests is read directly here, so the lock is taken by hand. The bodies were fetched before
  // it because Bodies takes the same mutex.
  std::lock_guard lk(service_->mu);
  for (const auto& r : service_->requests) {
    if (FakeService::Path(r.url) != "/screenshare-worker/hello") continue;
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer wtok");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    ASSERT_TRUE(r.ctx);
    // Each hello must carry a deadline, so a service that accepts the request and never answers
    // cannot hold up the worker's start.
    EXPECT_TRUE(r.ctx->Deadline());
  }
}

}  // namespace
}  // namespace qmesh::screenshare::worker
