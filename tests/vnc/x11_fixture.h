// A served Xvfb display for the end-to-end tests: the X11 capture and the
// SendInput target in-process, a server on 127.0.0.1, and helpers to start
// viewers and tools by pid.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/env.h"
#include "client/internal/vnc/input.h"
#include "platform/input/input.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"
#include "tests/vnc/xtest_support.h"

namespace qmesh::vnctest {

using namespace std::chrono_literals;

// SetUp starts the display, Serve adds the server and stores its port, and the viewer helpers then
// connect to that port. A test that wants a viewer therefore calls Serve before StartTiger.
class ServedDisplay : public ::testing::Test {
 protected:
  int W = 1920, H = 1080;  // a derived fixture may pick another size
  void SetUp() override {
    if (auto why = XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto x = Xvfb::Start(W, H);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    // X11Capture::New takes no display name and finds the served one through DISPLAY, so the
    // variable is set before anything captures.
    env_ = std::make_unique<base::ScopedEnv>("DISPLAY", x_->display());
  }
  // GoogleTest runs this even when SetUp skipped or failed, so each step copes with members that
  // were not set. The serving thread ends before the server is freed, and client processes go
  // before the displays they use.
  void TearDown() override {
    if (srv_) (void)srv_->Close();
    if (serve_.joinable()) serve_.join();
    srv_.reset();
    procs_.clear();
    platform::input::ResetForTest();
    viewerX_.reset();
    x_.reset();
  }
  void Serve(const std::string& password = "", bool withInput = true) {
    auto cap = X11Capture::New();
    ASSERT_TRUE(cap) << cap.error().message();
    std::shared_ptr<vnc::Input> in;
    if (withInput) in = *vnc::NewInput();
    srv_ = std::make_unique<vnc::Server>(*cap, in, vnc::SystemServices());
    // Lines may come from the serving thread while a test reads Logs, hence the lock here and the
    // copy returned there.
    srv_->Logger = [this](std::string_view l) {
      std::lock_guard lk(logMu_);
      logs_ += std::string(l) + "\n";
    };
    srv_->SetPassword(password);
    // The socket listens before the thread starts, so a client may connect as soon as Serve
    // returns.
    int fd = ListenLoopback(&port_);
    serve_ = std::thread([this, fd] { (void)srv_->Serve(fd); });
  }
  // A second display with a viewer on it, or nullptr when it cannot start.
  testsupport::NsProcess* StartProc(const std::vector<std::string>& argv, const std::string& display) {
    auto p = testsupport::NsProcess::Start("", argv, {{"DISPLAY", display}});
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return nullptr;
    // The fixture owns the process. The returned pointer survives growth of the vector, because
    // the elements are unique_ptr, but not procs_.clear().
    procs_.push_back(std::move(*p));
    return procs_.back().get();
  }
  // The second display starts on the first call and is shared by all viewers of the test.
  const std::string& ViewerDisplay() {
    if (!viewerX_) {
      auto x = Xvfb::Start(W, H, {.window_manager = true});
      EXPECT_TRUE(x) << (x ? "" : x.error().message());
      viewerX_ = std::move(*x);
    }
    return viewerX_->display();
  }
  testsupport::NsProcess* StartTiger(const std::vector<std::string>& extra = {}) {
    // Hextile in full colour without JPEG loses nothing, which a pixel comparison needs, and
    // AutoSelect=0 keeps the viewer from changing that choice.
    std::vector<std::string> argv{"vncviewer", "-FullScreen", "-AutoSelect=0", "-FullColor", "-NoJPEG",
                                  "-PreferredEncoding=Hextile", "-RemoteResize=0", "-Shared",
                                  "-MenuKey=Pause"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("127.0.0.1::{}", port_));
    return StartProc(argv, ViewerDisplay());
  }
  // Waits until two displays' roots are equal; the number of differing
  // pixels at the end otherwise.
  int64_t WaitRootsEqual(const std::string& a, const std::string& b, std::chrono::seconds limit = 30s) {
    int64_t diff = -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ia = RootImage(a, W, H), ib = RootImage(b, W, H);
      if (ia && ib) {
        diff = 0;
        // Three of four bytes are compared, since the last carries no colour. A final -1 means
        // that no pass could read both roots.
        for (size_t i = 0; i < ia->size(); i += 4) diff += std::memcmp(&(*ia)[i], &(*ib)[i], 3) != 0;
        if (diff == 0) return 0;
      }
      std::this_thread::sleep_for(100ms);
    }
    return diff;
  }
  std::string Logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }

  std::unique_ptr<Xvfb> x_, viewerX_;
  std::unique_ptr<base::ScopedEnv> env_;
  std::unique_ptr<vnc::Server> srv_;
  std::thread serve_;
  int port_ = 0;
  std::vector<std::unique_ptr<testsupport::NsProcess>> procs_;
  std::mutex logMu_;
  std::string logs_;
};

}  // namespace qmesh::vnctest
