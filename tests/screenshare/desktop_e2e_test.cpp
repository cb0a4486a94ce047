// The real helper follows the broker's input desktop: its frames show the
// Default picture, then the Winlogon one right after the switch, and viewer
// input lands on whichever desktop has the input. The test process is the
// worker the helper expects and uses the worker's own IPC client.
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "client/internal/screenshare/helperbacked/helperbacked.h"
#include "client/internal/screenshare/spawn.h"
#include "client/internal/screenshareipc/remote.h"
#include "client/internal/workerauth/workerauth.h"
#include "platform/exec/exec.h"
#include "platform/filemapping/filemapping.h"
#include "tests/screenshare/desktop_support.h"
#include "tests/sessions/rig.h"
#include "tests/sessions/xev.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
namespace ipc = screenshareipc;
namespace ss = screenshare;
using namespace std::chrono_literals;
using testsessions::ColourWindow;
using testsessions::DisplayOf;
using testsessions::XEvent;

// A broker session on the console with the real helper started for it,
// expecting this process as its worker.
struct LiveHelper {
  testsessions::Rig rig;
  std::optional<base::ScopedEnv> broker;
  std::optional<ss::Programs> programs;
  // The console session's sections, as the worker there opens them.
  platform::filemapping::Namespace sections;
  uint32_t session = 0;
  std::string logs, token, ipcKey;
  std::shared_ptr<ss::ProcessRecord> helper;

  ~LiveHelper() {
    if (helper) (void)helper->process->Kill();
  }
  std::string Log() const { return base::ReadFile(logs + "/screenshare-helper.log").value_or(""); }

  // The session of `size` ("WxH") on the console; an error text on failure.
  std::optional<std::string> Start(const std::string& size) {
    if (!rig.ok()) return rig.error();
    std::error_code ec;
    fs::copy_file(testsessions::BinDir() + "/qmesh-screenshare-helper", rig.installDir() + "/" + ss::kHelperFileName,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return ec.message();
    logs = rig.probeDir() + "/logs";
    fs::create_directories(logs);
    std::ofstream(rig.root() + "/machine-environment", std::ios::app)
        << "QMESH_LOG_DIR=" << logs << "\nQMESH_SESSION_BROKER=" << rig.socket() << "\n";
    broker.emplace("QMESH_SESSION_BROKER", rig.socket());
    programs.emplace([this]() -> Result<std::string> { return rig.installDir() + "/qmesh"; });
    auto out = rig.Ctl({"new", "--user", "nobody", "--size", size});
    if (!out) return out.error().message();
    session = static_cast<uint32_t>(std::stoul(*out));
    if (auto c = rig.Ctl({"console", std::to_string(session)}); !c) return c.error().message();
    sections.session = session;
    return std::nullopt;
  }

  // Starts the helper and dials it with its key as its worker.
  Result<ipc::Dialed> StartHelperAndDial() {
    token = *base::RandomHex(32);
    ipcKey = "e" + token.substr(0, 7);
    auto h = ss::spawnHelperInConsoleSession(session, programs->HelperExePath(), token, ipcKey,
                                             static_cast<uint32_t>(::getpid()));
    if (!h) return Fail(h.error());
    helper = *h;
    const std::string pipe = ss::ComputeIPCNames(session, ipcKey).first;
    std::array<uint8_t, 32> key{};
    const std::string raw = *base::HexDecode(token);
    std::copy(raw.begin(), raw.end(), key.begin());
    Result<ipc::Dialed> d = Fail(Error("not dialled"));
    for (int i = 0; i < 500; ++i) {
      d = ipc::DialPipe(pipe, key, static_cast<uint32_t>(::getpid()), 1);
      if (d || !d.error().message().starts_with("CreateFile")) break;
      std::this_thread::sleep_for(20ms);
    }
    return d;
  }

  // Starts the helper and takes its frames through the worker's remote capture.
  Result<std::shared_ptr<ipc::remoteCapture>> StartHelperCapture() {
    QM_TRY(ipc::Dialed d, StartHelperAndDial());
    QM_TRY(auto shm, ipc::OpenShmClient(d.ack.name, sections));
    return ipc::NewHelperCapture(d.conn, std::move(shm), d.ack.width, d.ack.height, d.ack.stride);
  }
};

TEST(HelperDesktopE2E, FollowsTheInputDesktopAndInjectsThere) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  LiveHelper live;
  auto& rig = live.rig;
  ASSERT_FALSE(live.Start("320x240")) << rig.error();
  const auto session = std::optional<uint32_t>(live.session);
  const auto [defDisplay, defAuth] = DisplayOf(rig, *session, "Default");
  const auto [winDisplay, winAuth] = DisplayOf(rig, *session, "Winlogon");
  ASSERT_FALSE(defDisplay.empty());
  ASSERT_FALSE(winDisplay.empty());
  ASSERT_NE(defDisplay, winDisplay);
  auto defWin = ColourWindow::Open(defDisplay, defAuth, 0xFF0000);  // red
  auto logonWin = ColourWindow::Open(winDisplay, winAuth, 0x0000FF);  // blue
  ASSERT_TRUE(defWin && logonWin);

  auto d = live.StartHelperAndDial();
  const auto helperLog = [&] { return live.Log(); };
  ASSERT_TRUE(d) << d.error().message() << helperLog();
  auto shm = ipc::OpenShmClient(d->ack.name, live.sections);
  ASSERT_TRUE(shm) << shm.error().message();
  ipc::ShmClient* section = shm->get();
  auto cap = ipc::NewHelperCapture(d->conn, std::move(*shm), d->ack.width, d->ack.height, d->ack.stride);
  auto input = ipc::NewHelperInput(cap->Pipe());

  // The centre pixel's colour (blue, green, red) of a frame seq, copied out
  // of the section as soon as it is published.
  const size_t bytes = size_t{d->ack.stride} * d->ack.height;
  std::vector<uint8_t> frame(bytes);
  auto centre = [&](uint64_t seq) -> std::optional<uint32_t> {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (section->PublishedSeq() >= seq) {
        auto ok = section->CopyFrame(ipc::SlotFor(seq), seq, frame.data(), bytes);
        if (!ok || !*ok) return std::nullopt;  // already rewritten: too slow a reader
        const size_t at = size_t{d->ack.height / 2} * d->ack.stride + d->ack.width / 2 * 4;
        return uint32_t{frame[at + 2]} << 16 | uint32_t{frame[at + 1]} << 8 | frame[at];
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(cap->Pipe()->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(30, 1)));
  const uint64_t first = std::max<uint64_t>(section->PublishedSeq(), 1);
  EXPECT_EQ(centre(first), 0xFF0000u) << "the Default picture";
  vnc::BGRAFrame f;
  bool got = false;
  for (int i = 0; i < 2000 && !got; ++i) {
    got = cap->FrameBGRA(f).has_value();
    if (!got) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(f.Pix[(f.H / 2 * f.W + f.W / 2) * 4 + 2], 0xFF) << "through the remote capture too";

  // Input goes to the Default desktop while it has the input.
  ASSERT_TRUE(input->MoveMouse(40, 30));
  EXPECT_TRUE(defWin->WaitFor([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == 40 && e.y == 30; }));

  // The switch: within two frames the pictures are Winlogon's.
  // The switch has happened once the control program returns; the frame in
  // flight may still be the old desktop's, the next one may not.
  ASSERT_TRUE(rig.Ctl({"input", std::to_string(*session), "Winlogon"}));
  const uint64_t before = section->PublishedSeq();
  EXPECT_EQ(centre(before + 2), 0x0000FFu) << helperLog();
  for (int i = 0; i < 500 && helperLog().find("desktop transitioned: state=1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(helperLog().find("[helpercapture] desktop transitioned: state=1 gen=2"), std::string::npos) << helperLog();

  // Pointer, buttons, wheel and keys now reach the Winlogon desktop.
  ASSERT_TRUE(input->MoveMouse(100, 50));
  ASSERT_TRUE(input->Button(0, true));
  ASSERT_TRUE(input->Button(0, false));
  ASSERT_TRUE(input->Button(3, true));  // wheel up
  ASSERT_TRUE(input->Button(3, false));
  ASSERT_TRUE(input->Key(0x61, true));
  ASSERT_TRUE(input->Key(0x61, false));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == 100 && e.y == 50; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 1; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_RELEASE && e.detail == 1; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 4; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_KEY_PRESS; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE; }));
  EXPECT_FALSE(defWin->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS; }, 200ms))
      << "nothing of it lands on the Default desktop";

  cap->Close();
}

// The real helper on the Winlogon desktop (the input desktop) behind a VNC
// server on loopback whose input is the helper's, as the worker serves the
// secure desktop, and xev on that desktop reading the keys.
struct ServedLogon {
  LiveHelper live;
  std::string display, xauth;
  std::unique_ptr<testsupport::NsProcess> xev;
  std::shared_ptr<ipc::remoteCapture> cap;
  std::unique_ptr<vnc::Server> srv;
  std::thread serving;
  int port = 0;

  ~ServedLogon() {
    if (srv) (void)srv->Close();
    if (serving.joinable()) serving.join();
  }

  // An error text on failure.
  std::optional<std::string> Start() {
    if (auto e = live.Start("320x240")) return e;
    std::tie(display, xauth) = DisplayOf(live.rig, live.session, "Winlogon");
    if (display.empty()) return "no Winlogon display";
    if (!live.rig.Ctl({"input", std::to_string(live.session), "Winlogon"})) return "input desktop not switched";
    auto x = testsupport::NsProcess::Start("", {"xev", "-root", "-event", "keyboard", "-event", "mouse"},
                                           {{"DISPLAY", display}, {"XAUTHORITY", xauth}});
    if (!x) return x.error().message();
    xev = std::move(*x);
    auto d = live.StartHelperAndDial();
    if (!d) return d.error().message() + live.Log();
    auto shm = ipc::OpenShmClient(d->ack.name, live.sections);
    if (!shm) return shm.error().message();
    cap = ipc::NewHelperCapture(d->conn, std::move(*shm), d->ack.width, d->ack.height, d->ack.stride);
    srv = std::make_unique<vnc::Server>(cap, ipc::NewHelperInput(cap->Pipe()), vnc::SystemServices());
    const int fd = vnctest::ListenLoopback(&port);
    if (fd < 0) return "no loopback listener";
    serving = std::thread([this, fd] { (void)srv->Serve(fd); });
    return std::nullopt;
  }

  // The helper is on the Winlogon desktop once xev there sees the pointer
  // that `nudge` (called with an index) moves.
  bool WaitListening(const std::function<void(int)>& nudge) {
    for (int i = 0; i < 200; ++i) {
      nudge(i);
      for (int j = 0; j < 5; ++j) {
        if (xev->Output().find("MotionNotify") != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
      }
    }
    return false;
  }

  // Key names (or keycodes) of the presses (or releases) xev printed, once
  // `count` are there (10 s at most).
  std::vector<std::string> WaitKeys(size_t count, bool releases = false, bool keycodes = false) {
    std::vector<std::string> got;
    for (int i = 0; i < 1000 && (got = testsessions::XevKeys(xev->Output(), releases, keycodes)).size() < count; ++i)
      std::this_thread::sleep_for(10ms);
    return got;
  }
};

const std::vector<std::string> kTypedAtLogon = {"a", "period", "comma", "exclam", "eacute", "EuroSign", "F1"};

// Raw RFB key events on a viewer's connection: at the sign-in desktop every
// key arrives as itself, punctuation, accents, the euro sign and function
// keys included, and each is let go of again.
TEST(HelperDesktopE2E, EveryKeyTypedReachesTheWinlogonDesktop) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  if (!platform::exec::LookPath("xev")) QMESH_SKIP_MISSING() << "xev is not installed";
  ServedLogon t;
  if (auto e = t.Start()) FAIL() << *e << t.live.rig.error();
  auto viewer = vnctest::RfbClient::Dial(t.port);
  ASSERT_TRUE(viewer) << viewer.error().message();
  ASSERT_TRUE((*viewer)->Handshake());
  ASSERT_TRUE(t.WaitListening([&](int i) { ASSERT_TRUE((*viewer)->Pointer(0, 10 + i % 2, 10)); }))
      << t.xev->Output() << t.live.Log();
  auto type = [&](std::initializer_list<uint32_t> syms) {
    for (uint32_t sym : syms) {
      ASSERT_TRUE((*viewer)->Key(sym, true));
      ASSERT_TRUE((*viewer)->Key(sym, false));
    }
  };
  // xev reads the keymap at its first key: a keysym bound for a moment
  // before that would reach it unannounced.
  type({'a'});
  ASSERT_EQ(t.WaitKeys(1), std::vector<std::string>{"a"}) << t.xev->Output();

  type({'.', ',', '!', 0xE9, 0x20AC, 0xFFBE});
  EXPECT_EQ(t.WaitKeys(kTypedAtLogon.size()), kTypedAtLogon) << t.xev->Output().substr(0, 4000) << t.live.Log();
  EXPECT_EQ(t.WaitKeys(kTypedAtLogon.size(), true, true), testsessions::XevKeys(t.xev->Output(), false, true))
      << "every key pressed is let go of\n" << t.xev->Output().substr(0, 4000);
}

// The same typed in a TigerVNC viewer, which holds Shift around "!" itself.
TEST(HelperDesktopE2E, EveryKeyTypedInAViewerReachesTheWinlogonDesktop) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
  for (const char* tool : {"xev", "vncviewer", "xdotool", "xmodmap"})
    if (!platform::exec::LookPath(tool)) QMESH_SKIP_MISSING() << tool << " is not installed";
  ServedLogon t;
  if (auto e = t.Start()) FAIL() << *e << t.live.rig.error();
  {
    base::ScopedEnv auth("XAUTHORITY", t.xauth);
    ASSERT_TRUE(vnctest::FillRect(t.display, 0, 0, 320, 240, 0x3366CC));
  }
  auto viewerX = vnctest::Xvfb::Start(320, 240, {.window_manager = true});
  ASSERT_TRUE(viewerX) << viewerX.error().message();
  const std::string vd = (*viewerX)->display();
  // The viewer's own keymap has é and €, so xdotool types them without a
  // scratch keycode it rebinds under a busy viewer.
  const platform::exec::Options onViewer{.env = {{"DISPLAY", vd}}};
  ASSERT_EQ(
      platform::exec::Output("xmodmap", {"-e", "keycode 93 = eacute", "-e", "keycode 97 = EuroSign"}, onViewer)
          .exit_code,
      0);
  auto viewer = testsupport::NsProcess::Start(
      "", {"vncviewer", "-FullScreen", "-AutoSelect=0", "-FullColor", "-NoJPEG", "-PreferredEncoding=Hextile",
           "-RemoteResize=0", "-Shared", "-MenuKey=Pause", fmt::format("127.0.0.1::{}", t.port)},
      {{"DISPLAY", vd}});
  ASSERT_TRUE(viewer) << viewer.error().message();
  // The viewer shows the sign-in desktop's picture once it is up.
  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    auto img = vnctest::RootImage(vd, 320, 240);
    shown = img && img->size() == size_t{320} * 240 * 4 && (*img)[(120 * 320 + 160) * 4] == 0xCC &&
            (*img)[(120 * 320 + 160) * 4 + 1] == 0x66 && (*img)[(120 * 320 + 160) * 4 + 2] == 0x33;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shown) << (*viewer)->Output();
  auto xdo = [&](const std::vector<std::string>& args) { return platform::exec::Output("xdotool", args, onViewer).exit_code; };
  ASSERT_TRUE(t.WaitListening([&](int i) {
    ASSERT_EQ(xdo({"mousemove", std::to_string(150 + i % 2), "100", "mousemove_relative", "--", "-1", "0",
                   "mousemove_relative", "1", "0"}),
              0);
  })) << t.xev->Output() << (*viewer)->Output();
  ASSERT_EQ(xdo({"type", "--delay", "40", "a"}), 0);
  ASSERT_EQ(t.WaitKeys(1), std::vector<std::string>{"a"}) << t.xev->Output();
  ASSERT_EQ(xdo({"type", "--delay", "40", ".,!é€"}), 0);
  ASSERT_EQ(xdo({"key", "--delay", "40", "F1"}), 0);
  EXPECT_EQ(t.WaitKeys(kTypedAtLogon.size()), kTypedAtLogon) << t.xev->Output().substr(0, 4000) << t.live.Log();
  EXPECT_EQ(t.WaitKeys(kTypedAtLogon.size(), true, true), testsessions::XevKeys(t.xev->Output(), false, true))
      << "every key pressed is let go of\n" << t.xev->Output().substr(0, 4000);
  (void)(*viewer)->Stop(3s);
}

// Both programs started by the process-start code as the supervisor starts
// them: a probe worker (the real IPC client) gets the Default picture, then
// the Winlogon one, and its input reaches the desktop that has the input.
TEST(HelperDesktopE2E, ServesAProbeStartedAsItsWorker) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  LiveHelper live;
  ASSERT_FALSE(live.Start("320x240"));
  auto& rig = live.rig;
  std::error_code ec;
  fs::copy_file(testsessions::BinDir() + "/qmesh-test-ipc-worker", rig.installDir() + "/" + ss::kWorkerFileName,
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec);
  const auto [defDisplay, defAuth] = DisplayOf(rig, live.session, "Default");
  const auto [winDisplay, winAuth] = DisplayOf(rig, live.session, "Winlogon");
  auto defWin = ColourWindow::Open(defDisplay, defAuth, 0xFF0000);
  auto logonWin = ColourWindow::Open(winDisplay, winAuth, 0x0000FF);
  ASSERT_TRUE(defWin && logonWin);

  workerauth::TokenSlot workerToken;
  base::TaskGroup tasks;
  auto worker = ss::spawnWorkerInConsoleSession(live.session, live.programs->WorkerExePath(), 9876, workerToken,
                                               tasks, *live.programs);
  ASSERT_TRUE(worker) << worker.error().message();
  const pid_t wpid = worker->record->process->Pid();
  auto helper = ss::spawnHelperInConsoleSession(live.session, live.programs->HelperExePath(), worker->token,
                                                worker->record->ipcKey,
                                                static_cast<uint32_t>(wpid));
  ASSERT_TRUE(helper) << helper.error().message();
  live.helper = *helper;
  const std::string dir = rig.probeDir();
  const std::string framesFile = dir + "/ipcworker-" + std::to_string(wpid) + ".frames";
  auto framesSeen = [&] { return base::Split(base::ReadFile(framesFile).value_or(""), "\n"); };
  auto waitColour = [&](const std::string& colour, size_t from) {
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      const auto lines = framesSeen();
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == colour) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(waitColour("ff0000", 0)) << base::ReadFile(dir + "/ipcworker-" + std::to_string(wpid) + ".status").value_or("")
                                       << live.Log();
  EXPECT_NE(live.Log().find("[helper] hello-ack sent: client PID=" + std::to_string(wpid)), std::string::npos);
  std::string cues = "move 30 20\n";
  ASSERT_TRUE(base::WriteFile(dir + "/" + std::to_string(wpid) + ".input", cues, 0644));
  EXPECT_TRUE(defWin->WaitFor([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == 30 && e.y == 20; }));

  ASSERT_TRUE(rig.Ctl({"input", std::to_string(live.session), "Winlogon"}));
  const size_t mark = framesSeen().size();
  EXPECT_TRUE(waitColour("0000ff", mark > 0 ? mark - 1 : 0)) << live.Log();
  cues += "move 90 60\nbutton 2 1\nbutton 2 0\nkey 65 1\nkey 65 0\n";
  ASSERT_TRUE(base::WriteFile(dir + "/" + std::to_string(wpid) + ".input", cues, 0644));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_MOTION_NOTIFY && e.x == 90 && e.y == 60; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 3; }));
  EXPECT_TRUE(logonWin->WaitFor([](const XEvent& e) { return e.type == XCB_KEY_RELEASE; }));

  ASSERT_TRUE(base::WriteFile(dir + "/" + std::to_string(wpid) + ".exit", "0", 0644));
  EXPECT_TRUE(worker->done->WaitFor(10s));
  tasks.StopAndJoin();
}

// Through the helper-backed capture: connections that only shake hands and
// leave never keep a later viewer of the helper's static screen waiting.
TEST(HelperDesktopE2E, ViewersAfterShortConnectionsGetTheHelpersScreenAtOnce) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  LiveHelper live;
  ASSERT_FALSE(live.Start("1280x800"));
  const auto [display, xauth] = DisplayOf(live.rig, live.session, "Default");
  auto win = ColourWindow::Open(display, xauth, 0xFF0000);
  ASSERT_TRUE(win);
  auto started = live.StartHelperCapture();
  ASSERT_TRUE(started) << started.error().message() << live.Log();
  auto remote = *started;
  // The helper publishes, then drops to the idle rate the worker asks for
  // while nobody watches: a frame lost now is not made good for a second.
  ASSERT_TRUE(remote->Pipe()->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(30, 1)));
  vnc::BGRAFrame published;
  ASSERT_TRUE(testsupport::Eventually([&] { return bool(remote->FrameBGRA(published)); }, 10s)) << live.Log();
  ASSERT_TRUE(remote->Pipe()->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(1, 0)));
  auto cap = std::make_shared<ss::helperbacked::fallbackCapture>(remote, nullptr);
  vnc::Server srv(cap, std::make_shared<vnc::NoopInput>(), vnc::SystemServices());
  int port = 0;
  const int fd = vnctest::ListenLoopback(&port);
  std::thread serve([&] { (void)srv.Serve(fd); });
  const int w = remote->Bounds().W(), h = remote->Bounds().H();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) {
      auto s = vnctest::RfbClient::Dial(port);
      ASSERT_TRUE(s);
      ASSERT_TRUE((*s)->Handshake()) << i;
    }
    auto v = vnctest::RfbClient::Dial(port);
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)->Handshake());
    ASSERT_TRUE((*v)->SetEncodings({0}));
    ASSERT_TRUE((*v)->RequestUpdate(false, 0, 0, w, h));
    EXPECT_TRUE((*v)->Readable(1s)) << "round " << round << ": the viewer waits for a change";
    auto m = (*v)->ReadUpdate(10s);
    ASSERT_TRUE(m) << m.error().message();
    // The window's red, in the viewer's B, G, R order.
    ASSERT_EQ((*v)->fb.size(), size_t(w) * h * 4);
    EXPECT_EQ((*v)->fb[size_t(h / 2 * w + w / 2) * 4 + 2], 0xFF) << "round " << round;
  }
  (void)srv.Close();
  serve.join();
  remote->Close();
}

// A whole-screen colour flip on a 1280x720 display captured at 120 fps and
// copied out at an uneven, often late pace: every frame copied is one colour.
TEST(HelperDesktopE2E, ColourFlipNeverGivesATwoColouredFrame) {
  if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
  LiveHelper live;
  ASSERT_FALSE(live.Start("1280x720"));
  auto& rig = live.rig;
  const uint32_t session = live.session;
  const auto [display, xauth] = DisplayOf(rig, session, "Default");
  auto win = ColourWindow::Open(display, xauth, 0xFF0000);
  ASSERT_TRUE(win);

  auto started = live.StartHelperCapture();
  ASSERT_TRUE(started) << started.error().message() << live.Log();
  auto cap = *started;
  ASSERT_TRUE(cap->Pipe()->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(120, 1)));

  std::atomic<bool> stop{false};
  std::thread flipper([&, disp = display, auth = xauth] {
    base::ScopedEnv a("XAUTHORITY", auth);
    xcb_connection_t* c = xcb_connect(disp.c_str(), nullptr);
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    for (uint32_t i = 0; !stop.load() && i < 100000; ++i) {
      const uint32_t colour = i % 2 ? 0x00FF00 : 0xFF0000;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, s->root), nullptr);
      if (tree) {
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int k = 0; k < xcb_query_tree_children_length(tree); ++k) {
          xcb_rectangle_t r{0, 0, s->width_in_pixels, s->height_in_pixels};
          xcb_poly_fill_rectangle(c, kids[k], gc, 1, &r);
        }
        free(tree);
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_disconnect(c);
  });
  std::mt19937 rng(7);
  vnc::BGRAFrame f;
  int frames = 0, twoColoured = 0;
  std::set<uint32_t> colours;
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until && frames < 150;) {
    auto r = cap->FrameBGRA(f);
    if (!r) {
      ASSERT_TRUE(r.error().Is(vnc::ErrNoNewFrame)) << r.error().message();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++frames;
    const uint32_t first = uint32_t{f.Pix[2]} << 16 | uint32_t{f.Pix[1]} << 8 | f.Pix[0];
    colours.insert(first);
    for (size_t at = 0; at < f.Pix.size(); at += 4 * 997) {
      const uint32_t c = uint32_t{f.Pix[at + 2]} << 16 | uint32_t{f.Pix[at + 1]} << 8 | f.Pix[at];
      if (c != first) {
        ++twoColoured;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(rng)));
  }
  stop = true;
  flipper.join();
  EXPECT_GT(frames, 20);
  EXPECT_EQ(twoColoured, 0);
  EXPECT_GE(colours.size(), 2u) << "the flip was seen";
  EXPECT_NE(live.Log().find("[helpercapture] rate changed to 120 fps (interval=8.333333ms)"), std::string::npos)
      << live.Log();
  cap->Close();
}

}  // namespace
}  // namespace qmesh
