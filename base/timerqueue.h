// One thread that runs callbacks once their time has come, in the order they
// are due (arming order among equals). A callback may arm further timers,
// cancel any, or stop the queue; the queue owns its thread and joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/taskgroup.h"

namespace qmesh::base {

class TimerQueue {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;  // 0 never names a timer

  // A handle of one armed timer; copies name the same timer. It may outlive
  // the queue (Cancel is then false).
  class Timer {
   public:
    Timer() = default;
    TimerId Id() const { return id_; }
    // True when this kept the callback from running: false once it has
    // started, was cancelled, or the queue stopped.
    bool Cancel() const;

   private:
    friend class TimerQueue;
    Timer(std::shared_ptr<State> state, TimerId id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    TimerId id_ = 0;
  };

  // `name`: the thread's name (started with the first timer).
  explicit TimerQueue(std::string name = "qm-timers");
  // Stops. Must not run on the queue's own thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `fn` on the queue's thread once `d` has passed, unless cancelled
  // or stopped first. After Stop nothing is armed (an empty handle).
  Timer After(Clock::duration d, std::function<void()> fn);
  bool Cancel(TimerId id);

  // Drops every pending timer (they never run) and ends the thread: from
  // outside it returns once no callback runs any more. From a callback the
  // thread ends when that callback returns, and the next Stop or the
  // destructor joins it.
  void Stop();

  // Timers armed and not yet started or cancelled.
  size_t Pending() const;

 private:
  void Loop(std::stop_token st);

  const std::string name_;
  std::shared_ptr<State> state_;
  TaskGroup tasks_;  // the one thread, after the state it works on
};

}  // namespace qmesh::base
