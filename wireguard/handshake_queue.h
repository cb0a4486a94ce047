// Handshake messages wait here for the handshake thread, so the costly
// Diffie-Hellman work never stands between transport data and the adapter.
// Bounded: when full the oldest message goes, as a flood's are the many.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/constants.h"

namespace qmesh::wg {

inline constexpr size_t kHandshakeQueueSize = 1024;

class HandshakeQueue {
 public:
  struct Item {
    std::array<uint8_t, kInitiationSize> data;  // the largest handshake message
    size_t len = 0;
    Endpoint from;
    std::span<uint8_t> bytes() { return {data.data(), len}; }
  };

  explicit HandshakeQueue(size_t capacity = kHandshakeQueueSize) : items_(capacity) {}

  // Copies the message in; a message longer than any handshake is ignored.
  void Push(std::span<const uint8_t> message, const Endpoint& from);
  // Waits for the next message; false once Close was called.
  bool Pop(Item& out);
  void Close();
  size_t Size() const;
  size_t Capacity() const { return items_.size(); }
  // Messages dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  size_t head_ = 0, count_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace qmesh::wg
