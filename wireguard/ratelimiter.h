// Handshakes per source address under load: a token bucket per address
// (20 a second, bursts of 5), so one flooding host cannot keep the
// handshake thread busy with Diffie-Hellman computations for everyone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "wireguard/bind.h"
#include "wireguard/constants.h"

namespace qmesh::wg {

inline constexpr int64_t kHandshakesPerSecondPerSource = 20;
inline constexpr int64_t kHandshakeBurstPerSource = 5;

class RateLimiter {
 public:
  // True when a handshake from this address (its port aside) may go on.
  bool Allow(const Endpoint& from, Clock::time_point now = Clock::now());
  size_t Tracked() const;

 private:
  using Key = std::array<uint8_t, 17>;  // family, then the address bytes
  struct Bucket {
    int64_t tokens;  // nanoseconds of credit
    Clock::time_point last;
  };
  static constexpr int64_t kCost = 1'000'000'000 / kHandshakesPerSecondPerSource;
  static constexpr int64_t kMaxTokens = kCost * kHandshakeBurstPerSource;

  mutable std::mutex mu_;
  std::map<Key, Bucket> buckets_;
  Clock::time_point last_sweep_{};
};

}  // namespace qmesh::wg
