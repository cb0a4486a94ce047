#include "base/timerqueue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qmesh::base {

struct TimerQueue::State {
  mutable std::mutex mu;
  std::condition_variable_any cv;
  // Keyed by (due, id): ids grow, so equal times keep their arming order.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> due;
  std::unordered_map<TimerId, Clock::time_point> index;
  TimerId next = 1;
  uint64_t changes = 0;  // wakes the loop when the earliest may have moved
  bool stopped = false;
  bool started = false;
  bool loopEnded = false;
  std::thread::id loopThread;

  // Takes the timer out; its function is handed back so that it is
  // destroyed outside the lock (what it holds may call into the queue).
  std::function<void()> TakeLocked(TimerId id) {
    auto it = index.find(id);
    if (it == index.end()) return nullptr;
    auto node = due.extract({it->second, id});
    index.erase(it);
    ++changes;
    return std::move(node.mapped());
  }
};

bool TimerQueue::Timer::Cancel() const {
  if (!state_ || id_ == 0) return false;
  std::function<void()> fn;
  {
    std::lock_guard lk(state_->mu);
    fn = state_->TakeLocked(id_);
  }
  if (!fn) return false;
  state_->cv.notify_all();
  return true;
}

TimerQueue::TimerQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue::Timer TimerQueue::After(Clock::duration d, std::function<void()> fn) {
  TimerId id = 0;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopped) return Timer();
    // Started under the lock, so a Stop either sees the thread or comes
    // first and arms nothing here.
    if (!state_->started) {
      if (!tasks_.Spawn(name_, [this](std::stop_token st) { Loop(std::move(st)); })) return Timer();
      state_->started = true;
    }
    id = state_->next++;
    const auto at = Clock::now() + d;
    state_->due.emplace(std::make_pair(at, id), std::move(fn));
    state_->index.emplace(id, at);
    ++state_->changes;
  }
  state_->cv.notify_all();
  return Timer(state_, id);
}

bool TimerQueue::Cancel(TimerId id) { return Timer(state_, id).Cancel(); }

void TimerQueue::Stop() {
  decltype(State::due) dropped;
  bool own = false;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->due);
    state_->index.clear();
    ++state_->changes;
    own = state_->loopThread == std::this_thread::get_id();
  }
  state_->cv.notify_all();
  dropped.clear();
  // From a callback the group leaves the caller's own thread to the next
  // join; from outside it joins, and a concurrent Stop waits for the loop too.
  tasks_.StopAndJoin();
  if (own) return;
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return !state_->started || state_->loopEnded; });
}

size_t TimerQueue::Pending() const {
  std::lock_guard lk(state_->mu);
  return state_->index.size();
}

void TimerQueue::Loop(std::stop_token st) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.loopThread = std::this_thread::get_id();
  while (!st.stop_requested() && !s.stopped) {
    if (s.due.empty()) {
      s.cv.wait(lk, st, [&] { return !s.due.empty() || s.stopped; });
      continue;
    }
    const auto [at, id] = s.due.begin()->first;
    if (Clock::now() < at) {
      const uint64_t seen = s.changes;
      s.cv.wait_until(lk, st, at, [&] { return s.changes != seen; });
      continue;
    }
    std::function<void()> fn = s.TakeLocked(id);
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes now, outside the lock
    lk.lock();
  }
  s.loopEnded = true;
  s.loopThread = {};
  lk.unlock();
  s.cv.notify_all();
}

}  // namespace qmesh::base
