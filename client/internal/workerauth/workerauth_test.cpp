#include "client/internal/workerauth/workerauth.h"

#include <gtest/gtest.h>

#include "base/hooks.h"

namespace qmesh::workerauth {
namespace {

TEST(WorkerAuth, ChecksTheCurrentWorkersToken) {
  SetToken("");
  EXPECT_EQ(Validate("Bearer x").error().message(), "worker auth token not configured");
  const std::string first = *Generate();
  EXPECT_EQ(first.size(), 64u);
  SetToken(first);
  EXPECT_TRUE(Validate("bearer  " + first + " "));
  EXPECT_TRUE(Validate("Bearer  ").error().SameAs(ErrMalformedHeader));
  EXPECT_TRUE(Validate("Bearer " + first.substr(1)).error().SameAs(ErrTokenMismatch));
  // The next worker's token retires the previous one at once.
  const std::string second = *Generate();
  SetToken(second);
  EXPECT_EQ(Validate("Bearer " + first).error().message(), "worker auth token mismatch");
  EXPECT_TRUE(Validate("Bearer " + second));
  SetToken("");
  EXPECT_TRUE(Validate("Bearer " + second).error().SameAs(ErrTokenNotConfigured));
}

TEST(WorkerAuth, ACheckOverlappingAChangeFails) {
  SetToken("tok-a");
  base::ScopedOverride hook(afterCompareForTest, std::function<void()>([] { SetToken("tok-a"); }));
  // Same token reinstalled: the generation still moved on.
  EXPECT_TRUE(Validate("Bearer tok-a").error().SameAs(ErrTokenMismatch));
  afterCompareForTest = nullptr;
  EXPECT_TRUE(Validate("Bearer tok-a"));
  SetToken("");
}

}  // namespace
}  // namespace qmesh::workerauth
