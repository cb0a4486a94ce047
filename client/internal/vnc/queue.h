// A bounded queue between two tasks of a connection.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace qmesh::vnc {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t cap) : cap_(cap) {}
  // Offers without waiting; false when full, closed or cancelled.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || cancelled_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for room; false once cancelled or closed.
  bool Push(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || cancelled_ || q_.size() < cap_; });
    if (closed_ || cancelled_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for a message; nullopt once cancelled, or closed and drained.
  std::optional<T> Pop(bool drainAfterCancel = false) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_ || cancelled_; });
    if (cancelled_ && !drainAfterCancel) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  bool Empty() {
    std::lock_guard lk(mu_);
    return q_.empty();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false, cancelled_ = false;
};

}  // namespace qmesh::vnc
