/*
 * A ring of preallocated slots under one mutex: head_ is the oldest message, and the next free
 * slot lies count_ places after it, modulo the capacity. Push never waits for room, while Pop
 * sleeps until a message or Close arrives.
 */
#include "wireguard/handshake_queue.h"

#include <cstring>

namespace qmesh::wg {

void HandshakeQueue::Push(std::span<const uint8_t> message, const Endpoint& from) {
  if (message.size() > kInitiationSize) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // With 8 slots full and head_ at 0, head_ moves to 1 and slot 0 takes the new message.
    if (count_ == items_.size()) {
      head_ = (head_ + 1) % items_.size();
      count_--;
      dropped_++;
    }
    Item& slot = items_[(head_ + count_) % items_.size()];
    std::memcpy(slot.data.data(), message.data(), message.size());
    slot.len = message.size();
    slot.from = from;
    count_++;
  }
  cv_.notify_one();
}

bool HandshakeQueue::Pop(Item& out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || count_ > 0; });
  // Close wins over messages still queued; they are not handed out.
  if (closed_) return false;
  Item& slot = items_[head_];
  std::memcpy(out.data.data(), slot.data.data(), slot.len);
  out.len = slot.len;
  out.from = slot.from;
  head_ = (head_ + 1) % items_.size();
  count_--;
  return true;
}

void HandshakeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t HandshakeQueue::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

uint64_t HandshakeQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace qmesh::wg
