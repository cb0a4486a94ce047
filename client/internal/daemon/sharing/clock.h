// Time as the screen-share coordination sees it: the clock, sleeps that end
// at once on a stop request, one-shot timers, and a stop of either of two. Tests replace the clock
// with FakeClock and run an hour of timers in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/timerqueue.h"

namespace qmesh::daemon::sharing {

class Clock {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Waits `d`; true when the time passed, false when `stop` came first.
  virtual bool Sleep(std::stop_token stop, Duration d) = 0;
  // Runs `fn` once, `d` from now, unless cancelled before.
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Forgets a timer that has not fired; nothing for one that has.
  virtual void Cancel(TimerId id) = 0;
  // Ends the timers: pending ones never run; returns once none is running.
  virtual void Shutdown() = 0;
};

// The wall clock; timers run on one thread of the clock's own, joined by
// Shutdown (or, when a timer's callback shut the clock down, by the next
// Shutdown or the destructor, which must not run on that thread).
class RealClock final : public Clock {
 public:
  RealClock() : timers_("qm-share-timer") {}
  ~RealClock() override { Shutdown(); }
  Time Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(std::stop_token stop, Duration d) override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  void Cancel(TimerId id) override;
  void Shutdown() override;

 private:
  base::TimerQueue timers_;
};

// Time that moves only when a test says so. Sleepers wake when Advance
// passes their deadline; due timers run on the advancing thread, in order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(24 * 365 * 56));
  Time Now() override;
  bool Sleep(std::stop_token stop, Duration d) override;
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  void Cancel(TimerId id) override;
  void Shutdown() override;

  // Moves time forward by `d`, stopping at every timer on the way.
  void Advance(Duration d);
  // Waits (real time, at most `limit`) until `count` tasks sleep exactly
  // `d` from now: the way a test knows a loop has reached its next wait.
  bool WaitForSleep(Duration d, std::chrono::milliseconds limit = std::chrono::seconds(10), size_t count = 1);
  size_t PendingTimers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::multiset<Time> sleeping_;
  std::map<TimerId, std::pair<Time, std::function<void()>>> timers_;
  TimerId next_ = 1;
  bool down_ = false;
};

// A stop token that fires when either of two does.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Fire{&src_}), b_(std::move(b), Fire{&src_}) {}
  std::stop_token token() const { return src_.get_token(); }
  void Stop() { src_.request_stop(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source src_;
  std::stop_callback<Fire> a_;
  std::stop_callback<Fire> b_;
};

}  // namespace qmesh::daemon::sharing
