// The three-slot capture pipeline and the per-pipeline damage of a shared
// capture.
#include <gtest/gtest.h>

#include "client/internal/vnc/fake_capture_test.h"

namespace qmesh::vnc {
namespace {

struct Pipe {
  FakeCapture cap{8, 8};
  EventSet wake;
  std::vector<std::string> logs;
  CapturePipeline p{&cap, nullptr, [this](std::string_view l) { logs.emplace_back(l); }, &wake, 1};
};

TEST(CapturePipeline, NothingBeforeTheFirstPublication) {
  Pipe t;
  EXPECT_EQ(t.p.Take(), nullptr);
  ASSERT_TRUE(t.p.StepForTest());
  CaptureSlot* s = t.p.Take();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->hasFrame);
  EXPECT_EQ(t.wake.Take(1), 1u);
  // A second take without a publication gives nothing and hands the slot back.
  EXPECT_EQ(t.p.Take(), nullptr);
  auto l = t.p.LayoutForTest();
  int free = 0;
  for (auto* f : l.free) free += f != nullptr;
  EXPECT_EQ(free, 3);
  EXPECT_TRUE(t.logs.empty());
}

TEST(CapturePipeline, NewerFrameReplacesUntakenOneAndCarriesItsChanges) {
  Pipe t;
  t.cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 2, 2}}});
  t.cap.Push({std::nullopt, std::vector<Rect>{{4, 4, 6, 6}}});
  ASSERT_TRUE(t.p.StepForTest());
  ASSERT_TRUE(t.p.StepForTest());
  CaptureSlot* s = t.p.Take();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->dirtyValid);
  EXPECT_EQ(s->rects, (std::vector<Rect>{{0, 0, 2, 2}, {4, 4, 6, 6}}));
  auto [produced, delivered] = t.p.Stats();
  EXPECT_EQ(produced, 2u);
  EXPECT_EQ(delivered, 1u);
}

TEST(CapturePipeline, ListlessFrameAfterListedOneIsNotAuthoritative) {
  Pipe t;
  t.cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 2, 2}}});
  t.cap.Push({});
  t.p.StepForTest();
  t.p.StepForTest();
  CaptureSlot* s = t.p.Take();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->dirtyValid);
}

TEST(CapturePipeline, WaitTimeoutsAndErrors) {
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
    t.cap.Push({c.err, std::nullopt});
    t.p.StepForTest();
    CaptureSlot* s = t.p.Take();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->isWaitTimeout, c.waitTimeout) << c.name;
    EXPECT_EQ(s->err.has_value(), !c.waitTimeout) << c.name;
    EXPECT_TRUE(wt.Is(ErrNoNewFrame));
    EXPECT_FALSE(IsCaptureWaitTimeout(Wrap(wt, "outer")));
  }
}

TEST(CapturePipeline, NothingNewNeverHidesAnUntakenFrame) {
  Pipe t;
  t.cap.Push({std::nullopt, std::vector<Rect>{{1, 1, 3, 3}}});
  t.cap.Push({MakeWaitTimeoutError("no change"), std::nullopt});
  t.cap.Push({Error("transient"), std::nullopt});
  t.p.StepForTest();
  t.p.StepForTest();
  t.p.StepForTest();
  CaptureSlot* s = t.p.Take();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->hasFrame);
  EXPECT_FALSE(s->err);
  EXPECT_FALSE(s->isWaitTimeout);
  EXPECT_EQ(s->rects, (std::vector<Rect>{{1, 1, 3, 3}}));
  EXPECT_TRUE(t.logs.empty());
}

TEST(CapturePipeline, FrameOnlyCaptureConvertsWithOpaqueAlpha) {
  struct RGBA : Capture {
    Rect Bounds() override { return Rect{0, 0, 2, 1}; }
    Result<RGBAImage> Frame() override { return RGBAImage{{1, 2, 3, 4, 5, 6, 7, 8}, 8, Rect{0, 0, 2, 1}}; }
  } cap;
  EventSet wake;
  CapturePipeline p(&cap, nullptr, nullptr, &wake, 1);
  p.StepForTest();
  CaptureSlot* s = p.Take();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bgra.Pix, (std::vector<uint8_t>{3, 2, 1, 255, 7, 6, 5, 255}));
  EXPECT_FALSE(s->dirtyValid);
}

TEST(CapturePipeline, WaitPeriods) {
  using std::chrono::nanoseconds;
  const std::vector<std::tuple<int64_t, bool, int64_t>> cases = {
      {0, false, 33'333'333},           {-5, false, 33'333'333},          {100'000'000, false, 100'000'000},
      {1'000'000'000, true, 250'000'000}, {1'000'000'000, false, 1'000'000'000}, {0, true, 33'333'333}};
  for (auto [in, kn, want] : cases) EXPECT_EQ(CaptureWaitPeriod(in, kn), nanoseconds(want)) << in << " " << kn;
}

TEST(CapturePipeline, KickCapturesAtOnceAndStopIsIdempotent) {
  Pipe t;
  t.p.SetPeriod(10'000'000'000);  // only kicks make captures
  t.p.Start(base::Context::Background());
  ASSERT_NE(t.wake.WaitUntil(SteadyClock::now() + std::chrono::seconds(10)), 0u);
  EXPECT_NE(t.p.Take(), nullptr);
  t.p.Kick();
  t.p.Kick();
  ASSERT_NE(t.wake.WaitUntil(SteadyClock::now() + std::chrono::seconds(10)), 0u);
  EXPECT_NE(t.p.Take(), nullptr);
  t.p.Stop();
  t.p.Stop();
  std::lock_guard lk(t.cap.mu);
  EXPECT_GE(t.cap.calls, 2);
  EXPECT_LE(t.cap.calls, 3);
}

TEST(DamageHub, EachPipelineSeesEveryChangeSinceItsOwnFrame) {
  FakeCapture cap(100, 100);
  DamageHub hub(&cap);
  auto a = hub.Subscribe(), b = hub.Subscribe();
  BGRAFrame fa, fb;
  cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 100, 100}}});
  cap.Push({std::nullopt, std::vector<Rect>{{0, 0, 100, 100}}});
  ASSERT_TRUE(a->FrameBGRA(fa));
  ASSERT_TRUE(b->FrameBGRA(fb));
  // A takes a change B has not seen; then B's capture finds nothing new.
  cap.Push({std::nullopt, std::vector<Rect>{{10, 10, 20, 20}}});
  auto ra = a->FrameBGRA(fa);
  ASSERT_TRUE(ra);
  // A also gets what B's first capture reported after A's.
  EXPECT_EQ(ra->rects, (std::vector<Rect>{{0, 0, 100, 100}, {10, 10, 20, 20}}));
  cap.Fill(Rect{10, 10, 20, 20}, 9, 9, 9);
  cap.Push({MakeWaitTimeoutError("no change"), std::nullopt});
  auto rb = b->FrameBGRA(fb);
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_TRUE(rb->authoritative);
  EXPECT_EQ(rb->rects, (std::vector<Rect>{{10, 10, 20, 20}}));
  EXPECT_EQ(fb.Pix, fa.Pix);
  // A listless capture by one makes the other compare frames itself.
  cap.Push({});
  ASSERT_TRUE(a->FrameBGRA(fa));
  cap.Push({std::nullopt, std::vector<Rect>{}});
  auto rb2 = b->FrameBGRA(fb);
  ASSERT_TRUE(rb2);
  EXPECT_FALSE(rb2->authoritative);
}

}  // namespace
}  // namespace qmesh::vnc
