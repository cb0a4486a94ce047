/*
 * Supplies time to code that sleeps or arms timers, once from the system and once by hand for
 * tests. In the fake, time moves only in Advance, which wakes sleepers and runs due timers on the
 * caller's thread. One mutex guards its state, and a shared condition variable wakes both sleepers
 * and those waiting for a sleeper to appear.
 */
#include "client/internal/daemon/sharing/clock.h"

#include <vector>

namespace qmesh::daemon::sharing {

bool RealClock::Sleep(std::stop_token stop, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  const auto deadline = std::chrono::steady_clock::now() + d;
  // Wakes only for the stop request: the predicate is false until then.
  return !cv.wait_until(lk, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

Clock::TimerId RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  return timers_.After(std::chrono::duration_cast<base::TimerQueue::Clock::duration>(d), std::move(fn)).Id();
}

void RealClock::Cancel(TimerId id) { (void)timers_.Cancel(id); }

void RealClock::Shutdown() { timers_.Stop(); }

FakeClock::FakeClock(Time start) : now_(start) {}

Clock::Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

bool FakeClock::Sleep(std::stop_token stop, Duration d) {
  std::unique_lock lk(mu_);
  if (stop.stop_requested() || down_) return false;
  const Time deadline = now_ + d;
  auto it = sleeping_.insert(deadline);
  cv_.notify_all();
  const bool passed = cv_.wait(lk, stop, [&] { return now_ >= deadline || down_; });
  sleeping_.erase(it);
  cv_.notify_all();
  return passed && !down_;
}

Clock::TimerId FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (down_) return 0;
  const TimerId id = next_++;
  timers_.emplace(id, std::make_pair(now_ + d, std::move(fn)));
  return id;
}

void FakeClock::Cancel(TimerId id) {
  std::lock_guard lk(mu_);
  timers_.erase(id);
}

void FakeClock::Shutdown() {
  std::lock_guard lk(mu_);
  down_ = true;
  timers_.clear();
  cv_.notify_all();
}

// Steps from timer to timer, not straight to the target. With timers due at 3 and 5, advancing
// from 0 to 4 runs the first at time 3, ends at 4 and leaves the second armed.
void FakeClock::Advance(Duration d) {
  std::unique_lock lk(mu_);
  const Time target = now_ + d;
  for (;;) {
    // The earliest timer due by the target, in arming order among equals.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.first <= target && (next == timers_.end() || it->second.first < next->second.first)) next = it;
    if (next == timers_.end()) {
      now_ = target;
      cv_.notify_all();
      return;
    }
    if (next->second.first > now_) now_ = next->second.first;
    cv_.notify_all();
    auto fn = std::move(next->second.second);
    timers_.erase(next);
    // Callbacks run unlocked so they can arm or cancel timers; one armed within the target runs in
    // this same call.
    lk.unlock();
    fn();
    lk.lock();
  }
}

bool FakeClock::WaitForSleep(Duration d, std::chrono::milliseconds limit, size_t count) {
  std::unique_lock lk(mu_);
  // The limit is real time. Sleepers are matched by exact deadline, so `d` must equal the time
  // they have left.
  return cv_.wait_for(lk, limit, [&] { return sleeping_.count(now_ + d) >= count; });
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace qmesh::daemon::sharing
