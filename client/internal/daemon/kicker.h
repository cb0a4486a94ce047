// Wakes the service's periodic tasks (heartbeats, firewall syncs) when a
// change should not wait for the next period.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/context.h"

namespace qmesh::daemon {

// A wake-up broadcaster; each registered queue holds at most one wake-up.
class Kicker {
 public:
  class Queue : public std::enable_shared_from_this<Queue> {
   public:
    // Takes the pending wake-up, waiting up to `d`; true when there was one.
    bool WaitFor(std::chrono::milliseconds d);
    // Takes a pending wake-up without waiting.
    bool TryTake();
    // Takes the pending wake-up, waiting until `deadline`; wakes at once
    // (false) when `stop` ends.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context& stop);

   private:
    friend class Kicker;
    bool Offer();
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
  };
  using QueuePtr = std::shared_ptr<Queue>;

  // The queue and the operation that unregisters it.
  std::pair<QueuePtr, std::function<void()>> Register();
  void KickAll();
  size_t Registered() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<QueuePtr> queues_;
};

}  // namespace qmesh::daemon
