// The real helper program, started by the process-start code in a session of
// a private broker, against the IPC client of the worker.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/screenshare/spawn.h"
#include "client/internal/screenshareipc/remote.h"
#include "platform/filemapping/filemapping.h"
#include "platform/objns/objns.h"
#include "platform/pipe/pipe.h"
#include "platform/wts/wts.h"
#include "tests/sessions/rig.h"
#include "tests/support/eventually.h"
#include "tests/support/skip.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
namespace ipc = screenshareipc;
namespace ss = screenshare;
using namespace std::chrono_literals;

// Runs the screenshare helper in a session of a private broker and plays its worker over the pipe.
// SetUp builds the rig, puts a session on the console and derives the pipe and section names from
// a fresh token; StartHelper gives the helper the same token, and Dial uses it from this side. The
// helper is also told which pid to expect, so it matters which process dials. Tests judge the
// hello status, the messages, the log and the exit status. Helpers of one test share a log file,
// so its line counts add up across them.
constexpr uid_t kNobody = 65534;

// The first 64 hex digits make the 32 key bytes; the cut keeps a longer string from overrunning
// the array. The text must be valid hex, as the decoded result is used unchecked.
std::array<uint8_t, 32> KeyOf(const std::string& hex) {
  std::array<uint8_t, 32> k{};
  const std::string raw = *base::HexDecode(hex.substr(0, 64));
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

// Each test gets its own rig, session and token, so names and logs do not carry over from one test
// to the next.
class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    rig_ = std::make_unique<testsessions::Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    std::error_code ec;
    // The helper goes into the rig's install directory, the same one that programs_ names below.
    fs::copy_file(testsessions::BinDir() + "/qmesh-screenshare-helper", rig_->installDir() + "/" + ss::kHelperFileName,
                  fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    logs_ = rig_->probeDir() + "/logs";
    fs::create_directories(logs_);
    // Appending keeps the lines that are already in the file.
    std::ofstream(rig_->root() + "/machine-environment", std::ios::app) << "QMESH_LOG_DIR=" << logs_ << "\nQMESH_SESSION_BROKER=" << rig_->socket() << "\n";
    // Points this process at the private broker too, before the session is made and looked up.
    broker_.emplace("QMESH_SESSION_BROKER", rig_->socket());
    programs_.emplace([this]() -> Result<std::string> { return rig_->installDir() + "/qmesh"; });
    auto s = rig_->NewSession();
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
    // The session must be on the console before a helper starts, because a helper ends when the
    // console moves to another session.
    ASSERT_TRUE(rig_->Ctl({"console", std::to_string(session_)}));
    token_ = *base::RandomHex(32);
    // StartHelper passes the same "k" and seven token characters, so both sides arrive at the same
    // names: a token starting 3fa9c01b gives k3fa9c01.
    key_ = ss::ComputeIPCNames(session_, "k" + token_.substr(0, 7));
  }

  // Also covers helpers that have already ended, so the result of the kill does not matter.
  void TearDown() override {
    for (auto& h : helpers_) (void)h->process->Kill();
  }

  // The helper as the supervisor starts it, told to expect `worker`.
  std::shared_ptr<ss::ProcessRecord> StartHelper(uint32_t worker) {
    auto h = ss::spawnHelperInConsoleSession(session_, programs_->HelperExePath(), token_, "k" + token_.substr(0, 7),
                                             worker);
    // Records the failure but cannot end the test from here, so callers must check for null.
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return nullptr;
    helpers_.push_back(*h);
    return *h;
  }

  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // A log that does not exist yet reads as empty, so polling can begin before the helper has
  // written anything.
  std::string HelperLog() const { return base::ReadFile(logs_ + "/screenshare-helper.log").value_or(""); }

  // Reads the whole log again on each round and succeeds once the text is there at least `count`
  // times. With a limit of 10 ms, shorter than the sleep, it looks about once, which is how tests
  // check that a line is absent.
  bool WaitLog(const std::string& text, int count = 1, std::chrono::milliseconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      const std::string log = HelperLog();
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Opens the helper's pipe once it listens again: after each client it
  // sets up the next instance in its own time.
  std::unique_ptr<platform::pipe::Conn> OpenRaw() {
    // Gives the helper 500 tries 10 ms apart, about 5 s, before the last try below reports its
    // error.
    for (int i = 0; i < 500; ++i) {
      if (auto c = platform::pipe::Open(key_.first)) return std::move(*c);
      std::this_thread::sleep_for(10ms);
    }
    auto c = platform::pipe::Open(key_.first);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Dials until the helper's pipe exists.
  Result<ipc::Dialed> Dial(const std::array<uint8_t, 32>& key, uint32_t version) {
    // Tries for about 10 s, 500 times 20 ms, plus the time of the dials themselves.
    for (int i = 0; i < 500; ++i) {
      auto d = ipc::DialPipe(key_.first, key, static_cast<uint32_t>(::getpid()), version);
      // Only a failure to open the pipe is worth another try. A refused hello comes back at once,
      // so its status is not lost to a retry.
      if (d || !d.error().message().starts_with("CreateFile")) return d;
      std::this_thread::sleep_for(20ms);
    }
    return ipc::DialPipe(key_.first, key, static_cast<uint32_t>(::getpid()), version);
  }

  // A refusal arrives as an error that carries the ack, so the status is read from either side. 99
  // stands for no ack at all and still fits in the exit status of a forked child.
  static uint32_t StatusOf(const Result<ipc::Dialed>& d) {
    if (d) return d->ack.status;
    const auto* ack = d.error().As<ipc::HelloAck>();
    return ack ? ack->status : 99;
  }

  // The exit status of a helper within `limit`, or -1.
  static int ExitWithin(const std::shared_ptr<ss::ProcessRecord>& h, std::chrono::milliseconds limit) {
    // The wait runs on a thread of its own so that it can be given a limit.
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return h->process->Wait(stop.get_token()); });
    if (waiting.wait_for(limit) != std::future_status::ready) {
      // Must come before get(), which would otherwise block until the helper ends by itself.
      stop.request_stop();
      (void)waiting.get();  // stopped early: only the join matters
      return -1;
    }
    auto r = waiting.get();
    // A failed wait or one without a status also gives -1, the same as running out of time.
    return r && *r ? **r : -1;
  }

  // Members are destroyed in reverse order, so the rig comes first here to outlive the helper
  // records and the environment override that refer to it.
  std::unique_ptr<testsessions::Rig> rig_;
  std::optional<base::ScopedEnv> broker_;
  std::optional<ss::Programs> programs_;
  std::vector<std::shared_ptr<ss::ProcessRecord>> helpers_;
  uint32_t session_ = 0;
  std::string token_, logs_;
  std::pair<std::string, std::string> key_;  // pipe and section names
};

// One helper takes all the clients in turn, so each refusal also shows that it listens again
// afterwards. The client that is served comes last because it keeps the pipe.
TEST_F(HelperE2E, HandshakeChecks) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  auto wrong = KeyOf(token_);
  // One flipped bit is enough to make the key wrong.
  wrong[5] ^= 0x40;
  // Status 1 is a wrong key, 3 a wrong version and, further down, 2 a process other than the
  // expected worker.
  EXPECT_EQ(StatusOf(Dial(wrong, 1)), 1u) << HelperLog();
  EXPECT_EQ(StatusOf(Dial(KeyOf(token_), 2)), 3u);
  EXPECT_TRUE(WaitLog("[helper] hello: protocol version mismatch (worker=2 helper=1)"));

  // The right key from another process: refused with 2.
  const pid_t child = ::fork();
  // The child has the right key but a pid of its own. It leaves through _exit with the status, so
  // it does not run the fixture's teardown, which would kill the helper.
  if (child == 0) {
    ::_exit(static_cast<int>(StatusOf(Dial(KeyOf(token_), 1))));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 2);

  // A first message that is not a Hello.
  {
    auto raw = OpenRaw();
    ASSERT_TRUE(raw);
    auto conn = *ipc::newPipeConnFromHandle(std::move(raw));
    // A well-formed message of the wrong type, so it is the order that gets refused; 18 in the
    // text below is its type.
    ASSERT_TRUE(conn->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(30, 1)));
    auto m = conn->ReadMessageWithDeadline(10s);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, ipc::MsgError);
    const auto e = ipc::DecodeError(m->payload);
    EXPECT_EQ(e.code, 4u);
    EXPECT_EQ(e.text, "expected MsgHello, got 18");
  }

  // A client that says nothing is dropped after 5 s.
  {
    auto raw = OpenRaw();
    ASSERT_TRUE(raw);
    auto conn = *ipc::newPipeConnFromHandle(std::move(raw));
    const auto t0 = std::chrono::steady_clock::now();
    auto m = conn->ReadMessageWithDeadline(20s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(m);
    // The read deadline of 20 s would fail too, so the error must be the end of the stream to show
    // that the helper hung up.
    EXPECT_TRUE(m.error().SameAs(ipc::ErrEOF)) << m.error().message();
    // The clock here starts after the pipe was opened, when the helper's own 5 s may already be
    // running, hence the slack.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 15s);
  }

  // The worker it expects is served; a second client meanwhile is refused.
  auto d = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d) << d.error().message() << HelperLog();
  EXPECT_EQ(d->ack.width, 320u);
  EXPECT_EQ(d->ack.height, 240u);
  // Four bytes a pixel: 320 * 4 = 1280.
  EXPECT_EQ(d->ack.stride, 1280u);
  EXPECT_EQ(d->ack.name, key_.second);
  // Opened without a retry while d still holds the connection, since OpenRaw would keep trying
  // past the busy error.
  auto second = platform::pipe::Open(key_.first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(platform::objns::ErrPipeBusy)) << second.error().message();
  auto m = d->conn->ReadMessageWithDeadline(10s);
  ASSERT_TRUE(m) << m.error().message() << HelperLog();
  EXPECT_EQ(m->type, ipc::MsgFramePublished);
  EXPECT_EQ(HelperLog().find(token_), std::string::npos) << "the key is never logged";
}

// Workers one after another, each gone after its first frame (a restarted
// worker, a check's short connections): each finds the pipe again within
// seconds of the last one's end, however loaded the machine.
TEST_F(HelperE2E, ShortConnectionsOneAfterAnotherFindThePipeWithinSeconds) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  constexpr int kConnections = 100;
  std::chrono::nanoseconds worst{0}, total{0};
  for (int i = 0; i < kConnections; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The time covers the retries and the handshake. Dial goes on for longer than the 5 s allowed
    // below, so a slow return of the pipe can be measured and printed before it fails the test.
    auto d = Dial(KeyOf(token_), 1);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(d) << "connection " << i << ": " << d.error().message() << HelperLog();
    worst = std::max<std::chrono::nanoseconds>(worst, waited);
    total += waited;
    auto m = d->conn->ReadMessageWithDeadline(10s);
    ASSERT_TRUE(m) << "connection " << i << ": " << m.error().message() << HelperLog();
    EXPECT_EQ(m->type, ipc::MsgFramePublished);
    // Hangs up before the next round dials, as the helper serves one worker at a time.
    d->conn.reset();
  }
  std::fprintf(stderr, "%d connections: the pipe was back after %lld ms at worst, %lld ms on average\n", kConnections,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count() / kConnections));
  EXPECT_LT(worst, 5s) << HelperLog();
  EXPECT_EQ(Count(HelperLog(), "capture wedged"), 0) << HelperLog();
}

// The session broker stops answering for a while, as a busy one on a loaded
// machine: the helper goes on publishing frames of the desktop it knows,
// and when its worker goes the pipe is back within seconds for the next,
// not only once the broker answers again.
TEST_F(HelperE2E, ABrokerThatStopsAnsweringNeitherStopsTheFramesNorHoldsThePipe) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  auto d = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d) << d.error().message() << HelperLog();
  // A frame must arrive before the broker is stopped, so that the helper has a desktop to go on
  // with.
  auto m = d->conn->ReadMessageWithDeadline(10s);
  ASSERT_TRUE(m) << m.error().message() << HelperLog();
  ASSERT_GT(rig_->brokerPid(), 0);
  // SIGSTOP cannot be caught: the broker stays alive with its sockets open but answers nothing.
  ASSERT_EQ(::kill(rig_->brokerPid(), SIGSTOP), 0);
  // Wakes the broker even when an ASSERT leaves the test early, so that teardown does not meet a
  // stopped one. The flag keeps the destructor from sending the signal again after an explicit
  // call.
  struct Resume {
    pid_t pid;
    bool done = false;
    void operator()() {
      if (!done) (void)::kill(pid, SIGCONT);
      done = true;
    }
    ~Resume() { (*this)(); }
  } resume{rig_->brokerPid()};

  int frames = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    // Each read may use only what is left of the 3 s; the extra millisecond keeps the deadline
    // above zero as the end comes near.
    auto f = d->conn->ReadMessageWithDeadline(std::chrono::duration_cast<std::chrono::nanoseconds>(
        until - std::chrono::steady_clock::now() + 1ms));
    if (!f) break;
    if (f->type == ipc::MsgFramePublished) ++frames;
  }
  d->conn.reset();
  const auto t0 = std::chrono::steady_clock::now();
  auto next = Dial(KeyOf(token_), 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  std::fprintf(stderr, "broker stopped: %d frames in 3 s; the next worker found the pipe after %lld ms\n", frames,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_GE(frames, 10) << "frames while the broker does not answer" << HelperLog();
  ASSERT_TRUE(next) << next.error().message() << HelperLog();
  // Tighter than the 10 s or so that Dial would keep trying, so a late return of the pipe fails
  // here even if the dial succeeds.
  EXPECT_LT(waited, 4s) << HelperLog();
  // Not earlier, since the dial above must be timed with the broker still stopped.
  resume();
  auto f = next->conn->ReadMessageWithDeadline(15s);
  ASSERT_TRUE(f) << f.error().message() << HelperLog();
  EXPECT_EQ(f->type, ipc::MsgFramePublished);
  EXPECT_TRUE(WaitLog("[helpercapture] input desktop not known from the session broker: session broker: no answer "
                      "within 2000 ms"))
      << HelperLog();
}

// Key and version are right here, so the status 2 can come only from the check of the pid.
TEST_F(HelperE2E, WithoutAnExpectedWorkerEveryHelloIsRefused) {
  auto helper = StartHelper(0);
  ASSERT_TRUE(helper);
  EXPECT_EQ(StatusOf(Dial(KeyOf(token_), 1)), 2u);
  EXPECT_TRUE(WaitLog("[helper] WARN: QMESH_HELPER_EXPECTED_WORKER_PID=0 — refusing every worker (PID check is mandatory)"));
}

TEST_F(HelperE2E, ConsoleChangeEndsItAndNoNameIsLeftBlocking) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  auto d = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d) << d.error().message() << HelperLog();
  auto other = rig_->NewSession();
  ASSERT_TRUE(other);
  ASSERT_TRUE(rig_->Ctl({"console", std::to_string(*other)}));
  // The worker's connection is still open at this point, so the helper has to end without waiting
  // for the worker to hang up.
  EXPECT_EQ(ExitWithin(helper, 3500ms), 0) << HelperLog();
  EXPECT_TRUE(WaitLog("[helper] console session changed: was " + std::to_string(session_)));
  d->conn.reset();

  // Back on the console, a new helper takes the same names; so does one
  // after a killed helper.
  ASSERT_TRUE(rig_->Ctl({"console", std::to_string(session_)}));
  auto again = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(again);
  auto d2 = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d2) << d2.error().message() << HelperLog();
  ASSERT_TRUE(again->process->Kill());
  // A process ended by a signal reports 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(ExitWithin(again, 5s), 128 + SIGKILL);
  d2->conn.reset();
  auto third = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(third);
  auto d3 = Dial(KeyOf(token_), 1);
  EXPECT_TRUE(d3) << d3.error().message() << HelperLog();
  // The third helper has already answered by now, so one short look is enough to find a failure to
  // create the section.
  EXPECT_FALSE(WaitLog("create shm server", 1, 10ms)) << HelperLog();
}

TEST_F(HelperE2E, AStopSignalEndsItCleanly) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  auto d = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d) << d.error().message() << HelperLog();
  ASSERT_EQ(::kill(helper->process->Pid(), SIGTERM), 0);
  EXPECT_EQ(ExitWithin(helper, 5s), 0) << HelperLog();
  EXPECT_TRUE(WaitLog("[helper] caught shutdown signal, cancelling helper loop"));
  EXPECT_TRUE(WaitLog("[helper] runHelperLoop exited cleanly"));
  // Frames sent before the stop may still be waiting in the pipe, so they are read off until the
  // end of the stream shows.
  auto m = d->conn->ReadMessage();
  while (m && m->type == ipc::MsgFramePublished) m = d->conn->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().SameAs(ipc::ErrEOF)) << "the worker sees the helper go";
}

TEST_F(HelperE2E, ItEndsWithTheWorkerItServesAndTakesItsNamesAlong) {
  // The section is visible as a file under the session's directory, named without the first six
  // characters of its name.
  const std::string section =
      fmt::format("{}/{}/{}", platform::filemapping::kShmRoot, session_, key_.second.substr(6));
  const std::string lock = *platform::pipe::PipePath(key_.first) + ".lock";
  // The order matters: the last check counts section lines over both rounds and relies on the
  // first round having made exactly one.
  for (const bool goneBefore : {false, true}) {
    SCOPED_TRACE(goneBefore ? "worker gone before the helper starts" : "worker ends while the helper waits");
    // A stand-in worker: any process the helper is told to expect.
    testsessions::LoggedProcess worker("sleep", {"600"}, {}, rig_->root() + "/worker.out");
    ASSERT_GT(worker.pid(), 0);
    if (goneBefore) {
      ::kill(worker.pid(), SIGKILL);
      // Makes sure the worker has really ended before the helper is started with its pid.
      ASSERT_EQ(worker.Wait(10s), 128 + SIGKILL);
    }
    auto helper = StartHelper(static_cast<uint32_t>(worker.pid()));
    ASSERT_TRUE(helper);
    if (!goneBefore) {
      ASSERT_TRUE(WaitLog("[helper] pipe server created", 1)) << HelperLog();
      // Both files must be seen to exist first, or their absence after the exit would prove
      // nothing.
      ASSERT_TRUE(testsupport::Eventually([&] { return fs::exists(section) && fs::exists(lock); })) << HelperLog();
      ::kill(worker.pid(), SIGKILL);
      ASSERT_EQ(worker.Wait(10s), 128 + SIGKILL);
    }
    EXPECT_EQ(ExitWithin(helper, 10s), 0) << HelperLog();
    // The pid in the text tells this round's line from that of the round before, as both are in
    // the same log.
    EXPECT_TRUE(WaitLog("[helper] expected worker pid=" + std::to_string(worker.pid()) +
                        " has ended — exiting, nothing left to serve"))
        << HelperLog();
    EXPECT_FALSE(fs::exists(section)) << section;
    EXPECT_FALSE(fs::exists(lock)) << lock;
    // Without a worker to serve it makes nothing at all (the first round's
    // helper made the one section line there is).
    if (goneBefore) {
      EXPECT_FALSE(WaitLog("[helper] shm section created: " + key_.second, 2, 10ms)) << HelperLog();
    }
  }
}

TEST_F(HelperE2E, AStopEndsItWithTheMainThreadAlone) {
  // Started as the supervisor would, but with its standard error kept.
  const std::string fifo = rig_->root() + "/go", out = rig_->root() + "/helper.out";
  // The shell blocks reading this fifo, which holds the helper back until its session is
  // registered.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto desk = rig_->Ctl({"desktop", std::to_string(session_), "Default"});
  ASSERT_TRUE(desk);
  // Set by hand because spawnHelperInConsoleSession is bypassed here. The last entry asks for the
  // thread count that the end of the test looks for in standard error.
  std::map<std::string, std::string> env{
      {"QMESH_WORKER_AUTH_TOKEN", token_},       {"QMESH_HELPER_PIPE", key_.first},
      {"QMESH_HELPER_SHM", key_.second},         {"QMESH_HELPER_AUTH", token_},
      {"QMESH_HELPER_EXPECTED_WORKER_PID", std::to_string(::getpid())},
      {"QMESH_LOG_DIR", logs_},                  {"QMESH_REPORT_THREADS_AT_EXIT", "1"}};
  // Adds the desktop's variables, split at the first '=' only, so a value may contain one: A=b=c
  // gives A and b=c.
  for (const auto& line : base::Split(*desk, "\n"))
    if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  // setsid: its own Linux session, which the broker is told is the console's
  // before the program runs.
  testsessions::LoggedProcess helper("setsid", {"sh", "-c", "read go < \"$0\" && exec \"$1\"", fifo,
                                                programs_->HelperExePath()},
                                     env, out);
  ASSERT_GT(helper.pid(), 0);
  // Can be done before the helper runs because exec keeps the shell's pid.
  ASSERT_TRUE(platform::wts::RegisterLinuxSession(helper.pid(), session_));
  std::ofstream(fifo) << "go\n";
  auto d = Dial(KeyOf(token_), 1);
  ASSERT_TRUE(d) << d.error().message() << HelperLog();
  // Waits for a frame so that the stop arrives while capture is running, with its threads started.
  auto m = d->conn->ReadMessageWithDeadline(10s);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
  EXPECT_EQ(helper.Wait(10s), 0) << helper.Log();
  // The newline is part of the match, so a count such as 12 does not pass for 1.
  EXPECT_NE(helper.Log().find("threads at exit: 1\n"), std::string::npos) << helper.Log();
}

TEST_F(HelperE2E, TheSessionUserMapsTheSectionReadOnlyAndIsRefusedAtTheHello) {
  auto helper = StartHelper(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(helper);
  // The children below try each name once, without retries, so the helper must be ready first.
  ASSERT_TRUE(WaitLog("[helper] pipe server created"));
  // The last number of the SID is the uid of kNobody, the user that is allowed to read below.
  EXPECT_TRUE(WaitLog("[helper] resolved user SID for console session " + std::to_string(session_) +
                      ": S-1-5-21-0-0-0-65534"));
  // Tries the section and the pipe as another user in a forked child and packs the outcome into
  // its exit status: 1 for a readable view, 2 for full access, the hello status shifted left by
  // two, and 64 for a pipe that denies access. 90 means the user could not be changed.
  auto as = [&](uid_t uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const platform::filemapping::Namespace sections{.session = session_};
      // The group goes first, because after setuid the process may no longer change it.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      int code = 0;
      auto ro =
          platform::filemapping::OpenFileMappingW(platform::filemapping::kFileMapRead, false, key_.second, sections);
      if (ro) {
        auto v = platform::filemapping::MapViewOfFile(**ro, platform::filemapping::kFileMapRead, 0, 0);
        if (v) code |= 1;
      }
      auto rw = platform::filemapping::OpenFileMappingW(platform::filemapping::kFileMapAllAccess, false, key_.second,
                                                        sections);
      if (rw) code |= 2;
      auto d = ipc::DialPipe(key_.first, KeyOf(token_), static_cast<uint32_t>(::getpid()), 1);
      if (!d && d.error().As<ipc::HelloAck>()) code |= static_cast<int>(d.error().As<ipc::HelloAck>()->status) << 2;
      if (!d && d.error().Is(platform::acl::ErrAccessDenied)) code |= 64;
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  // nobody: maps for reading (1), not for writing, refused at the Hello with 2.
  EXPECT_EQ(as(kNobody), 1 | (2 << 2));
  // Another user: neither the section nor the pipe.
  EXPECT_EQ(as(kNobody - 1), 64);
}

}  // namespace
}  // namespace qmesh
