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
#include "tests/sessions/rig.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsessions::ColourWindow;
using testsessions::DisplayOf;
using testsessions::LoggedProcess;
using testsessions::XEvent;

constexpr const char* kSiteAddr = "10.10.0.1";
constexpr int kSitePort = 51820;

template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The pids of processes whose executable is `path`.
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "exe", ec2) == path && testsessions::Alive(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

class WorkerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    if (::access((testsessions::BinDir() + "/lvc_client").c_str(), X_OK) != 0)
      QMESH_SKIP_MISSING() << "lvc_client was not built (libvncserver-dev missing)";
    std::string why;
    hosts_ = tunnel::testing::Hosts::Create(why);
    if (!hosts_) QMESH_SKIP_MISSING() << why;
    // Everything lives in the client namespace, the broker's displays too:
    // their abstract sockets there are ours alone, whatever other tests'
    // displays of the same number do to the shared socket folder.
    hosts_->Enter();
    rig_ = std::make_unique<testsessions::Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    root_ = rig_->root();
    for (const char* d : {"/pd", "/home", "/logs", "/state"}) fs::create_directories(root_ + d);
    ASSERT_TRUE(rig_->InstallMain("qmesh"));
    // The program's own stand-in tools stand beside it.
    for (const char* p : {"qmesh-screenshare-worker", "qmesh-screenshare-helper", "netsh"}) {
      std::error_code ec;
      fs::copy_file(testsessions::BinDir() + "/" + p, rig_->installDir() + "/" + p,
                    fs::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    // The worker and the helper get the machine-wide variables: the same
    // data folder, token file and log folder as the service.
    std::ofstream(root_ + "/machine-environment", std::ios::app)
        << "PROGRAMDATA=" << root_ << "/pd\nQUILLMESH_DAEMON_AUTH_TOKEN_PATH=" << root_
        << "/state/daemon-auth.token\nQMESH_LOG_DIR=" << root_ << "/logs\nQMESH_SESSION_BROKER=" << rig_->socket() << "\n";

    auto cp = tests::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    site_ = hosts_->AddPeer(std::string(kSiteAddr) + "/24", kSitePort, tunnel::testing::GenKey().pub, "10.10.0.2/32");
    ASSERT_TRUE(cp_->SetState(base::Json{{"wg_server_pubkey", site_.key.pub},
                                         {"wg_endpoint", hosts_->PeerEndpoint(kSitePort)},
                                         {"wg_address", "10.10.0.2/32"},
                                         {"wg_allowed_ips", "10.10.0.0/24"}}));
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
    if (service_) {
      ::kill(service_->pid(), SIGTERM);
      service_->Wait(20s);
    }
    service_.reset();
    for (auto& s : windows_)
      for (auto& w : s) w.reset();
    rig_.reset();
    cp_.reset();
    if (hosts_) hosts_->Leave();
    hosts_.reset();
  }

  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", root_ + "/pd"},
            {"HOME", root_ + "/home"},
            {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", root_ + "/state/daemon-auth.token"},
            {"QMESH_LOG_DIR", root_ + "/logs"},
            {"QMESH_TEST_CA_FILE", cp_->CAFile()},
            {"QMESH_SESSION_BROKER", rig_->socket()}};
  }
  std::string Qmesh(const std::vector<std::string>& args) {
    platform::exec::Options o;
    o.env = Env();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    o.ctx = ctx;
    auto out = platform::exec::CombinedOutput(rig_->installDir() + "/qmesh", args, o);
    cancel();
    EXPECT_TRUE(out.ok()) << out.output;
    return out.output;
  }
  // A local API call with the service token; the answer's body.
  std::string Api(const std::string& method, const std::string& path) {
    const std::string token = base::TrimSpaceCopy(base::ReadFile(root_ + "/state/daemon-auth.token").value_or(""));
    auto out = platform::exec::Output("curl", {"-sS", "--max-time", "10", "--cacert", root_ + "/pd/Quillmesh/cert.pem",
                                               "-H", "Authorization: Bearer " + token, "-X", method,
                                               "https://127.0.0.1:9876" + path});
    EXPECT_TRUE(out.ok()) << out.output;
    return out.output;
  }
  std::string Log(const std::string& name) const { return base::ReadFile(root_ + "/logs/" + name).value_or(""); }
  std::string WorkerLog() const { return Log("screenshare-worker.log"); }
  std::string ServiceLog() const { return Log("daemon.log") + (service_ ? service_->Log() : ""); }
  bool WaitLog(const std::string& file, const std::string& text, int count, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return Count(Log(file), text) >= count; }, limit);
  }

  // The service, then the console session (so the first worker finds the
  // service's token file), then the tunnel.
  void StartServiceAndTunnel(uint32_t console) {
    service_ = std::make_unique<LoggedProcess>(rig_->installDir() + "/qmesh",
                                               std::vector<std::string>{"service", "run"}, Env(),
                                               root_ + "/service.out");
    ASSERT_TRUE(WaitUntil([&] { return ServiceLog().find("Listening on https://127.0.0.1:9876") != std::string::npos; },
                          30s))
        << ServiceLog();
    ASSERT_TRUE(rig_->Ctl({"console", std::to_string(console)}));
    const std::string enrol = root_ + "/office.qmesh";
    ASSERT_TRUE(base::WriteFile(enrol,
                                base::ToJSON(base::Json{{"version", 1}, {"server", cp_->URL()}, {"token", "reg-token-1"},
                                                        {"siteName", "Office"}, {"userName", "ann"}}),
                                0600));
    Qmesh({"import", enrol});
    auto regs = cp_->Requests();
    ASSERT_TRUE(regs);
    std::string key;
    for (const auto& r : *regs)
      if (r.method == "POST" && r.path == "/api/agent/register") key = (*base::ParseJSON(r.body))["pubkey"];
    ASSERT_FALSE(key.empty());
    hosts_->InPeer({"wg", "set", site_.ifname, "peer", key, "allowed-ips", "10.10.0.2/32"});
    Qmesh({"connect"});
    // Traffic from our side first: the site then knows where we are.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::RunIn("", {"ping", "-c", "1", "-W", "1", kSiteAddr}).ok(); }, 30s));
  }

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
    return WaitUntil(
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
    return WaitUntil([&] {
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

  std::unique_ptr<tunnel::testing::Hosts> hosts_;
  std::unique_ptr<testsessions::Rig> rig_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  tunnel::testing::Hosts::WgPeer site_;
  std::unique_ptr<LoggedProcess> service_;
  std::vector<uint32_t> sessions_;
  std::unique_ptr<ColourWindow> windows_[2][2];
  std::vector<std::unique_ptr<testsupport::NsProcess>> viewers_;
  std::string root_;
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
  ASSERT_TRUE(WaitUntil([&] {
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
  ::kill(helpers[0], SIGKILL);
  ASSERT_TRUE(WaitColour(v, 0xFF0000)) << WorkerLog();
  EXPECT_EQ(Count(WorkerLog(), "helper-backed capture failed:"), 1) << WorkerLog();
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
  ASSERT_TRUE(WaitUntil([&] {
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
    WaitUntil([&] { return (out = p->Output()).find('\n') != std::string::npos; }, 10s);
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
  ASSERT_TRUE(WaitUntil([&] {
    return ServiceLog().find("[system-helper] mode entered: desktop=Default reason=\"high-integrity foreground\"") !=
           std::string::npos;
  }, 10s)) << ServiceLog();
  EXPECT_NE(WorkerLog().find("[fallback-mode] enter: desktop=Default prev_desktop=Default reason=\"high-integrity "
                             "foreground\""),
            std::string::npos);
  activate(nobodyId);
  ASSERT_TRUE(WaitUntil([&] {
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
