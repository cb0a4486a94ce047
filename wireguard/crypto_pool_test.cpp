/*
 * Checks that a CryptoPool runs each index below n once per round, and that CryptoWorkers obeys
 * QMESH_WG_WORKERS, caps it and ignores unusable values.
 */
#include "wireguard/crypto_pool.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace qmesh::wg {
namespace {

TEST(CryptoPool, EveryJobRunsExactlyOnceInEveryRound) {
  for (size_t workers : {1, 2, 4}) {
    CryptoPool pool(workers);
    EXPECT_EQ(pool.workers(), workers);
    std::vector<std::atomic<int>> hits(300);
    // Many short rounds: a helper late for one round must not run the next one's jobs.
    for (size_t round = 0; round < 500; round++) {
      // Sizes cycle through 0 to 299, so with several workers the rounds below 16 jobs stay on the
      // calling thread and the others reach the helpers.
      size_t n = round % hits.size();
      auto job = [&](size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); };
      pool.ForEach(n, job);
      for (size_t i = 0; i < hits.size(); i++) {
        // The exchange also resets the count for the next round; indices from n upward must still
        // be 0.
        ASSERT_EQ(hits[i].exchange(0), i < n ? 1 : 0) << "workers " << workers << " round " << round << " job " << i;
      }
    }
  }
}

TEST(CryptoPool, WorkerCountComesFromTheEnvironmentWithinBounds) {
  struct Case {
    const char* value;
    size_t want;  // 0: the default
  } cases[] = {{"1", 1}, {"3", 3}, {"64", kMaxCryptoWorkers}, {"0", 0}, {"x", 0}, {"2x", 0}, {"", 0}};
  size_t dflt;
  {
    base::ScopedEnv unset("QMESH_WG_WORKERS", std::nullopt);
    dflt = CryptoWorkers();
  }
  EXPECT_GE(dflt, 1u);
  EXPECT_LE(dflt, kMaxCryptoWorkers);
  for (const auto& c : cases) {
    base::ScopedEnv env("QMESH_WG_WORKERS", c.value);
    EXPECT_EQ(CryptoWorkers(), c.want ? c.want : dflt) << c.value;
  }
}

}  // namespace
}  // namespace qmesh::wg
