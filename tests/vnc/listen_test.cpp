// Listen on a tunnel-like address that appears only after the call, inside
// a network namespace of the test's own; temporary accept errors and the
// handshake limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "client/internal/vnc/input_compositor.h"
#include "client/internal/vnc/server_hooks.h"
#include "client/internal/vnc/server_impl.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnc {
namespace {

using namespace std::chrono_literals;

// Runs a real Server over a fake 16x16 screen and steers it through the Services table: tests
// replace the accept, pointer position or pointer motion call before the server is built. Listen
// or Serve blocks, so it usually runs on a thread of its own while the test body polls counters,
// logs or sockets with a time limit. Close makes the blocked call return, and the join after it
// comes before anything the thread writes without a lock is read. Log text is locked and the
// counters are atomic because server threads touch them while the test looks.
class StillCapture : public Capture {
 public:
  Rect Bounds() override { return Rect{0, 0, 16, 16}; }
  Result<RGBAImage> Frame() override { return RGBAImage{std::vector<uint8_t>(16 * 16 * 4, 0), 64, Rect{0, 0, 16, 16}}; }
};

// The platform's services but a pointer that stays at the corner.
Services StillPointer() {
  Services s = SystemServices();
  s.cursorPos = []() -> Result<std::pair<int, int>> { return std::make_pair(0, 0); };
  return s;
}

struct Logs {
  std::mutex mu;
  std::string text;
  // The function keeps a pointer to this object, which must therefore stay in place until the
  // server has been closed and its thread joined.
  LogFunc Func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      text += std::string(l) + "\n";
    };
  }
  std::string Get() {
    std::lock_guard lk(mu);
    return text;
  }
};

TEST(ListenNetns, BindsOnceTheAddressArrivesAndGivesUpAfterFiveSeconds) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = testsupport::NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().message();
  // Takes the second candidate when the pair already uses the first, so the address is surely
  // absent at the start.
  const std::string addr = (*pair)->addr_a() == "198.18.0.1" ? "198.18.255.1" : "198.18.0.1";
  Server srv(std::make_shared<StillCapture>(), nullptr, StillPointer());
  Logs logs;
  srv.Logger = logs.Func();
  Status result;
  // A network namespace belongs to a thread, so Listen is called from inside InNetns on the
  // serving thread. It writes result, which is read only after the join.
  std::thread serve([&] {
    (void)testsupport::InNetns((*pair)->a(), [&] { result = srv.Listen(addr + ":5900"); });
  });
  // Long enough for a bind to fail and be retried, and well inside the five seconds after which
  // Listen gives up.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE((*pair)->Must((*pair)->a(), {"ip", "addr", "add", addr + "/32", "dev", "lo"}));
  for (int i = 0; i < 600 && srv.BoundAddress().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.BoundAddress(), addr + ":5900");
  (void)srv.Close();
  serve.join();
  EXPECT_TRUE(result) << result.error().message();
  const std::string text = logs.Get();
  EXPECT_NE(text.find(fmt::format("listen {}:5900: address not available yet (likely tunnel-just-up race), retrying...", addr)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("listen {}:5900: bound after retry (waited ", addr)), std::string::npos) << text;

  // An address that never comes: about 5 s, then the error wrapped twice.
  Server never(std::make_shared<StillCapture>(), nullptr, StillPointer());
  Status r2;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::InNetns((*pair)->a(), [&] { r2 = never.Listen("198.18.254.9:5900"); }));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("vnc: listen 198.18.254.9:5900: bind retry budget exhausted (5s): "))
      << r2.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(LocalCursorPoll, FailuresAreLoggedOncePerMinute) {
  std::atomic<int> calls{0};
  Services services = SystemServices();
  services.openPointerMotion = []() -> PointerMotionWait { return nullptr; };
  services.cursorPos = [&]() -> Result<std::pair<int, int>> {
    calls++;
    return Fail("no display");
  };
  Server srv(std::make_shared<StillCapture>(), nullptr, services);
  Logs logs;
  srv.Logger = logs.Func();
  int port = 0;
  int fd = vnctest::ListenLoopback(&port);
  std::thread th([&] { (void)srv.Serve(fd); });
  for (int i = 0; i < 500 && calls.load() < 10; i++) std::this_thread::sleep_for(10ms);
  (void)srv.Close();
  th.join();
  EXPECT_GE(calls.load(), 10);
  const std::string text = logs.Get();
  const std::string line = "[vnc] local-cursor poll: GetCursorPos failed: no display";
  EXPECT_NE(text.find(line), std::string::npos);
  // The first and the last match are the same, so ten or more failures gave exactly one line.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Before a compositor's stream has shown the pointer there is no reading:
// no failure is logged, and the first position is where readings start.
TEST(LocalCursorPoll, APointerNotShownYetIsNoReadingAndNoFailure) {
  std::atomic<int> calls{0};
  Services services = SystemServices();
  services.openPointerMotion = []() -> PointerMotionWait { return nullptr; };
  services.cursorPos = [&]() -> Result<std::pair<int, int>> {
    // The first five calls (0 to 4) have no reading, the sixth returns a position; waiting for ten
    // covers both sides of the switch.
    if (calls++ < 5) return Fail(ErrPointerNotShownYet);
    return std::make_pair(640, 400);
  };
  Server srv(std::make_shared<StillCapture>(), nullptr, services);
  Logs logs;
  srv.Logger = logs.Func();
  int port = 0;
  int fd = vnctest::ListenLoopback(&port);
  std::thread th([&] { (void)srv.Serve(fd); });
  for (int i = 0; i < 500 && calls.load() < 10; i++) std::this_thread::sleep_for(10ms);
  (void)srv.Close();
  th.join();
  EXPECT_GE(calls.load(), 10);
  EXPECT_EQ(logs.Get().find("local-cursor poll"), std::string::npos) << logs.Get();
}

TEST(LocalCursorPoll, SleepsWhileNothingMovesAndReadsOnMotion) {
  int motionPipe[2];
  ASSERT_EQ(::pipe(motionPipe), 0);
  std::atomic<int> calls{0}, waits{0};
  Services services = SystemServices();
  services.cursorPos = [&]() -> Result<std::pair<int, int>> {
    calls++;
    return std::make_pair(10, 10);
  };
  services.openPointerMotion = [&]() -> PointerMotionWait {
    return [&](int timeoutMs, int wakeFd) -> Result<bool> {
      waits++;
      // wakeFd sits beside the pipe so that the server can end a wait early. Only a byte in the
      // pipe counts as motion: a wake-up or a timeout returns false.
      pollfd p[2] = {{motionPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, timeoutMs) > 0 && (p[0].revents & POLLIN)) {
        char b;
        (void)!::read(motionPipe[0], &b, 1);
        return true;
      }
      return false;
    };
  };
  Server srv(std::make_shared<StillCapture>(), nullptr, services);
  int port = 0;
  int fd = vnctest::ListenLoopback(&port);
  std::thread th([&] { (void)srv.Serve(fd); });
  for (int i = 0; i < 500 && waits.load() < 1; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GE(waits.load(), 1);
  // Nothing moves: no reading at the 30 ms pace (a look once a second at most).
  const int before = calls.load();
  std::this_thread::sleep_for(600ms);
  // At a 30 ms pace 600 ms would bring about 20 readings.
  EXPECT_LE(calls.load() - before, 1);
  // Each motion notice gives a reading.
  for (int k = 0; k < 3; k++) {
    // Taken before the write, or a quick reading would already be counted and the loop would wait
    // in vain.
    const int c0 = calls.load();
    ASSERT_EQ(::write(motionPipe[1], "m", 1), 1);
    for (int i = 0; i < 500 && calls.load() == c0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_GT(calls.load(), c0) << k;
  }
  (void)srv.Close();
  th.join();
  ::close(motionPipe[0]);
  ::close(motionPipe[1]);
}

TEST(Accept, TemporaryErrorsArePausedAndRetried) {
  std::atomic<int> fails{0};
  Services services = StillPointer();
  // The original accept is captured before the assignment replaces it, so real does not call this
  // lambda again.
  services.accept = [&, real = services.accept](int lfd) -> Result<int> {
    // fetch_add returns the old count, so calls 1 to 3 fail: the first with EMFILE, the next two
    // with ECONNABORTED. The client stays queued on the listening socket meanwhile, and the fourth
    // call accepts it.
    if (fails.fetch_add(1) < 3) {
      // Take the pending connection away so the retry has a fresh one.
      return Fail(AcceptErrorWithErrno(fails.load() == 1 ? EMFILE : ECONNABORTED));
    }
    return real(lfd);
  };
  Server srv(std::make_shared<StillCapture>(), nullptr, services);
  Logs logs;
  srv.Logger = logs.Func();
  int port = 0;
  int fd = vnctest::ListenLoopback(&port);
  Status served;
  std::thread th([&] { served = srv.Serve(fd); });
  auto c = vnctest::RfbClient::Dial(port);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Handshake());
  (void)srv.Close();
  th.join();
  EXPECT_TRUE(served);
  EXPECT_NE(logs.Get().find("vnc: accept error: accept: Too many open files; retrying in 5ms"), std::string::npos) << logs.Get();
}

// A server of a still 16x16 screen on a loopback port.
struct StillServer {
  Server srv{std::make_shared<StillCapture>(), nullptr, StillPointer()};
  Logs logs;
  int port = 0;
  std::thread th;
  // 0: the server's own handshake deadline.
  explicit StillServer(std::chrono::nanoseconds handshakeDeadline = {}) {
    srv.HandshakeReadTimeoutNs = handshakeDeadline.count();
    srv.Logger = logs.Func();
    const int fd = vnctest::ListenLoopback(&port);
    th = std::thread([this, fd] { (void)srv.Serve(fd); });
  }
  // Close comes first: it makes Serve return, and destroying a thread that was not joined would
  // end the program.
  ~StillServer() {
    (void)srv.Close();
    th.join();
  }
};

// A connection whose handshake has begun: the server's version was read.
std::unique_ptr<vnctest::RfbClient> Begun(int port) {
  // The version line of RFB is 12 bytes. Reading it proves that the server has taken the
  // connection, and since no answer is sent the handshake stays unfinished. Null on any failure.
  auto c = vnctest::RfbClient::Dial(port);
  if (!c || !(*c)->Read(12)) return nullptr;
  return std::move(*c);
}

// poll with a zero timeout returns 0 only while the socket has no event; a close by the server
// would make it readable. Bytes already sent and unread count too, so the version must have been
// read before.
bool OpenWithNothingToRead(vnctest::RfbClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

TEST(Accept, AtMostSixteenHandshakesOfOneAddressTheOldestMakesRoom) {
  StillServer s;
  std::vector<std::unique_ptr<vnctest::RfbClient>> idle;
  for (int i = 0; i < 16; i++) {
    idle.push_back(Begun(s.port));
    ASSERT_TRUE(idle.back());
  }
  // Another address has its own sixteen: nobody is closed for it.
  auto other = vnctest::RfbClient::Dial(s.port, "127.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Handshake());
  for (auto& c : idle) EXPECT_TRUE(OpenWithNothingToRead(*c));
  // The seventeenth of the same address gets in; the oldest is closed.
  auto extra = vnctest::RfbClient::Dial(s.port);
  ASSERT_TRUE(extra);
  EXPECT_TRUE((*extra)->Handshake());
  EXPECT_TRUE(idle[0]->WaitClosed(5s));
  for (size_t i = 1; i < idle.size(); i++) EXPECT_TRUE(OpenWithNothingToRead(*idle[i])) << i;
  EXPECT_NE(s.logs.Get().find("vnc: 16 handshakes from 127.0.0.1 already in progress; closed the oldest (127.0.0.1:"),
            std::string::npos)
      << s.logs.Get();
}

TEST(Accept, StalledHandshakesNeverLockOutAViewer) {
  struct Case {
    const char* name;
    std::string viewerFrom;
    // From the same address the viewer may have to wait for stalled handshakes to time out, so its
    // limit is the 10 s deadline plus 1 s; from another address they should not delay it.
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"from another address", "127.0.0.1", 1s},
      {"from the same address", "127.0.0.2", 11s},
  };
  // A shorter deadline than the default keeps the wait for the stalled
  // ones short; the limit works the same with any.
  constexpr auto deadline = std::chrono::seconds(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StillServer s(deadline);
    const auto floodStart = SteadyClock::now();
    std::vector<std::unique_ptr<vnctest::RfbClient>> stalled;
    // 200 is far beyond the sixteen handshakes allowed per address; the last argument cycles
    // through 0, 1 and 2.
    for (int i = 0; i < 200; i++) {
      auto st = vnctest::StalledHandshake(s.port, "127.0.0.2", i % 3);
      ASSERT_TRUE(st) << i;
      stalled.push_back(std::move(st));
    }
    const auto start = SteadyClock::now();
    // Time left of one budget that starts before the dial, so a slow handshake shortens the wait
    // for the first update. It must be positive when it is passed on.
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(start + c.limit - SteadyClock::now()); };
    auto v = vnctest::RfbClient::Dial(s.port, c.viewerFrom);
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)->Handshake()) << s.logs.Get();
    ASSERT_TRUE((*v)->SetEncodings({0}));
    ASSERT_TRUE((*v)->RequestUpdate(false));
    ASSERT_GT(left().count(), 0) << "the handshake took longer than " << c.limit.count() << " ms";
    auto m = (*v)->ReadUpdate(left());
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    // No stalled handshake outlives the deadline.
    for (size_t i = 0; i < stalled.size(); i++) {
      // Counted from the start of the flood, with 2 s for the dials and slack. Once that has
      // passed, max keeps the wait at 1 ms and the rest only have to be closed already.
      const auto wait = floodStart + deadline + 2s - SteadyClock::now();
      EXPECT_TRUE(stalled[i]->WaitClosed(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), 1ms))) << i;
    }
  }
}

TEST(Close, JoinsEveryConnectionTask) {
  StillServer s;
  std::vector<std::unique_ptr<vnctest::RfbClient>> clients;
  for (int i = 0; i < 6; i++) {
    // Even i leaves three connections in the handshake, odd i gives three that completed it.
    if (i % 2 == 0) {  // still in its handshake
      clients.push_back(Begun(s.port));
    } else {
      auto c = vnctest::RfbClient::Dial(s.port);
      ASSERT_TRUE(c && (*c)->Handshake());
      clients.push_back(std::move(*c));
    }
    ASSERT_TRUE(clients.back());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return s.srv.ActiveConnections() == 6; }, 10s));
  ASSERT_TRUE(s.srv.Close());
  // Close returns once every connection's task has ended.
  EXPECT_EQ(s.srv.ActiveConnections(), 0);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed(5s));
}

}  // namespace
}  // namespace qmesh::vnc
