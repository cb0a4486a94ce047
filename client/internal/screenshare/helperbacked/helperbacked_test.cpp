// The helper-backed pairs without a helper: scripted members show the swap
// rules; the rate watcher against a recording sender.
#include "client/internal/screenshare/helperbacked/helperbacked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "base/env.h"
#include "base/log.h"
#include "client/internal/screenshareipc/wire.h"

namespace qmesh::screenshare::helperbacked {
namespace {

using namespace std::chrono_literals;

TEST(DecodeHexAuth, Table) {
  const std::string good(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good, ""},
      {std::string(63, 'a'), "expected 64-char hex, got 63 chars"},
      {std::string(65, 'a'), "expected 64-char hex, got 65 chars"},
      {"", "expected 64-char hex, got 0 chars"},
      {"000g" + std::string(60, '0'), "non-hex character at offset 2"},
      {"g" + std::string(63, '0'), "non-hex character at offset 0"},
      {std::string(62, '0') + "0z", "non-hex character at offset 62"},
      {std::string(32, 'A') + std::string(32, 'f'), ""},
  };
  for (const auto& c : cases) {
    auto r = decodeHexAuth(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto r = decodeHexAuth("0123456789ABCDEFabcdef" + std::string(42, '0'));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 0x01);
  EXPECT_EQ((*r)[5], 0xAB);
  EXPECT_EQ((*r)[6], 0xCD);
  EXPECT_EQ((*r)[7], 0xEF);
  EXPECT_EQ((*r)[10], 0xEF);
}

TEST(InstallFactories, TwoOfThreeVariables) {
  base::ScopedEnv p("QMESH_HELPER_PIPE", "QMeshScreen-1-abcdefgh");
  base::ScopedEnv s("QMESH_HELPER_SHM", "Local\\QMeshScreen-1-abcdefgh");
  base::ScopedEnv a("QMESH_HELPER_AUTH", std::nullopt);
  base::CapturedLog log;
  vnc::HostOptions options;
  EXPECT_FALSE(helperBackedHostOptions(&options));
  EXPECT_FALSE(options.capture || options.input);
  EXPECT_TRUE(log.Contains("[screenshare-worker] helper IPC env vars not set (pipe=true shm=true auth=false) — using "
                           "local capture only"));
}

// A capture whose answers the test scripts.
class Scripted : public vnc::BGRACapture, public vnc::ClosableCapture {
 public:
  explicit Scripted(uint8_t fill) : fill_(fill) {}
  vnc::Rect Bounds() override { return {0, 0, 8, 4}; }
  Result<vnc::RGBAImage> Frame() override {
    vnc::BGRAFrame f;
    auto r = FrameBGRA(f);
    if (!r) return Fail(r.error());
    vnc::RGBAImage img;
    img.Bounds = Bounds();
    img.Stride = 32;
    img.Pix = f.Pix;
    return img;
  }
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& f) override {
    ++calls;
    if (!errors.empty()) {
      Error e = errors.front();
      errors.pop_front();
      return Fail(e);
    }
    vnc::SizeBGRAFrame(f, 8, 4);
    std::fill(f.Pix.begin(), f.Pix.end(), fill_);
    return vnc::FrameChanges{{vnc::Rect{0, 0, 2, 2}}, true};
  }
  void Close() override { ++closed; }
  std::deque<Error> errors;
  int calls = 0, closed = 0;

 private:
  uint8_t fill_;
};

// A capture that offers only Frame (RGBA).
class RGBAOnly : public vnc::Capture {
 public:
  vnc::Rect Bounds() override { return {0, 0, 2, 1}; }
  Result<vnc::RGBAImage> Frame() override {
    vnc::RGBAImage img;
    img.Bounds = Bounds();
    img.Stride = 8;
    img.Pix = {1, 2, 3, 4, 5, 6, 7, 8};
    return img;
  }
};

TEST(FallbackCapture, SwapsOnceOnARealError) {
  auto helper = std::make_shared<Scripted>(0x11);
  auto local = std::make_shared<Scripted>(0x22);
  fallbackCapture fc(helper, local);
  base::CapturedLog log;
  vnc::BGRAFrame f;
  // Wait timeouts never swap, however many.
  for (int i = 0; i < 50; ++i) helper->errors.push_back(vnc::MakeWaitTimeoutError("remote-capture: no new frame"));
  for (int i = 0; i < 50; ++i) {
    auto r = fc.FrameBGRA(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(vnc::IsCaptureWaitTimeout(r.error()));
  }
  EXPECT_FALSE(fc.Swapped());
  auto r = fc.FrameBGRA(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.Pix[0], 0x11);
  EXPECT_TRUE(r->authoritative);  // the helper's own answer passes unchanged

  helper->errors.push_back(Error("helper pipe closed (EOF)"));
  r = fc.FrameBGRA(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(fc.Swapped());
  EXPECT_EQ(f.Pix[0], 0x22);
  EXPECT_EQ(helper->closed, 1);
  // From here on local frames go out whole: the viewer's picture was the
  // helper's.
  EXPECT_FALSE(r->authoritative);
  EXPECT_TRUE(r->rects.empty());
  for (int i = 0; i < 3; ++i) {
    r = fc.FrameBGRA(f);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->authoritative);
  }
  local->errors.push_back(Error("local broke"));
  r = fc.FrameBGRA(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local broke");
  EXPECT_EQ(helper->calls, 52);
  const std::string line = "[screenshare-worker] helper-backed capture failed: helper pipe closed (EOF) — switched to "
                           "local capture for rest of session";
  EXPECT_TRUE(log.Contains(line));
  EXPECT_EQ(log.Text().find(line), log.Text().rfind(line));
  EXPECT_EQ(fc.Bounds(), (vnc::Rect{0, 0, 8, 4}));
  fc.Close();
  fc.Close();
  EXPECT_EQ(local->closed, 1);
}

TEST(FallbackCapture, NoFallbackAndRGBAOnlyMembers) {
  {
    auto helper = std::make_shared<Scripted>(0x11);
    fallbackCapture fc(helper, nullptr);
    vnc::BGRAFrame f;
    helper->errors.push_back(Error("gone"));
    helper->errors.push_back(Error("gone again"));
    EXPECT_EQ(fc.FrameBGRA(f).error().message(), "gone");
    EXPECT_EQ(fc.FrameBGRA(f).error().message(), "gone again");
    EXPECT_FALSE(fc.Swapped());
  }
  {
    fallbackCapture none(nullptr, nullptr);
    vnc::BGRAFrame f;
    EXPECT_EQ(none.FrameBGRA(f).error().message(), "fallback capture: backend does not support BGRACapture");
    EXPECT_EQ(none.Frame().error().message(), "no capture available");
    EXPECT_EQ(none.Bounds(), vnc::Rect{});
  }
  {
    // A local member with only Frame keeps frames flowing after a swap.
    auto helper = std::make_shared<Scripted>(0x11);
    fallbackCapture fc(helper, std::make_shared<RGBAOnly>());
    vnc::BGRAFrame f;
    helper->errors.push_back(Error("gone"));
    auto r = fc.FrameBGRA(f);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(f.Pix.size(), 8u);
    EXPECT_EQ(f.Pix[0], 3);  // blue first
    EXPECT_EQ(f.Pix[2], 1);
    EXPECT_EQ(f.Pix[3], 255);
    EXPECT_TRUE(fc.FrameBGRA(f));
  }
}

class ScriptedInput : public vnc::Input {
 public:
  Status Button(uint8_t b, bool d) override { return Note(fmt::format("button {} {}", b, d)); }
  Status Close() override {
    ++closed;
    return Ok();
  }
  Status Key(uint32_t k, bool d) override { return Note(fmt::format("key {} {}", k, d)); }
  Status MoveMouse(int x, int y) override { return Note(fmt::format("move {} {}", x, y)); }
  Status Note(std::string what) {
    if (fail) return Fail("write: Broken pipe");
    got.push_back(std::move(what));
    return Ok();
  }
  bool fail = false;
  std::vector<std::string> got;
  int closed = 0;
};

TEST(FallbackInput, SwapDeliversTheSameEventLocally) {
  auto helper = std::make_shared<ScriptedInput>();
  auto local = std::make_shared<ScriptedInput>();
  fallbackInput in(helper, local);
  base::CapturedLog log;
  ASSERT_TRUE(in.MoveMouse(1, 2));
  helper->fail = true;
  ASSERT_TRUE(in.Key(0x61, true));
  ASSERT_TRUE(in.Button(0, false));
  EXPECT_EQ(helper->got, (std::vector<std::string>{"move 1 2"}));
  EXPECT_EQ(local->got, (std::vector<std::string>{"key 97 true", "button 0 false"}));
  const std::string line = "[screenshare-worker] helper-backed input failed: write: Broken pipe — switched to local "
                           "input for rest of session (input will land on worker's Default desktop)";
  EXPECT_TRUE(log.Contains(line));
  EXPECT_EQ(log.Text().find(line), log.Text().rfind(line));
  ASSERT_TRUE(in.Close());
  ASSERT_TRUE(in.Close());
  EXPECT_EQ(helper->closed, 1);
  EXPECT_EQ(local->closed, 1);
}

class CountSource : public viewerSource {
 public:
  int64_t ActiveConnections() override { return n.load(); }
  std::atomic<int64_t> n{0};
};

// Records each send with its time.
struct Sends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<uint32_t, bool, std::chrono::steady_clock::time_point>> got;
  SendRate fn() {
    return [this](uint32_t fps, bool active) -> Status {
      std::lock_guard lk(mu);
      got.emplace_back(fps, active, std::chrono::steady_clock::now());
      cv.notify_all();
      return Ok();
    };
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

// A connection that takes every message.
class NullPipe : public screenshareipc::PipeConn {
 public:
  Status Close() override { return Ok(); }
  Result<screenshareipc::Message> ReadMessage() override { return Fail("closed"); }
  Status WriteMessage(screenshareipc::MsgType, screenshareipc::ByteView) override { return Ok(); }
};

TEST(ViewerCountWatcher, IdleThenViewerAtRealTimings) {
  CountSource src;
  Sends sends;
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::jthread w([&] { viewerCountWatcher(src, sends.fn(), stop.get_token()); });
  ASSERT_TRUE(sends.WaitCount(1, 10s));
  {
    std::lock_guard lk(sends.mu);
    EXPECT_EQ(std::get<0>(sends.got[0]), 1u);
    EXPECT_FALSE(std::get<1>(sends.got[0]));
    EXPECT_GE(std::get<2>(sends.got[0]) - start, 3s);
  }
  // The rate is remembered once the send has returned.
  for (int i = 0; i < 200 && currentRate() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(currentRate(), 1);
  const auto viewerAt = std::chrono::steady_clock::now();
  src.n = 1;
  ASSERT_TRUE(sends.WaitCount(2, 10s));
  {
    std::lock_guard lk(sends.mu);
    EXPECT_EQ(std::get<0>(sends.got[1]), 30u);
    EXPECT_TRUE(std::get<1>(sends.got[1]));
    EXPECT_LE(std::get<2>(sends.got[1]) - viewerAt, 600ms);  // one 500 ms tick, and scheduling
  }
  // The count dropping to 0 and back within 3 s sends nothing.
  src.n = 0;
  std::this_thread::sleep_for(1500ms);
  src.n = 1;
  std::this_thread::sleep_for(1000ms);
  stop.request_stop();
  w.join();
  std::lock_guard lk(sends.mu);
  EXPECT_EQ(sends.got.size(), 2u);
}

TEST(ViewerCountWatcher, IdleConnectionKeptAlive) {
  Settings saved = settings;
  settings.tick = 20ms;
  settings.idleAfter = 100ms;
  settings.keepAlive = 300ms;
  CountSource src;
  Sends sends;
  std::stop_source stop;
  // No connection held: the unchanged rate is not sent again.
  storeHelperPipe(nullptr);
  {
    std::jthread w([&] { viewerCountWatcher(src, sends.fn(), stop.get_token()); });
    ASSERT_TRUE(sends.WaitCount(1, 5s));
    std::this_thread::sleep_for(800ms);
    stop.request_stop();
  }
  {
    std::lock_guard lk(sends.mu);
    EXPECT_EQ(sends.got.size(), 1u);
  }
  // With a connection: the same rate again, at least every keepAlive.
  storeHelperPipe(std::make_shared<NullPipe>());
  Sends held;
  std::stop_source stop2;
  std::jthread w2([&] {
    viewerCountWatcher(src, [&](uint32_t fps, bool active) {
      auto st = sendSetRateToCurrentPipe(fps, active);
      (void)held.fn()(fps, active);
      return st;
    }, stop2.get_token());
  });
  ASSERT_TRUE(held.WaitCount(4, 10s));
  stop2.request_stop();
  w2.join();
  storeHelperPipe(nullptr);
  settings = saved;
  std::lock_guard lk(held.mu);
  for (size_t i = 0; i < held.got.size(); ++i) {
    EXPECT_EQ(std::get<0>(held.got[i]), 1u);
    EXPECT_FALSE(std::get<1>(held.got[i]));
    if (i > 0) {
      const auto gap = std::get<2>(held.got[i]) - std::get<2>(held.got[i - 1]);
      EXPECT_GE(gap, 280ms);
      EXPECT_LE(gap, 2s);
    }
  }
}

TEST(SendSetRate, NeedsAConnection) {
  storeHelperPipe(nullptr);
  EXPECT_EQ(sendSetRateToCurrentPipe(30, true).error().message(), "no helper pipe dialled");
}

}  // namespace
}  // namespace qmesh::screenshare::helperbacked
