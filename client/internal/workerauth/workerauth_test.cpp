/*
 * Checks which headers a TokenSlot accepts as its token is set, replaced and cleared. The overlap
 * tests need no threads: afterCompareForTest places a SetToken call exactly between the comparison
 * and the generation re-check inside Validate. Separate slots are shown to share neither token nor
 * generation.
 */
#include "client/internal/workerauth/workerauth.h"

#include <gtest/gtest.h>

namespace qmesh::workerauth {
namespace {

TEST(WorkerAuth, ChecksTheCurrentWorkersToken) {
  TokenSlot slot;
  EXPECT_EQ(slot.Validate("Bearer x").error().message(), "worker auth token not configured");
  const std::string first = *Generate();
  EXPECT_EQ(first.size(), 64u);
  slot.SetToken(first);
  // A lower-case scheme, a doubled space and a trailing space are all accepted.
  EXPECT_TRUE(slot.Validate("bearer  " + first + " "));
  EXPECT_TRUE(slot.Validate("Bearer  ").error().SameAs(ErrMalformedHeader));
  // 63 digits against 64: a token that is only part of the right one does not match.
  EXPECT_TRUE(slot.Validate("Bearer " + first.substr(1)).error().SameAs(ErrTokenMismatch));
  // The next worker's token retires the previous one at once.
  const std::string second = *Generate();
  slot.SetToken(second);
  EXPECT_EQ(slot.Validate("Bearer " + first).error().message(), "worker auth token mismatch");
  EXPECT_TRUE(slot.Validate("Bearer " + second));
  slot.SetToken("");
  EXPECT_TRUE(slot.Validate("Bearer " + second).error().SameAs(ErrTokenNotConfigured));
}

TEST(WorkerAuth, ACheckOverlappingAChangeFails) {
  TokenSlot slot;
  slot.SetToken("tok-a");
  // The first SetToken made the generation 1 and Validate reads that; the hook raises it to 2, so
  // the re-check fails although the comparison succeeded.
  slot.afterCompareForTest = [&slot] { slot.SetToken("tok-a"); };
  // Same token reinstalled: the generation still moved on.
  EXPECT_TRUE(slot.Validate("Bearer tok-a").error().SameAs(ErrTokenMismatch));
  slot.afterCompareForTest = nullptr;
  EXPECT_TRUE(slot.Validate("Bearer tok-a"));
}

TEST(WorkerAuth, EachSlotChecksOnlyItsOwnWorker) {
  TokenSlot a, b;
  a.SetToken("tok-a");
  EXPECT_TRUE(a.Validate("Bearer tok-a"));
  EXPECT_TRUE(b.Validate("Bearer tok-a").error().SameAs(ErrTokenNotConfigured));
  b.SetToken("tok-b");
  EXPECT_TRUE(a.Validate("Bearer tok-b").error().SameAs(ErrTokenMismatch));
  EXPECT_TRUE(b.Validate("Bearer tok-b"));
  // A change in one is no overlap for a check in the other.
  a.afterCompareForTest = [&b] { b.SetToken("tok-b2"); };
  EXPECT_TRUE(a.Validate("Bearer tok-a"));
  // The hook has replaced the token of b with "tok-b2" by now, so the old one is refused.
  EXPECT_TRUE(b.Validate("Bearer tok-b").error().SameAs(ErrTokenMismatch));
}

}  // namespace
}  // namespace qmesh::workerauth
