// The admin commands against the test control plane: one server for the
// suite, reset before every test; settings in a fresh data directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/json.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"
#include "client/internal/api/api.h"
#include "tests/fakes/controlplane_fixture.h"

namespace qmesh::cmd::testing {

class AdminCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = tests::FakeControlPlane::Start();
    if (started) cp_ = std::move(*started);
    else start_error_ = started.error().message();
  }
  static void TearDownTestSuite() { cp_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(cp_) << "test control plane did not start: " << start_error_;
    ASSERT_TRUE(cp_->Reset());
    TrustAdminClientsOf(services_, cp_->CAFile());
    data_.emplace("PROGRAMDATA", dir_.path());
    url_env_.emplace("QUILLMESH_URL", std::nullopt);
    key_env_.emplace("QUILLMESH_API_KEY", std::nullopt);
  }

  // The command with the instance URL and API key given as flags.
  RunResult Run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--url=" + cp_->URL());
    args.push_back("--api-key=test-api-key");
    return RunBare(std::move(args), input);
  }
  RunResult RunBare(std::vector<std::string> args, const std::string& input = "") {
    return RunArgs(std::move(args), services_, input);
  }

  // Every request since the last reset as "METHOD target[ body]".
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    auto reqs = cp_->Requests();
    EXPECT_TRUE(reqs) << reqs.error().message();
    if (!reqs) return out;
    for (const auto& r : *reqs) out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return out;
  }

  void SetState(const base::Json& patch) { ASSERT_TRUE(cp_->SetState(patch)); }
  void Script(const base::Json& s) { ASSERT_TRUE(cp_->Script(s)); }
  base::Json State() { return cp_->State().value_or(base::Json(nullptr)); }
  const std::string& URL() const { return cp_->URL(); }
  const std::string& CAFile() const { return cp_->CAFile(); }
  const TempDir& dir() const { return dir_; }

  static inline std::unique_ptr<tests::FakeControlPlane> cp_;
  static inline std::string start_error_;
  // What the commands run with; a test changes a member before it runs one.
  Services services_ = SystemServices();

 private:
  TempDir dir_;
  std::optional<base::ScopedEnv> data_, url_env_, key_env_;
};

}  // namespace qmesh::cmd::testing
