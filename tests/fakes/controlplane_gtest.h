// GoogleTest fixture around FakeControlPlane: one fresh server per test.
#pragma once

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/controlplane_fixture.h"

namespace qmesh::tests {

// Each test gets its own server: SetUp makes cp_ and its destruction ends it.
class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeControlPlane::Start();
    // A failed ASSERT leaves SetUp early with cp_ still null, and GoogleTest then skips the test
    // body.
    ASSERT_TRUE(started) << started.error().message();
    cp_ = std::move(*started);
  }

  std::vector<RecordedRequest> Requests() {
    auto r = cp_->Requests();
    // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed fetch gives
    // an empty list.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<RecordedRequest>{};
  }

  void Script(const base::Json& s) {
    auto st = cp_->Script(s);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::unique_ptr<FakeControlPlane> cp_;
};

}  // namespace qmesh::tests
