// Cancellation context with an optional deadline, in the manner of Go's
// context.Context: cancelling a parent cancels its children; waiting wakes on
// cancellation or at the deadline, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"

namespace qmesh::base {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to `d` (bounded by the deadline). True when the context is done.
  bool WaitFor(Clock::duration d) const;
  // Waits until done.
  void Wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is).
  // The returned id unregisters it. Deadlines fire callbacks lazily (when a
  // waiter notices), so time-sensitive code should also poll Done().
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  // Remaining time until the deadline (max when none).
  Clock::duration Remaining() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithStopToken(const Context& parent, std::stop_token token);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A child cancelled when `token` is stopped (for std::jthread tasks).
Context WithStopToken(const Context& parent, std::stop_token token);

}  // namespace qmesh::base
