// The server's capture pipeline: one task captures for every connection and
// publishes shared, read-only frames; each connection keeps only the number
// of the frame it took last and gets the changes since then.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "client/internal/vnc/dirty.h"
#include "client/internal/vnc/pipeline.h"

namespace qmesh::vnc {

void EventSet::Post(uint32_t bits) {
  {
    std::lock_guard lk(mu_);
    pending_ |= bits;
  }
  cv_.notify_all();
}

uint32_t EventSet::WaitUntil(std::optional<SteadyClock::time_point> deadline) {
  std::unique_lock lk(mu_);
  if (deadline) {
    cv_.wait_until(lk, *deadline, [&] { return pending_ != 0; });
  } else {
    cv_.wait(lk, [&] { return pending_ != 0; });
  }
  uint32_t b = pending_;
  pending_ = 0;
  return b;
}

uint32_t EventSet::Take(uint32_t mask) {
  std::lock_guard lk(mu_);
  uint32_t b = pending_ & mask;
  pending_ &= ~mask;
  return b;
}

SteadyClock::duration CaptureWaitPeriod(int64_t periodNs, bool kernelNotify) {
  if (periodNs < 1) periodNs = 33'333'333;
  if (kernelNotify && periodNs > 250'000'000) periodNs = 250'000'000;
  return std::chrono::nanoseconds(periodNs);
}

// Buffers of frames no one uses any more, for the next captures.
struct CapturePipeline::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<SharedFrame>> free;
  bool keep = true;  // false while no consumer exists: buffers are freed
  static constexpr size_t kMaxFree = 2;
};

static constexpr uint32_t kTaskKick = 1, kTaskStop = 2;
// With change notices the task still looks this often (a notice lost to a
// reconnect or a rebuild never stalls it longer).
static constexpr int kChangeWaitMaxMs = 250;

CapturePipeline::CapturePipeline(Capture* cap, LogFunc logf, bool runTask)
    : cap_(cap),
      bgraCap_(dynamic_cast<BGRACapture*>(cap)),
      waitCap_(dynamic_cast<ChangeWaitCapture*>(cap)),
      kernelNotify_(dynamic_cast<KernelNotifyCapture*>(cap) != nullptr),
      logf_(std::move(logf)),
      pool_(std::make_shared<Pool>()),
      runTask_(runTask) {
  if (waitCap_ != nullptr) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (runTask) task_ = std::thread([this] { Run(); });
}

CapturePipeline::~CapturePipeline() {
  Stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void CapturePipeline::Stop() {
  std::call_once(onceStop_, [this] {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    taskEv_.Post(kTaskStop);
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (task_.joinable()) task_.join();
    // Consumers still waiting take once more and find the task gone.
    Notify();
  });
}

std::unique_ptr<CapturePipeline::Consumer> CapturePipeline::Subscribe(EventSet* wake, uint32_t wakeBit) {
  auto c = std::unique_ptr<Consumer>(new Consumer());
  c->p_ = this;
  c->wake_ = wake;
  c->wakeBit_ = wakeBit;
  bool refresh = false;
  {
    std::lock_guard lk(mu_);
    // The frame kept while nobody watched may be old: the first viewer
    // after a quiet spell waits for one capture, which either finds nothing
    // new (the kept frame is current) or brings the changes.
    if (consumers_.empty() && latest_ && runTask_) refreshing_ = refresh = true;
    c->joinedAt_ = latest_ ? latest_->seq - 1 : seq_;  // the kept frame counts as produced for it
    c->seenErr_ = errSeq_;
    c->seenPointer_ = pointerSeq_;
    consumers_.push_back(c.get());
    std::lock_guard pk(pool_->mu);
    pool_->keep = true;
  }
  cv_.notify_all();
  if (refresh && wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  return c;
}

CapturePipeline::Consumer::~Consumer() {
  CapturePipeline& p = *p_;
  std::lock_guard lk(p.mu_);
  p.consumers_.remove(this);
  if (p.consumers_.empty()) {
    // Nobody watches: keep only the newest frame, which the next viewer gets
    // at once; a change-notified capture may have nothing new to report for
    // a long time, and the changes made meanwhile follow as changes to it.
    std::lock_guard pk(p.pool_->mu);
    p.pool_->keep = false;
    p.pool_->free.clear();
  }
}

void CapturePipeline::Consumer::SetPeriod(int64_t ns) { periodNs_.store(ns); }

void CapturePipeline::Consumer::Kick() {
  p_->taskEv_.Post(kTaskKick);
  if (p_->wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(p_->wakeFd_, &one, sizeof one);
  }
}

std::pair<uint64_t, uint64_t> CapturePipeline::Consumer::Stats() const {
  uint64_t produced;
  {
    std::lock_guard lk(p_->mu_);
    produced = p_->seq_ - joinedAt_;
  }
  return {produced, delivered_.load()};
}

// Successive captures of a screen that changes in the same places list the
// same rectangles again; each is sent once (a rectangle lying inside another
// is dropped, the first of equal ones kept).
static std::vector<Rect> withoutCovered(const std::vector<Rect>& rects) {
  std::vector<Rect> out;
  for (size_t i = 0; i < rects.size(); i++) {
    bool covered = false;
    for (size_t j = 0; j < rects.size() && !covered; j++) {
      if (i == j) continue;
      const Rect& a = rects[i];
      const Rect& b = rects[j];
      const bool inside = b.x0 <= a.x0 && b.y0 <= a.y0 && a.x1 <= b.x1 && a.y1 <= b.y1;
      covered = inside && (a != b || j < i);
    }
    if (!covered) out.push_back(rects[i]);
  }
  return out;
}

TakenFrame CapturePipeline::Consumer::Take(bool current) {
  CapturePipeline& p = *p_;
  std::lock_guard lk(p.mu_);
  TakenFrame t;
  if (p.refreshing_) return t;  // as before the first capture
  if (p.latest_ && p.latest_->seq != lastSeq_) {
    // A newer frame always wins over a failure or a pointer notice since.
    t.frame = p.latest_;
    const Rect bounds = t.frame->bgra.Bounds();
    const bool covered = lastSeq_ != 0 && !p.history_.empty() && p.history_.front().seq <= lastSeq_ + 1;
    if (!covered) {
      t.rects = {bounds};
      t.listed = p.history_.empty() ? false : p.history_.back().listed;
    } else {
      t.listed = true;
      int parts = 0;
      for (const Change& ch : p.history_) {
        if (ch.seq <= lastSeq_) continue;
        t.rects.insert(t.rects.end(), ch.rects.begin(), ch.rects.end());
        t.listed = t.listed && ch.listed;
        parts++;
      }
      if (parts > 1) t.rects = CoalesceKernelRects(withoutCovered(t.rects), bounds);
    }
    lastSeq_ = t.frame->seq;
    seenErr_ = p.errSeq_;
    seenPointer_ = p.pointerSeq_;
    delivered_++;
    return t;
  }
  if (seenErr_ != p.errSeq_ && p.lastErr_) {
    seenErr_ = p.errSeq_;
    t.err = p.lastErr_;
    return t;
  }
  if (p.latest_ && (seenPointer_ != p.pointerSeq_ || current)) {
    // Only the pointer changed (or the caller wants the frame as it is):
    // the same frame, nothing to redraw.
    seenPointer_ = p.pointerSeq_;
    t.frame = p.latest_;
    t.listed = true;
    return t;
  }
  if (p.latest_) t.isWaitTimeout = true;
  return t;
}

int64_t CapturePipeline::PeriodNs() {
  std::lock_guard lk(mu_);
  int64_t best = 0;
  for (Consumer* c : consumers_) {
    const int64_t v = c->periodNs_.load();
    if (v >= 1 && (best == 0 || v < best)) best = v;
  }
  return best;
}

void CapturePipeline::Notify() {
  std::lock_guard lk(mu_);
  for (Consumer* c : consumers_) {
    if (c->wake_ != nullptr) c->wake_->Post(c->wakeBit_);
  }
}

std::unique_ptr<SharedFrame> CapturePipeline::NewBuffer() {
  std::lock_guard lk(pool_->mu);
  if (!pool_->free.empty()) {
    auto f = std::move(pool_->free.back());
    pool_->free.pop_back();
    return f;
  }
  return std::make_unique<SharedFrame>();
}

size_t CapturePipeline::PooledFramesForTest() {
  std::lock_guard lk(pool_->mu);
  return pool_->free.size();
}

void CapturePipeline::StepForTest() { Step(); }

// Captures once and publishes what is new: a frame with its changes, a
// pointer-only notice, or a failure.
void CapturePipeline::Step() {
  captures_++;
  // Whatever this capture finds, the kept frame plus what it publishes is
  // current afterwards.
  struct Refreshed {
    CapturePipeline* p;
    ~Refreshed() {
      bool was;
      {
        std::lock_guard lk(p->mu_);
        was = p->refreshing_;
        p->refreshing_ = false;
      }
      if (was) p->Notify();
    }
  } refreshed{this};
  std::unique_ptr<SharedFrame> buf = NewBuffer();
  std::vector<Rect> rects;
  bool listed = false;
  if (bgraCap_ != nullptr) {
    Result<FrameChanges> r = bgraCap_->FrameBGRA(buf->bgra);
    if (!r) {
      if (!IsCaptureWaitTimeout(r.error())) {
        {
          std::lock_guard lk(mu_);
          lastErr_ = r.error();
          errSeq_++;
        }
        Notify();
      }
      return;
    }
    rects = std::move(r->rects);
    listed = r->authoritative;
  } else {
    Result<RGBAImage> img = cap_->Frame();
    if (!img) {
      {
        std::lock_guard lk(mu_);
        lastErr_ = img.error();
        errSeq_++;
      }
      Notify();
      return;
    }
    RGBAToBGRA(*img, buf->bgra);
  }
  FrameRef prev;
  {
    std::lock_guard lk(mu_);
    prev = latest_;
  }
  const Rect bounds = buf->bgra.Bounds();
  if (!listed && prev) {
    // Without a list of its own the capture is compared with the frame
    // before, once for every connection.
    rects = DirtyRectsBGRA(&prev->bgra, &buf->bgra, 64);
    if (rects.empty()) {
      // Nothing new, but consumers look at the pointer shape on every
      // capture of a source that cannot tell them when it changed.
      Notify();
      return;
    }
  } else if (!listed) {
    rects = {bounds};
  }
  {
    std::vector<Rect> clipped;
    for (const Rect& r : rects) {
      Rect c = r.Intersect(bounds);
      if (!c.Empty()) clipped.push_back(c);
    }
    rects.swap(clipped);
  }
  if (listed && rects.empty() && prev && prev->bgra.W == buf->bgra.W && prev->bgra.H == buf->bgra.H) {
    {
      std::lock_guard lk(mu_);
      pointerSeq_++;
    }
    Notify();
    return;
  }
  {
    // Published even when the last viewer left meanwhile: a capture hands
    // out each change once, so a frame dropped here would never come again
    // and the next viewer would wait for the screen to change.
    std::lock_guard lk(mu_);
    buf->seq = ++seq_;
    if (prev && (prev->bgra.W != buf->bgra.W || prev->bgra.H != buf->bgra.H)) rects = {bounds};
    history_.push_back(Change{buf->seq, rects, listed});
    while (history_.size() > kHistory) history_.pop_front();
    std::shared_ptr<Pool> pool = pool_;
    latest_ = FrameRef(buf.release(), [pool](const SharedFrame* f) {
      std::unique_ptr<SharedFrame> own(const_cast<SharedFrame*>(f));
      std::lock_guard pk(pool->mu);
      if (pool->keep && pool->free.size() < Pool::kMaxFree) pool->free.push_back(std::move(own));
    });
  }
  Notify();
}

// When the next capture is due: the pace counts from the start of the
// capture before, so the time a capture takes does not slow the rate, but a
// slow capture still leaves a quarter period before the next.
static SteadyClock::time_point NextDue(SteadyClock::time_point stepStart, SteadyClock::duration period) {
  return std::max(stepStart + period, SteadyClock::now() + period / 4);
}

// Waits before the next capture; false once the task is to end.
bool CapturePipeline::WaitNext(bool published, SteadyClock::time_point stepStart) {
  const int64_t period = PeriodNs();
  if (waitCap_ == nullptr) {
    const auto deadline = NextDue(stepStart, CaptureWaitPeriod(period, kernelNotify_));
    for (;;) {
      const uint32_t ev = taskEv_.WaitUntil(deadline);
      if (ev & kTaskStop) return false;
      if (ev & kTaskKick || ev == 0) return true;
    }
  }
  // Change notices: keep the consumers' pace after a frame, then sleep
  // until the screen changes.
  if (published) {
    const uint32_t ev = taskEv_.WaitUntil(NextDue(stepStart, CaptureWaitPeriod(period, false)));
    if (ev & kTaskStop) return false;
    if (ev & kTaskKick) return true;
  }
  waitCap_->WaitForChange(kChangeWaitMaxMs, wakeFd_);
  uint64_t drained;
  while (::read(wakeFd_, &drained, sizeof drained) == sizeof drained) {
  }
  const uint32_t ev = taskEv_.Take(kTaskKick | kTaskStop);
  return !(ev & kTaskStop);
}

void CapturePipeline::Run() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !consumers_.empty(); });
      if (stop_) break;
    }
    const auto [before, refresh] = [&] {
      std::lock_guard lk(mu_);
      return std::pair{seq_, refreshing_};
    }();
    const auto stepStart = SteadyClock::now();
    if (refresh && waitCap_ != nullptr && !waitCap_->ChangePending()) {
      // Nothing changed while nobody watched: the kept frame is current,
      // and the viewer need not wait for a capture to find that out.
      {
        std::lock_guard lk(mu_);
        refreshing_ = false;
      }
      Notify();
      if (!WaitNext(false, stepStart)) break;
      continue;
    }
    Step();
    bool published;
    {
      std::lock_guard lk(mu_);
      published = seq_ != before;
      if (stop_) break;
    }
    if (!WaitNext(published, stepStart)) break;
  }
}

}  // namespace qmesh::vnc
