/*
 * A kick sets one flag per queue and a waiter clears it, so kicks that arrive before the waiter
 * runs merge into one. KickAll walks the list under a shared lock, while Register and the function
 * it returns change it under the exclusive one. Where both locks are held, the kicker's is taken
 * before the queue's.
 */
#include "client/internal/daemon/kicker.h"

namespace qmesh::daemon {

bool Kicker::Queue::Offer() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool Kicker::Queue::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Kicker::Queue::WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context& stop) {
  // Registration and removal both happen outside mu_, because the callback locks it too.
  const uint64_t reg = stop.OnCancel([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Taking the lock orders the notify after the waiter's check.
    { std::lock_guard lk(self->mu_); }
    self->cv_.notify_all();
  });
  bool took = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_ || stop.Done(); });
    // A stop wins over a pending wake-up: the flag then stays set for a later take.
    if (pending_ && !stop.Done()) {
      pending_ = false;
      took = true;
    }
  }
  stop.RemoveOnCancel(reg);
  return took;
}

bool Kicker::Queue::TryTake() {
  std::lock_guard lk(mu_);
  const bool had = pending_;
  pending_ = false;
  return had;
}

std::pair<Kicker::QueuePtr, std::function<void()>> Kicker::Register() {
  auto q = std::make_shared<Queue>();
  {
    std::unique_lock lk(mu_);
    queues_.push_back(q);
  }
  std::weak_ptr<Queue> weak = q;
  return {q, [this, weak] {
            auto target = weak.lock();
            std::unique_lock lk(mu_);
            std::erase_if(queues_, [&](const QueuePtr& p) { return !target || p == target; });
          }};
}

void Kicker::KickAll() {
  std::shared_lock lk(mu_);
  for (const auto& q : queues_) q->Offer();
}

size_t Kicker::Registered() const {
  std::shared_lock lk(mu_);
  return queues_.size();
}

}  // namespace qmesh::daemon
