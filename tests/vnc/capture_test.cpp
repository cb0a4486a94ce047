// The change-notified capture and the back-end chain on a private Xvfb: exact
// change lists against known drawings, frames against the root's own image,
// the switches and their log lines, and the library capture's edge cases.
#include <cstring>
#include <thread>

#include "base/log.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/dirty.h"
#include "client/internal/vnc/pipeline.h"
#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

using vnc::Rect;

// Helpers for tests that draw on the fixture's display and hold the captured frame against the
// root's own image.
class ChangeCapture : public ServedDisplay {
 protected:
  // A failure is recorded here without ending the test and null is returned, so each caller must
  // check the pointer before using it.
  std::shared_ptr<vnc::dxgiCapture> Open(const vnc::CaptureOptions& options = {}) {
    auto c = vnc::newDXGICapture(options);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  // The next result that is not a wait timeout (bounded: 200 waits).
  template <typename C>
  static Result<vnc::FrameChanges> NextChange(C& c, vnc::BGRAFrame& f) {
    for (int i = 0; i < 200; i++) {
      auto r = c.FrameBGRA(f);
      // Only a wait timeout is worth another try; a frame or any other error goes straight back to
      // the caller.
      if (r || !vnc::IsCaptureWaitTimeout(r.error())) return r;
    }
    return Fail("no change within 200 waits");
  }
  // Takes the frame by value because it alters the pixels before comparing. An ASSERT here leaves
  // only this helper, and the test that called it goes on.
  void ExpectFrameIsRoot(vnc::BGRAFrame f) {
    auto root = RootImage(x_->display(), W, H);
    ASSERT_TRUE(root);
    ASSERT_EQ(f.Pix.size(), root->size());
    // The fourth byte of each pixel is no part of the picture; it is zeroed to match the root
    // image, so the comparison rests on the colours alone.
    for (size_t i = 3; i < f.Pix.size(); i += 4) f.Pix[i] = 0;
    EXPECT_TRUE(f.Pix == *root);
  }
};

// Takes the whole first frame, then draws known rectangles and expects exactly those back, and
// ends with the static and the closed capture. The order matters: until the first frame has been
// read, a change list has nothing to build on.
TEST_F(ChangeCapture, FirstFrameWholeThenExactRectanglesOfWhatWasDrawn) {
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 3));
  auto cap = Open();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->Bounds(), (Rect{0, 0, W, H}));
  EXPECT_EQ(cap->adapterIdx(), 0u);
  EXPECT_NE(dynamic_cast<vnc::KernelNotifyCapture*>(cap.get()), nullptr);
  vnc::BGRAFrame f;
  auto first = cap->FrameBGRA(f);
  ASSERT_TRUE(first) << first.error().message();
  // The first frame does not claim an exact change list; it reports the whole screen as one
  // rectangle.
  EXPECT_FALSE(first->authoritative);
  EXPECT_EQ(first->rects, std::vector<Rect>{(Rect{0, 0, W, H})});
  ExpectFrameIsRoot(f);

  struct Case {
    const char* name;
    std::vector<Rect> drawn;
    std::vector<Rect> want;
  };
  // Rectangles are x0, y0, x1, y1 with the far edges left out, on a 1920x1080 screen. The one
  // partly outside is cut from 50x30 to the 20x10 that is visible, and the stacked pair, 10 and 20
  // rows high over the same columns, becomes one of 30 rows.
  const std::vector<Case> cases{
      {"one small", {{10, 20, 42, 36}}, {{10, 20, 42, 36}}},
      {"single pixel", {{1919, 1079, 1920, 1080}}, {{1919, 1079, 1920, 1080}}},
      {"partly outside", {{1900, 1070, 1950, 1100}}, {{1900, 1070, 1920, 1080}}},
      {"two apart", {{100, 100, 110, 110}, {500, 600, 520, 640}}, {{100, 100, 110, 110}, {500, 600, 520, 640}}},
      {"stacked same columns", {{300, 300, 340, 310}, {300, 310, 340, 330}}, {{300, 300, 340, 330}}},
  };
  uint32_t colour = 0x102030;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Rect& r : c.drawn) {
      // The multiplication wraps in 32 bits, and the mask below keeps 24 of them. With this
      // multiplier and an odd addend two successive colours always differ, so a rectangle drawn
      // right after another never repeats its colour.
      colour = colour * 1664525u + 1013904223u;
      ASSERT_TRUE(FillRect(x_->display(), r.x0, r.y0, r.W(), r.H(), colour & 0xffffff));
    }
    // Changes may come in more than one frame; gather until all are covered.
    std::vector<Rect> got;
    // Coverage is counted in pixels: the stacked case wants 40 x 30 = 1200. The loop stops once
    // that many are reported, or after five changes.
    int64_t covered = 0, want = 0;
    for (const Rect& r : c.want) want += r.Area();
    for (int i = 0; i < 5 && covered < want; i++) {
      auto r = NextChange(*cap, f);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->authoritative);
      got.insert(got.end(), r->rects.begin(), r->rects.end());
      // The sum starts again from zero each round because it runs over everything in `got`, not
      // just the newest rectangles.
      covered = 0;
      for (const Rect& g : got)
        for (const Rect& w : c.want) covered += g.Intersect(w).Area();
    }
    // The pixel count only tells when to stop gathering; this comparison checks the shape, and
    // would show any area reported beyond what was drawn.
    EXPECT_EQ(vnc::CoalesceKernelRects(got, Rect{0, 0, W, H}), c.want);
    ExpectFrameIsRoot(f);
  }
  // A static screen: wait timeouts, each recognised by the pipeline.
  for (int i = 0; i < 5; i++) {
    auto r = cap->FrameBGRA(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(vnc::IsCaptureWaitTimeout(r.error()));
    EXPECT_TRUE(r.error().Is(vnc::ErrNoNewFrame));
    EXPECT_EQ(r.error().message(), "dxgi: AcquireNextFrame timeout (no change)");
  }
  // Frame() follows the same rule as FrameBGRA: with nothing new it returns ErrNoNewFrame instead
  // of the old picture.
  auto img = cap->Frame();
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().Is(vnc::ErrNoNewFrame));
  // The pipeline never waits longer than 250 ms between captures of it.
  EXPECT_EQ(vnc::CaptureWaitPeriod(1'000'000'000, true), std::chrono::milliseconds(250));
  // Close may be called twice. After it, a read must fail with its own error, which cannot be
  // mistaken for a wait timeout.
  cap->Close();
  cap->Close();
  auto closed = cap->FrameBGRA(f);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "dxgi: capture closed");
}

// What a client draws while a capture reads its changes belongs to the same
// frame: a viewer never gets half of a frame that was being painted.
TEST_F(ChangeCapture, DrawingDuringTheReadIsInTheSameFrame) {
  // The whole first frame is consumed up front, so each case below starts from a settled screen
  // and sees only its own drawing.
  auto cap = Open();
  ASSERT_TRUE(cap);
  vnc::BGRAFrame f;
  ASSERT_TRUE(cap->FrameBGRA(f));  // the whole first frame
  struct Case {
    const char* name;
    int drawsDuringRead;  // rounds in which the client draws again
    // Each drawing calls for one more read and the last read finds nothing new, hence draws + 1:
    // three bands give at most four calls. The endless client is cut off at 32.
    int wantCallsAtMost;
  };
  const std::vector<Case> cases{
      {"nothing drawn meanwhile", 0, 1},
      {"one more band", 1, 2},
      {"three more bands", 3, 4},
      {"a client that never stops is followed a short while only", 1000, 32},
  };
  uint32_t colour = 0x405060;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0, drawn = 0;
    std::vector<Rect> want{{0, 0, W, 16}};
    // The capture calls this while it reads, which lets the test draw at exactly that moment. The
    // ASSERT inside leaves only the lambda, not the test.
    cap->DrawDuringReadForTest([&] {
      calls++;
      if (drawn >= c.drawsDuringRead) return;
      // Bands are 16 rows high and band 0 is drawn before the read. The remainder keeps y between
      // 16 and 960, so the lowest band ends at row 976, still on the screen.
      const int y = 16 * (1 + drawn % 60);
      colour = colour * 1664525u + 1013904223u;
      ASSERT_TRUE(FillRect(x_->display(), 0, y, W, 16, colour & 0xffffff));
      want.push_back(Rect{0, y, W, y + 16});
      drawn++;
    });
    colour = colour * 1664525u + 1013904223u;
    ASSERT_TRUE(FillRect(x_->display(), 0, 0, W, 16, colour & 0xffffff));
    auto r = NextChange(*cap, f);
    // The hook refers to locals of this round, so it is removed before the ASSERT below can leave
    // the scope, and before the last read, which must find a quiet screen.
    cap->DrawDuringReadForTest(nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, c.wantCallsAtMost);
    // Everything drawn up to the last read is in this frame and its list.
    ExpectFrameIsRoot(f);
    // Both lists are merged first, since the capture may split the area differently. With three
    // extra bands the drawn list becomes one rectangle, 64 rows high.
    EXPECT_EQ(vnc::CoalesceKernelRects(r->rects, Rect{0, 0, W, H}), vnc::CoalesceKernelRects(want, Rect{0, 0, W, H}));
    // Changes already delivered must not come a second time, so the next read has to time out.
    auto after = cap->FrameBGRA(f);
    ASSERT_FALSE(after);
    EXPECT_TRUE(vnc::IsCaptureWaitTimeout(after.error()));
  }
}

// Viewer a takes after each drawing and viewer b only at the end. What a takes must not be lost to
// b, whose single take has to cover the whole burst.
TEST_F(ChangeCapture, TwoViewersOfOnePipelineEachSeeEveryChange) {
  auto cap = Open();
  ASSERT_TRUE(cap);
  // The test moves this pipeline on by hand with StepForTest, so it decides what has been captured
  // when each viewer takes.
  vnc::CapturePipeline pipe(cap.get(), nullptr, false);
  auto a = pipe.Subscribe(nullptr, 0), b = pipe.Subscribe(nullptr, 0);
  pipe.StepForTest();  // the first frame: whole
  // Both viewers take the first whole frame here; otherwise it would cover the burst and hide a
  // missing rectangle.
  ASSERT_TRUE(a->Take().frame);
  vnc::TakenFrame first = b->Take();
  ASSERT_TRUE(first.frame);
  EXPECT_EQ(first.rects, std::vector<Rect>{(Rect{0, 0, W, H})});
  ExpectFrameIsRoot(first.frame->bgra);
  const std::vector<Rect> burst{{5, 5, 9, 9}, {700, 30, 760, 34}, {1200, 900, 1203, 960}, {40, 1000, 90, 1010}};
  uint32_t colour = 0xabcdef;
  for (const Rect& r : burst) {
    ASSERT_TRUE(FillRect(x_->display(), r.x0, r.y0, r.W(), r.H(), colour ^= 0x5a5a5a));
    // Only viewer a takes during the burst; a change may come in more than
    // one capture.
    int64_t cov = 0;
    for (int i = 0; i < 200 && cov < r.Area(); i++) {
      pipe.StepForTest();
      vnc::TakenFrame ta = a->Take();
      // A step may come before the change has reached the capture; then there is no frame yet and
      // the next step tries again.
      if (!ta.frame) continue;
      EXPECT_TRUE(ta.listed);
      for (const Rect& g : ta.rects) cov += g.Intersect(r).Area();
    }
    // Equality catches both faults: too few pixels mean a missed part, too many mean a part
    // reported twice.
    EXPECT_EQ(cov, r.Area()) << vnc::FormatRect(r);
  }
  vnc::TakenFrame tb = b->Take();
  ASSERT_TRUE(tb.frame);
  ASSERT_TRUE(tb.listed);
  for (const Rect& r : burst) {
    // The four areas are 16, 240, 180 and 500 pixels, each of which must be covered exactly once
    // in b's merged list.
    int64_t cov = 0;
    for (const Rect& g : tb.rects) cov += g.Intersect(r).Area();
    EXPECT_EQ(cov, r.Area()) << vnc::FormatRect(r);
  }
  ExpectFrameIsRoot(tb.frame->bgra);
}

// Here the pipeline runs on its own, and the viewer learns of frames through `wake`. The test goes
// through three states: a static screen, one small change, and a time with no viewer.
TEST_F(ChangeCapture, PipelineSleepsOnAStaticScreenAndWakesOnAChange) {
  auto cap = Open();
  ASSERT_TRUE(cap);
  vnc::CapturePipeline pipe(cap.get(), nullptr);
  vnc::EventSet wake;
  auto c = pipe.Subscribe(&wake, 1);
  ASSERT_NE(wake.WaitUntil(vnc::SteadyClock::now() + std::chrono::seconds(10)), 0u);
  ASSERT_TRUE(c->Take().frame);
  // Nothing changes for a second: the task waits on the display's change
  // notices (a look every 250 ms at most), never on the 30 fps clock.
  const int64_t before = pipe.CapturesForTest();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Looks every 250 ms make about 4 captures in this second and the limit of 8 leaves room for
  // slow machines, while a 30 fps clock would make about 30.
  EXPECT_LE(pipe.CapturesForTest() - before, 8);
  EXPECT_TRUE(c->Take().isWaitTimeout);
  ASSERT_TRUE(FillRect(x_->display(), 300, 200, 10, 10, 0x123456));
  int64_t cov = 0;
  // The change is 10 x 10, so 100 pixels end the loop. A wait that returns 0 has run out of time,
  // and the check below then reports what is missing.
  for (int i = 0; i < 50 && cov < 100; i++) {
    if (wake.WaitUntil(vnc::SteadyClock::now() + std::chrono::seconds(5)) == 0) break;
    vnc::TakenFrame t = c->Take();
    for (const Rect& g : t.rects) cov += g.Intersect(Rect{300, 200, 310, 210}).Area();
  }
  EXPECT_EQ(cov, 100);
  // The viewer leaves and the screen changes while nobody watches; the next
  // viewer's first frame is the current screen (after one capture), not the
  // frame kept from before, and nothing follows it on the static screen.
  c.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the task is idle now
  ASSERT_TRUE(FillRect(x_->display(), 0, 0, W, H, 0x334455));
  ASSERT_TRUE(FillRect(x_->display(), 10, 10, 5, 5, 0x010203));
  auto next = pipe.Subscribe(&wake, 1);
  vnc::TakenFrame f;
  // Takes may come back empty until the idle task has captured again, so this tries up to 50 times
  // with waits of at most 200 ms, about ten seconds in all.
  for (int i = 0; i < 50 && !f.frame; i++) {
    f = next->Take(true);
    if (f.err) ADD_FAILURE() << f.err->message();
    if (!f.frame) wake.WaitUntil(vnc::SteadyClock::now() + std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(f.frame);
  ExpectFrameIsRoot(f.frame->bgra);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(next->Take().frame);
  // The pipeline works on a plain pointer to the capture, so it must be stopped while `cap` is
  // still alive.
  pipe.Stop();
}

TEST_F(ChangeCapture, AccessLostBudgetSpansCallsAndFailedRebuildsAreRetried) {
  vnc::CaptureOptions quick;
  // A pause of 1 ms between attempts keeps the ten retries short.
  quick.dxgiAccessLostPauseMs = 1;
  auto cap = Open(quick);
  ASSERT_TRUE(cap);
  vnc::BGRAFrame f;
  ASSERT_TRUE(cap->FrameBGRA(f));
  {
    base::CapturedLog log;
    // Ten losses use up the ten attempts and the eleventh is returned as the error, which is why
    // the log shows attempt 10/10 but a final rebuildCount of 11.
    cap->LoseAccessForTest(11);
    auto r = cap->FrameBGRA(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vnc::ErrDuplicationAccessLost));
    EXPECT_EQ(r.error().message(), "dxgi: ACCESS_LOST recovery failed after 10 attempts: dxgi: duplication access lost");
    const std::string t = log.Text();
    size_t n = 0;
    // Stepping p by one after a match lets the search find the next line instead of the same one
    // again.
    for (size_t p = 0; (p = t.find("re-acquiring duplication", p)) != std::string::npos; p++) n++;
    EXPECT_EQ(n, 10u);
    EXPECT_TRUE(log.Contains("[dxgi] AcquireNextFrame returned ACCESS_LOST — re-acquiring duplication (attempt 10/10, "
                             "rebuildCount=10)"));
    EXPECT_TRUE(log.Contains("exhausted 10-attempt rebuild budget; surfacing permanent failure (rebuildCount=11)"));
  }
  {
    base::CapturedLog log;
    // No frame has succeeded since, so the budget is still spent: a single further loss fails at
    // once, with no new attempt in the log.
    cap->LoseAccessForTest(1);
    auto r = cap->FrameBGRA(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(vnc::ErrDuplicationAccessLost));
    EXPECT_FALSE(log.Contains("re-acquiring"));
  }

  // A new capture is needed because the first has no attempts left, and this part is about the
  // rebuild itself failing.
  auto fresh = Open(quick);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->FrameBGRA(f));
  fresh->LoseAccessForTest(1);
  // One loss leads to one rebuild, and that rebuild fails. The error returns from the first
  // attempt instead of using up the other nine.
  fresh->FailRebuildsForTest(1);
  base::CapturedLog log;
  auto bad = fresh->FrameBGRA(f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("dxgi: rebuild after AccessLost failed: ")) << bad.error().message();
  EXPECT_TRUE(log.Contains("[dxgi] rebuild after ACCESS_LOST failed (attempt 1/10): "));
  // The next call builds the duplication again and starts with a whole frame.
  auto again = fresh->FrameBGRA(f);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->authoritative);
  ExpectFrameIsRoot(f);
}

// The required names are checked while the capture is being built, so a bad one shows as an error
// from newDXGICapture and not from a later read. Only the start of the message is compared.
TEST_F(ChangeCapture, RequiredProceduresAreChecked) {
  struct Case {
    std::vector<std::string> procs;
    std::string want;  // prefix
  };
  const std::vector<Case> cases{
      {{"DAMAGE", "NO-SUCH-EXTENSION"},
       "dxgi: required proc \"NO-SUCH-EXTENSION\" unavailable (Wine/ServerCore/no-d3d host?): extension not present"},
      {{""}, "dxgi: nil LazyProc in required list (programmer error)"},
  };
  for (const Case& c : cases) {
    vnc::CaptureOptions options;
    options.dxgiRequiredProcs = c.procs;
    auto r = vnc::newDXGICapture(options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

// One setting of the two switches, with the log lines it must produce and the back-end it must end
// in.
struct ChainCase {
  const char* name;
  const char* noDXGI;  // nullptr: unset
  const char* noGDI;
  std::vector<std::string> lines;  // in order
  const char* kind;
};

TEST_F(ChangeCapture, ChainSwitchesAndLines) {
  const std::string size = fmt::format("({}x{})", W, H);
  const std::vector<ChainCase> cases{
      {"nothing set", nullptr, nullptr, {"[capture] using DXGI Desktop Duplication on adapter 0 output 0 " + size}, "dxgi"},
      {"zero and false are unset", "0", "false",
       {"[capture] using DXGI Desktop Duplication on adapter 0 output 0 " + size}, "dxgi"},
      {"empty is unset", "", nullptr, {"[capture] using DXGI Desktop Duplication on adapter 0 output 0 " + size}, "dxgi"},
      {"upper-case FALSE is set", "FALSE", nullptr,
       {"[capture] QUILLMESH_VNC_NO_DXGI set; skipping DXGI Desktop Duplication",
        "[capture] using native GDI BGRA capture " + size},
       "gdi"},
      {"both set", "1", "1",
       {"[capture] QUILLMESH_VNC_NO_DXGI set; skipping DXGI Desktop Duplication",
        "[capture] QUILLMESH_VNC_NO_GDI_NATIVE set; skipping native GDI BGRA capture; using screen-capture library"},
       "library"},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::ScopedEnv> e1, e2;
    // A null pointer becomes nullopt, which unsets the variable, while "" sets it to an empty
    // text; the cases need both.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    e1.emplace("QUILLMESH_VNC_NO_DXGI", opt(c.noDXGI));
    e2.emplace("QUILLMESH_VNC_NO_GDI_NATIVE", opt(c.noGDI));
    base::CapturedLog log;
    auto cap = vnc::NewDefaultCapture();
    ASSERT_TRUE(cap) << cap.error().message();
    const std::string t = log.Text();
    // Each search begins after the previous match, so the lines must appear in the given order,
    // though other text may stand between them.
    size_t at = 0;
    for (const std::string& l : c.lines) {
      size_t p = t.find(l, at);
      EXPECT_NE(p, std::string::npos) << l << "\nin:\n" << t;
      if (p != std::string::npos) at = p + l.size();
    }
    const std::string kind = dynamic_cast<vnc::dxgiCapture*>(cap->get())      ? "dxgi"
                             : dynamic_cast<vnc::gdiBGRACapture*>(cap->get()) ? "gdi"
                             : dynamic_cast<vnc::defaultCapture*>(cap->get()) ? "library"
                                                                              : "?";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ((*cap)->Bounds(), (Rect{0, 0, W, H}));
    // Every back-end's image is the root's.
    auto img = (*cap)->Frame();
    ASSERT_TRUE(img) << img.error().message();
    vnc::BGRAFrame f;
    // Frame() gives red first and the root helper compares blue first, so the picture is converted
    // before the check.
    vnc::RGBAToBGRA(*img, f);
    ExpectFrameIsRoot(f);
    if (auto* cl = dynamic_cast<vnc::ClosableCapture*>(cap->get())) cl->Close();
  }
  // A change-notified capture that cannot be built: the GDI capture, with the
  // reason in the line.
  vnc::CaptureOptions options;
  // A requirement that cannot be met makes the first back-end fail without any switch, so the
  // chain has to fall through to the next and log why.
  options.dxgiRequiredProcs = {"NO-SUCH-EXTENSION"};
  base::CapturedLog log;
  auto cap = vnc::NewDefaultCapture(options);
  ASSERT_TRUE(cap);
  EXPECT_NE(dynamic_cast<vnc::gdiBGRACapture*>(cap->get()), nullptr);
  EXPECT_TRUE(log.Contains("[capture] DXGI Desktop Duplication unavailable (dxgi: required proc \"NO-SUCH-EXTENSION\""));
  EXPECT_TRUE(log.Contains("); trying native GDI BGRA capture"));
}

// A display whose only client is the capture resets each time our own short
// connections (the extension check, a closed capture) leave it; the
// change-notified capture is chosen all the same, every time.
TEST(ResettingDisplay, ChangeCaptureIsChosenEachTime) {
  // The macro returns from the test, so nothing below runs without Xvfb; under QMESH_TEST_STRICT=1
  // it fails instead.
  if (auto why = XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto x = Xvfb::StartResetting(640, 480);
  ASSERT_TRUE(x) << x.error().message();
  base::ScopedEnv env("DISPLAY", (*x)->display());
  // Closing the capture at the end of each round takes the last client off the display, so the
  // following round meets a display that has just reset or is doing so.
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    base::CapturedLog log;
    auto cap = vnc::NewDefaultCapture();
    ASSERT_TRUE(cap) << cap.error().message();
    ASSERT_NE(dynamic_cast<vnc::dxgiCapture*>(cap->get()), nullptr) << log.Text();
    if (auto* cl = dynamic_cast<vnc::ClosableCapture*>(cap->get())) cl->Close();
  }
}

// Runs the library capture on made-up display counts, bounds and pictures, so no display is needed
// and the odd cases can be set exactly.
TEST(LibraryCapture, DisplaysAndBounds) {
  struct Case {
    const char* name;
    int displays;
    Rect bounds;
    std::string err;  // "" for success
  };
  const std::vector<Case> cases{
      {"no display", 0, {}, "vnc: no active displays found"},
      {"zero width", 1, {0, 0, 0, 480}, "vnc: primary display has zero size"},
      {"zero height", 1, {10, 10, 650, 10}, "vnc: primary display has zero size"},
      {"offset display", 2, {100, 50, 740, 530}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int frames = 0;
    vnc::ScreenLibrary lib{
        [&] { return c.displays; },
        [&](int) -> Result<Rect> { return c.bounds; },
        [&](Rect r) -> Result<vnc::RGBAImage> {
          frames++;
          vnc::RGBAImage img;
          img.Bounds = r;
          // For 640 columns this is 2568 bytes a row against 2560 in the copy, so a copy that
          // ignored the source's stride would drift by 8 bytes each row.
          img.Stride = 4 * r.W() + 8;  // a wider stride than the copy's
          img.Pix.assign(size_t(img.Stride) * r.H(), 0);
          img.Pix[0] = 0x11;
          // Marking the last pixel as well as the first shows a drift that the first row alone
          // would hide.
          img.Pix[size_t(img.Stride) * (r.H() - 1) + 4 * (r.W() - 1)] = 0x22;
          return img;
        }};
    vnc::CaptureOptions options;
    options.screenLibrary = lib;
    auto cap = vnc::newGDICapture(options);
    if (!c.err.empty()) {
      ASSERT_FALSE(cap);
      EXPECT_EQ(cap.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(cap) << cap.error().message();
    // The display lies at 100,50 to 740,530, but the capture reports it from the origin: 740 - 100
    // = 640 and 530 - 50 = 480.
    EXPECT_EQ((*cap)->Bounds(), (Rect{0, 0, 640, 480}));
    auto img = (*cap)->Frame();
    ASSERT_TRUE(img);
    EXPECT_EQ(img->Bounds, (Rect{0, 0, 640, 480}));
    EXPECT_EQ(img->Stride, 640 * 4);
    EXPECT_EQ(img->Pix[0], 0x11);
    // This is byte 2560 x 479 + 4 x 639 = 1,228,796, the start of the last pixel in a picture of
    // 1,228,800 bytes.
    EXPECT_EQ(img->Pix[size_t(img->Stride) * 479 + 4 * 639], 0x22);
    // Building the capture must not grab a picture; only the one Frame call does.
    EXPECT_EQ(frames, 1);
  }
  vnc::ScreenLibrary failing{[] { return 1; }, [](int) -> Result<Rect> { return Rect{0, 0, 8, 8}; },
                             [](Rect) -> Result<vnc::RGBAImage> { return Fail("grab refused"); }};
  vnc::CaptureOptions options;
  options.screenLibrary = failing;
  auto cap = vnc::newGDICapture(options);
  // Building succeeds because it needs just the display count and bounds. The refused grab shows
  // first in Frame, with the library's message after a prefix.
  ASSERT_TRUE(cap);
  auto img = (*cap)->Frame();
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "screen capture failed: grab refused");
}

}  // namespace
}  // namespace qmesh::vnctest
