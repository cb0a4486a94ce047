#include "wireguard/ratelimiter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qmesh::wg {

bool RateLimiter::Allow(const Endpoint& from, Clock::time_point now) {
  Key key{};
  key[0] = static_cast<uint8_t>(from.addr.ss_family);
  if (from.IsV4()) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&from.addr);
    std::memcpy(key.data() + 1, &sin->sin_addr, 4);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from.addr);
    std::memcpy(key.data() + 1, &sin6->sin6_addr, 16);
  }
  std::lock_guard lock(mu_);
  // Addresses quiet for a second start afresh; sweeping them keeps the
  // table as small as the number of senders of the last second.
  if (now - last_sweep_ >= seconds(1)) {
    std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= seconds(1); });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kMaxTokens - kCost, now});
  if (fresh) return true;
  Bucket& b = it->second;
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.tokens = std::min(kMaxTokens, b.tokens + std::max<int64_t>(elapsed, 0));
  b.last = now;
  if (b.tokens <= kCost) return false;
  b.tokens -= kCost;
  return true;
}

size_t RateLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace qmesh::wg
