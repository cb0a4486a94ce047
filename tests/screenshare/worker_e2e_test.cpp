// The screen-share worker end to end: `qmesh service run` under a private
// session broker with two sessions whose Default and Winlogon desktops show
// distinct colours, in the client namespace with the test control plane and
// a wireguard-go site peer. The real supervisor starts the real worker and
// helper in the console session; a viewer in the peer's namespace connects
// to the tunnel address with the password.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/screenshare/desktop_support.h"
#include "tests/screenshare/road_support.h"
#include "tests/sessions/rig.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsessions::ColourWindow;
using testsessions::Count;
using testsessions::DisplayOf;
using testsessions::LoggedProcess;
using testsessions::ProcessesOf;
using testsessions::Eventually;
using testsessions::XEvent;

constexpr const char* kSiteAddr = "10.10.0.1";

class WorkerEndToEnd : public testsessions::ServiceRoad {
 protected:
  WorkerEndToEnd() : ServiceRoad(kSiteAddr, "10.10.0.2") {}

  void SetUp() override {
    if (::access((testsessions::BinDir() + "/lvc_client").c_str(), X_OK) != 0)
      QMESH_SKIP_MISSING() << "lvc_client was not built (libvncserver-dev missing)";
    ServiceRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Two sessions, four colours.
    for (int i = 0; i < 2; ++i) {
      auto s = rig_->NewSession();
      ASSERT_TRUE(s) << s.error().message();
      sessions_.push_back(*s);
    }
    const uint32_t colours[2][2] = {{0xFF0000, 0x00FF00}, {0x0000FF, 0xFFFF00}};
    for (int i = 0; i < 2; ++i) {
      for (int d = 0; d < 2; ++d) {
        const auto [display, xauth] = DisplayOf(*rig_, sessions_[i], d == 0 ? "Default" : "Winlogon");
        auto w = ColourWindow::Open(display, xauth, colours[i][d]);
        ASSERT_TRUE(w) << display;
        windows_[i][d] = std::move(w);
      }
    }
  }
  void TearDown() override {
    viewers_.clear();
    // The service first: its worker is still capturing these windows.
    if (service_) {
      ::kill(service_->pid(), SIGTERM);
      service_->Wait(20s);
    }
    service_.reset();
    for (auto& s : windows_)
      for (auto& w : s) w.reset();
    ServiceRoad::TearDown();
  }

  void StartServiceAndTunnel(uint32_t console) { StartService(console, true); }

  // Starts a viewer in the peer's namespace; its dump file.
  std::string StartViewer(const std::string& password) {
    const std::string out = root_ + "/viewer" + std::to_string(viewers_.size()) + ".fb";
    viewers_.push_back(hosts_->SpawnInPeer({"env", "LVC_HOST=10.10.0.2", "LVC_PASSWORD=" + password,
                                            testsessions::BinDir() + "/lvc_client", "5900", "32", out, "600",
                                            "hextile raw"}));
    EXPECT_TRUE(viewers_.back());
    return out;
  }
  void Ask(const std::string& out, const std::string& what) { std::ofstream(out + ".req") << what; }
  // Waits until the viewer's whole picture is one colour (red, green, blue).
  bool WaitColour(const std::string& out, uint32_t rgb, std::chrono::milliseconds limit = 30s) {
    return Eventually(
        [&] {
          auto d = vnctest::ViewerDump(out, "dump");
          if (!d || d->size() < 4) return false;
          for (size_t i = 0; i + 3 < d->size(); i += 4 * 97) {
            const auto* p = reinterpret_cast<const uint8_t*>(d->data()) + i;
            if (p[0] != ((rgb >> 16) & 0xFF) || p[1] != ((rgb >> 8) & 0xFF) || p[2] != (rgb & 0xFF)) return false;
          }
          return true;
        },
        limit);
  }
  std::string Password() {
    auto st = base::ParseJSON(Api("GET", "/screen-share/status"));
    if (!st || !st->is_object() || !st->contains("password")) return "";
    return (*st)["password"].get<std::string>();
  }

  // Runs a tool on a desktop of a session.
  std::unique_ptr<testsupport::NsProcess> OnDesktop(uint32_t session, const std::string& desk,
                                                    const std::vector<std::string>& argv) {
    const auto [display, xauth] = DisplayOf(*rig_, session, desk);
    auto p = testsupport::NsProcess::Start("", argv, {{"DISPLAY", display}, {"XAUTHORITY", xauth}, {"HOME", root_}});
    EXPECT_TRUE(p);
    return p ? std::move(*p) : nullptr;
  }
  // Waits until the running worker's own helper accepts.
  bool WaitHelperOfCurrentWorker() {
    return Eventually([&] {
      const auto workers = ProcessesOf(rig_->installDir() + "/qmesh-screenshare-worker");
      if (workers.size() != 1) return false;
      const std::string log = Log("screenshare-helper.log");
      const size_t at = log.find(fmt::format("expectedWorkerPID={}\n", workers[0]));
      return at != std::string::npos && log.find("[helper] waiting for worker connection", at) != std::string::npos &&
             WorkerLog().find(fmt::format("pid={} sessionID=", workers[0])) != std::string::npos &&
             Count(WorkerLog(), "[screenshare-worker] hello posted") >= 1;
    }, 30s);
  }
  void EnableAndWait(int count) {
    Api("POST", "/screen-share/enable");
    ASSERT_TRUE(WaitLog("screenshare-worker.log",
                        "[screenshare-worker] handleEnable: tunnel up, listener bound on 10.10.0.2:5900", count, 30s))
        << WorkerLog();
  }

  std::vector<uint32_t> sessions_;
  std::unique_ptr<ColourWindow> windows_[2][2];
  std::vector<std::unique_ptr<testsupport::NsProcess>> viewers_;
};

TEST_F(WorkerEndToEnd, SecureDesktopThroughTheHelperThenLocalAfterItDies) {
  StartServiceAndTunnel(sessions_[0]);
  ASSERT_TRUE(WaitLog("screenshare-worker.log", "[screenshare-worker] helper-backed capture installed=true", 1, 30s))
      << WorkerLog();
  ASSERT_TRUE(WaitHelperOfCurrentWorker()) << Log("screenshare-helper.log") << WorkerLog();

  Api("POST", "/screen-share/enable");
  ASSERT_TRUE(WaitLog("screenshare-worker.log",
                      "[screenshare-worker] handleEnable: tunnel up, listener bound on 10.10.0.2:5900", 1, 30s))
      << WorkerLog();
  ASSERT_NE(WorkerLog().find("[screenshare-worker] input: helper-backed"), std::string::npos)
      << WorkerLog() << Log("screenshare-helper.log");
  const std::string pw = Password();
  ASSERT_EQ(pw.size(), 8u);

  // Session 1's Default picture, through the helper's frames.
  const std::string v = StartViewer(pw);
  ASSERT_TRUE(WaitColour(v, 0xFF0000)) << WorkerLog();
  // The broker switches the input desktop: only the helper can show it.
  ASSERT_TRUE(rig_->Ctl({"input", std::to_string(sessions_[0]), "Winlogon"}));
  ASSERT_TRUE(WaitColour(v, 0x00FF00)) << Log("screenshare-helper.log");
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("[system-helper] mode entered: desktop=Winlogon reason=\"desktop=Winlogon") !=
           std::string::npos;
  }, 10s)) << ServiceLog();
  // The viewer's click and key land on Winlogon.
  Ask(v, "click 40 30");
  EXPECT_TRUE(windows_[0][1]->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 1; }));
  Ask(v, "key 97");
  EXPECT_TRUE(windows_[0][1]->WaitFor([](const XEvent& e) { return e.type == XCB_KEY_PRESS; }));

  // The helper dies: one swap, the Default desktop again, input lands there.
  const auto helpers = ProcessesOf(rig_->installDir() + "/qmesh-screenshare-helper");
  ASSERT_EQ(helpers.size(), 1u);
  std::string shm;
  for (const auto& e : testsessions::ProcEnviron(helpers[0]))
    if (e.starts_with("QMESH_HELPER_SHM=Local\\")) shm = e.substr(std::string("QMESH_HELPER_SHM=Local\\").size());
  ASSERT_FALSE(shm.empty());
  const std::string section = fmt::format("/dev/shm/qmesh-sessions/{}/{}", sessions_[0], shm);
  const std::string lock = "/run/qmesh/pipe/" + shm + ".lock";
  ASSERT_TRUE(fs::exists(section) && fs::exists(lock)) << section;
  ::kill(helpers[0], SIGKILL);
  ASSERT_TRUE(WaitColour(v, 0xFF0000)) << WorkerLog();
  EXPECT_EQ(Count(WorkerLog(), "helper-backed capture failed:"), 1) << WorkerLog();
  // Its section and pipe lock go, though the worker lives on (and held the
  // section until it swapped).
  EXPECT_TRUE(Eventually([&] { return !fs::exists(section); }, 10s)) << section;
  EXPECT_TRUE(Eventually([&] { return !fs::exists(lock); }, 10s)) << lock;
  Ask(v, "click 50 60");
  EXPECT_TRUE(windows_[0][0]->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 1; }));
  EXPECT_EQ(Count(WorkerLog(), "helper-backed input failed:"), 1) << WorkerLog();
  EXPECT_EQ(WorkerLog().find(pw), std::string::npos);  // the password never reaches a log
}

// A root-owned window raised on the Default desktop is reported as a
// high-integrity foreground, one of nobody's as its end; then the console
// moves to session 2 and sharing follows it there.
TEST_F(WorkerEndToEnd, ForegroundIntegrityThenConsoleMoves) {
  // A window manager keeps _NET_ACTIVE_WINDOW on session 1's Default desktop.
  auto wm = OnDesktop(sessions_[0], "Default", {"/usr/bin/openbox", "--sm-disable"});
  ASSERT_TRUE(Eventually([&] {
    auto p = OnDesktop(sessions_[0], "Default", {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    for (int i = 0; i < 50 && p->Running(); ++i) std::this_thread::sleep_for(20ms);
    return p->Output().find("window id") != std::string::npos;
  }, 20s));
  StartServiceAndTunnel(sessions_[0]);
  ASSERT_TRUE(WaitLog("screenshare-worker.log", "[uac-detect] starting (hook=true poll=true)", 1, 30s)) << WorkerLog();
  ASSERT_TRUE(WaitHelperOfCurrentWorker()) << Log("screenshare-helper.log") << WorkerLog();
  EnableAndWait(1);
  const std::string pw = Password();
  const std::string v = StartViewer(pw);
  ASSERT_TRUE(WaitColour(v, 0xFF0000)) << WorkerLog();

  const std::string win = testsessions::BinDir() + "/qmesh-test-xwindow";
  const std::string display = DisplayOf(*rig_, sessions_[0], "Default").first;
  auto rootWin = OnDesktop(sessions_[0], "Default", {win, display});
  auto nobodyWin = OnDesktop(sessions_[0], "Default", {win, display, "65534"});
  auto idOf = [](testsupport::NsProcess* p) {
    std::string out;
    Eventually([&] { return (out = p->Output()).find('\n') != std::string::npos; }, 10s);
    out = base::TrimSpaceCopy(out);
    return !out.empty() && std::all_of(out.begin(), out.end(), ::isdigit) ? out : std::string();
  };
  const std::string rootId = idOf(rootWin.get()), nobodyId = idOf(nobodyWin.get());
  ASSERT_FALSE(rootId.empty());
  ASSERT_FALSE(nobodyId.empty());
  auto activate = [&](const std::string& id) {
    auto p = OnDesktop(sessions_[0], "Default", {"/usr/bin/xdotool", "windowactivate", "--sync", id});
    for (int i = 0; i < 250 && p->Running(); ++i) std::this_thread::sleep_for(20ms);
  };
  activate(rootId);
  // The worker holds no rights over a fully privileged process, so its
  // image reads as unknown; the pid is the root window's client.
  const std::string high = "[uac-detect] foreground HIGH-integrity: pid=";
  ASSERT_TRUE(WaitLog("screenshare-worker.log", high, 1, 15s)) << WorkerLog();
  {
    const std::string log = WorkerLog();
    const std::string line = log.substr(log.find(high), log.find('\n', log.find(high)) - log.find(high));
    EXPECT_TRUE(line.ends_with(" integrity=System")) << line;
    const pid_t pid = std::atoi(line.c_str() + high.size());
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), win) << line;
  }
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("[system-helper] mode entered: desktop=Default reason=\"high-integrity foreground\"") !=
           std::string::npos;
  }, 10s)) << ServiceLog();
  EXPECT_NE(WorkerLog().find("[fallback-mode] enter: desktop=Default prev_desktop=Default reason=\"high-integrity "
                             "foreground\""),
            std::string::npos);
  activate(nobodyId);
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find(
               "[system-helper] mode exited: desktop=Default reason=\"foreground returned to medium-or-lower\"") !=
           std::string::npos;
  }, 15s)) << ServiceLog() << WorkerLog();

  // The console moves: worker and helper come back in session 2, the
  // worker's hello re-issues the enable, a new viewer sees session 2.
  ASSERT_TRUE(rig_->Ctl({"console", std::to_string(sessions_[1])}));
  ASSERT_TRUE(WaitLog("screenshare-worker.log", "[screenshare-worker] hello posted (HTTP 200)", 2, 30s)) << WorkerLog();
  ASSERT_TRUE(WaitLog("screenshare-worker.log",
                      "[screenshare-worker] handleEnable: tunnel up, listener bound on 10.10.0.2:5900", 2, 30s))
      << WorkerLog() << ServiceLog();
  ASSERT_TRUE(WaitLog("screenshare-worker.log",
                      fmt::format("sessionID={}", sessions_[1]), 1, 5s));
  ASSERT_TRUE(WaitLog("screenshare-helper.log", fmt::format("[helper] started session={} ", sessions_[1]), 1, 10s))
      << Log("screenshare-helper.log");
  const std::string v2 = StartViewer(Password());
  ASSERT_TRUE(WaitColour(v2, 0x0000FF)) << WorkerLog();
}

// 120 s without a viewer: the helper keeps its worker (the rate is sent
// again while idle), and the next viewer still gets the secure desktop.
TEST_F(WorkerEndToEnd, IdleHelperStaysConnected) {
  StartServiceAndTunnel(sessions_[0]);
  ASSERT_TRUE(WaitHelperOfCurrentWorker()) << Log("screenshare-helper.log") << WorkerLog();
  EnableAndWait(1);
  ASSERT_TRUE(WaitLog("screenshare-helper.log", "[helper] hello-ack sent", 1, 10s)) << Log("screenshare-helper.log");
  std::this_thread::sleep_for(120s);
  EXPECT_EQ(Log("screenshare-helper.log").find("pipe-slot watchdog"), std::string::npos) << Log("screenshare-helper.log");
  ASSERT_TRUE(rig_->Ctl({"input", std::to_string(sessions_[0]), "Winlogon"}));
  const std::string v = StartViewer(Password());
  ASSERT_TRUE(WaitColour(v, 0x00FF00)) << WorkerLog() << Log("screenshare-helper.log");
  EXPECT_EQ(WorkerLog().find("helper-backed capture failed"), std::string::npos);
}

}  // namespace
}  // namespace qmesh
