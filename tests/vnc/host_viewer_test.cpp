// The screen-share host on a private Xvfb with the real capture chain: each
// back-end serves libvncclient viewers pixel for pixel, two viewers of the
// change-notified capture both end exact after a burst of small changes.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/host/host.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

std::string BinDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

std::string TempPath(const std::string& tag) { return fmt::format("/tmp/qmhost-{}-{}", ::getpid(), tag); }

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
  void TearDown() override {
    if (host_) (void)host_->Stop();
    host_.reset();
    ServedDisplay::TearDown();
  }
  void StartHost() {
    host_ = vnc::NewScreenShareHostWithPrefix("host:test");
    int fd = ListenLoopback(&port_);
    ::close(fd);
    ASSERT_TRUE(host_->Start("127.0.0.1", port_, ""));
  }
  testsupport::NsProcess* StartLvc(const std::string& out) {
    const std::string prog = BinDir() + "/lvc_client";
    return StartProc({prog, std::to_string(port_), "32", out, "120", "tight zrle hextile raw"}, x_->display());
  }
  // Waits until the viewer's framebuffer equals the root; the differing
  // pixels at the end otherwise.
  int64_t WaitExact(const std::string& out) {
    int64_t diff = -1;
    for (int attempt = 0; attempt < 60; attempt++) {
      auto root = RootImage(x_->display(), W, H);
      auto d = Dump(out);
      if (root && d && d->size() == root->size()) {
        diff = 0;
        for (size_t i = 0; i < root->size(); i += 4) {
          const uint8_t* p = reinterpret_cast<const uint8_t*>(d->data()) + i;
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

TEST_F(HostViewers, EachBackEndServesPixelExact) {
  if (!HaveLvc()) GTEST_SKIP() << "libvncclient program not built";
  struct Case {
    const char* name;
    std::optional<std::string> noDXGI, noGDI;
    std::string line;
  };
  const std::string size = fmt::format("({}x{})", W, H);
  const std::vector<Case> cases{
      {"change-notified", std::nullopt, std::nullopt,
       "[capture] using DXGI Desktop Duplication on adapter 0 output 0 " + size},
      {"XShm", "1", std::nullopt, "[capture] using native GDI BGRA capture " + size},
      {"library", "1", "1", "[capture] QUILLMESH_VNC_NO_GDI_NATIVE set; skipping native GDI BGRA capture"},
  };
  uint32_t seed = 21;
  for (const Case& c : cases) {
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

TEST_F(HostViewers, TwoViewersOfTheChangeNotifiedCaptureEndExact) {
  if (!HaveLvc()) GTEST_SKIP() << "libvncclient program not built";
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
  for (int i = 0; i < 200; i++) ASSERT_TRUE(FillRect(x_->display(), 37 * i % W, 53 * i % H, 3 + i % 11, 2 + i % 5, 0x10305u * i));
  EXPECT_EQ(WaitExact(a), 0) << va->Output();
  EXPECT_EQ(WaitExact(b), 0) << vb->Output();
  EXPECT_EQ(host_->Status().ActiveConnections, 2);
  ::unlink(a.c_str());
  ::unlink(b.c_str());
}

}  // namespace
}  // namespace qmesh::vnctest
