/*
 * Runs errors through functions and macros the way callers do, and checks that text, identity and
 * typed values survive wrapping. Inner, Outer and WithMacro form a chain that either fails with
 * the sentinel or passes a number up.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qmesh {
namespace {

const Error kSentinel("sentinel failure");

Result<int> Inner(bool fail) {
  if (fail) return Fail(kSentinel);
  return 7;
}

Result<int> Outer(bool fail) {
  auto r = Inner(fail);
  if (!r) return Fail(Wrap(r.error(), "doing outer"));
  return *r + 1;
}

// On failure QM_TRY returns Outer's error unchanged, so the macro adds no text of its own.
Result<int> WithMacro(bool fail) {
  QM_TRY(int v, Outer(fail));
  return v * 2;
}

TEST(Error, SentinelSurvivesWrapsAndCopies) {
  auto r = WithMacro(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "doing outer: sentinel failure");
  EXPECT_TRUE(r.error().Is(kSentinel));
  Error copy = r.error();
  EXPECT_TRUE(Wrap(copy, "again").Is(kSentinel));
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike("sentinel failure");
  // Identity belongs to the node, and equal text still makes a new one.
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_FALSE(Wrap(lookalike, "x").Is(kSentinel));
}

TEST(Error, WrapfPlacesCauseWhereTheFormatSays) {
  // Wrapf does not append the cause's text; the caller passes it as an argument.
  Error e = Wrapf(kSentinel, "{}: {}", "device key", kSentinel.message());
  EXPECT_EQ(e.message(), "device key: sentinel failure");
  EXPECT_TRUE(e.Is(kSentinel));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.cause()->SameAs(kSentinel));
}

TEST(Error, MacroPassesValues) {
  auto r = WithMacro(false);
  ASSERT_TRUE(r);
  // 7 from Inner, plus 1 in Outer, doubled here: 16.
  EXPECT_EQ(*r, 16);
}

}  // namespace
}  // namespace qmesh

namespace {

struct StatusValue {
  int code;
};

TEST(ErrorValue, FoundThroughWraps) {
  const qmesh::Error e = qmesh::Error::WithValue("HTTP 401", StatusValue{401});
  const qmesh::Error wrapped = qmesh::Wrap(qmesh::Wrap(e, "heartbeat"), "agent a1");
  ASSERT_NE(wrapped.As<StatusValue>(), nullptr);
  EXPECT_EQ(wrapped.As<StatusValue>()->code, 401);
  // As matches the exact stored type, so the int inside StatusValue is not found.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_EQ(qmesh::Error("plain").As<StatusValue>(), nullptr);
  EXPECT_EQ(wrapped.message(), "agent a1: heartbeat: HTTP 401");
}

}  // namespace
