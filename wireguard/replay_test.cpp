/*
 * Feeds counters to one filter at a time and checks each verdict, first at the window's edges and
 * at the limit, then over interleaved ranges.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace qmesh::wg {
namespace {

constexpr uint64_t kLimit = UINT64_MAX - 8192 - 1;
constexpr uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilter, Table) {
  // One filter, the steps in order: counter, accepted.
  struct Step {
    uint64_t counter;
    bool ok;
  };
  // After W + 1, counter 1 lies exactly W below it and fails as a duplicate, while 0 lies one
  // further back and fails as too old.
  const Step steps[] = {
      {0, true},          {0, false},          {1, true},     {1, false},         {9, true},
      {8, true},          {7, true},           {7, false},    {W, true},          {W + 1, true},
      {1, false},         {2, true},           {0, false},    {W + 3, true},      {W + 2, true},
      {W + 2, false},     {2 * W, true},       {W + 3, false}, {W + 5, true},     {W - 1, false},
      {3 * W + 1, true},  {2 * W + 1, true},   {2 * W, false}, {kLimit - 1, true}, {kLimit, false},
      {kLimit - 1, false}, {kLimit - 2, true}, {kLimit - 1 - W, true}, {kLimit - 2 - W, false},
  };
  ReplayFilter f;
  f.Reset();
  for (size_t i = 0; i < std::size(steps); i++)
    EXPECT_EQ(f.Accept(steps[i].counter, kLimit), steps[i].ok) << "step " << i << " counter " << steps[i].counter;
}

TEST(ReplayFilter, EveryCounterOnceInAnyOrderWithinTheWindow) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 3 * W; c += 2) EXPECT_TRUE(f.Accept(c, kLimit));
  // The highest counter is now 3W - 2, so these skipped odd ones arrive late but inside the
  // window.
  for (uint64_t c = 2 * W + 1; c < 3 * W; c += 2) EXPECT_TRUE(f.Accept(c, kLimit)) << c;
  for (uint64_t c = 2 * W; c < 3 * W; c++) EXPECT_FALSE(f.Accept(c, kLimit)) << c;
  // Without the reset, 5 would be too old.
  f.Reset();
  EXPECT_TRUE(f.Accept(5, kLimit));
}

}  // namespace
}  // namespace qmesh::wg
