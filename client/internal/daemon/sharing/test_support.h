// A ScreenShare on a fake clock with a private settings folder and a fake
// service around it (live tunnels, stored records, 401 counts).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "client/internal/config/test_fixture.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

// What the fake service holds; shared with the ScreenShare's callbacks.
struct FakeService {
  // Held by the callbacks while they touch the tunnels, counts and installed flag, so a test
  // changing those while the controller runs should hold it too.
  std::mutex mu;
  std::vector<LiveTunnel> live;
  std::map<std::string, config::TunnelConfig> stored;
  std::map<std::string, int> unauthorized;
  bool installed = false;
  std::string workerToken = "worker-token-1";

  // The callbacks capture this, so the FakeService must stay in place and outlive whatever holds
  // the returned Services.
  Services services() {
    Services s;
    s.activeTunnels = [this] {
      std::lock_guard lk(mu);
      return live;
    };
    s.loadTunnel = [this](const std::string& id) -> Result<config::TunnelConfig> {
      std::lock_guard lk(mu);
      auto it = stored.find(id);
      if (it == stored.end()) return Failf("open tunnels/{}.json: no such file or directory", id);
      return it->second;
    };
    s.isAgentUnauthorized = [this](const std::string& id) {
      std::lock_guard lk(mu);
      // Indexing adds a zero count for an unknown id, which reads as authorized.
      return unauthorized[id] >= 3;
    };
    s.markAgentUnauthorized = [this](const std::string& id) {
      std::lock_guard lk(mu);
      const int n = ++unauthorized[id];
      // The flag is true only on the call that reaches the limit: the third returns {3, true}, the
      // fourth {4, false}.
      return std::pair<int, bool>{n, n == 3};
    };
    s.workerInstalled = [this] {
      std::lock_guard lk(mu);
      return installed;
    };
    s.validateWorkerToken = [this](std::string_view auth) -> Status {
      // The length is checked first, so a short header is reported as malformed; "Bearer " with
      // nothing after it goes on to the token comparison.
      if (auth.size() < 7 || auth.substr(0, 7) != "Bearer ") return Fail("missing or malformed Authorization header");
      return auth.substr(7) == workerToken ? Status{} : Status{Fail("worker auth token mismatch")};
    };
    return s;
  }
};

class SharingTest : public config::ConfigFixture {
 protected:
  void SetUp() override {
    config::ConfigFixture::SetUp();
    clock_ = std::make_shared<FakeClock>();
    share_ = std::make_unique<ScreenShare>(svc_.services(), clock_);
  }
  // The controller is stopped and destroyed before the base fixture is torn down, the reverse of
  // SetUp.
  void TearDown() override {
    share_->Stop();
    share_.reset();
    config::ConfigFixture::TearDown();
  }
  void WriteSettings(const config::Config& c) { ASSERT_TRUE(config::Save(c)); }
  std::vector<std::string> Types(const std::vector<TrayAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.Type);
    return out;
  }

  // Declared before share_, so it is destroyed after the controller whose callbacks point into it.
  FakeService svc_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<ScreenShare> share_;
};

}  // namespace qmesh::daemon::sharing
