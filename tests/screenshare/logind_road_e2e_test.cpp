// Screen sharing of the signed-in user's real desktop: the session broker
// follows a login1 service of our own on a private system bus, over X
// servers started the way a display manager starts them (a greeter's and
// two users'); `qmesh service run` with its supervisor, the real worker and
// helper, and a TigerVNC viewer through the tunnel that sees the console's
// own display pixel for pixel as seat0's active session changes.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/exec/exec.h"
#include "platform/wts/wts.h"
#include "tests/fakes/login1_fixture.h"
#include "tests/screenshare/road_support.h"
#include "tests/sessions/dm_xserver.h"
#include "tests/sessions/rig.h"
#include "tests/support/skip.h"
#include "tests/support/user_bus.h"
#include "tests/vnc/xtest_support.h"
#include "tests/wayland/wayland_fixture.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsessions::Count;
using testsessions::Eventually;
using testsessions::PeerViewerDisplay;
using testsessions::ProcessesOf;
using testsessions::XServer;

constexpr const char* kSiteAddr = "198.19.12.1";
constexpr const char* kTunnelAddr = "198.19.12.2";
constexpr int kVncPort = 5900;
constexpr int kW = 320, kH = 240;
constexpr const char* kAgentToken = "agent-token-1";
constexpr const char* kAdmin = "admin@example.com";
// The broker's number for the first session whose logind id is not a number.
constexpr uint32_t kGreeter = 0x40000000;

class LogindRoad : public testsessions::ServiceRoad {
 protected:
  LogindRoad() : ServiceRoad(kSiteAddr, kTunnelAddr) {}

  void SetUp() override {
    for (const char* tool : {"xtigervncviewer", "vncpasswd", "xdotool", "import", "Xvfb", "curl"})
      if (!platform::exec::LookPath(tool)) QMESH_SKIP_MISSING() << tool << " is not installed";
    if (auto why = tests::FakeLogin1::Unavailable(); !why.empty()) QMESH_SKIP_MISSING() << why;
    auto f = tests::FakeLogin1::Start();
    ASSERT_TRUE(f) << f.error().message();
    login1_ = std::move(*f);
    broker_mode_ = {true, login1_->address()};
    extra_env_["QMESH_TEST_HEARTBEAT_SEC"] = "1";
    extra_env_["QMESH_TEST_SS_DISPATCH_MS"] = "300";
    ServiceRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(root_ + "/viewer");
    std::filesystem::create_directories(root_ + "/x");
    // In the client namespace, beside the broker, the worker and the helper.
    uint32_t seed = 41;
    for (const char* name : {"greeter", "ann", "bob"}) {
      auto x = testsessions::StartXServer(root_ + "/x", name, true, kW, kH);
      ASSERT_TRUE(x) << name << "'s X server did not start";
      base::ScopedEnv auth("XAUTHORITY", x->auth);
      ASSERT_TRUE(vnctest::DrawScene(x->display, kW, kH, seed++)) << name;
      x_[name] = std::move(*x);
    }
    viewers_ = PeerViewerDisplay::Start(*hosts_, root_ + "/viewer", kW + 80, kH + 80);
    ASSERT_TRUE(viewers_) << "the viewer's display did not start";
  }
  void TearDown() override {
    gnome_viewers_.reset();
    viewers_.reset();
    ServiceRoad::TearDown();
    x_.clear();
    gnome_.reset();
    login1_.reset();
  }

  std::string Picture(const XServer& x) { return testsessions::DisplayPicture(x.display, x.auth, kW, kH); }
  // A viewer through the tunnel; true once its window shows `x` exactly.
  bool ViewerSees(const std::string& password, const XServer& x) {
    const std::string want = Picture(x);
    if (want.empty()) return false;
    auto* v = viewers_->Connect(kTunnelAddr, kVncPort, password);
    return v && Eventually([&] { return viewers_->Pixels(*v, kW, kH) == want; }, 30s);
  }
  bool WaitWorkerLog(const std::string& text, int count, std::chrono::milliseconds limit = 30s) {
    return WaitLog("screenshare-worker.log", text, count, limit);
  }
  std::string Listening() const {
    return fmt::format("[screenshare-worker] handleEnable: tunnel up, listener bound on {}:{}", kTunnelAddr, kVncPort);
  }
  // The one live process of an installed program, and the session the broker puts it in.
  std::pair<pid_t, uint32_t> ProgramSession(const std::string& program) {
    std::vector<pid_t> pids;
    Eventually([&] { return (pids = ProcessesOf(rig_->installDir() + "/" + program)).size() == 1; }, 20s);
    if (pids.size() != 1) return {-1, 0};
    auto s = rig_->Ctl({"session-of", std::to_string(pids[0])});
    return {pids[0], s ? static_cast<uint32_t>(std::stoul(*s)) : 0};
  }
  // The worker and the helper run in `session`, and are not the ones in `before`.
  void ExpectProgramsIn(uint32_t session, std::set<pid_t>& before) {
    for (const char* p : {"qmesh-screenshare-worker", "qmesh-screenshare-helper"}) {
      std::pair<pid_t, uint32_t> got;
      EXPECT_TRUE(Eventually([&] {
        got = ProgramSession(p);
        return got.first > 0 && !before.count(got.first) && got.second == session;
      }, 30s)) << p << " pid " << got.first << " in session " << got.second << "\n" << ServiceLog();
      before.insert(got.first);
    }
  }
  std::string Decision(const std::string& decision, const std::string& id, const std::string& password = "") {
    if (decision == "deny") return fmt::format(R"({{"decision":"deny","requestId":"{}"}})", id);
    return fmt::format(R"({{"decision":"approve","password":"{}","requestId":"{}"}})", password, id);
  }
  // The first administrator's request is approved with the stored password
  // (the default settings) and the worker's listener comes up. A compositor
  // whose first picture comes later than the service waits for the listener
  // gets "deny" with that reason; the administrator asks again, as one would,
  // and the worker, up by then, is approved.
  void ApproveFirstRequest(std::string& password) {
    password = Password();
    ASSERT_EQ(password.size(), 8u);
    ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-1", kAdmin));
    auto d1 = cp_->WaitDecision(1, 30s);
    ASSERT_TRUE(d1) << d1.error().message() << ServiceLog();
    if (d1->body == Decision("deny", "r-1") &&
        ServiceLog().find("host did not confirm within 6s — sending deny") != std::string::npos) {
      ASSERT_TRUE(WaitWorkerLog(Listening(), 1)) << WorkerLog();
      ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-2", kAdmin));
      d1 = cp_->WaitDecision(2, 30s);
      ASSERT_TRUE(d1) << d1.error().message() << ServiceLog();
      EXPECT_EQ(d1->body, Decision("approve", "r-2", password)) << ServiceLog();
      return;
    }
    EXPECT_EQ(d1->body, Decision("approve", "r-1", password));
    ASSERT_TRUE(WaitWorkerLog(Listening(), 1)) << WorkerLog();
  }
  std::string Password() {
    auto j = base::ParseJSON(Api("POST", "/screen-share/ensure-password"));
    return j && j->is_object() ? j->value("password", "") : "";
  }

  // A headless GNOME of user nobody (gnome-shell with `shell`, on the
  // test's login1) as logind's Wayland session 5 at the console, the
  // service running and the first request approved.
  void ShareGnome(bool shell) {
    if (auto why = waylandtest::GnomeUnavailable(shell)) QMESH_SKIP_MISSING() << *why;
    waylandtest::GnomeSession::Options o;
    o.width = kGnomeW;
    o.height = kGnomeH;
    o.shell = shell;
    if (shell) {
      // The shell runs as the session's user: the login1 bus's folder must let it in.
      o.systemBus = login1_->address();
      const std::string sock = o.systemBus.substr(o.systemBus.find('=') + 1);
      ASSERT_EQ(::chmod(sock.substr(0, sock.rfind('/')).c_str(), 0755), 0) << sock;
    }
    auto gnome = waylandtest::GnomeSession::Start(o);
    ASSERT_TRUE(gnome) << gnome.error().message();
    gnome_ = std::move(*gnome);
    std::filesystem::create_directories(root_ + "/viewer-gnome");
    // Square: the viewer's window fits the monitor turned a quarter too.
    gnome_viewers_ = PeerViewerDisplay::Start(*hosts_, root_ + "/viewer-gnome", kGnomeW + 80, kGnomeW + 80);
    ASSERT_TRUE(gnome_viewers_) << "the viewer's display did not start";
    ASSERT_TRUE(login1_->Do({{"op", "add"}, {"id", "5"}, {"uid", waylandtest::kUid}, {"user", "nobody"},
                             {"type", "wayland"}, {"class", "user"}, {"runtime", gnome_->runtime()}}));
    ASSERT_TRUE(login1_->Activate("5"));
    StartService(5, true);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 1)) << WorkerLog() << ServiceLog();
    ASSERT_NO_FATAL_FAILURE(ApproveFirstRequest(gnome_password_));
  }
  // ShareGnome(true), then a viewer through the tunnel showing the
  // window's first picture, and the worker that serves it.
  void ViewGnome(PeerViewerDisplay::Viewer*& v, pid_t& worker) {
    ASSERT_NO_FATAL_FAILURE(ShareGnome(true));
    if (IsSkipped()) return;
    v = gnome_viewers_->Connect(kTunnelAddr, kVncPort, gnome_password_);
    ASSERT_TRUE(v && GnomeViewerShows(*v, 0)) << WorkerLog() << gnome_->Logs();
    worker = ProgramSession("qmesh-screenshare-worker").first;
    ASSERT_GT(worker, 0);
  }
  // The window's picture `seed` at w x h as the viewer's window shows it:
  // red, green, blue.
  static std::string GnomePicture(int seed, int w, int h) {
    std::string want;
    const auto bgrx = waylandtest::Picture(w, h, seed);
    for (size_t i = 0; i + 3 < bgrx.size(); i += 4) want += {char(bgrx[i + 2]), char(bgrx[i + 1]), char(bgrx[i])};
    return want;
  }
  bool GnomeViewerShows(PeerViewerDisplay::Viewer& v, int seed, std::chrono::milliseconds limit = 30s,
                        int w = kGnomeW, int h = kGnomeH) {
    const std::string want = GnomePicture(seed, w, h);
    return Eventually([&] { return gnome_viewers_->Pixels(v, w, h) == want; }, limit);
  }
  // A new viewer through the tunnel shows the window's picture `seed`.
  bool GnomeViewerSees(int seed) {
    auto* v = gnome_viewers_->Connect(kTunnelAddr, kVncPort, gnome_password_);
    return v && GnomeViewerShows(*v, seed);
  }
  // The remote-desktop and screen-cast sessions the compositor lists.
  static Result<std::vector<std::string>> CompositorSessions(const waylandtest::GnomeSession& g) {
    QM_TRY(auto out, g.RemoteDesktopSessions());
    for (auto& s : out) s = "RemoteDesktop/" + s;
    QM_TRY(const auto cast, g.ScreenCastSessions());
    for (const auto& s : cast) out.push_back("ScreenCast/" + s);
    return out;
  }

  static constexpr int kGnomeW = 640, kGnomeH = 480;
  std::unique_ptr<tests::FakeLogin1> login1_;
  std::map<std::string, XServer> x_;
  std::unique_ptr<PeerViewerDisplay> viewers_;
  std::unique_ptr<waylandtest::GnomeSession> gnome_;
  std::unique_ptr<PeerViewerDisplay> gnome_viewers_;
  std::string gnome_password_;
};

// The active user's display, the greeter's while it holds the console, the
// other user's after a switch; the worker and the helper move each time.
TEST_F(LogindRoad, ViewerSeesTheConsoleAsSeat0Switches) {
  ASSERT_TRUE(login1_->Add("c1", 65534, "nobody", "x11", "greeter", x_["greeter"].display));
  ASSERT_TRUE(login1_->Add("2", 65534, "nobody", "x11", "user", x_["ann"].display));
  ASSERT_TRUE(login1_->Add("3", 1, "daemon", "x11", "user", x_["bob"].display));
  ASSERT_TRUE(login1_->Activate("2"));
  StartService(2, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 1)) << WorkerLog() << ServiceLog();
  std::set<pid_t> seen;
  ExpectProgramsIn(2, seen);

  std::string p;
  ASSERT_NO_FATAL_FAILURE(ApproveFirstRequest(p));
  EXPECT_TRUE(ViewerSees(p, x_["ann"])) << WorkerLog();

  struct Switch {
    const char* to;
    uint32_t session;
    const char* display;
  } switches[] = {{"c1", kGreeter, "greeter"}, {"3", 3, "bob"}, {"2", 2, "ann"}};
  int listened = 1;
  for (const auto& s : switches) {
    ASSERT_TRUE(login1_->Activate(s.to)) << s.to;
    ExpectProgramsIn(s.session, seen);
    // The new worker's hello brings the listener back.
    ++listened;
    ASSERT_TRUE(WaitWorkerLog(Listening(), listened, 60s)) << s.to << "\n" << WorkerLog() << ServiceLog();
    EXPECT_TRUE(ViewerSees(p, x_[s.display])) << s.display << "\n" << WorkerLog();
  }
  EXPECT_NE(ServiceLog().find(fmt::format("[supervisor] session change: event=1 session={}", kGreeter)),
            std::string::npos)
      << ServiceLog();
  // logind's Lock and Unlock reach the service as session lock and unlock.
  ASSERT_TRUE(login1_->Do({{"op", "lock"}, {"id", "2"}}));
  ASSERT_TRUE(login1_->Do({{"op", "unlock"}, {"id", "2"}}));
  EXPECT_TRUE(Eventually([&] {
    const std::string log = ServiceLog();
    const auto lock = log.find("[supervisor] session change: event=7 session=2");
    return lock != std::string::npos && log.find("[supervisor] session change: event=8 session=2", lock) != std::string::npos;
  }, 20s)) << ServiceLog();
}

// The machine boots to the sign-in screen; a user signs in (a new session
// that takes the console) and out again (the greeter comes back).
TEST_F(LogindRoad, SignInAndOutFromTheGreeter) {
  ASSERT_TRUE(login1_->Add("c1", 65534, "nobody", "x11", "greeter", x_["greeter"].display));
  ASSERT_TRUE(login1_->Activate("c1"));
  StartService(kGreeter, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 1)) << WorkerLog() << ServiceLog();
  EXPECT_NE(ServiceLog().find(fmt::format("[supervisor] boot console session id={}", kGreeter)), std::string::npos)
      << ServiceLog();
  std::set<pid_t> seen;
  ExpectProgramsIn(kGreeter, seen);
  std::string p;
  ASSERT_NO_FATAL_FAILURE(ApproveFirstRequest(p));
  EXPECT_TRUE(ViewerSees(p, x_["greeter"])) << WorkerLog();

  // Signed in: the display manager ends its greeter as the user's session starts.
  ASSERT_TRUE(login1_->Add("5", 65534, "nobody", "x11", "user", x_["ann"].display));
  ASSERT_TRUE(login1_->Activate("5"));
  ASSERT_TRUE(login1_->Remove("c1"));
  ExpectProgramsIn(5, seen);
  ASSERT_TRUE(WaitWorkerLog(Listening(), 2, 60s)) << WorkerLog() << ServiceLog();
  EXPECT_TRUE(ViewerSees(p, x_["ann"])) << WorkerLog();
  EXPECT_NE(ServiceLog().find("[supervisor] session change: event=5 session=5"), std::string::npos) << ServiceLog();

  // Signed out: a new greeter, under a number of its own again.
  ASSERT_TRUE(login1_->Remove("5"));
  ASSERT_TRUE(login1_->Add("c2", 65534, "nobody", "x11", "greeter", x_["greeter"].display));
  ASSERT_TRUE(login1_->Activate("c2"));
  ExpectProgramsIn(kGreeter + 1, seen);
  ASSERT_TRUE(WaitWorkerLog(Listening(), 3, 60s)) << WorkerLog() << ServiceLog();
  EXPECT_TRUE(ViewerSees(p, x_["greeter"])) << WorkerLog();
  EXPECT_NE(ServiceLog().find("[supervisor] session change: event=6 session=5"), std::string::npos) << ServiceLog();
}

// A Wayland session of a compositor other than GNOME's (weston's headless
// back-end, on the user's own bus) is listed but not shared: the worker and
// the service say why, and the administrator gets "deny", never a black
// picture.
TEST_F(LogindRoad, WaylandSessionOfAnotherCompositorIsRefused) {
  if (!platform::exec::LookPath("weston")) QMESH_SKIP_MISSING() << "weston is not installed";
  auto user = testsupport::UserBus::Start("qmesh-run-nobody", 65534, 65534);
  ASSERT_TRUE(user) << user.error().message();
  ASSERT_TRUE((*user)->StartWeston("wayland-qm")) << "weston did not start";
  ASSERT_TRUE(login1_->Do({{"op", "add"}, {"id", "4"}, {"uid", 65534}, {"user", "nobody"}, {"type", "wayland"},
                           {"class", "user"}, {"runtime", (*user)->dir()}}));
  ASSERT_TRUE(login1_->Activate("4"));
  ASSERT_TRUE(Eventually([&] {
    return rig_->Ctl({"list"}).value_or("") ==
           "id=4 state=Active user=nobody station=Console input=Default console=YES\n";
  }, 10s)) << rig_->Ctl({"list"}).value_or("");
  StartService(4, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 1)) << WorkerLog() << ServiceLog();
  ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-1", kAdmin));
  auto d1 = cp_->WaitDecision(1, 60s);
  ASSERT_TRUE(d1) << d1.error().message() << ServiceLog();
  EXPECT_EQ(d1->body, Decision("deny", "r-1"));
  const std::string why =
      "session 4 is a Wayland session whose compositor lacks org.gnome.Mutter.ScreenCast and "
      "org.gnome.Mutter.RemoteDesktop, so it is not shared";
  // The worker says why once its wait for a compositor is over.
  EXPECT_TRUE(WaitWorkerLog(why, 1)) << WorkerLog();
  EXPECT_NE(ServiceLog().find(why), std::string::npos) << ServiceLog();
  EXPECT_EQ(Count(WorkerLog(), Listening()), 0) << WorkerLog();
}

// A signed-in user's GNOME session on Wayland (a headless GNOME of the
// test's own user, its runtime folder named by login1) is shared as an X
// display is: the broker hands out its compositor, the supervisor's worker
// serves it and a TigerVNC viewer shows the session's window exactly; a
// killed worker leaves no compositor session behind and the next one
// shares again.
TEST_F(LogindRoad, GnomeWaylandSessionIsSharedThroughTheSupervisorsWorker) {
  ASSERT_NO_FATAL_FAILURE(ShareGnome(false));
  if (IsSkipped()) return;
  EXPECT_TRUE(GnomeViewerSees(0)) << WorkerLog() << gnome_->Logs();
  {
    // The worker's bus socket comes from the broker, which hands none to a
    // process outside the console session (this test).
    base::ScopedEnv env("QMESH_SESSION_BROKER", rig_->socket());
    std::string bus;
    auto fd = platform::wts::SessionBusSocket(bus);
    EXPECT_FALSE(fd) << "a bus socket was handed to " << bus;
    if (fd) {
      ::close(*fd);
    } else {
      EXPECT_NE(fd.error().message().find("not in the console session"), std::string::npos) << fd.error().message();
    }
  }
  // The compositor's own list: the worker's remote-desktop session and the
  // screen-cast session that belongs to it.
  auto sessions = CompositorSessions(*gnome_);
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_EQ(sessions->size(), 2u) << fmt::format("{}", fmt::join(*sessions, " "));

  const auto [worker, session] = ProgramSession("qmesh-screenshare-worker");
  ASSERT_GT(worker, 0);
  EXPECT_EQ(session, 5u);
  ::kill(worker, SIGKILL);
  Result<std::vector<std::string>> now = Fail("not asked yet");
  EXPECT_TRUE(Eventually(
      [&] {
        now = CompositorSessions(*gnome_);
        return now && std::find_first_of(now->begin(), now->end(), sessions->begin(), sessions->end()) == now->end();
      },
      20s))
      << "the killed worker's compositor sessions stay: "
      << (now ? fmt::format("{}", fmt::join(*now, " ")) : now.error().message());
  ASSERT_TRUE(WaitWorkerLog(Listening(), 2, 60s)) << WorkerLog();
  EXPECT_TRUE(GnomeViewerSees(0)) << WorkerLog() << gnome_->Logs();
}

// A lock and an unlock of a signed-in GNOME session (gnome-shell on the
// test's login1): logind's Lock reaches the service, the shell closes the
// capture's compositor session and refuses new ones until the unlock (as
// GNOME does; the headless shell shows no lock screen, so the test's
// extension calls the shell's own inhibit). The viewer stays connected
// through the supervisor's worker with the last picture, and after the
// unlock the picture comes back without a new request or a new worker.
TEST_F(LogindRoad, GnomeWaylandLockKeepsTheViewerAndTheUnlockBringsThePictureBack) {
  PeerViewerDisplay::Viewer* v = nullptr;
  pid_t worker = -1;
  ASSERT_NO_FATAL_FAILURE(ViewGnome(v, worker));
  if (IsSkipped()) return;

  ASSERT_TRUE(login1_->Do({{"op", "lock"}, {"id", "5"}}));
  ASSERT_TRUE(gnome_->InhibitRemoteAccess(true));
  const std::string refused = "Session creation inhibited";
  ASSERT_TRUE(WaitWorkerLog(refused, 1)) << WorkerLog();
  ASSERT_TRUE(Eventually([&] { return CompositorSessions(*gnome_).value_or(std::vector<std::string>{"?"}).empty(); },
                         10s))
      << "the shell closed the worker's sessions";
  EXPECT_TRUE(Eventually(
      [&] { return ServiceLog().find("[supervisor] session change: event=7 session=5") != std::string::npos; }, 20s))
      << ServiceLog();
  // The screen changes while locked; the viewer keeps the last picture and
  // its connection while the worker asks again and is refused.
  ASSERT_TRUE(gnome_->NextPicture());
  std::this_thread::sleep_for(2500ms);  // a while of refusals, not a synchronisation
  EXPECT_TRUE(v->proc->Running()) << v->proc->Output();
  EXPECT_TRUE(GnomeViewerShows(*v, 0, 1s)) << "the viewer lost the last picture";

  ASSERT_TRUE(gnome_->InhibitRemoteAccess(false));
  ASSERT_TRUE(login1_->Do({{"op", "unlock"}, {"id", "5"}}));
  EXPECT_TRUE(GnomeViewerShows(*v, 1, 15s)) << WorkerLog() << gnome_->Logs();
  EXPECT_TRUE(v->proc->Running()) << v->proc->Output();
  EXPECT_TRUE(Eventually(
      [&] { return ServiceLog().find("[supervisor] session change: event=8 session=5") != std::string::npos; }, 20s))
      << ServiceLog();
  // The same worker, the one listener and the one request; why is logged once.
  EXPECT_EQ(ProgramSession("qmesh-screenshare-worker").first, worker);
  EXPECT_EQ(Count(WorkerLog(), Listening()), 1) << WorkerLog();
  auto decisions = cp_->Decisions();
  ASSERT_TRUE(decisions) << decisions.error().message();
  EXPECT_EQ(decisions->size(), 1u);
  EXPECT_EQ(Count(WorkerLog(), refused), 1) << WorkerLog();
}

// The lock of a signed-in GNOME session with the seat's own display in
// view: while logind says it is locked and the shell refuses (as GNOME
// does), the viewer of the supervisor's worker sees what the helper reads
// from the seat's display, pixel for pixel (a test build of the helper whose
// display device scans out a picture of the test's: there is no display
// device here); after the unlock the window's picture again, on the same
// connection, without a new request or a new worker.
TEST_F(LogindRoad, GnomeWaylandLockShowsTheSeatsDisplayAndTheUnlockTheSessionAgain) {
  constexpr int kSeatSeed = 7;
  {
    std::error_code ec;
    std::filesystem::copy_file(testsessions::BinDir() + "/qmesh-test-seat-helper",
                               rig_->installDir() + "/qmesh-screenshare-helper",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string file(8, '\0');
    for (int i = 0; i < 4; ++i) {
      file[i] = char(uint32_t(kGnomeW) >> (8 * i));
      file[4 + i] = char(uint32_t(kGnomeH) >> (8 * i));
    }
    const auto bgrx = waylandtest::Picture(kGnomeW, kGnomeH, kSeatSeed);
    file.append(bgrx.begin(), bgrx.end());
    ASSERT_TRUE(base::WriteFile(rig_->installDir() + "/seat-picture", file, 0644));
  }
  PeerViewerDisplay::Viewer* v = nullptr;
  pid_t worker = -1;
  ASSERT_NO_FATAL_FAILURE(ViewGnome(v, worker));
  if (IsSkipped()) return;

  // As GNOME locks: logind's Lock, the shell's refusal, its LockedHint.
  ASSERT_TRUE(login1_->Do({{"op", "lock"}, {"id", "5"}}));
  ASSERT_TRUE(gnome_->InhibitRemoteAccess(true));
  ASSERT_TRUE(login1_->Do({{"op", "locked-hint"}, {"id", "5"}, {"locked", true}}));
  EXPECT_TRUE(GnomeViewerShows(*v, kSeatSeed)) << WorkerLog() << ServiceLog();
  EXPECT_TRUE(WaitWorkerLog("[fallback-mode] enter: desktop=Winlogon", 1)) << WorkerLog();
  ASSERT_TRUE(gnome_->NextPicture());

  ASSERT_TRUE(login1_->Do({{"op", "locked-hint"}, {"id", "5"}, {"locked", false}}));
  ASSERT_TRUE(gnome_->InhibitRemoteAccess(false));
  ASSERT_TRUE(login1_->Do({{"op", "unlock"}, {"id", "5"}}));
  EXPECT_TRUE(GnomeViewerShows(*v, 1)) << WorkerLog() << gnome_->Logs();
  EXPECT_TRUE(v->proc->Running()) << v->proc->Output();
  EXPECT_EQ(ProgramSession("qmesh-screenshare-worker").first, worker);
  EXPECT_EQ(Count(WorkerLog(), Listening()), 1) << WorkerLog();
  auto decisions = cp_->Decisions();
  ASSERT_TRUE(decisions) << decisions.error().message();
  EXPECT_EQ(decisions->size(), 1u);
}

// The session's monitor turned a quarter and back (as the display settings
// do; mutter's headless monitor has one mode): the TigerVNC viewer of the
// supervisor's worker follows each new size on its connection, with the
// window's picture at that size and its changes pixel for pixel.
TEST_F(LogindRoad, GnomeWaylandMonitorSizeChangesAreFollowedByTheViewer) {
  ASSERT_NO_FATAL_FAILURE(ShareGnome(false));
  if (IsSkipped()) return;
  auto* v = gnome_viewers_->Connect(kTunnelAddr, kVncPort, gnome_password_);
  ASSERT_TRUE(v && GnomeViewerShows(*v, 0)) << WorkerLog() << gnome_->Logs();
  struct Turn {
    bool quarter;
    int w, h;
  } turns[] = {{true, kGnomeH, kGnomeW}, {false, kGnomeW, kGnomeH}};
  int seed = 0;
  for (const auto& t : turns) {
    ASSERT_TRUE(gnome_->TurnMonitor(t.quarter));
    EXPECT_TRUE(GnomeViewerShows(*v, seed, 30s, t.w, t.h)) << t.w << "x" << t.h << "\n" << WorkerLog() << gnome_->Logs();
    ASSERT_TRUE(gnome_->NextPicture());
    ++seed;
    EXPECT_TRUE(GnomeViewerShows(*v, seed, 30s, t.w, t.h)) << t.w << "x" << t.h << " seed " << seed << "\n" << WorkerLog();
    EXPECT_NE(WorkerLog().find(fmt::format("[compositor] desktop size changed ({}x{} -> {}x{}); capture follows",
                                           t.h, t.w, t.w, t.h)),
              std::string::npos)
        << WorkerLog();
  }
  EXPECT_TRUE(v->proc->Running()) << v->proc->Output();
}

}  // namespace
}  // namespace qmesh
