#include "wireguard/ratelimiter.h"

#include <gtest/gtest.h>

namespace qmesh::wg {
namespace {

Endpoint At(const char* text) { return *Endpoint::Parse(text); }

TEST(RateLimiter, TwentyASecondPerAddressAfterABurstOfFive) {
  RateLimiter rl;
  const auto t0 = Clock::now();
  // A burst at one instant: the first, then as many as the bucket holds.
  int burst = 0;
  for (int i = 0; i < 50; i++) burst += rl.Allow(At("198.18.0.9:1000"), t0);
  EXPECT_GE(burst, 4);
  EXPECT_LE(burst, 5);
  // 10 s of 1,000 attempts a second from one address, other ports alike.
  int allowed = 0;
  for (int ms = 1; ms <= 10'000; ms++)
    allowed += rl.Allow(At(ms % 2 ? "198.18.0.9:1000" : "198.18.0.9:2000"), t0 + milliseconds(ms));
  EXPECT_GE(allowed, 195);
  EXPECT_LE(allowed, 205);
  // Another address, v4 or v6, has its own bucket.
  EXPECT_TRUE(rl.Allow(At("198.18.0.10:1000"), t0 + milliseconds(10'000)));
  EXPECT_TRUE(rl.Allow(At("[fd00::1]:1000"), t0 + milliseconds(10'000)));
}

TEST(RateLimiter, QuietAddressesAreForgotten) {
  RateLimiter rl;
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; i++) {
    const std::string ip = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1";
    rl.Allow(At(ip.c_str()), t0);
  }
  EXPECT_EQ(rl.Tracked(), 1000u);
  rl.Allow(At("198.18.9.9:1"), t0 + seconds(2));
  EXPECT_EQ(rl.Tracked(), 1u);
}

}  // namespace
}  // namespace qmesh::wg
