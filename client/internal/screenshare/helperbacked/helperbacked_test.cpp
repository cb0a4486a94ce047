// The helper-backed pairs without a helper: scripted members show the swap
// rules; the rate watcher against a recording sender.
#include "client/internal/screenshare/helperbacked/helperbacked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>

#include "base/env.h"
#include "base/log.h"
#include "client/internal/screenshareipc/wire.h"

namespace qmesh::screenshare::helperbacked {
namespace {

using namespace std::chrono_literals;

// Length is checked before the digits. The offset in a non-hex message is that of the two-digit
// pair, not of the bad character: the g of "000g" sits at index 3 and is reported at 2, the z at
// index 63 is reported at 62.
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
    // An empty error text in the table marks a row that must decode.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // 22 digits in both cases plus 42 zeros make the required 64. Byte i comes from characters 2i
  // and 2i+1, high digit first, so byte 5 is "AB" (characters 10 and 11) and byte 10 is the
  // lower-case "ef" (characters 20 and 21).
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
  // Starts capturing before the factories are asked for, so that the line they log is caught.
  base::CapturedLog log;
  vnc::HostOptions options;
  HelperLink link(SystemSettings());
  EXPECT_FALSE(link.helperBackedHostOptions(&options));
  // A refusal must leave both factories empty; one filled in alone would give the host half a
  // pair.
  EXPECT_FALSE(options.capture || options.input);
  EXPECT_TRUE(log.Contains("[screenshare-worker] helper IPC env vars not set (pipe=true shm=true auth=false) — using "
                           "local capture only"));
}

// A capture whose answers the test scripts.
class Scripted : public vnc::BGRACapture, public vnc::ClosableCapture {
 public:
  // The fill byte goes into every byte of the picture, so a test reads Pix[0] to learn which
  // member a frame came from.
  explicit Scripted(uint8_t fill) : fill_(fill) {}
  vnc::Rect Bounds() override { return {0, 0, 8, 4}; }
  // Goes through FrameBGRA so that scripted errors and the call count cover this path too. The
  // bytes are not reordered, which a uniform fill cannot show; the stride of 32 is 8 pixels of 4
  // bytes.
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
    // One queued error is used up per call, oldest first; with the queue empty a picture comes
    // back. The call is counted either way.
    if (!errors.empty()) {
      Error e = errors.front();
      errors.pop_front();
      return Fail(e);
    }
    // The frame must have its size before the fill, which covers only the bytes Pix holds at that
    // moment.
    vnc::SizeBGRAFrame(f, 8, 4);
    std::fill(f.Pix.begin(), f.Pix.end(), fill_);
    // An authoritative answer with one small rectangle is easy to tell from what a pair gives for
    // a whole frame: not authoritative and no rectangles.
    return vnc::FrameChanges{{vnc::Rect{0, 0, 2, 2}}, true};
  }
  // A count rather than a flag, so that closing a member twice shows up.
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
    // Eight different bytes make a channel swap visible: the first pixel is red 1, green 2, blue
    // 3, alpha 4.
    img.Pix = {1, 2, 3, 4, 5, 6, 7, 8};
    return img;
  }
};

// Takes one pair through its whole life: timeouts that are passed on, a helper frame, the error
// that swaps, local frames, and a local error with nothing left to fall back on.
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
  // The 51st call finds the error queue empty, so the pair is still on the helper and hands out
  // its frame.
  auto r = fc.FrameBGRA(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(f.Pix[0], 0x11);
  EXPECT_TRUE(r->authoritative);  // the helper's own answer passes unchanged

  helper->errors.push_back(Error("helper pipe closed (EOF)"));
  // The error is used up inside this call: the pair swaps and asks the local member at once, so
  // the caller gets a picture and never sees the helper's failure.
  r = fc.FrameBGRA(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(fc.Swapped());
  EXPECT_EQ(f.Pix[0], 0x22);
  EXPECT_EQ(helper->closed, 1);
  // From here on local frames go out whole: the viewer's picture was the
  // helper's.
  EXPECT_FALSE(r->authoritative);
  EXPECT_TRUE(r->rects.empty());
  // Later local frames stay whole as well, not just the first after the swap.
  for (int i = 0; i < 3; ++i) {
    r = fc.FrameBGRA(f);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->authoritative);
  }
  // The swap is one way, so an error of the local member goes straight to the caller.
  local->errors.push_back(Error("local broke"));
  r = fc.FrameBGRA(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local broke");
  // 50 timeouts, one good frame and the error that swapped make 52; a higher count would mean the
  // helper was asked again after the swap.
  EXPECT_EQ(helper->calls, 52);
  const std::string line = "[screenshare-worker] helper-backed capture failed: helper pipe closed (EOF) — switched to "
                           "local capture for rest of session";
  EXPECT_TRUE(log.Contains(line));
  // The first and last place of the line are the same, so it was logged exactly once.
  EXPECT_EQ(log.Text().find(line), log.Text().rfind(line));
  EXPECT_EQ(fc.Bounds(), (vnc::Rect{0, 0, 8, 4}));
  fc.Close();
  // A second Close must not reach the member again, as the count below checks.
  fc.Close();
  EXPECT_EQ(local->closed, 1);
}

TEST(FallbackCapture, NoFallbackAndRGBAOnlyMembers) {
  {
    auto helper = std::make_shared<Scripted>(0x11);
    // Without a fallback there is nothing to swap to: the primary's errors come back unchanged and
    // the next call asks the primary again, which is why the second queued error shows up too.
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
    // With both members null the two ways to ask fail with different texts: FrameBGRA finds no
    // BGRA-capable member, while Frame reports that there is no capture.
    EXPECT_EQ(none.FrameBGRA(f).error().message(), "fallback capture: backend does not support BGRACapture");
    EXPECT_EQ(none.Frame().error().message(), "no capture available");
    EXPECT_EQ(none.Bounds(), vnc::Rect{});
  }
  {
    // A local member with only Frame keeps frames flowing after a swap.
    auto helper = std::make_shared<Scripted>(0x11);
    // The swap and the conversion from RGBA happen in the same call here. The local picture is 2
    // by 1 pixels, so the converted frame has 2 * 1 * 4 = 8 bytes.
    fallbackCapture fc(helper, std::make_shared<RGBAOnly>());
    vnc::BGRAFrame f;
    helper->errors.push_back(Error("gone"));
    auto r = fc.FrameBGRA(f);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(f.Pix.size(), 8u);
    EXPECT_EQ(f.Pix[0], 3);  // blue first
    EXPECT_EQ(f.Pix[2], 1);
    // The source alpha of 4 is not carried over; the converted frame is opaque.
    EXPECT_EQ(f.Pix[3], 255);
    // The conversion also has to work on a call that starts out already swapped.
    EXPECT_TRUE(fc.FrameBGRA(f));
  }
}

// An input that writes down what it was given as text, so that a test compares order, kind and
// arguments in one go.
class ScriptedInput : public vnc::Input {
 public:
  Status Button(uint8_t b, bool d) override { return Note(fmt::format("button {} {}", b, d)); }
  Status Close() override {
    ++closed;
    return Ok();
  }
  Status Key(uint32_t k, bool d) override { return Note(fmt::format("key {} {}", k, d)); }
  Status MoveMouse(int x, int y) override { return Note(fmt::format("move {} {}", x, y)); }
  // A refused event is not recorded, so `got` lists only what was delivered.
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
  // The helper refuses this key, so the pair swaps and gives the same event to the local input
  // before returning success. Keysym 0x61 is recorded in decimal, as 97.
  ASSERT_TRUE(in.Key(0x61, true));
  // Goes straight to the local input; the key press before it has already swapped the pair.
  ASSERT_TRUE(in.Button(0, false));
  EXPECT_EQ(helper->got, (std::vector<std::string>{"move 1 2"}));
  EXPECT_EQ(local->got, (std::vector<std::string>{"key 97 true", "button 0 false"}));
  const std::string line = "[screenshare-worker] helper-backed input failed: write: Broken pipe — switched to local "
                           "input for rest of session (input will land on worker's Default desktop)";
  EXPECT_TRUE(log.Contains(line));
  EXPECT_EQ(log.Text().find(line), log.Text().rfind(line));
  ASSERT_TRUE(in.Close());
  // Closing again is harmless: after both calls each member has been closed once.
  ASSERT_TRUE(in.Close());
  EXPECT_EQ(helper->closed, 1);
  EXPECT_EQ(local->closed, 1);
}

class CountSource : public viewerSource {
 public:
  int64_t ActiveConnections() override { return n.load(); }
  // Atomic because the test changes it while the watcher's thread reads it.
  std::atomic<int64_t> n{0};
};

// Records each send with its time.
struct Sends {
  // Guards `got`, which the watcher's thread fills and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<uint32_t, bool, std::chrono::steady_clock::time_point>> got;
  // The returned function keeps a pointer to this object, so the recorder must outlive the watcher
  // that uses it; the tests declare it before the thread.
  SendRate fn() {
    return [this](uint32_t fps, bool active) -> Status {
      std::lock_guard lk(mu);
      got.emplace_back(fps, active, std::chrono::steady_clock::now());
      cv.notify_all();
      return Ok();
    };
  }
  // Returns at once if n sends are already recorded, and false if the limit passes first, so a
  // send that came before the wait is not missed.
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

// Runs at the default 500 ms tick and 3 s idle time, so it takes some seconds. No pipe is stored
// in the link, which keeps the keep-alive out of the picture.
TEST(ViewerCountWatcher, IdleThenViewerAtRealTimings) {
  HelperLink link(SystemSettings());
  CountSource src;
  Sends sends;
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::jthread w([&] { link.viewerCountWatcher(src, sends.fn(), stop.get_token()); });
  ASSERT_TRUE(sends.WaitCount(1, 10s));
  {
    std::lock_guard lk(sends.mu);
    EXPECT_EQ(std::get<0>(sends.got[0]), 1u);
    EXPECT_FALSE(std::get<1>(sends.got[0]));
    // Nothing is sent at the start: the idle rate goes out only once a full 3 s have passed
    // without a viewer.
    EXPECT_GE(std::get<2>(sends.got[0]) - start, 3s);
  }
  // The rate is remembered once the send has returned.
  for (int i = 0; i < 200 && link.currentRate() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(link.currentRate(), 1);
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
  // About three ticks see no viewer, well short of the 3 s that would send the idle rate.
  std::this_thread::sleep_for(1500ms);
  src.n = 1;
  // Two more ticks with the viewer back, in which a needless repeat of 30 would show up in the
  // count.
  std::this_thread::sleep_for(1000ms);
  // The watcher listens to this source, not to the thread's own, so the request has to come before
  // the join or the join would not return.
  stop.request_stop();
  w.join();
  std::lock_guard lk(sends.mu);
  EXPECT_EQ(sends.got.size(), 2u);
}

TEST(ViewerCountWatcher, IdleConnectionKeptAlive) {
  HelperLink link(SystemSettings());
  // Shortened, but in the same order as the real ones: several ticks fit in the idle time, and the
  // idle time is shorter than the keep-alive.
  link.settings.tick = 20ms;
  link.settings.idleAfter = 100ms;
  link.settings.keepAlive = 300ms;
  CountSource src;
  Sends sends;
  std::stop_source stop;
  // No connection held: the unchanged rate is not sent again.
  link.storeHelperPipe(nullptr);
  {
    std::jthread w([&] { link.viewerCountWatcher(src, sends.fn(), stop.get_token()); });
    ASSERT_TRUE(sends.WaitCount(1, 5s));
    // More than two keep-alive periods, long enough for a repeat to appear if one were sent
    // without a connection.
    std::this_thread::sleep_for(800ms);
    // Requested before the block ends, where the thread's destructor joins; the count is read only
    // after that.
    stop.request_stop();
  }
  {
    std::lock_guard lk(sends.mu);
    EXPECT_EQ(sends.got.size(), 1u);
  }
  // With a connection: the same rate again, at least every keepAlive.
  link.storeHelperPipe(std::make_shared<NullPipe>());
  Sends held;
  std::stop_source stop2;
  std::jthread w2([&] {
    // The function is a temporary bound to a reference, which is fine here because it lives until
    // this call returns.
    link.viewerCountWatcher(src, [&](uint32_t fps, bool active) {
      // The rate really goes through the link to the held pipe and is recorded besides; the
      // watcher gets the link's own status, not the recorder's.
      auto st = link.sendSetRateToCurrentPipe(fps, active);
      (void)held.fn()(fps, active);
      return st;
    }, stop2.get_token());
  });
  // Four sends give three gaps to measure, about 100 ms + 3 * 300 ms at these timings.
  ASSERT_TRUE(held.WaitCount(4, 10s));
  stop2.request_stop();
  w2.join();
  // Only after the join, so the watcher does not lose its connection while still running.
  link.storeHelperPipe(nullptr);
  std::lock_guard lk(held.mu);
  for (size_t i = 0; i < held.got.size(); ++i) {
    // The viewer count stays at 0, so each send repeats the idle rate.
    EXPECT_EQ(std::get<0>(held.got[i]), 1u);
    EXPECT_FALSE(std::get<1>(held.got[i]));
    if (i > 0) {
      const auto gap = std::get<2>(held.got[i]) - std::get<2>(held.got[i - 1]);
      // One 20 ms tick below the keep-alive, as the times are taken in the recorder and may
      // scatter. The upper limit is wide to allow for a busy machine.
      EXPECT_GE(gap, 280ms);
      EXPECT_LE(gap, 2s);
    }
  }
}

// The members of a following capture, each opening counted; the opener
// hands out the member the test holds, or an error.
struct Members {
  // The capture under test keeps a reference to this link and its openers point into this object,
  // so the tests declare Members before the capture.
  HelperLink link{SystemSettings()};
  std::shared_ptr<Scripted> helper = std::make_shared<Scripted>(0x11), local = std::make_shared<Scripted>(0x22);
  int helperOpens = 0, localOpens = 0;
  bool helperRefuses = false;
  std::atomic<bool> secure{false};
  OpenCapture openHelper() {
    return [this]() -> Result<std::shared_ptr<vnc::Capture>> {
      // Counted before the refusal, so a failed dial counts as an opening too.
      ++helperOpens;
      if (helperRefuses) return Fail("dial helper pipe: connection refused");
      helper = std::make_shared<Scripted>(0x11);  // a fresh connection each dial
      return std::shared_ptr<vnc::Capture>(helper);
    };
  }
  // Hands out the same object at each opening, even after it was closed, so only localOpens tells
  // whether it was opened again.
  OpenCapture openLocal() {
    return [this]() -> Result<std::shared_ptr<vnc::Capture>> {
      ++localOpens;
      return std::shared_ptr<vnc::Capture>(local);
    };
  }
  std::function<bool()> isSecure() {
    return [this] { return secure.load(); };
  }
};

// Lock and unlock: the helper is dialled at each entry to the secure
// desktop and let go at its exit; from the first switch on, frames go out
// whole (each member's changes are against its own last frame).
TEST(DesktopFollowingCapture, FollowsTheInputDesktop) {
  Members m;
  desktopFollowingCapture fc(m.link, m.openLocal(), m.openHelper(), m.isSecure());
  base::CapturedLog log;
  // What one frame must look like for a given input desktop. In the fifth step the local picture
  // returns, whole, and the dials stay at 1; the sixth enters the secure desktop again and makes
  // them 2.
  struct Step {
    bool secure;
    uint8_t fill;
    bool whole, onHelper;
    int helperOpens;
  } steps[] = {
      {false, 0x22, false, false, 0}, {false, 0x22, false, false, 0}, {true, 0x11, true, true, 1},
      {true, 0x11, true, true, 1},    {false, 0x22, true, false, 1},  {true, 0x11, true, true, 2},
      {false, 0x22, true, false, 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    // The capture finds out about the change when the next frame is asked for; nothing else tells
    // it.
    m.secure = s.secure;
    vnc::BGRAFrame f;
    auto r = fc.FrameBGRA(f);
    ASSERT_TRUE(r) << "step " << i << ": " << r.error().message();
    EXPECT_EQ(f.Pix[0], s.fill) << "step " << i;
    // The scripted members answer with a rectangle and authoritative, so this is true only where
    // the capture replaced that answer with a whole frame.
    EXPECT_EQ(!r->authoritative && r->rects.empty(), s.whole) << "step " << i;
    EXPECT_EQ(fc.OnHelper(), s.onHelper) << "step " << i;
    EXPECT_EQ(m.helperOpens, s.helperOpens) << "step " << i;
    ++i;
  }
  EXPECT_EQ(m.localOpens, 1) << "the local capture is kept while the helper shows";
  // This is the connection of the second dial, closed by the last step; the first one is no longer
  // held by the test.
  EXPECT_EQ(m.helper->closed, 1) << "the helper let go at the unlock";
  EXPECT_TRUE(log.Contains("[screenshare-worker] the secure desktop has the input: frames from the helper"));
  EXPECT_TRUE(log.Contains("[screenshare-worker] the input desktop is the user's again: frames from the worker's own "
                           "capture"));
  fc.Close();
  EXPECT_EQ(m.local->closed, 1);
  vnc::BGRAFrame f;
  EXPECT_FALSE(fc.FrameBGRA(f)) << "nothing after Close";
}

// A member that cannot be opened or breaks: no frame of the other member is
// shown in its place, and it is opened again only after retryOpen.
TEST(DesktopFollowingCapture, FailedMembersAreOpenedAgainLater) {
  {
    Members m;
    // Longer than the test runs, so the second and third frames fall within the pause and must not
    // dial.
    m.link.settings.retryOpen = std::chrono::hours(1);
    m.helperRefuses = true;
    m.secure = true;
    desktopFollowingCapture fc(m.link, m.openLocal(), m.openHelper(), m.isSecure());
    for (int i = 0; i < 3; ++i) {
      vnc::BGRAFrame f;
      auto r = fc.FrameBGRA(f);
      ASSERT_FALSE(r);
      // A member that cannot be opened is reported as a wait timeout, the kind of error that does
      // not make a fallback pair swap.
      EXPECT_TRUE(vnc::IsCaptureWaitTimeout(r.error())) << r.error().message();
    }
    EXPECT_EQ(m.helperOpens, 1);
    EXPECT_EQ(m.localOpens, 0) << "the compositor is not asked on the secure desktop";
    // Tells whether frames come from the helper, not whether the secure desktop wants them to.
    EXPECT_FALSE(fc.OnHelper());
  }
  Members m;
  // No pause, so a broken member is opened again at the very next frame.
  m.link.settings.retryOpen = std::chrono::milliseconds(0);
  desktopFollowingCapture fc(m.link, m.openLocal(), m.openHelper(), m.isSecure());
  // The openings are totals so far. Step 1 breaks the helper and leaves its count at 1; step 2
  // dials again and makes it 2. Step 3 opens the local member for the first time, where it breaks,
  // and step 4 opens it again.
  struct Step {
    bool secure;
    std::optional<std::string> helperError, localError;
    std::optional<uint8_t> fill;  // none: the error comes back
    int helperOpens, localOpens;
  } steps[] = {
      {true, std::nullopt, std::nullopt, 0x11, 1, 0},
      {true, "remote-capture: helper pipe broken", std::nullopt, std::nullopt, 1, 0},
      {true, std::nullopt, std::nullopt, 0x11, 2, 0},
      // The compositor closed its session while locked.
      {false, std::nullopt, "compositor screen-cast: stream ended", std::nullopt, 2, 1},
      {false, std::nullopt, std::nullopt, 0x22, 2, 2},
  };
  int i = 0;
  for (const auto& s : steps) {
    m.secure = s.secure;
    if (s.helperError) {
      // Queued on the connection the capture holds now; a redial would bring a new object with an
      // empty queue.
      m.helper->errors.push_back(Error(*s.helperError));
    }
    if (s.localError) m.local->errors.push_back(Error(*s.localError));
    // Kept because a redial replaces m.helper, and the check below is about the connection that
    // broke.
    auto before = m.helper;
    vnc::BGRAFrame f;
    auto r = fc.FrameBGRA(f);
    if (s.fill) {
      ASSERT_TRUE(r) << "step " << i << ": " << r.error().message();
      EXPECT_EQ(f.Pix[0], *s.fill) << "step " << i;
    } else {
      ASSERT_FALSE(r) << "step " << i;
      // When an open member breaks, its own error reaches the caller once, unlike a failed
      // opening, which looks like a timeout.
      EXPECT_EQ(r.error().message(), s.helperError ? *s.helperError : *s.localError) << "step " << i;
    }
    if (s.helperError) {
      EXPECT_EQ(before->closed, 1) << "a broken helper connection is closed";
    }
    EXPECT_EQ(m.helperOpens, s.helperOpens) << "step " << i;
    EXPECT_EQ(m.localOpens, s.localOpens) << "step " << i;
    ++i;
  }
}

// Before any member gave a picture the capture has no size and says why;
// once one did, its size stays while a broken member is opened again, so a
// viewer that connects meanwhile is served, not turned away.
TEST(DesktopFollowingCapture, HasNoSizeBeforeItsFirstPictureAndKeepsItAfter) {
  HelperLink link(SystemSettings());
  // Lets the second Bounds call try again at once after the first was refused.
  link.settings.retryOpen = std::chrono::milliseconds(0);
  int opens = 0;
  bool refuse = true;
  auto local = std::make_shared<Scripted>(0x22);
  desktopFollowingCapture fc(
      link,
      [&]() -> Result<std::shared_ptr<vnc::Capture>> {
        ++opens;
        if (refuse) return Fail("compositor screen-cast: org.gnome.Mutter.RemoteDesktop.CreateSession: Timeout was reached");
        return std::shared_ptr<vnc::Capture>(local);
      },
      nullptr, [] { return false; });
  // Asking for the size tries to open the member; this is the first opening, and it is refused.
  EXPECT_TRUE(fc.Bounds().Empty());
  EXPECT_EQ(fc.WhyNoPicture(),
            "local capture unavailable: compositor screen-cast: org.gnome.Mutter.RemoteDesktop.CreateSession: Timeout was "
            "reached");
  refuse = false;
  // The second opening succeeds and gives the size, which also clears the reason.
  EXPECT_EQ(fc.Bounds(), (vnc::Rect{0, 0, 8, 4}));
  EXPECT_EQ(fc.WhyNoPicture(), "");
  // The member breaks and cannot be opened again for now.
  refuse = true;
  // Set before the member breaks, so that the pause after the break is the long one and the next
  // Bounds call does not open anything.
  link.settings.retryOpen = std::chrono::hours(1);
  local->errors.push_back(Error("compositor: capture closed"));
  vnc::BGRAFrame f;
  EXPECT_FALSE(fc.FrameBGRA(f));
  EXPECT_EQ(fc.Bounds(), (vnc::Rect{0, 0, 8, 4})) << "the last picture's size stays";
  // One refused and one successful opening, both from Bounds; neither WhyNoPicture nor the broken
  // frame added another.
  EXPECT_EQ(opens, 2);
  fc.Close();
}

// Input goes to the helper only while the secure desktop has the input and
// a helper connection is held.
TEST(DesktopFollowingInput, GoesWhereTheCaptureIs) {
  auto helper = std::make_shared<ScriptedInput>();
  auto local = std::make_shared<ScriptedInput>();
  bool secure = false, connected = true;
  // Both questions are asked through references to the test's variables, so each step can change
  // the answers under the same input object.
  desktopFollowingInput in(
      local, [&]() -> std::shared_ptr<vnc::Input> { return connected ? helper : nullptr; }, [&] { return secure; });
  struct Step {
    bool secure, connected;
    const char* to;
  } steps[] = {{false, true, "local"}, {true, true, "helper"}, {true, false, "local"}, {false, false, "local"}};
  // Also serves as the coordinates, so the last recorded move cannot be mistaken for one of an
  // earlier step.
  int n = 0;
  for (const auto& s : steps) {
    secure = s.secure;
    connected = s.connected;
    ASSERT_TRUE(in.MoveMouse(n, n));
    // Compared as a string, since comparing the bare pointers would not compare the text. `got`
    // refers to the chosen list itself, not to a copy.
    auto& got = std::string(s.to) == "helper" ? helper->got : local->got;
    ASSERT_FALSE(got.empty()) << "step " << n;
    EXPECT_EQ(got.back(), fmt::format("move {} {}", n, n)) << "step " << n;
    ++n;
  }
  // One and three add up to the four moves sent, so no event went to both inputs.
  EXPECT_EQ(helper->got.size(), 1u);
  EXPECT_EQ(local->got.size(), 3u);
  ASSERT_TRUE(in.Close());
  EXPECT_EQ(local->closed, 1);
}

// On a compositor desktop the factory dials no helper until the secure
// desktop has the input.
TEST(InstallFactories, CompositorDesktopFollowsTheInputDesktop) {
  HelperLink link(SystemSettings());
  link.settings.retryOpen = std::chrono::hours(1);
  auto local = std::make_shared<Scripted>(0x22);
  bool secure = false;
  link.settings.onCompositor = [] { return true; };
  link.settings.secureDesktop = [&] { return secure; };
  link.settings.localCapture = [&]() -> Result<std::shared_ptr<vnc::Capture>> {
    return std::shared_ptr<vnc::Capture>(local);
  };
  // This pipe does not exist, yet the start succeeds: a dial at this point would have failed.
  auto cap = link.newHelperBackedCapture("/nonexistent/qmesh-pipe", "qmesh-none", std::string(64, 'a'));
  ASSERT_TRUE(cap) << cap.error().message();
  // Shows which kind of pair the factory made; `cap` still owns it.
  auto* fc = dynamic_cast<desktopFollowingCapture*>(cap->get());
  ASSERT_NE(fc, nullptr);
  vnc::BGRAFrame f;
  ASSERT_TRUE(fc->FrameBGRA(f));
  EXPECT_EQ(f.Pix[0], 0x22);
  base::CapturedLog log;
  secure = true;
  auto r = fc->FrameBGRA(f);
  ASSERT_FALSE(r);
  // The failed dial is seen by the host as no new frame, and the local picture is not shown in its
  // place.
  EXPECT_TRUE(vnc::IsCaptureWaitTimeout(r.error()));
  EXPECT_TRUE(log.Contains("[screenshare-worker] helper unavailable: dial helper pipe:")) << log.Text();
  // A failed dial must leave no connection in the link, or input and rates would be sent to it.
  EXPECT_EQ(link.loadHelperPipe(), nullptr);
  fc->Close();
}

// A Wayland session just signed in to: its compositor answers some looks
// later, or never (a compositor that is not GNOME's). The start waits for
// it, then follows the input desktop; where none comes it fails with the
// local capture's reason, never the helper's frames of a desktop the
// helper cannot show.
TEST(InstallFactories, ASessionsCompositorIsAwaitedAtTheStart) {
  struct Case {
    const char* name;
    int upAfter;  // looks until the compositor answers; -1: never
    bool following;
  } cases[] = {{"up at once", 0, true}, {"up a few looks later", 3, true}, {"never up", -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperLink link(SystemSettings());
    link.settings.retryOpen = std::chrono::hours(1);
    int looks = 0;
    // Room for about twenty looks of 10 ms, far more than the four the slowest successful case
    // needs.
    link.settings.compositorWait = std::chrono::milliseconds(200);
    link.settings.compositorWaitStep = std::chrono::milliseconds(10);
    link.settings.inputOnCompositorSession = [] { return true; };
    // The look is counted after the comparison: with upAfter 3, looks 0, 1 and 2 say no and the
    // fourth says yes, as do later ones. With -1 the first half fails and nothing is counted.
    link.settings.onCompositor = [&] { return c.upAfter >= 0 && looks++ >= c.upAfter; };
    link.settings.localCapture = [&]() -> Result<std::shared_ptr<vnc::Capture>> {
      if (c.upAfter < 0) return Fail("session 29 is a Wayland session whose compositor lacks org.gnome.Mutter.ScreenCast");
      return std::shared_ptr<vnc::Capture>(std::make_shared<Scripted>(0x33));
    };
    base::CapturedLog log;
    auto cap = link.newHelperBackedCapture("/nonexistent/qmesh-pipe", "qmesh-none", std::string(64, 'a'));
    if (c.following) {
      ASSERT_TRUE(cap) << cap.error().message();
      auto* fc = dynamic_cast<desktopFollowingCapture*>(cap->get());
      ASSERT_NE(fc, nullptr);
      vnc::BGRAFrame f;
      ASSERT_TRUE(fc->FrameBGRA(f));
      EXPECT_EQ(f.Pix[0], 0x33);
      // The wait is logged only if the first look finds no compositor.
      EXPECT_EQ(log.Contains("waiting up to 200 ms"), c.upAfter > 0) << log.Text();
      fc->Close();
    } else {
      ASSERT_FALSE(cap);
      EXPECT_EQ(cap.error().message(), "session 29 is a Wayland session whose compositor lacks org.gnome.Mutter.ScreenCast");
      // The error keeps the local capture's text but can still be recognised by kind, which is
      // what lets the worker try the start again.
      EXPECT_TRUE(cap.error().Is(ErrCompositorNotUp));
      EXPECT_FALSE(log.Contains("helper dial")) << log.Text();
    }
  }
}

// A new link holds no pipe, so a send returns an error rather than passing for done.
TEST(SendSetRate, NeedsAConnection) {
  HelperLink link(SystemSettings());
  EXPECT_EQ(link.sendSetRateToCurrentPipe(30, true).error().message(), "no helper pipe dialled");
}

}  // namespace
}  // namespace qmesh::screenshare::helperbacked
