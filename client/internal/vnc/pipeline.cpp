// The per-connection capture pipeline: three slots rotate between the capture
// task, the newest published frame and the consumer, so an update request
// finds a frame at most one period old.
#include <fmt/format.h>

#include "client/internal/vnc/vnc_internal.h"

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

CancelHook::CancelHook(const base::Context& ctx, std::function<void()> fn)
    : st_(std::make_shared<State>()), ctx_(ctx) {
  st_->fn = std::move(fn);
  id_ = ctx_.OnCancel([s = st_] {
    std::lock_guard lk(s->mu);
    if (s->fn) s->fn();
  });
}

CancelHook::~CancelHook() {
  ctx_.RemoveOnCancel(id_);
  std::lock_guard lk(st_->mu);
  st_->fn = nullptr;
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

CapturePipeline::CapturePipeline(Capture* cap, DamageHub* hub, LogFunc logf, EventSet* wake, uint32_t wakeBit)
    : cap_(cap),
      bgraCap_(dynamic_cast<BGRACapture*>(cap)),
      kernelNotify_(dynamic_cast<KernelNotifyCapture*>(cap) != nullptr),
      logf_(std::move(logf)),
      wake_(wake),
      wakeBit_(wakeBit) {
  if (bgraCap_ != nullptr && hub != nullptr) sub_ = hub->Subscribe();
  freeSlots_[0] = &slots_[0];
  freeSlots_[1] = &slots_[1];
  published_ = &slots_[2];  // never handed out: both sequence numbers are 0
}

CapturePipeline::~CapturePipeline() { Stop(); }

void CapturePipeline::Start(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  cancelHook_ = std::make_unique<CancelHook>(child, [this] { taskEv_.Post(kStop); });
  task_ = std::thread([this] { Run(); });
}

void CapturePipeline::Stop() {
  std::call_once(onceStop_, [this] {
    if (cancel_) cancel_();
    taskEv_.Post(kStop);
    if (task_.joinable()) task_.join();
    cancelHook_.reset();
  });
}

CaptureSlot* CapturePipeline::AcquireFree() {
  std::lock_guard lk(mu_);
  for (auto*& p : freeSlots_) {
    if (p != nullptr) {
      CaptureSlot* s = p;
      p = nullptr;
      return s;
    }
  }
  return nullptr;
}

void CapturePipeline::Run() {
  while (!ctx_->Done()) {
    CaptureSlot* s = AcquireFree();
    if (s == nullptr) {
      uint32_t ev = taskEv_.WaitUntil(std::nullopt);
      if (ev & kStop) break;
      continue;
    }
    CaptureInto(s);
    Publish(s);
    const auto deadline = SteadyClock::now() + CaptureWaitPeriod(periodNs_.load(), kernelNotify_);
    bool stop = false;
    for (;;) {
      uint32_t ev = taskEv_.WaitUntil(deadline);
      if (ev & kStop) {
        stop = true;
        break;
      }
      if (ev & kKick) break;
      if (ev == 0) break;  // the timer
      // a stall notice alone: keep waiting for the timer
    }
    if (stop || ctx_->Done()) break;
  }
  if (wake_ != nullptr) wake_->Post(wakeBit_);
}

void CapturePipeline::CaptureInto(CaptureSlot* s) {
  s->rects.clear();
  s->dirtyValid = false;
  s->err.reset();
  s->isWaitTimeout = false;
  if (bgraCap_ != nullptr) {
    Result<FrameChanges> r = sub_ ? sub_->FrameBGRA(s->bgra) : bgraCap_->FrameBGRA(s->bgra);
    if (!r) {
      if (IsCaptureWaitTimeout(r.error())) {
        s->isWaitTimeout = true;
      } else {
        s->err = r.error();
      }
      return;
    }
    s->hasFrame = true;
    s->rects = std::move(r->rects);
    s->dirtyValid = r->authoritative;
    return;
  }
  Result<RGBAImage> img = cap_->Frame();
  if (!img) {
    s->err = img.error();
    return;
  }
  RGBAToBGRA(*img, s->bgra);
  s->hasFrame = true;
}

// A slot "carries a frame" when its last capture produced one.
static bool CarriesFrame(const CaptureSlot* s) { return s->hasFrame && !s->isWaitTimeout && !s->err; }

void CapturePipeline::Publish(CaptureSlot* s) {
  {
    std::lock_guard lk(mu_);
    CaptureSlot* prev = published_;
    const bool prevUntaken = prev != nullptr && latestSeq_ != lastConsumerSeq_;
    if (prevUntaken && CarriesFrame(prev)) {
      if (!CarriesFrame(s)) {
        // Nothing new or a failed capture must not hide a frame not yet taken.
        ReleaseLocked(s);
        return;
      }
      // The replaced frame's changes go on with the newer one.
      if (prev->dirtyValid && s->dirtyValid) {
        s->rects.insert(s->rects.begin(), prev->rects.begin(), prev->rects.end());
      } else {
        s->dirtyValid = false;
        s->rects.clear();
      }
    }
    published_ = s;
    latestSeq_++;
    if (prev != nullptr) ReleaseLocked(prev);
    produced_++;
  }
  if (wake_ != nullptr) wake_->Post(wakeBit_);
}

void CapturePipeline::ReleaseLocked(CaptureSlot* s) {
  for (auto* p : freeSlots_) {
    if (p == s) {
      Log("[vnc] capture-pipe: double-release detected (slot already in free pool); ignoring");
      return;
    }
  }
  if (s == published_) {
    Log("[vnc] capture-pipe: double-release detected (slot is currently published); ignoring");
    return;
  }
  if (s == consumerHeld_) {
    Log("[vnc] capture-pipe: double-release detected (slot is currently consumerHeld); ignoring");
    return;
  }
  for (auto*& p : freeSlots_) {
    if (p == nullptr) {
      p = s;
      return;
    }
  }
  Log(fmt::format(
      "[vnc] capture-pipe: free pool overflow, dropping slot (invariant violated) push={} free=[{},{}] "
      "published={} consumerHeld={}",
      fmt::ptr(s), fmt::ptr(freeSlots_[0]), fmt::ptr(freeSlots_[1]), fmt::ptr(published_), fmt::ptr(consumerHeld_)));
}

CaptureSlot* CapturePipeline::Take() {
  CaptureSlot* got = nullptr;
  bool stall = false;
  {
    std::lock_guard lk(mu_);
    if (consumerHeld_ != nullptr) {
      CaptureSlot* h = consumerHeld_;
      consumerHeld_ = nullptr;
      ReleaseLocked(h);
      stall = true;
    }
    if (published_ != nullptr && latestSeq_ != lastConsumerSeq_) {
      got = published_;
      consumerHeld_ = got;
      published_ = nullptr;
      lastConsumerSeq_ = latestSeq_;
      delivered_++;
    }
  }
  if (stall) taskEv_.Post(kStall);
  return got;
}

CapturePipeline::Layout CapturePipeline::LayoutForTest() {
  std::lock_guard lk(mu_);
  return Layout{{freeSlots_[0], freeSlots_[1], freeSlots_[2]}, published_, consumerHeld_};
}

bool CapturePipeline::StepForTest() {
  CaptureSlot* s = AcquireFree();
  if (s == nullptr) return false;
  CaptureInto(s);
  Publish(s);
  return true;
}

// ---- DamageHub ----

std::unique_ptr<DamageHub::Subscription> DamageHub::Subscribe() {
  auto s = std::make_unique<Subscription>();
  s->hub_ = this;
  std::lock_guard lk(mu_);
  subs_.push_back(s.get());
  return s;
}

DamageHub::Subscription::~Subscription() {
  std::lock_guard lk(hub_->mu_);
  hub_->subs_.remove(this);
  if (hub_->subs_.size() < 2) {
    hub_->haveLast_ = false;
    hub_->last_ = BGRAFrame{};
  }
}

Result<FrameChanges> DamageHub::Subscription::FrameBGRA(BGRAFrame& frame) {
  DamageHub& h = *hub_;
  std::lock_guard lk(h.mu_);
  Result<FrameChanges> r = h.cap_->FrameBGRA(frame);
  if (!r) {
    // Others captured changes this pipeline has not seen: hand it the newest
    // frame with them.
    if (IsCaptureWaitTimeout(r.error()) && h.haveLast_ && (unknown_ || !pending_.empty()) && !fresh_) {
      copyBGRAFrame(frame, h.last_);
      FrameChanges out{std::move(pending_), !unknown_};
      pending_.clear();
      unknown_ = false;
      return out;
    }
    return r;
  }
  for (Subscription* o : h.subs_) {
    if (o == this) continue;
    if (r->authoritative) {
      o->pending_.insert(o->pending_.end(), r->rects.begin(), r->rects.end());
    } else {
      o->unknown_ = true;
      o->pending_.clear();
    }
  }
  FrameChanges out;
  out.authoritative = r->authoritative && !unknown_ && !fresh_;
  if (out.authoritative) {
    out.rects = std::move(pending_);
    out.rects.insert(out.rects.end(), r->rects.begin(), r->rects.end());
  } else if (r->authoritative && fresh_) {
    // A pipeline's first frame: everything is new to it.
    out.authoritative = true;
    out.rects = {frame.Bounds()};
  }
  pending_.clear();
  unknown_ = false;
  fresh_ = false;
  if (r->authoritative && h.subs_.size() > 1) {
    copyBGRAFrame(h.last_, frame);
    h.haveLast_ = true;
  }
  return out;
}

}  // namespace qmesh::vnc
