// An in-memory BGRA capture whose screen, change lists and failures a test
// sets.
#pragma once

#include <deque>
#include <mutex>

#include "client/internal/vnc/capture.h"

namespace qmesh::vnc {

class FakeCapture : public BGRACapture {
 public:
  struct Step {
    std::optional<Error> err;  // returned instead of a frame
    std::optional<std::vector<Rect>> rects;  // authoritative list
  };
  FakeCapture(int w, int h) { Resize(w, h); }
  void Resize(int w, int h) {
    std::lock_guard lk(mu);
    screen.W = w;
    screen.H = h;
    screen.Stride = 4 * w;
    screen.Pix.assign(size_t(w) * h * 4, 0);
  }
  void Fill(const Rect& r, uint8_t b, uint8_t g, uint8_t rr) {
    std::lock_guard lk(mu);
    changed = true;
    for (int y = r.y0; y < r.y1; y++)
      for (int x = r.x0; x < r.x1; x++) {
        uint8_t* p = &screen.Pix[size_t(y) * screen.Stride + size_t(x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = rr;
      }
  }
  void Push(Step s) {
    std::lock_guard lk(mu);
    steps.push_back(std::move(s));
  }
  Rect Bounds() override {
    std::lock_guard lk(mu);
    return screen.Bounds();
  }
  Result<RGBAImage> Frame() override { return Fail("not used"); }
  Result<FrameChanges> FrameBGRA(BGRAFrame& f) override {
    std::lock_guard lk(mu);
    calls++;
    Step s;
    if (!steps.empty()) {
      s = steps.front();
      steps.pop_front();
    }
    if (s.err) return Fail(*s.err);
    // As a change-notified capture does: each change is handed out once.
    if (changesOnce && !changed && !s.rects) return Fail(MakeWaitTimeoutError("fake: no change"));
    changed = false;
    f.Pix = screen.Pix;
    f.W = screen.W;
    f.H = screen.H;
    f.Stride = screen.Stride;
    if (s.rects) return FrameChanges{*s.rects, true};
    return FrameChanges{};
  }
  std::mutex mu;
  BGRAFrame screen;
  std::deque<Step> steps;
  int calls = 0;
  // Set: a frame only when the screen changed since the previous one.
  bool changesOnce = false;
  bool changed = true;
};

}  // namespace qmesh::vnc
