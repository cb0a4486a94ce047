// The screen-share host over a real server on loopback: its start, stop and
// password rules, its status record, its log lines, and real viewers kept
// across a password swap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/log.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/fake_capture_test.h"
#include "client/internal/vnc/host/host.h"
#include "client/internal/vnc/input.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh::vnctest {
namespace {

using namespace std::chrono_literals;

// A loopback address of its own for each test, so that port 5900 is never
// shared with anything else on the machine.
std::string OwnLoopback() {
  std::random_device rd;
  return fmt::format("127.{}.{}.{}", 100 + rd() % 100, rd() % 250 + 1, rd() % 250 + 1);
}

int FreePort() {
  int port = 0;
  // A listener is opened only to learn a port number and is closed before returning, so that the
  // caller can bind the port itself.
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    vnc::HostOptions options;
    // Both factories read their error field at the moment they are called, so a test can set or
    // clear it after SetUp and change what the next Start meets.
    options.capture = [this]() -> Result<std::shared_ptr<vnc::Capture>> {
      captureCalls++;
      if (captureErr) return Fail(*captureErr);
      return std::shared_ptr<vnc::Capture>(std::make_shared<vnc::FakeCapture>(64, 48));
    };
    options.input = [this]() -> Result<std::shared_ptr<vnc::Input>> {
      inputCalls++;
      if (inputErr) return Fail(*inputErr);
      return std::shared_ptr<vnc::Input>(std::make_shared<vnc::NoopInput>());
    };
    host = vnc::NewScreenShareHostWithPrefix("host:test", std::move(options));
  }
  // The factories hold a pointer to this fixture, and the counters and errors are declared after
  // host, so they would be destroyed before it. Resetting here ends the host while they still
  // exist.
  void TearDown() override { host.reset(); }
  // The full JSON text is compared, so a leftover address, port or password field would show up as
  // well.
  std::string Json() { return screenshareapi::ToJson(host->Status()).dump(); }

  std::unique_ptr<vnc::ScreenShareHost> host;
  std::atomic<int> captureCalls{0}, inputCalls{0};
  std::optional<Error> captureErr, inputErr;
};

TEST_F(Host, PortBelowOneListensOn5900) {
  for (int port : {0, -7}) {
    const std::string ip = OwnLoopback();
    base::CapturedLog log;
    ASSERT_TRUE(host->Start(ip, port, "pw")) << log.Text();
    EXPECT_EQ(host->Status().Port, 5900);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5900);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // A real connection shows that the port is open on this address and not merely reported in the
    // status.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    ::close(fd);
    // The first line logs the port as requested, 0 or -7, and the later ones the port in use. The
    // password appears only as its length, 2 for "pw", and a hash.
    EXPECT_TRUE(log.Contains(fmt::format("[host:test] Enable called bindIP={} port={} pwLen=2 hash=", ip, port)));
    EXPECT_TRUE(log.Contains(fmt::format("[host:test] listening on {}:5900", ip)));
    EXPECT_TRUE(log.Contains(fmt::format("[screenshare] VNC server listening on {}:5900", ip)));
    ASSERT_TRUE(host->Stop());
    EXPECT_TRUE(log.Contains(fmt::format("[host:test] Disable result: stopped (was {}:5900)", ip)));
    EXPECT_TRUE(log.Contains(fmt::format("[screenshare] disabled (was {}:5900)", ip)));
    EXPECT_EQ(Json(), R"({"enabled":false,"activeConnections":0})");
  }
}

TEST_F(Host, StartFailuresLeaveTheHostAsItWas) {
  // An empty address fails before any factory is called.
  auto empty = host->Start("", 0, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "bindIP must be non-empty");
  EXPECT_EQ(captureCalls, 0);
  EXPECT_EQ(inputCalls, 0);

  // A capture that cannot be built.
  captureErr = Error("vnc: no active displays found");
  auto nocap = host->Start("127.0.0.1", FreePort(), "");
  ASSERT_FALSE(nocap);
  EXPECT_EQ(nocap.error().message(), "screen capture unavailable: vnc: no active displays found");
  // The message gains a prefix, yet the original error can still be recognised through the
  // wrapper.
  EXPECT_TRUE(nocap.error().Is(*captureErr));
  EXPECT_EQ(Json(), R"({"enabled":false,"activeConnections":0})");
  // Cleared so that the next start gets past the capture and fails at the port instead.
  captureErr.reset();

  // A port in use: the start fails and nothing reports a listener.
  int busyPort = 0;
  int busy = ListenLoopback(&busyPort);
  auto inUse = host->Start("127.0.0.1", busyPort, "secret");
  ::close(busy);
  ASSERT_FALSE(inUse);
  // Only the beginning is compared, because the system's own reason for the failure follows it.
  EXPECT_TRUE(inUse.error().message().starts_with(fmt::format("vnc: listen 127.0.0.1:{}: ", busyPort)))
      << inUse.error().message();
  EXPECT_EQ(Json(), R"({"enabled":false,"activeConnections":0})");

  // Twice without a stop: the running server is untouched.
  const int port = FreePort();
  ASSERT_TRUE(host->Start("127.0.0.1", port, ""));
  auto twice = host->Start("127.0.0.1", FreePort(), "other");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "screen sharing is already enabled");
  // The doubled braces are fmt's escape for single ones. The port is still that of the first
  // start, and no password field appears because that start had none.
  EXPECT_EQ(Json(), fmt::format(R"({{"enabled":true,"bindIp":"127.0.0.1","port":{},"activeConnections":0}})", port));
  auto c = RfbClient::Dial(port);
  ASSERT_TRUE(c);
  // An empty password still gets in, so the refused second start did not bring its "other" into
  // force.
  EXPECT_TRUE((*c)->Handshake(""));
}

TEST_F(Host, InputFailureGivesViewOnlyAndDisabledCallsAreNoOps) {
  base::CapturedLog log;
  EXPECT_TRUE(host->Stop());
  EXPECT_TRUE(log.Contains("[host:test] Disable called"));
  EXPECT_TRUE(log.Contains("[host:test] Disable: not enabled, no-op"));
  // A swap while disabled changes nothing; the next start uses its own password.
  auto st = host->SetPassword("ignored");
  EXPECT_EQ(st, screenshareapi::ScreenShareStatus{});
  EXPECT_EQ(screenshareapi::ToJson(st).dump(), R"({"enabled":false,"activeConnections":0})");

  inputErr = Error("no XTEST");
  const int port = FreePort();
  // Unlike a failed capture, a failed input factory does not stop the start; the host runs without
  // input.
  ASSERT_TRUE(host->Start("127.0.0.1", port, "own-pw"));
  EXPECT_TRUE(log.Contains("[host:test] input injection unavailable (no XTEST); running in view-only mode"));
  EXPECT_TRUE(host->Status().Enabled);
  // The password given to Start counts, not the one passed to SetPassword while the host was
  // disabled.
  EXPECT_EQ(host->Status().Password, "own-pw");
  auto c = RfbClient::Dial(port);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Handshake("own-pw"));
  EXPECT_EQ((*c)->name, "Quillmesh Screen Share");
  EXPECT_FALSE(log.Contains("ignored"));
  EXPECT_FALSE(log.Contains("own-pw"));
}

TEST_F(Host, PasswordLinesAndServerLinesCarryTheirPrefix) {
  base::CapturedLog log;
  const int port = FreePort();
  ASSERT_TRUE(host->Start("127.0.0.1", port, ""));
  EXPECT_TRUE(log.Contains("[vnc] auth: NO PASSWORD — accepting unauthenticated connections\n"));
  auto st = host->SetPassword("hunter22");
  EXPECT_EQ(st.Password, "hunter22");
  EXPECT_TRUE(log.Contains("[vnc] auth: password configured (vncauth required) (hot-swapped on running listener)"));
  host->SetPassword("");
  EXPECT_TRUE(log.Contains("[vnc] auth: NO PASSWORD — accepting unauthenticated connections (hot-swapped on running "
                           "listener)"));
  EXPECT_FALSE(log.Contains("hunter22"));
  // The server's own lines begin with "[screenshare] " before the date.
  bool found = false;
  std::string t = log.Text();
  // Walks the log line by line. A last line without a newline ends at t.size(), which puts p one
  // past the end and finishes the loop.
  for (size_t p = 0, e; p < t.size(); p = e + 1) {
    e = t.find('\n', p);
    if (e == std::string::npos) e = t.size();
    std::string line = t.substr(p, e - p);
    if (line.find("[host] SetPassword called") != std::string::npos) {
      found = true;
      // The "20" is the start of the year, so the prefix has to stand directly before the date.
      EXPECT_TRUE(line.starts_with("[screenshare] 20")) << line;
    }
  }
  EXPECT_TRUE(found) << t;
}

TEST_F(Host, HotSwapKeepsViewersAndStopClosesThem) {
  const int port = FreePort();
  ASSERT_TRUE(host->Start("127.0.0.1", port, "first-pw"));
  std::vector<std::unique_ptr<RfbClient>> viewers;
  for (int i = 0; i < 2; i++) {
    auto c = RfbClient::Dial(port);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Handshake("first-pw"));
    ASSERT_TRUE((*c)->SetEncodings({0}));
    ASSERT_TRUE((*c)->RequestUpdate(false));
    // Reading one update proves that the session is fully running before the password is swapped.
    ASSERT_TRUE((*c)->ReadUpdate());
    viewers.push_back(std::move(*c));
  }
  // The count may trail the handshakes, so it is polled every 10 ms, up to 500 times or about 5 s.
  for (int i = 0; i < 500 && host->Status().ActiveConnections != 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(host->Status().ActiveConnections, 2);
  auto st = host->SetPassword("second-pw");
  EXPECT_EQ(st.Password, "second-pw");
  EXPECT_EQ(st.ActiveConnections, 2);
  // The connected viewers go on receiving updates.
  for (auto& v : viewers) {
    ASSERT_TRUE(v->RequestUpdate(false));
    EXPECT_TRUE(v->ReadUpdate());
  }
  auto old = RfbClient::Dial(port);
  ASSERT_TRUE(old);
  // The password is checked during the handshake, so the swap affects new connections and leaves
  // those already admitted alone.
  EXPECT_FALSE((*old)->Handshake("first-pw"));
  auto fresh = RfbClient::Dial(port);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Handshake("second-pw"));
  // Added to the list so that the stop below is also checked for a viewer admitted with the new
  // password.
  viewers.push_back(std::move(*fresh));

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  for (auto& v : viewers) EXPECT_TRUE(v->WaitClosed(5s));
  EXPECT_EQ(Json(), R"({"enabled":false,"activeConnections":0})");
  // A host starts again after a stop, with new factories' objects.
  ASSERT_TRUE(host->Start("127.0.0.1", port, ""));
  // One capture was built for each of the two starts, so a restart does not reuse the old one.
  EXPECT_EQ(captureCalls, 2);
}

// The listener the worker runs: stalled handshakes from one address never
// keep a viewer from another out.
TEST_F(Host, StalledHandshakesNeverLockOutAViewer) {
  const int port = FreePort();
  ASSERT_TRUE(host->Start("127.0.0.1", port, "pw"));
  std::vector<std::unique_ptr<RfbClient>> stalled;
  for (int i = 0; i < 200; i++) {
    stalled.push_back(StalledHandshake(port, "127.0.0.2", i % 3));
    ASSERT_TRUE(stalled.back()) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  auto v = RfbClient::Dial(port);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->Handshake("pw"));
  ASSERT_TRUE((*v)->SetEncodings({0}));
  ASSERT_TRUE((*v)->RequestUpdate(false));
  // The read gets only what is left of one second since the dial: if connecting and the handshake
  // took 300 ms, 700 ms remain for the first picture.
  EXPECT_TRUE((*v)->ReadUpdate(std::chrono::duration_cast<std::chrono::milliseconds>(start + 1s - std::chrono::steady_clock::now())));
  ASSERT_TRUE(host->Stop());
}

TEST(HostAddress, IPv6InBracketsIPv4Unchanged) {
  struct Case {
    std::string ip;
    int port;
    std::string want;
  };
  // Only an address with colons gains brackets, since the port's colon would otherwise be
  // ambiguous; one that already has them is not wrapped twice.
  for (const Case& c : std::vector<Case>{{"100.64.0.7", 5900, "100.64.0.7:5900"},
                                         {"fd7a:115c::5", 5900, "[fd7a:115c::5]:5900"},
                                         {"::1", 1, "[::1]:1"},
                                         {"[::1]", 2, "[::1]:2"}}) {
    EXPECT_EQ(vnc::ListenAddress(c.ip, c.port), c.want);
  }
}

TEST_F(Host, ListensOnIPv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding port 0 on ::1 shows whether IPv6 loopback works on this machine; the socket call alone
  // can succeed where the address is missing.
  const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (probe >= 0) ::close(probe);
  if (!v6) QMESH_SKIP_MISSING() << "no IPv6 loopback here";
  const int port = FreePort();
  ASSERT_TRUE(host->Start("::1", port, ""));
  // The status gives the address as passed to Start, without the brackets used in the listening
  // address.
  EXPECT_EQ(host->Status().BindIP, "::1");
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  // The probe's address structure is used again, and only the port has to be filled in.
  a.sin6_port = htons(uint16_t(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

}  // namespace
}  // namespace qmesh::vnctest
