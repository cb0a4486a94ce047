// Desktop duplication on X: damage on the root says what changed, XShm reads
// only those rectangles into a kept full image, and each frame is a copy of
// that image. A RandR screen change (or a failed read after one) counts as a
// lost duplication and is rebuilt at the display's new size.
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/dirty.h"
#include "platform/capture/damage.h"

namespace qmesh::vnc {

namespace pc = platform::capture;

const Error ErrDuplicationAccessLost("dxgi: duplication access lost");

const Error& dxgiWaitTimeoutErr() {
  static const Error e = MakeWaitTimeoutError("dxgi: AcquireNextFrame timeout (no change)");
  return e;
}


static constexpr int kAcquireTimeoutMs = 16;
// How long a capture follows a client that is still drawing.
static constexpr auto kSettle = std::chrono::milliseconds(8);
static constexpr int kSettleRounds = 32;
// A drawing client's requests reach the display in bursts: a pause this
// short is still inside its frame.
static constexpr int kSettleQuietMs = 1;
static constexpr int kMaxAdapters = 16;

Status ensureDXGIProcsAvailable(const std::vector<std::string>& procs) {
  for (const std::string& p : procs) {
    if (p.empty()) return Fail("dxgi: nil LazyProc in required list (programmer error)");
  }
  auto [i, why] = pc::FirstMissingExtension(procs);
  if (i < 0) return Ok();
  Error cause(why);
  return Fail(Wrapf(cause, "dxgi: required proc {} unavailable (Wine/ServerCore/no-d3d host?): {}",
                    base::GoQuote(procs[size_t(i)]), why));
}

dxgiCapture::dxgiCapture(int64_t accessLostPauseMs) : accessLostPauseMs_(accessLostPauseMs) {}

Result<std::shared_ptr<dxgiCapture>> newDXGICapture(const CaptureOptions& options) {
  QM_CHECK(ensureDXGIProcsAvailable(options.dxgiRequiredProcs));
  std::shared_ptr<dxgiCapture> c(new dxgiCapture(options.dxgiAccessLostPauseMs));
  int tried = 0;
  std::string lastWhy;
  for (int i = 0; i < kMaxAdapters; i++) {
    tried = i + 1;
    pc::DamageScreen::OpenError why;
    auto s = pc::DamageScreen::Open(i, &why);
    if (!s) lastWhy = s.error().message();
    if (s) {
      c->screen_ = std::move(*s);
      c->adapterIdx_ = uint32_t(i);
      c->outputIdx_ = 0;
      break;
    }
    if (why.noScreen) {
      tried = i;
      break;
    }
  }
  if (!c->screen_) {
    return Failf("no DXGI adapter with an attached output found (enumerated {} adapter(s)): {}", tried, lastWhy);
  }
  pc::DamageRect o = c->screen_->OutputRect();
  if (o.x1 - o.x0 < 1 || o.y1 - o.y0 < 1) {
    return Failf("primary output has zero size: {}x{}", o.x1 - o.x0, o.y1 - o.y0);
  }
  std::lock_guard lk(c->mu_);
  if (auto st = c->createDuplication(); !st) {
    c->closeLocked();
    return std::unexpected(st.error());
  }
  return c;
}

dxgiCapture::~dxgiCapture() { Close(); }

Status dxgiCapture::createDuplication() {
  haveDup_ = false;
  if (failRebuildForTest_ > 0) {
    failRebuildForTest_--;
    return Fail("DuplicateOutput failed (test)");
  }
  if (auto st = screen_->Rebuild(); !st) return Fail(Wrapf(st.error(), "IDXGIOutput1::DuplicateOutput: {}", st.error()));
  pc::DamageRect o = screen_->OutputRect();
  const int w = o.x1 - o.x0, h = o.y1 - o.y0;
  if (w < 1 || h < 1) return Failf("primary output has zero size: {}x{}", w, h);
  if (w != w_ || h != h_) {
    if (w_ != 0) base::Logf("[dxgi] desktop size changed ({}x{} -> {}x{}); capture follows", w_, h_, w, h);
    w_ = w;
    h_ = h;
    size_.store(int64_t(w) << 32 | int64_t(h));
  }
  haveDup_ = true;
  needWhole_ = true;
  return Ok();
}

Rect dxgiCapture::Bounds() {
  // Not under mu_: a change wait may hold it for a while.
  const int64_t s = size_.load();
  return Rect{0, 0, int(s >> 32), int(s & 0xffffffff)};
}

void dxgiCapture::WaitForChange(int timeoutMs, int wakeFd) {
  std::lock_guard lk(mu_);
  // A whole frame or a rebuild is due at once.
  if (closed_ || !haveDup_ || needWhole_ || loseForTest_ > 0) return;
  screen_->WaitPending(timeoutMs, wakeFd);
}

bool dxgiCapture::ChangePending() {
  std::lock_guard lk(mu_);
  if (closed_ || !haveDup_ || needWhole_ || loseForTest_ > 0) return true;
  return screen_->Pending();
}

void dxgiCapture::LoseAccessForTest(int times) {
  std::lock_guard lk(mu_);
  loseForTest_ = times;
}

void dxgiCapture::DrawDuringReadForTest(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  drawDuringReadForTest_ = std::move(fn);
}

void dxgiCapture::FailRebuildsForTest(int times) {
  std::lock_guard lk(mu_);
  failRebuildForTest_ = times;
}

// One ACCESS_LOST: counts it, spends one rebuild of the budget.
Status dxgiCapture::acquireWithRecovery(bool* whole, bool* damage, bool* cursor) {
  for (;;) {
    bool lost = false;
    if (loseForTest_ > 0) {
      loseForTest_--;
      lost = true;
    } else if (needWhole_) {
      *whole = true;
      return Ok();
    } else {
      auto ev = screen_->Wait(kAcquireTimeoutMs);
      if (!ev) return Fail(Wrapf(ev.error(), "AcquireNextFrame: {}", ev.error()));
      lost = ev->screenChange;
      *damage = ev->damage;
      *cursor = ev->cursor;
      if (!lost) return Ok();
    }
    consecutiveAccessLost_++;
    rebuildCount_++;
    if (consecutiveAccessLost_ > kAccessLostBudget) {
      base::Logf(
          "[dxgi] AcquireNextFrame returned ACCESS_LOST — exhausted {}-attempt rebuild budget; surfacing permanent "
          "failure (rebuildCount={})",
          kAccessLostBudget, rebuildCount_);
      return Fail(Wrapf(ErrDuplicationAccessLost, "dxgi: ACCESS_LOST recovery failed after {} attempts: {}",
                        kAccessLostBudget, ErrDuplicationAccessLost));
    }
    base::Logf("[dxgi] AcquireNextFrame returned ACCESS_LOST — re-acquiring duplication (attempt {}/{}, rebuildCount={})",
               consecutiveAccessLost_, kAccessLostBudget, rebuildCount_);
    if (auto st = createDuplication(); !st) {
      base::Logf("[dxgi] rebuild after ACCESS_LOST failed (attempt {}/{}): {}", consecutiveAccessLost_,
                 kAccessLostBudget, st.error());
      return Fail(Wrapf(st.error(), "dxgi: rebuild after AccessLost failed: {}", st.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(accessLostPauseMs_));
    *damage = *cursor = false;
  }
}

// Reads rectangles into the kept image. Reads fail once the root has shrunk
// under us: the duplication is lost, and the next call starts over at the
// new size.
Status dxgiCapture::fetchLocked(const std::vector<Rect>& rects) {
  for (const Rect& r : rects) {
    if (auto st = screen_->Read(pc::DamageRect{r.x0, r.y0, r.x1, r.y1}); !st) {
      haveDup_ = false;
      base::Logf("[dxgi] desktop read failed ({}); rebuilding duplication", st.error());
      return Fail(Wrapf(st.error(), "dxgi: desktop read failed: {}", st.error()));
    }
  }
  return Ok();
}

Result<FrameChanges> dxgiCapture::frameLocked(BGRAFrame& frame, bool* gotFrame) {
  *gotFrame = false;
  if (closed_) return Fail("dxgi: capture closed");
  if (!haveDup_) {
    // A rebuild failed earlier: never read through a missing duplication.
    rebuildCount_++;
    if (auto st = createDuplication(); !st) {
      return Fail(Wrapf(st.error(), "dxgi: rebuild after AccessLost failed: {}", st.error()));
    }
  }
  bool whole = false, damage = false, cursor = false;
  QM_CHECK(acquireWithRecovery(&whole, &damage, &cursor));
  const Rect bounds{0, 0, w_, h_};
  FrameChanges out;
  if (whole) {
    (void)screen_->TakeDamage();  // drained before the pixels are read
    if (auto st = screen_->Read(pc::DamageRect{0, 0, w_, h_}); !st) {
      haveDup_ = false;
      return Fail(Wrapf(st.error(), "dxgi: desktop read failed: {}", st.error()));
    }
    consecutiveAccessLost_ = 0;
    needWhole_ = false;
    out.rects = {bounds};
    out.authoritative = false;
  } else {
    std::vector<Rect> rects;
    // Takes the damage drawn so far and reads it into the kept image.
    auto takeAndRead = [&]() -> Result<std::vector<Rect>> {
      auto got = screen_->TakeDamage();
      if (!got) return Fail(Wrapf(got.error(), "AcquireNextFrame: {}", got.error()));
      std::vector<Rect> taken;
      for (const pc::DamageRect& d : *got) {
        Rect r = Rect{d.x0, d.y0, d.x1, d.y1}.Intersect(bounds);
        if (!r.Empty()) taken.push_back(r);
      }
      taken = CoalesceKernelRects(taken, bounds);
      QM_CHECK(fetchLocked(taken));
      return taken;
    };
    if (damage) {
      QM_TRY(rects, takeAndRead());
      // A client still drawing while the rectangles were read would leave
      // its frame half here and half in the next one: what it drew
      // meanwhile is read too, for a short while at most.
      const auto until = SteadyClock::now() + kSettle;
      bool more = false;
      for (int i = 0; i < kSettleRounds && SteadyClock::now() < until; i++) {
        if (drawDuringReadForTest_) drawDuringReadForTest_();
        if (!screen_->DamageSinceTake(kSettleQuietMs)) break;
        QM_TRY(std::vector<Rect> late, takeAndRead());
        rects.insert(rects.end(), late.begin(), late.end());
        more = true;
      }
      if (more) rects = CoalesceKernelRects(rects, bounds);
    }
    consecutiveAccessLost_ = 0;
    if (rects.empty() && !cursor) return Fail(dxgiWaitTimeoutErr());
    out.rects = std::move(rects);
    out.authoritative = true;
  }
  SizeBGRAFrame(frame, w_, h_);
  std::memcpy(frame.Pix.data(), screen_->Image(), size_t(w_) * h_ * 4);
  *gotFrame = true;
  return out;
}

Result<FrameChanges> dxgiCapture::FrameBGRA(BGRAFrame& frame) {
  std::lock_guard lk(mu_);
  bool got;
  return frameLocked(frame, &got);
}

Result<RGBAImage> dxgiCapture::Frame() {
  std::lock_guard lk(mu_);
  BGRAFrame f;
  bool got;
  auto r = frameLocked(f, &got);
  if (!r) return std::unexpected(r.error());
  if (r->authoritative && r->rects.empty()) return Fail(dxgiWaitTimeoutErr());  // pointer only
  return BGRAToRGBA(f);
}

void dxgiCapture::closeLocked() {
  if (closed_) return;
  closed_ = true;
  haveDup_ = false;
  screen_.reset();
}

void dxgiCapture::Close() {
  std::lock_guard lk(mu_);
  closeLocked();
}

}  // namespace qmesh::vnc
