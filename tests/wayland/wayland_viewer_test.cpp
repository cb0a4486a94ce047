// qmesh-vnc serving a headless GNOME on Wayland through the compositor's
// screen-cast and remote-desktop session, with a real viewer
// (libvncclient): the window's picture pixel for pixel in each encoding,
// changes, newcomers on a static screen, the cursor shape, typing and
// clicks into the window, and no compositor session left behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fakes/login1_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"
#include "tests/wayland/wayland_fixture.h"

namespace qmesh::waylandtest {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GnomeViewer : public ::testing::Test {
 protected:
  int W = 1280, H = 800;
  bool shell_ = false;  // a derived fixture may want the shell
  void SetUp() override {
    if (auto why = GnomeUnavailable(shell_)) QMESH_SKIP_MISSING() << *why;
    if (::access(Lvc().c_str(), X_OK) != 0) QMESH_SKIP_MISSING() << "libvncclient program not built";
    GnomeSession::Options o;
    o.width = W;
    o.height = H;
    o.shell = shell_;
    if (shell_) {
      if (auto why = tests::FakeLogin1::Unavailable(); !why.empty()) QMESH_SKIP_MISSING() << why;
      auto l = tests::FakeLogin1::Start();
      ASSERT_TRUE(l) << l.error().message();
      login1_ = std::move(*l);
      o.systemBus = login1_->address();
      // The shell runs as the session's user: its folder must let it reach the bus.
      const std::string sock = o.systemBus.substr(o.systemBus.find('=') + 1);
      ASSERT_EQ(::chmod(sock.substr(0, sock.rfind('/')).c_str(), 0755), 0);
    }
    auto g = GnomeSession::Start(o);
    ASSERT_TRUE(g) << g.error().message();
    gnome_ = std::move(*g);
  }
  void TearDown() override {
    viewers_.clear();
    if (server_) server_->Stop();
    server_.reset();
    gnome_.reset();
    login1_.reset();
    for (const auto& t : temps_)
      for (const char* end : {"", ".req", ".tmp"}) ::unlink((t + end).c_str());
  }
  static std::string Lvc() { return vnctest::TestBinDir() + "/lvc_client"; }
  // qmesh-vnc as root on the session's bus, as the worker would.
  void Serve() {
    int fd = vnctest::ListenLoopback(&port_);
    ::close(fd);
    auto p = NsProcess::Start("", {vnctest::TestBinDir() + "/qmesh-vnc", "--listen", fmt::format("127.0.0.1:{}", port_)},
                              gnome_->Env());
    ASSERT_TRUE(p) << p.error().message();
    server_ = std::move(*p);
    ASSERT_TRUE(WaitUntil([&] { return server_->Output().find("listening on") != std::string::npos || !server_->Running(); },
                          30s));
    ASSERT_NE(server_->Output().find("listening on"), std::string::npos) << server_->Output() << gnome_->Logs();
  }
  NsProcess* Viewer(const std::string& out, const std::string& encodings, int seconds = 60,
                    const std::map<std::string, std::string>& env = {}) {
    auto p = NsProcess::Start("", {Lvc(), std::to_string(port_), "32", out, std::to_string(seconds), encodings, "-"},
                              env);
    EXPECT_TRUE(p);
    if (!p) return nullptr;
    viewers_.push_back(std::move(*p));
    return viewers_.back().get();
  }
  // Asks the viewer for its framebuffer ("dump") or its size ("size"); what
  // it wrote.
  std::string Ask(const std::string& out, const char* what) {
    ::unlink(out.c_str());
    {
      std::ofstream r(out + ".req");
      r << what;
    }
    WaitUntil([&] { return ::access(out.c_str(), F_OK) == 0; }, 5s);
    return ReadFile(out);
  }
  // Asks the viewer for its framebuffer; the pixels that differ from `want`
  // (-1 while it has none of the right size).
  int64_t Diff(const std::string& out, const std::vector<uint8_t>& want) {
    const std::string d = Ask(out, "dump");
    if (d.size() != want.size()) return -1;
    int64_t diff = 0;
    // The viewer's 32-bit format is red, green, blue in memory.
    for (size_t i = 0; i < want.size(); i += 4)
      diff += !(uint8_t(d[i]) == want[i + 2] && uint8_t(d[i + 1]) == want[i + 1] && uint8_t(d[i + 2]) == want[i]);
    return diff;
  }
  // Waits until the viewer shows `want`; the last difference otherwise.
  int64_t WaitShows(const std::string& out, const std::vector<uint8_t>& want, std::chrono::milliseconds limit = 30s) {
    int64_t diff = -1;
    WaitUntil([&] { return (diff = Diff(out, want)) == 0; }, limit);
    return diff;
  }
  void Request(const std::string& out, const std::string& what) {
    std::ofstream r(out + ".req");
    r << what;
  }
  // A viewer's output file, removed (with its request) at the end.
  std::string Temp(const std::string& n) {
    temps_.push_back(fmt::format("/tmp/qmt-wl-{}-{}-{}", ::getpid(), n, counter_++));
    return temps_.back();
  }
  std::vector<std::string> temps_;

  std::unique_ptr<tests::FakeLogin1> login1_;
  std::unique_ptr<GnomeSession> gnome_;
  std::unique_ptr<NsProcess> server_;
  std::vector<std::unique_ptr<NsProcess>> viewers_;
  int port_ = 0;
  int counter_ = 0;
};

TEST_F(GnomeViewer, TheWindowsPictureArrivesPixelForPixelInEachEncodingAndChangesFollow) {
  Serve();
  int seed = 0;
  for (const char* enc : {"raw", "tight", "zrle"}) {
    SCOPED_TRACE(enc);
    const std::string out = Temp(enc);
    NsProcess* v = Viewer(out, enc);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WaitShows(out, Picture(W, H, seed)), 0) << v->Output() << server_->Output();
    ASSERT_TRUE(gnome_->NextPicture());
    seed++;
    EXPECT_EQ(WaitShows(out, Picture(W, H, seed)), 0) << v->Output() << server_->Output();
    v->Stop();
    ::unlink(out.c_str());
  }
}

TEST_F(GnomeViewer, NewcomersOnAStaticScreenGetTheWholeScreenAtOnce) {
  Serve();
  const auto want = Picture(W, H, 0);
  {
    const std::string out = Temp("first");
    NsProcess* v = Viewer(out, "raw");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(WaitShows(out, want), 0) << server_->Output();
    v->Stop();
  }
  // Six short connections, then one more: the screen has not changed since,
  // so no frame comes from the compositor; the kept one must serve.
  for (int i = 0; i < 6; i++) {
    const std::string out = Temp("short");
    NsProcess* v = Viewer(out, "zrle", 1);
    ASSERT_NE(v, nullptr);
    WaitUntil([&] { return !v->Running(); }, 10s);
    v->Stop();
  }
  // From its connect to the end of the update that painted every pixel.
  if (::access((vnctest::TestBinDir() + "/vnc_measure").c_str(), X_OK) != 0)
    QMESH_SKIP_MISSING() << "vnc_measure not built";
  auto m = NsProcess::Start("", {vnctest::TestBinDir() + "/vnc_measure", std::to_string(port_), "zrle", "-", "0"});
  ASSERT_TRUE(m);
  ASSERT_TRUE(WaitUntil([&] { return !(*m)->Running(); }, 15s));
  const std::string line = (*m)->Output();
  std::smatch got;
  // A first frame at all on a static screen shows the newcomer was not left
  // waiting for a change; how soon it comes is the benchmark's.
  ASSERT_TRUE(std::regex_search(line, got, std::regex(R"(ttff_ms ([0-9.]+))"))) << line;
  // And what it got is the screen.
  const std::string out = Temp("late");
  NsProcess* v = Viewer(out, "raw");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(WaitShows(out, want, 5s), 0) << server_->Output();
}

TEST_F(GnomeViewer, TypedKeysAndAClickReachTheWindowExactly) {
  Serve();
  const std::string out = Temp("input");
  NsProcess* v = Viewer(out, "raw");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output();
  struct Key {
    uint32_t keysym;
    const char* logged;
  };
  const Key keys[] = {{'.', "period"}, {',', "comma"},  {'!', "exclam"}, {0x20ac, "EuroSign"},
                      {0xffbe, "F1"},  {'a', "a"},      {'A', "A"}};
  std::string want;
  for (const Key& k : keys) {
    Request(out, fmt::format("key {}", k.keysym));
    ASSERT_TRUE(WaitUntil([&] { return ::access((out + ".req").c_str(), F_OK) != 0; }, 5s));
    want += fmt::format("key {}\n", k.logged);
    // One at a time: each must arrive before the next goes.
    EXPECT_TRUE(WaitUntil([&] { return gnome_->InputLog().find(want) != std::string::npos; }, 10s))
        << "after " << k.logged << ":\n" << gnome_->InputLog() << server_->Output();
  }
  Request(out, "click 321 123");
  const std::string click = "button 1 321 123\n";
  EXPECT_TRUE(WaitUntil([&] { return gnome_->InputLog().find(click) != std::string::npos; }, 10s))
      << gnome_->InputLog();
  EXPECT_EQ(gnome_->InputLog(), want + click);
}

TEST_F(GnomeViewer, TheCursorShapeArrives) {
  Serve();
  const std::string out = Temp("cursor"), shape = out + ".shape";
  NsProcess* v = Viewer(out, "raw", 60, {{"LVC_CURSOR", shape}});
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output();
  // The pointer shows its sprite once it moved onto the window.
  Request(out, "click 200 200");
  int w = 0, h = 0, xhot = -1, yhot = -1, opaque = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::istringstream in(ReadFile(shape));
        return bool(in >> w >> h >> xhot >> yhot >> opaque);
      },
      10s))
      << server_->Output();
  EXPECT_GE(w, 8);
  EXPECT_GE(h, 8);
  EXPECT_TRUE(xhot >= 0 && xhot < w && yhot >= 0 && yhot < h) << xhot << "," << yhot << " in " << w << "x" << h;
  EXPECT_GT(opaque, 10) << "a shape with something to show";
  EXPECT_LT(opaque, w * h) << "and a mask around it";
  ::unlink(shape.c_str());
}

TEST_F(GnomeViewer, AKeyTheLayoutLacksIsLoggedOnceAndTheNextKeysStillGo) {
  Serve();
  const std::string out = Temp("untypable");
  NsProcess* v = Viewer(out, "raw");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output();
  // "é" is on no key of the session's US layout.
  for (uint32_t k : {0xe9u, 0xe9u, uint32_t('b')}) {
    Request(out, fmt::format("key {}", k));
    ASSERT_TRUE(WaitUntil([&] { return ::access((out + ".req").c_str(), F_OK) != 0; }, 5s));
  }
  ASSERT_TRUE(WaitUntil([&] { return gnome_->InputLog().find("key b\n") != std::string::npos; }, 10s))
      << gnome_->InputLog() << server_->Output();
  EXPECT_EQ(gnome_->InputLog(), "key b\n");
  const std::string log = server_->Output(), line = "keysym 0xe9 is not on the session's keyboard layout";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
}

// The local user's pointer, seen in the stream's cursor positions that no
// injected event caused, holds viewers' moves back as on X.
TEST_F(GnomeViewer, TheLocalUsersPointerGatesViewers) {
  Serve();
  const std::string out = Temp("local");
  NsProcess* v = Viewer(out, "raw");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output();
  const std::regex gate(R"(button event button=0 down=true injected=true inject_err=ok gate_ms=(\S+))");
  auto lastGate = [&]() -> std::optional<std::string> {
    const std::string log = server_->Output();
    std::optional<std::string> g;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), gate); it != std::sregex_iterator(); ++it) g = (*it)[1];
    return g;
  };
  // The viewer's own moves open no gate.
  Request(out, "click 100 100");
  ASSERT_TRUE(WaitUntil([&] { return lastGate().has_value(); }, 10s)) << server_->Output();
  const std::string own = *lastGate();
  EXPECT_TRUE(own == "unset" || std::stol(own) <= 0) << own << "\n" << server_->Output();
  auto mover = gnome_->StartAsUser({"/usr/bin/python3", vnctest::TestBinDir() + "/local_pointer.py"});
  ASSERT_TRUE(mover);
  ASSERT_TRUE(WaitUntil([&] { return (*mover)->Output().find("moving") != std::string::npos; }, 10s))
      << (*mover)->Output();
  // While it keeps moving, a viewer click finds the gate open ahead. A busy
  // machine may space the local moves wider than the gate stays open, so a
  // click that found it just closed is sent again.
  const auto gates = [&] {
    const std::string log = server_->Output();
    return std::distance(std::sregex_iterator(log.begin(), log.end(), gate), std::sregex_iterator());
  };
  bool open = false;
  for (int i = 0; i < 20 && !open; i++) {
    const auto before = gates();
    Request(out, "click 300 300");
    ASSERT_TRUE(WaitUntil([&] { return gates() > before; }, 10s)) << server_->Output();
    const auto g = lastGate();
    open = g && *g != "unset" && std::stol(*g) > 0;
  }
  EXPECT_TRUE(open) << server_->Output();
  (*mover)->Stop();
}

TEST_F(GnomeViewer, AKilledServerLeavesNoCompositorSessionBehind) {
  ASSERT_TRUE(WaitUntil([&] { return gnome_->RemoteDesktopSessions().value_or(std::vector<std::string>{"?"}).empty(); }, 5s));
  Serve();
  auto sessions = gnome_->RemoteDesktopSessions();
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_EQ(sessions->size(), 1u) << "one session per capture";
  ::kill(server_->pid(), SIGKILL);
  server_->Stop();
  EXPECT_TRUE(WaitUntil([&] { return gnome_->RemoteDesktopSessions().value_or(std::vector<std::string>{"?"}).empty(); }, 10s));
  // And the next server shares again.
  Serve();
  const std::string out = Temp("again");
  NsProcess* v = Viewer(out, "raw");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output();
}

// The virtual monitor turned a quarter and back (mutter's headless monitor
// has one mode, so turning it is how its size changes). The capture follows
// each new size; a viewer that cannot follow a size change (libvncclient
// offers no DesktopSize) is closed with the line that says so, as on X, and
// the next one gets the window's picture at the new size pixel for pixel,
// and its changes.
TEST_F(GnomeViewer, AMonitorSizeChangeIsFollowed) {
  Serve();
  const auto shows = [&](const std::string& out, int w, int h, int seed) {
    int64_t diff = -1;
    std::string size;
    const bool ok = WaitUntil(
        [&] {
          size = Ask(out, "size");
          diff = Diff(out, Picture(w, h, seed));
          return diff == 0 && size == fmt::format("{}x{}\n", w, h) && Ask(out, "size") == size;
        },
        30s);
    return ok ? std::string() : fmt::format("viewer has {} and {} pixels apart from {}x{} seed {}", size, diff, w, h, seed);
  };
  std::string out = Temp("turn");
  NsProcess* v = Viewer(out, "zrle raw", 120);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(shows(out, W, H, 0), "") << server_->Output();
  struct Turn {
    bool quarter;
    int w, h;
  } turns[] = {{true, H, W}, {false, W, H}};
  int seed = 0;
  for (const auto& t : turns) {
    const int w0 = t.h, h0 = t.w;
    ASSERT_TRUE(gnome_->TurnMonitor(t.quarter));
    EXPECT_TRUE(WaitUntil([&] { return !v->Running(); }, 30s)) << "the viewer was not closed at " << t.w << "x" << t.h;
    const std::string log = server_->Output();
    EXPECT_NE(log.find(fmt::format("[compositor] desktop size changed ({}x{} -> {}x{}); capture follows", w0, h0,
                                   t.w, t.h)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format(
                  "[vnc] screen size changed to {}x{} (connection has {}x{}); viewer lacks DesktopSize, closing", t.w,
                  t.h, w0, h0)),
              std::string::npos)
        << log;
    out = Temp("turn");
    v = Viewer(out, "zrle raw", 120);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(shows(out, t.w, t.h, seed), "") << server_->Output() << gnome_->Logs();
    ASSERT_TRUE(gnome_->NextPicture());
    ++seed;
    EXPECT_EQ(shows(out, t.w, t.h, seed), "") << server_->Output();
  }
}

class GnomeShellViewer : public GnomeViewer {
 protected:
  void SetUp() override {
    shell_ = true;
    GnomeViewer::SetUp();
  }
};

// What GNOME does from lock to unlock: the compositor closes the capture's
// session and refuses new ones, then allows them again.
TEST_F(GnomeShellViewer, ViewersStayWhileTheCompositorRefusesAndThePictureComesBack) {
  Serve();
  const std::string out = Temp("lock");
  NsProcess* v = Viewer(out, "zrle", 120);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(WaitShows(out, Picture(W, H, 0)), 0) << server_->Output() << gnome_->Logs();
  ASSERT_TRUE(gnome_->InhibitRemoteAccess(true));
  const std::string refused = "Session creation inhibited";
  ASSERT_TRUE(WaitUntil([&] { return server_->Output().find(refused) != std::string::npos; }, 20s))
      << server_->Output();
  ASSERT_TRUE(WaitUntil([&] { return gnome_->RemoteDesktopSessions().value_or(std::vector<std::string>{"?"}).empty(); }, 10s))
      << "the compositor closed our session";
  // The screen changes meanwhile; the viewer keeps the last picture and its
  // connection while the capture asks again (every second) and is refused.
  ASSERT_TRUE(gnome_->NextPicture());
  std::this_thread::sleep_for(2500ms);  // a while of refusals, not a synchronisation
  EXPECT_TRUE(v->Running()) << v->Output();
  EXPECT_EQ(Diff(out, Picture(W, H, 0)), 0);
  ASSERT_TRUE(gnome_->InhibitRemoteAccess(false));
  EXPECT_EQ(WaitShows(out, Picture(W, H, 1), 10s), 0) << server_->Output();
  EXPECT_TRUE(v->Running());
  const std::string log = server_->Output();
  size_t n = 0;
  for (size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) n++;
  EXPECT_EQ(n, 1u) << "why is logged once:\n" << log;
}

}  // namespace
}  // namespace qmesh::waylandtest
