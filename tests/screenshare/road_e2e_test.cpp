// Screen sharing on the whole road: `qmesh service run` with its supervisor
// under a private session broker (one console session on an Xvfb display
// showing a known picture and a test window), the real worker and helper,
// the test control plane's long poll, a wireguard-go site peer, and a real
// TigerVNC viewer on a display of its own in the site's namespace that
// connects through the tunnel. The user answers with the `qmesh
// screen-share` commands.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/screenshare/desktop_support.h"
#include "tests/screenshare/road_support.h"
#include "tests/sessions/rig.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsessions::ColourWindow;
using testsessions::Count;
using testsessions::PeerViewerDisplay;
using testsessions::ProcessesOf;
using testsessions::Eventually;
using testsessions::XEvent;

constexpr const char* kSiteAddr = "198.19.10.1";
constexpr const char* kTunnelAddr = "198.19.10.2";
constexpr int kVncPort = 5900;
// The broker's console desktop size.
constexpr int kW = 320, kH = 240;
// The test window on the console, where the viewer clicks and types.
constexpr int kWinX = 200, kWinY = 140, kWinW = 90, kWinH = 70;
constexpr const char* kAgentToken = "agent-token-1";
constexpr const char* kAdmin = "admin@example.com";

using Clock = std::chrono::steady_clock;
long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class ScreenShareRoad : public testsessions::ServiceRoad {
 protected:
  ScreenShareRoad() : ServiceRoad(kSiteAddr, kTunnelAddr) {}

  void SetUp() override {
    for (const char* tool : {"xtigervncviewer", "vncpasswd", "xdotool", "import", "Xvfb", "curl"})
      if (!platform::exec::LookPath(tool)) QMESH_SKIP_MISSING() << tool << " is not installed";
    extra_env_["QMESH_TEST_HEARTBEAT_SEC"] = "1";
    extra_env_["QMESH_TEST_SS_DISPATCH_MS"] = "300";
    ServiceRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root_ + "/viewer");

    // The console: a known picture with the test window on it.
    auto s = rig_->NewSession();
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
    std::tie(display_, xauth_) = testsessions::DisplayOf(*rig_, session_, "Default");
    ASSERT_FALSE(display_.empty());
    {
      base::ScopedEnv auth("XAUTHORITY", xauth_);
      ASSERT_TRUE(vnctest::DrawScene(display_, kW, kH, 23));
    }
    // Mapped, focused and selecting input once Open returns (it waits for
    // the server's answer to a request made after them).
    window_ = ColourWindow::Open(display_, xauth_, 0x2080C0, kWinX, kWinY, kWinW, kWinH);
    ASSERT_TRUE(window_) << display_;

    viewers_ = PeerViewerDisplay::Start(*hosts_, root_ + "/viewer", kW + 80, kH + 80);
    ASSERT_TRUE(viewers_) << "the viewer's display did not start";
  }
  void TearDown() override {
    viewers_.reset();
    window_.reset();
    ServiceRoad::TearDown();
  }

  // With the worker's first hello seen.
  void StartService(bool connect = true) {
    ServiceRoad::StartService(session_, connect);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 1)) << WorkerLog() << ServiceLog();
  }
  void ExpectRun(const std::vector<std::string>& args, const std::string& output) {
    const auto r = Qmesh(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.output, output) << args.back();
  }
  base::Json ApiJson(const std::string& method, const std::string& path) {
    auto j = base::ParseJSON(Api(method, path));
    return j && j->is_object() ? *j : base::Json::object();
  }
  bool WaitWorkerLog(const std::string& text, int count, std::chrono::milliseconds limit = 30s) {
    return WaitLog("screenshare-worker.log", text, count, limit);
  }
  // Progress in the test's log, with the time since the start.
  void Note(const std::string& what) {
    std::cout << "+" << Ms(Clock::now() - began_) << " ms " << what << std::endl;
  }
  std::string Listening() const {
    return fmt::format("[screenshare-worker] handleEnable: tunnel up, listener bound on {}:{}", kTunnelAddr, kVncPort);
  }

  // The console's own picture as red, green, blue bytes.
  std::string ConsolePicture() { return testsessions::DisplayPicture(display_, xauth_, kW, kH); }
  // Polls the viewer window until its pixels equal the console's (bounded).
  bool WaitSamePicture(PeerViewerDisplay::Viewer* v, std::chrono::milliseconds limit = 30s) {
    if (!v) return false;
    const std::string want = ConsolePicture();
    if (want.empty()) return false;
    const bool same = Eventually([&] { return viewers_->Pixels(*v, kW, kH) == want; }, limit);
    Note(same ? "viewer shows the console" : "viewer never showed the console");
    return same;
  }
  PeerViewerDisplay::Viewer* Connect(const std::string& password) {
    Note("viewer connects");
    return viewers_->Connect(kTunnelAddr, kVncPort, password);
  }
  // The viewer ended on its own, saying one of `whys`.
  bool WaitViewerEnded(PeerViewerDisplay::Viewer* v, const std::vector<std::string>& whys) {
    if (!v) return false;
    const bool ended = Eventually([&] { return !v->proc->Running(); }, 30s);
    Note("viewer ended");
    const std::string out = v->proc->Output();
    const bool said = std::any_of(whys.begin(), whys.end(), [&](const auto& w) { return out.find(w) != std::string::npos; });
    EXPECT_TRUE(ended && said) << "viewer: " << out;
    return ended && said;
  }
  // TigerVNC's words for a password the server refused, with the server's
  // reason: "Authentication failure: ..." up to 1.14, "Authentication
  // failed: ..." from 1.15.
  const std::vector<std::string> kRefused = {"Authentication failure: authentication failed",
                                             "Authentication failed: authentication failed"};

  // Capabilities of the newest heartbeat, after at least `more` further
  // heartbeats than `seen` were recorded.
  std::vector<std::string> CapabilitiesAfter(size_t seen, size_t more = 2) {
    std::vector<std::string> out;
    Eventually([&] { return Heartbeats().size() >= seen + more; }, 20s);
    const auto hbs = Heartbeats();
    if (hbs.size() < seen + more) return {"(no new heartbeat)"};
    auto body = base::ParseJSON(hbs.back().body);
    if (!body || !body->is_object() || !(*body)["capabilities"].is_array()) return {"(no capabilities)", hbs.back().body};
    for (const auto& c : (*body)["capabilities"]) out.push_back(c.get<std::string>());
    return out;
  }
  std::vector<tests::RecordedRequest> Heartbeats() {
    std::vector<tests::RecordedRequest> out;
    auto all = cp_->Requests();
    if (!all) return out;
    for (auto& r : *all)
      if (r.method == "POST" && r.path == "/api/agent/heartbeat") out.push_back(std::move(r));
    return out;
  }
  static bool Has(const std::vector<std::string>& caps, const std::string& c) {
    return std::find(caps.begin(), caps.end(), c) != caps.end();
  }
  std::string Decision(const std::string& decision, const std::string& id, const std::string& password = "") {
    if (decision == "deny") return fmt::format(R"({{"decision":"deny","requestId":"{}"}})", id);
    return fmt::format(R"({{"decision":"approve","password":"{}","requestId":"{}"}})", password, id);
  }
  std::string StatusLine() const { return fmt::format("enabled — listening on {}:{}\n", kTunnelAddr, kVncPort); }

  const Clock::time_point began_ = Clock::now();
  uint32_t session_ = 0;
  std::string display_, xauth_;
  std::unique_ptr<ColourWindow> window_;
  std::unique_ptr<PeerViewerDisplay> viewers_;
};

// Default settings: the first request is approved unasked with the stored
// password; the viewer sees the console exactly and drives its input; the
// passwords the user sets are the ones that open the door; a killed worker
// comes back with its listener; `off` ends the listener and its capability.
TEST_F(ScreenShareRoad, ApprovedViewerSeesAndDrivesTheConsole) {
  StartService();
  const std::string p = ApiJson("POST", "/screen-share/ensure-password").value("password", "");
  ASSERT_EQ(p.size(), 8u);

  const auto queued = Clock::now();
  ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-1", kAdmin));
  auto d1 = cp_->WaitDecision(1, 30s);
  ASSERT_TRUE(d1) << d1.error().message() << ServiceLog();
  const auto decided = Clock::now();
  EXPECT_EQ(d1->body, Decision("approve", "r-1", p));
  ExpectRun({"screen-share", "status"}, StatusLine());
  {
    const auto caps = CapabilitiesAfter(Heartbeats().size());
    EXPECT_TRUE(Has(caps, "vnc:enabled")) << fmt::format("{}", fmt::join(caps, " "));
  }

  auto* v = Connect(p);
  ASSERT_TRUE(WaitSamePicture(v)) << (v ? v->proc->Output() : "") << WorkerLog();
  const auto framed = Clock::now();
  std::cout << "r-1 queued to its decision: " << Ms(decided - queued) << " ms; to the viewer's first frame: "
            << Ms(framed - queued) << " ms\n";

  // A click and a key in the viewer window reach the console's test window.
  viewers_->On({"xdotool", "mousemove", "--window", v->window, std::to_string(kWinX + 30), std::to_string(kWinY + 20),
                "click", "1"});
  EXPECT_TRUE(window_->WaitFor([](const XEvent& e) {
    return e.type == XCB_BUTTON_PRESS && e.detail == 1 && e.x == 30 && e.y == 20;
  })) << WorkerLog();
  // The viewer takes keys once it has the focus.
  viewers_->On({"xdotool", "windowfocus", "--sync", v->window, "key", "a"});
  EXPECT_TRUE(window_->WaitFor([](const XEvent& e) { return e.type == XCB_KEY_PRESS; })) << WorkerLog();

  // A wrong password is refused.
  EXPECT_TRUE(WaitViewerEnded(Connect("wrong-pw"), kRefused));

  // A password from standard input: the old one no longer opens, the new one does.
  const auto set = Qmesh({"screen-share", "set-password"}, "n3w-Pass\n");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.output, "New VNC-Auth password (empty to disable auth): \nVNC-Auth password updated.\n");
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] password-changed: hot-swapped", 1)) << WorkerLog();
  EXPECT_TRUE(WaitViewerEnded(Connect(p), kRefused));
  EXPECT_TRUE(WaitSamePicture(Connect("n3w-Pass")));

  // A regenerated one is printed, and works.
  const auto regen = Qmesh({"screen-share", "regenerate-password"});
  ASSERT_EQ(regen.status, 0) << regen.output;
  ASSERT_TRUE(std::regex_match(regen.output, std::regex("[!-~]{8}\n"))) << regen.output;
  const std::string q = regen.output.substr(0, 8);
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] password-changed: hot-swapped", 2)) << WorkerLog();
  EXPECT_TRUE(WaitViewerEnded(Connect("n3w-Pass"), kRefused));
  auto* before = Connect(q);
  ASSERT_TRUE(WaitSamePicture(before));

  // The worker dies: the supervisor starts another, whose hello re-queues
  // the enable; the listener returns and the viewer connects again.
  const auto workers = ProcessesOf(rig_->installDir() + "/qmesh-screenshare-worker");
  ASSERT_EQ(workers.size(), 1u);
  ::kill(workers[0], SIGKILL);
  EXPECT_TRUE(WaitViewerEnded(before, {""}));  // its connection went with the worker
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] hello posted (HTTP 200)", 2)) << WorkerLog() << ServiceLog();
  ASSERT_TRUE(WaitWorkerLog(Listening(), 2)) << WorkerLog() << ServiceLog();
  EXPECT_NE(ServiceLog().find("[screenshare-intent] worker-hello: intent=true, listener=false — re-issuing enable"),
            std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(WaitSamePicture(Connect(q))) << WorkerLog();
  ExpectRun({"screen-share", "status"}, StatusLine());
  EXPECT_TRUE(Has(CapabilitiesAfter(Heartbeats().size()), "vnc:enabled"));

  // Off: the listener goes, a viewer is refused, the heartbeats say so.
  ExpectRun({"screen-share", "off"}, "Screen sharing disabled\n");
  ASSERT_TRUE(Eventually([&] { return Qmesh({"screen-share", "status"}).output == "disabled\n"; }, 20s)) << WorkerLog();
  EXPECT_TRUE(WaitViewerEnded(Connect(q), {"Connection refused"}));
  {
    const auto caps = CapabilitiesAfter(Heartbeats().size());
    EXPECT_FALSE(Has(caps, "vnc:enabled")) << fmt::format("{}", fmt::join(caps, " "));
    EXPECT_TRUE(Has(caps, "vnc"));
  }
  EXPECT_EQ(WorkerLog().find(q), std::string::npos);  // no password reaches a log
  EXPECT_EQ(ServiceLog().find(q), std::string::npos);
}

// An approval opens the stay window; the user switches approval on while
// a viewer is connected: the next request is asked, also after the viewer
// watcher has looked at the viewer again.
TEST_F(ScreenShareRoad, ApprovalSwitchedOnDuringAnOpenWindow) {
  // Long enough for a viewer to connect on a loaded machine before the
  // window's first end.
  extra_env_["QMESH_TEST_SS_STAY_MS"] = "20000";
  extra_env_["QMESH_TEST_SS_VIEWER_WATCH_MS"] = "500";
  extra_env_["QMESH_TEST_SS_RECHECK_MS"] = "1000";
  StartService();
  const std::string p = ApiJson("POST", "/screen-share/ensure-password").value("password", "");
  ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-1", kAdmin));
  auto d1 = cp_->WaitDecision(1, 30s);
  ASSERT_TRUE(d1) << d1.error().message();
  EXPECT_EQ(d1->body, Decision("approve", "r-1", p));
  auto* v = Connect(p);
  ASSERT_TRUE(WaitSamePicture(v)) << WorkerLog();
  ASSERT_TRUE(Eventually([&] { return ApiJson("GET", "/screen-share/status").value("activeConnections", 0) == 1; }, 10s));

  ExpectRun({"screen-share", "auto-allow", "off"}, "auto-allow disabled.\n");
  const auto asked = [&](const std::string& id) {
    std::string listed;
    const bool ok = Eventually([&] {
      listed = Qmesh({"screen-share", "pending"}).output;
      return listed != "No pending requests.\n";
    }, 20s);
    EXPECT_TRUE(ok) << ServiceLog();
    EXPECT_TRUE(std::regex_match(listed, std::regex(id + "  from admin@example\\.com  \\(\\d+s ago\\)\n"))) << listed;
  };
  ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-2", kAdmin));
  asked("r-2");
  ExpectRun({"screen-share", "deny", "r-2"}, "Request denied.\n");
  auto d2 = cp_->WaitDecision(2, 10s);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->body, Decision("deny", "r-2"));

  // The window's end comes with the viewer still there: the watcher has
  // ticked several times since approval was switched on, and kept the
  // listener without reopening the window.
  ASSERT_TRUE(Eventually([&] {
    return ServiceLog().find("approval window expired but 1 viewer(s) still connected — re-checking in 1s") !=
           std::string::npos;
  }, 60s)) << ServiceLog();
  ASSERT_TRUE(v->proc->Running()) << v->proc->Output();
  ASSERT_TRUE(cp_->QueueSessionRequest(kAgentToken, "r-3", kAdmin));
  asked("r-3");
  {
    auto decisions = cp_->Decisions();
    ASSERT_TRUE(decisions);
    EXPECT_EQ(decisions->size(), 2u);  // nothing answered r-3 unasked
  }
  ExpectRun({"screen-share", "approve", "r-3"}, "Request approved.\n");
  auto d3 = cp_->WaitDecision(3, 10s);
  ASSERT_TRUE(d3) << d3.error().message();
  EXPECT_EQ(d3->body, Decision("approve", "r-3", p));
  EXPECT_TRUE(WaitSamePicture(v));
}

// Sharing switched on before the tunnel: the worker's enable waits for a
// tunnel; `off` meanwhile means no listener comes up when the tunnel does.
TEST_F(ScreenShareRoad, OffWhileTheEnableWaitsForTheTunnel) {
  StartService(/*connect=*/false);
  ExpectRun({"screen-share", "on"}, "Screen sharing not active (unexpected — daemon returned enabled=false)\n");
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] handleEnable: tunnel not up yet, requeuing in", 1)) << WorkerLog();
  ExpectRun({"screen-share", "off"}, "Screen sharing disabled\n");
  ASSERT_TRUE(WaitWorkerLog("[screenshare-worker] disable", 1)) << WorkerLog();
  const size_t mark = WorkerLog().size();
  ConnectTunnel();
  // No event says that nothing happened: watch for longer than the
  // worker's slowest retry step (5 s) with the tunnel up.
  const auto until = Clock::now() + 7s;
  while (Clock::now() < until) {
    EXPECT_EQ(WorkerLog().find("handleEnable", mark), std::string::npos) << WorkerLog();
    EXPECT_EQ(WorkerLog().find("enable: starting", mark), std::string::npos) << WorkerLog();
    std::this_thread::sleep_for(250ms);
  }
  ExpectRun({"screen-share", "status"}, "disabled\n");
  EXPECT_TRUE(WaitViewerEnded(Connect("whatever"), {"Connection refused"}));
  EXPECT_FALSE(Has(CapabilitiesAfter(Heartbeats().size()), "vnc:enabled"));

  // Switched on with the tunnel up, the listener does come.
  ExpectRun({"screen-share", "on"}, fmt::format("VNC server listening on {}:{}\n", kTunnelAddr, kVncPort));
  EXPECT_EQ(Count(WorkerLog(), "enable: starting on"), 1) << WorkerLog();
  EXPECT_TRUE(WaitSamePicture(Connect(ApiJson("POST", "/screen-share/ensure-password").value("password", ""))));
}

}  // namespace
}  // namespace qmesh
