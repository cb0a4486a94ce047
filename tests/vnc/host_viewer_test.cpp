// The screen-share host on a private Xvfb with the real capture chain: each
// back-end serves libvncclient viewers pixel for pixel, two viewers of the
// change-notified capture both end exact after a burst of small changes.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/host/host.h"
#include "tests/support/skip.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

// Each test starts a host on a free loopback port, lets viewers connect and compares their pixels
// with the root image read straight from the display. The libvncclient viewers run as separate
// processes and are steered through files: Dump leaves a request beside the output path and polls
// for the framebuffer there. HostViewers owns the host and the helpers that start and compare
// viewers. The environment switches and the log capture are set up before StartHost, because the
// back-end is picked, and logged, while the host starts.
std::string BinDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

std::string TempPath(const std::string& tag) { return fmt::format("/tmp/qmhost-{}-{}", ::getpid(), tag); }

// Deletes the old output first, so a file found later answers this request. The viewer writes to a
// temporary name and renames it, so the file is complete once it can be opened. Gives up with
// nullopt after 200 tries of 50 ms, about 10 s.
std::optional<std::string> Dump(const std::string& out) {
  ::unlink(out.c_str());
  std::ofstream(out + ".req") << "dump";
  for (int i = 0; i < 200; i++) {
    std::ifstream f(out, std::ios::binary);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class HostViewers : public ServedDisplay {
 protected:
  // The host goes before the display it captures. host_ is null when a test skipped before
  // StartHost, and a test that has already stopped it stops it again here, hence the ignored
  // result.
  void TearDown() override {
    if (host_) (void)host_->Stop();
    host_.reset();
    ServedDisplay::TearDown();
  }
  // ListenLoopback only finds a free port for port_; its socket is closed so that the host can
  // bind the port itself. A test that loops over back-ends stops the previous host before calling
  // this again.
  void StartHost() {
    host_ = vnc::NewScreenShareHostWithPrefix("host:test");
    int fd = ListenLoopback(&port_);
    ::close(fd);
    ASSERT_TRUE(host_->Start("127.0.0.1", port_, ""));
  }
  // 32 bpp gives the four bytes per pixel that WaitExactOn steps by. With no quality argument the
  // viewer leaves JPEG off, so tight stays lossless and an exact comparison can succeed.
  testsupport::NsProcess* StartLvc(const std::string& out) {
    const std::string prog = BinDir() + "/lvc_client";
    return StartProc({prog, std::to_string(port_), "32", out, "120", "tight zrle hextile raw"}, x_->display());
  }
  // Waits until the viewer's framebuffer equals the root; the differing
  // pixels at the end otherwise.
  int64_t WaitExact(const std::string& out) { return WaitExactOn(out, x_->display(), W, H); }
  // Reads root and viewer afresh on each attempt, so updates still on their way only cost another
  // round. Returns 0 on a match, else the count from the last comparison made, or -1 when none was
  // possible: no root, no dump, or sizes that differ.
  int64_t WaitExactOn(const std::string& out, const std::string& display, int w, int h) {
    int64_t diff = -1;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int attempt = 0; attempt < 60 && std::chrono::steady_clock::now() < end; attempt++) {
      auto root = RootImage(display, w, h);
      auto d = Dump(out);
      if (root && d && d->size() == root->size()) {
        diff = 0;
        for (size_t i = 0; i < root->size(); i += 4) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(d->data()) + i;
          // The colour bytes lie in opposite order: a root pixel 2a 1b 0c matches a viewer pixel
          // 0c 1b 2a. The fourth byte is ignored.
          diff += p[0] != (*root)[i + 2] || p[1] != (*root)[i + 1] || p[2] != (*root)[i];
        }
        if (diff == 0) return 0;
      }
      std::this_thread::sleep_for(200ms);
    }
    return diff;
  }
  bool HaveLvc() { return ::access((BinDir() + "/lvc_client").c_str(), X_OK) == 0; }
  std::unique_ptr<vnc::ScreenShareHost> host_;
};

// The capture back-ends of the chain, chosen by the two switches.
struct BackEnd {
  const char* name;
  std::optional<std::string> noDXGI, noGDI;
  std::string line;  // what the chain logs when it picks it
};
// Each row switches off one back-end more than the row before, so the chain falls through to the
// next. The last row is recognised by the notice that native capture was skipped, which carries no
// size.
std::vector<BackEnd> BackEnds(int w, int h) {
  const std::string size = fmt::format("({}x{})", w, h);
  return {
      {"change-notified", std::nullopt, std::nullopt,
       "[capture] using DXGI Desktop Duplication on adapter 0 output 0 " + size},
      {"XShm", "1", std::nullopt, "[capture] using native GDI BGRA capture " + size},
      {"library", "1", "1", "[capture] QUILLMESH_VNC_NO_GDI_NATIVE set; skipping native GDI BGRA capture"},
  };
}

TEST_F(HostViewers, EachBackEndServesPixelExact) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  const std::vector<BackEnd> cases = BackEnds(W, H);
  uint32_t seed = 21;
  for (const BackEnd& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedEnv e1("QUILLMESH_VNC_NO_DXGI", c.noDXGI), e2("QUILLMESH_VNC_NO_GDI_NATIVE", c.noGDI);
    ASSERT_TRUE(DrawScene(x_->display(), W, H, seed++));
    base::CapturedLog log;
    StartHost();
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    const std::string out = TempPath(c.name);
    auto* v = StartLvc(out);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WaitExact(out), 0) << v->Output();
    for (int i = 0; i < 40; i++) ASSERT_TRUE(FillRect(x_->display(), 67 * i % W, 23 * i % H, 9, 5, 0x0c1b2au * i));
    EXPECT_EQ(WaitExact(out), 0) << v->Output();
    v->Stop();
    ASSERT_TRUE(host_->Stop());
    ::unlink(out.c_str());
  }
}

// Connections that only shake hands and leave (a probe, a viewer that gave
// up) never keep a later viewer of a static screen waiting for a change.
class StaticScreen : public HostViewers {
 protected:
  StaticScreen() {
    W = 1280;
    H = 800;
  }
};

TEST_F(StaticScreen, ViewersAfterShortConnectionsGetTheWholeScreenAtOnce) {
  uint32_t seed = 40;
  for (const BackEnd& c : BackEnds(W, H)) {
    SCOPED_TRACE(c.name);
    base::ScopedEnv e1("QUILLMESH_VNC_NO_DXGI", c.noDXGI), e2("QUILLMESH_VNC_NO_GDI_NATIVE", c.noGDI);
    ASSERT_TRUE(DrawScene(x_->display(), W, H, seed++));
    auto root = RootImage(x_->display(), W, H);
    ASSERT_TRUE(root);
    base::CapturedLog log;
    StartHost();
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 6; i++) {
        // s is destroyed at the end of each pass, so the connection leaves after the handshake
        // without having asked for an update.
        auto s = RfbClient::Dial(port_);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->Handshake()) << i;
      }
      auto v = RfbClient::Dial(port_);
      ASSERT_TRUE(v);
      ASSERT_TRUE((*v)->Handshake());
      ASSERT_TRUE((*v)->SetEncodings({0}));
      // Not incremental: the whole area is due even though nothing changed. Encoding 0 is Raw.
      ASSERT_TRUE((*v)->RequestUpdate(false, 0, 0, W, H));
      // Nothing on the screen changes, so any answer shows the newcomer was not
      // left waiting for a change; how soon it comes is the benchmark's.
      EXPECT_TRUE((*v)->Readable(10s)) << "round " << round << ": the viewer waits for a change\n" << log.Text();
      auto m = (*v)->ReadUpdate(10s);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->rects, 1);
      EXPECT_TRUE((*v)->fb == *root) << "round " << round;
    }
    ASSERT_TRUE(host_->Stop());
  }
}

TEST_F(HostViewers, TwoViewersOfTheChangeNotifiedCaptureEndExact) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  base::ScopedEnv e1("QUILLMESH_VNC_NO_DXGI", std::nullopt);
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 5));
  base::CapturedLog log;
  StartHost();
  ASSERT_TRUE(log.Contains("[capture] using DXGI Desktop Duplication"));
  const std::string a = TempPath("a"), b = TempPath("b");
  auto* va = StartLvc(a);
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(WaitExact(a), 0);
  // The second viewer joins a quiet screen.
  auto* vb = StartLvc(b);
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(WaitExact(b), 0) << vb->Output();
  // Sizes run from 3x2 to 13x6; i = 12 gives 4x4. Both viewers must get every change, so a change
  // consumed for one viewer and lost to the other would show up as differing pixels below.
  for (int i = 0; i < 200; i++) ASSERT_TRUE(FillRect(x_->display(), 37 * i % W, 53 * i % H, 3 + i % 11, 2 + i % 5, 0x10305u * i));
  EXPECT_EQ(WaitExact(a), 0) << va->Output();
  EXPECT_EQ(WaitExact(b), 0) << vb->Output();
  EXPECT_EQ(host_->Status().ActiveConnections, 2);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
}

TEST_F(HostViewers, ResizedDisplayIsFollowed) {
  if (!HaveLvc()) QMESH_SKIP_MISSING() << "libvncclient program not built";
  if (::access("/usr/bin/Xephyr", X_OK) != 0 || std::system("command -v xrandr >/dev/null 2>&1") != 0) {
    QMESH_SKIP_MISSING() << "Xephyr or xrandr missing";
  }
  auto eph = Xvfb::StartXephyr(x_->display(), 1600, 900);
  ASSERT_TRUE(eph) << eph.error().message();
  const std::string d = (*eph)->display();
  // The host captures the display named by DISPLAY, so it is pointed at the nested server, which
  // xrandr can resize later.
  base::ScopedEnv disp("DISPLAY", d);
  base::ScopedEnv e1("QUILLMESH_VNC_NO_DXGI", std::nullopt);
  ASSERT_TRUE(DrawScene(d, 1600, 900, 9));
  base::CapturedLog log;
  StartHost();
  ASSERT_TRUE(log.Contains("[capture] using DXGI Desktop Duplication on adapter 0 output 0 (1600x900)")) << log.Text();
  const std::string prog = BinDir() + "/lvc_client";
  auto lvc = [&](const std::string& out, bool newSize) {
    std::map<std::string, std::string> env{{"DISPLAY", d}};
    if (!newSize) env["LVC_NO_NEWFBSIZE"] = "1";
    auto p = testsupport::NsProcess::Start("", {prog, std::to_string(port_), "32", out, "120", "tight zrle hextile raw"}, env);
    EXPECT_TRUE(p);
    if (!p) return static_cast<testsupport::NsProcess*>(nullptr);
    procs_.push_back(std::move(*p));
    return procs_.back().get();
  };
  // TigerVNC's viewer follows DesktopSize; a libvncclient viewer (no -223)
  // cannot follow and is closed.
  if (std::system("command -v vncviewer >/dev/null 2>&1") != 0) QMESH_SKIP_MISSING() << "vncviewer missing";
  // As large as the served screen after the change, so the full-screen viewer then shows it one to
  // one and the two roots can be compared.
  auto vx = Xvfb::Start(1280, 960, {.window_manager = true});
  ASSERT_TRUE(vx);
  const std::string b = TempPath("rs-b"), c = TempPath("rs-c");
  auto* va = StartProc({"vncviewer", "-FullScreen", "-AutoSelect=0", "-FullColor", "-NoJPEG", "-PreferredEncoding=Hextile",
                        "-RemoteResize=0", "-Shared", "-MenuKey=Pause", fmt::format("127.0.0.1::{}", port_)},
                       (*vx)->display());
  auto* vb = lvc(b, false);
  ASSERT_TRUE(va && vb);
  EXPECT_EQ(WaitExactOn(b, d, 1600, 900), 0) << vb->Output();
  for (int i = 0; i < 500 && host_->Status().ActiveConnections < 2; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(host_->Status().ActiveConnections, 2);

  ASSERT_EQ(std::system(fmt::format("DISPLAY={} xrandr -s 1280x960 >/dev/null 2>&1", d).c_str()), 0);
  ASSERT_TRUE(DrawScene(d, 1280, 960, 10));
  // Compares what TigerVNC paints on its own display with the served root, three colour bytes per
  // pixel; -1 means that no attempt could read both roots.
  auto tigerExact = [&] {
    int64_t diff = -1;
    for (int i = 0; i < 150; i++) {
      auto ia = RootImage((*vx)->display(), 1280, 960), ib = RootImage(d, 1280, 960);
      if (ia && ib) {
        diff = 0;
        for (size_t k = 0; k < ia->size(); k += 4) diff += std::memcmp(&(*ia)[k], &(*ib)[k], 3) != 0;
        if (diff == 0) return diff;
      }
      std::this_thread::sleep_for(200ms);
    }
    return diff;
  };
  EXPECT_EQ(tigerExact(), 0) << va->Output() << log.Text();
  EXPECT_TRUE(va->Running());
  for (int i = 0; i < 200 && vb->Running(); i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(vb->Running());
  EXPECT_TRUE(log.Contains("[vnc] screen size changed to 1280x960 (connection has 1600x900); viewer lacks DesktopSize, closing"))
      << log.Text();
  auto* vc = lvc(c, true);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(WaitExactOn(c, d, 1280, 960), 0) << vc->Output();
  // Capture goes on at the new size.
  for (int i = 0; i < 30; i++) ASSERT_TRUE(FillRect(d, 41 * i % 1280, 31 * i % 960, 7, 4, 0x203040u * i));
  EXPECT_EQ(tigerExact(), 0);
  EXPECT_EQ(WaitExactOn(c, d, 1280, 960), 0);
  EXPECT_EQ(host_->Status().ActiveConnections, 2);
  ASSERT_TRUE(host_->Stop());
  // vx and eph are destroyed when this body ends, before TearDown, so the host and the viewers
  // have to be gone by now.
  procs_.clear();
  for (const auto& f : {b, c}) ::unlink(f.c_str());
}

}  // namespace
}  // namespace qmesh::vnctest
