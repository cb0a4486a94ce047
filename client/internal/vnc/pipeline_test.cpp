// The server's shared capture pipeline: one capture for every connection,
// frames shared read-only, and each connection's changes since its own
// previous frame.
#include <gtest/gtest.h>
#include <poll.h>

#include "client/internal/vnc/dirty.h"
#include "client/internal/vnc/fake_capture_test.h"
#include "client/internal/vnc/pipeline.h"

namespace qmesh::vnc {
namespace {

struct Pipe {
  FakeCapture cap{8, 8};
  EventSet wake;
  CapturePipeline p{&cap, nullptr, false};
  std::unique_ptr<CapturePipeline::Consumer> c = p.Subscribe(&wake, 1);
};

TEST(CapturePipeline, NothingBeforeTheFirstPublication) {
  Pipe t;
  TakenFrame none = t.p.Subscribe(nullptr, 0)->Take();
  EXPECT_FALSE(none.frame);
  EXPECT_FALSE(none.isWaitTimeout);
  EXPECT_FALSE(none.err);
  t.p.StepForTest();
  EXPECT_EQ(t.wake.Take(1), 1u);
  TakenFrame f = t.c->Take();
  ASSERT_TRUE(f.frame);
  EXPECT_EQ(f.rects, std::vector<Rect>{(Rect{0, 0, 8, 8})});
  // A second take without a publication: nothing new.
  TakenFrame again = t.c->Take();
  EXPECT_FALSE(again.frame);
  EXPECT_TRUE(again.isWaitTimeout);
}

TEST(CapturePipeline, NewerFrameReplacesUntakenOneAndCarriesItsChanges) {
  Pipe t;
  t.p.StepForTest();
  ASSERT_TRUE(t.c->Take().frame);
  t.cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 2, 2}}});
  t.cap.Push({std::nullopt, std::vector<Rect>{{4, 4, 6, 6}}});
  t.p.StepForTest();
  t.p.StepForTest();
  TakenFrame f = t.c->Take();
  ASSERT_TRUE(f.frame);
  EXPECT_TRUE(f.listed);
  EXPECT_EQ(f.frame->seq, 3u);
  EXPECT_EQ(f.rects, (std::vector<Rect>{{0, 0, 2, 2}, {4, 4, 6, 6}}));
  auto [produced, delivered] = t.c->Stats();
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(delivered, 2u);
}

TEST(CapturePipeline, ListlessCapturesAreComparedOnceForEveryone) {
  Pipe t;
  auto other = t.p.Subscribe(nullptr, 0);
  t.p.StepForTest();
  ASSERT_TRUE(t.c->Take().frame);
  ASSERT_TRUE(other->Take().frame);
  // An unchanged listless frame publishes nothing.
  t.p.StepForTest();
  EXPECT_TRUE(t.c->Take().isWaitTimeout);
  t.cap.Fill(Rect{1, 1, 2, 2}, 9, 9, 9);
  t.p.StepForTest();
  TakenFrame a = t.c->Take(), b = other->Take();
  ASSERT_TRUE(a.frame);
  EXPECT_FALSE(a.listed);
  EXPECT_EQ(a.rects, std::vector<Rect>{(Rect{0, 0, 8, 8})});  // one 64 x 64 tile
  // Both connections hold the very same frame, not copies.
  EXPECT_EQ(a.frame.get(), b.frame.get());
  EXPECT_EQ(t.cap.calls, 3);
}

TEST(CapturePipeline, EachConsumerGetsEverythingSinceItsOwnPreviousTake) {
  FakeCapture cap(100, 100);
  CapturePipeline p(&cap, nullptr, false);
  auto a = p.Subscribe(nullptr, 0), b = p.Subscribe(nullptr, 0);
  p.StepForTest();
  ASSERT_TRUE(a->Take().frame);
  ASSERT_TRUE(b->Take().frame);
  const std::vector<Rect> burst{{10, 10, 20, 20}, {50, 0, 60, 4}, {0, 90, 5, 100}};
  for (const Rect& r : burst) {
    cap.Push({std::nullopt, std::vector<Rect>{r}});
    p.StepForTest();
    TakenFrame ta = a->Take();  // a takes every frame, b none of them
    ASSERT_TRUE(ta.frame);
    EXPECT_EQ(ta.rects, std::vector<Rect>{r});
  }
  TakenFrame tb = b->Take();
  ASSERT_TRUE(tb.frame);
  EXPECT_TRUE(tb.listed);
  EXPECT_EQ(tb.rects, CoalesceKernelRects(burst, Rect{0, 0, 100, 100}));
  // The same places changing in capture after capture go once each; one
  // inside another goes with it.
  const std::vector<Rect> again{{10, 10, 20, 20}, {50, 0, 60, 4}, {12, 12, 14, 14}};
  for (const Rect& r : again) {
    cap.Push({std::nullopt, std::vector<Rect>{r, {0, 90, 5, 100}}});
    p.StepForTest();
  }
  EXPECT_EQ(b->Take().rects, (std::vector<Rect>{{50, 0, 60, 4}, {10, 10, 20, 20}, {0, 90, 5, 100}}));
  // A consumer further behind than the kept lists gets the whole frame.
  for (size_t i = 0; i < CapturePipeline::kHistory + 1; i++) {
    cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 1, 1}}});
    p.StepForTest();
  }
  EXPECT_EQ(b->Take().rects, std::vector<Rect>{(Rect{0, 0, 100, 100})});
}

TEST(CapturePipeline, WaitTimeoutsErrorsAndPointerNotices) {
  struct Case {
    const char* name;
    Error err;
    bool waitTimeout;
  };
  const Error wt = MakeWaitTimeoutError("dxgi: AcquireNextFrame timeout (no change)");
  const std::vector<Case> cases = {
      {"plain wait timeout", wt, true},
      {"wrapped wait timeout is an error", Wrap(wt, "outer"), false},
      {"other error", Error("boom"), false},
  };
  for (const auto& c : cases) {
    Pipe t;
    t.p.StepForTest();
    ASSERT_TRUE(t.c->Take().frame);
    t.cap.Push({c.err, std::nullopt});
    t.p.StepForTest();
    TakenFrame f = t.c->Take();
    EXPECT_FALSE(f.frame) << c.name;
    EXPECT_EQ(f.isWaitTimeout, c.waitTimeout) << c.name;
    EXPECT_EQ(f.err.has_value(), !c.waitTimeout) << c.name;
    // A failure is reported once.
    EXPECT_TRUE(t.c->Take().isWaitTimeout) << c.name;
  }
  // An exact empty list (only the pointer moved): the same frame, no change.
  Pipe t;
  t.p.StepForTest();
  TakenFrame first = t.c->Take();
  t.cap.Push({std::nullopt, std::vector<Rect>{}});
  t.p.StepForTest();
  TakenFrame ptr = t.c->Take();
  ASSERT_TRUE(ptr.frame);
  EXPECT_EQ(ptr.frame.get(), first.frame.get());
  EXPECT_TRUE(ptr.rects.empty());
  EXPECT_TRUE(ptr.listed);
}

TEST(CapturePipeline, NothingNewNeverHidesAnUntakenFrame) {
  Pipe t;
  t.p.StepForTest();
  ASSERT_TRUE(t.c->Take().frame);
  t.cap.Push({std::nullopt, std::vector<Rect>{{1, 1, 3, 3}}});
  t.cap.Push({MakeWaitTimeoutError("no change"), std::nullopt});
  t.cap.Push({Error("transient"), std::nullopt});
  t.p.StepForTest();
  t.p.StepForTest();
  t.p.StepForTest();
  TakenFrame f = t.c->Take();
  ASSERT_TRUE(f.frame);
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.rects, (std::vector<Rect>{{1, 1, 3, 3}}));
}

TEST(CapturePipeline, FrameOnlyCaptureConvertsWithOpaqueAlpha) {
  struct RGBA : Capture {
    Rect Bounds() override { return Rect{0, 0, 2, 1}; }
    Result<RGBAImage> Frame() override { return RGBAImage{{1, 2, 3, 4, 5, 6, 7, 8}, 8, Rect{0, 0, 2, 1}}; }
  } cap;
  CapturePipeline p(&cap, nullptr, false);
  auto c = p.Subscribe(nullptr, 0);
  p.StepForTest();
  TakenFrame f = c->Take();
  ASSERT_TRUE(f.frame);
  EXPECT_EQ(f.frame->bgra.Pix, (std::vector<uint8_t>{3, 2, 1, 255, 7, 6, 5, 255}));
  EXPECT_FALSE(f.listed);
}

TEST(CapturePipeline, BuffersAreReusedAndFreedWithTheLastViewer) {
  Pipe t;
  for (int i = 0; i < 5; i++) {
    t.cap.Fill(Rect{0, 0, 1, 1}, uint8_t(i + 1), 0, 0);
    t.p.StepForTest();
    ASSERT_TRUE(t.c->Take().frame);
  }
  // The replaced frames' buffers wait for reuse (at most two).
  EXPECT_GE(t.p.PooledFramesForTest(), 1u);
  EXPECT_LE(t.p.PooledFramesForTest(), 2u);
  t.c.reset();
  EXPECT_EQ(t.p.PooledFramesForTest(), 0u);
  // A viewer joining later gets the newest frame at once, whole (a
  // change-notified capture of a static screen has nothing new to give),
  // then the changes made since.
  auto late = t.p.Subscribe(nullptr, 0);
  TakenFrame kept = late->Take(true);
  ASSERT_TRUE(kept.frame);
  EXPECT_EQ(kept.rects, std::vector<Rect>{(Rect{0, 0, 8, 8})});
  EXPECT_EQ(kept.frame->bgra.Pix[0], 5);
  t.cap.Fill(Rect{0, 0, 1, 1}, 9, 0, 0);
  t.p.StepForTest();
  TakenFrame next = late->Take();
  ASSERT_TRUE(next.frame);
  EXPECT_EQ(next.rects, std::vector<Rect>{(Rect{0, 0, 8, 8})});
  EXPECT_EQ(next.frame->bgra.Pix[0], 9);
}

// A change-notified capture of a static screen: the whole screen once, then
// nothing until it changes. Its first read can be held open by the test,
// and the task's sleeps between captures are reported.
class GatedChangeCapture : public FakeCapture, public ChangeWaitCapture {
 public:
  GatedChangeCapture() : FakeCapture(8, 8) { changesOnce = true; }
  Result<FrameChanges> FrameBGRA(BGRAFrame& f) override {
    {
      std::unique_lock lk(gateMu);
      inRead = true;
      gateCv.notify_all();
      gateCv.wait(lk, [&] { return open; });
    }
    return FakeCapture::FrameBGRA(f);
  }
  void WaitForChange(int timeoutMs, int wakeFd) override {
    {
      std::lock_guard lk(gateMu);
      sleeps++;
    }
    gateCv.notify_all();
    pollfd p{wakeFd, POLLIN, 0};
    (void)::poll(&p, 1, timeoutMs);
  }
  bool ChangePending() override {
    std::lock_guard lk(mu);
    return changed;
  }
  // Waits until pred holds under gateMu (10 s at most).
  template <class P>
  bool WaitGate(P pred) {
    std::unique_lock lk(gateMu);
    return gateCv.wait_for(lk, std::chrono::seconds(10), pred);
  }
  void Open() {
    {
      std::lock_guard lk(gateMu);
      open = true;
    }
    gateCv.notify_all();
  }
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool inRead = false, open = false;
  int sleeps = 0;
};

// Waits for a publication notice that brings c a frame (bounded).
TakenFrame WaitFrame(EventSet& ev, CapturePipeline::Consumer& c, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  TakenFrame t = c.Take(true);
  while (!t.frame && SteadyClock::now() < end) {
    ev.WaitUntil(end);
    t = c.Take(true);
  }
  return t;
}

TEST(CapturePipeline, AFrameReadAsTheLastViewerLeftReachesTheNextViewer) {
  GatedChangeCapture cap;
  CapturePipeline p(&cap, nullptr);
  EventSet wa;
  auto a = p.Subscribe(&wa, 1);
  ASSERT_TRUE(cap.WaitGate([&] { return cap.inRead; }));
  // The viewer leaves while the capture reads the screen for it.
  a.reset();
  cap.Open();
  // The task sleeps once that read is done with.
  ASSERT_TRUE(cap.WaitGate([&] { return cap.sleeps > 0; }));
  EventSet wb;
  auto b = p.Subscribe(&wb, 1);
  TakenFrame t = WaitFrame(wb, *b, std::chrono::seconds(3));
  ASSERT_TRUE(t.frame) << "the screen read for the viewer that left was lost";
  EXPECT_EQ(t.rects, std::vector<Rect>{(Rect{0, 0, 8, 8})});
  b.reset();
  // And so for every later viewer while the screen stays as it is.
  for (int i = 0; i < 3; i++) {
    EventSet we;
    auto c = p.Subscribe(&we, 1);
    EXPECT_TRUE(WaitFrame(we, *c, std::chrono::seconds(3)).frame) << i;
  }
  p.Stop();
}

TEST(CapturePipeline, WaitPeriods) {
  using std::chrono::nanoseconds;
  const std::vector<std::tuple<int64_t, bool, int64_t>> cases = {
      {0, false, 33'333'333},           {-5, false, 33'333'333},          {100'000'000, false, 100'000'000},
      {1'000'000'000, true, 250'000'000}, {1'000'000'000, false, 1'000'000'000}, {0, true, 33'333'333}};
  for (auto [in, kn, want] : cases) EXPECT_EQ(CaptureWaitPeriod(in, kn), nanoseconds(want)) << in << " " << kn;
}

TEST(CapturePipeline, OneCaptureTaskForAllViewersKickedAtOnceAndStoppedOnce) {
  FakeCapture cap(8, 8);
  CapturePipeline p(&cap, nullptr);
  EventSet wa, wb;
  auto a = p.Subscribe(&wa, 1), b = p.Subscribe(&wb, 1);
  a->SetPeriod(10'000'000'000);  // only kicks make captures
  b->SetPeriod(20'000'000'000);
  ASSERT_NE(wa.WaitUntil(SteadyClock::now() + std::chrono::seconds(10)), 0u);
  ASSERT_NE(wb.WaitUntil(SteadyClock::now() + std::chrono::seconds(10)), 0u);
  EXPECT_TRUE(a->Take().frame);
  EXPECT_TRUE(b->Take().frame);
  cap.Fill(Rect{0, 0, 1, 1}, 1, 2, 3);
  b->Kick();
  b->Kick();
  // (A look before the periods were set may have left a notice without a
  // frame.)
  TakenFrame ta;
  for (int i = 0; i < 50 && !ta.frame; i++) {
    wa.WaitUntil(SteadyClock::now() + std::chrono::milliseconds(200));
    ta = a->Take();
  }
  TakenFrame tb = b->Take();
  ASSERT_TRUE(ta.frame);
  EXPECT_EQ(ta.frame.get(), tb.frame.get());
  p.Stop();
  p.Stop();
  std::lock_guard lk(cap.mu);
  EXPECT_GE(cap.calls, 2);
  EXPECT_LE(cap.calls, 4);
}

}  // namespace
}  // namespace qmesh::vnc
