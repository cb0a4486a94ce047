// Fakes for the firewall sync tests: a shared in-memory "engine" behind any
// number of drivers, a scripted control plane, and a fixture that runs a
// backend on them with the service's data directory in a temporary folder.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hooks.h"
#include "client/internal/daemon/backend_test_support.h"
#include "client/internal/daemon/firewall/detail.h"
#include "client/internal/daemon/firewall/test_access.h"
#include "client/internal/daemon/tunnels.h"
#include "tests/support/eventually.h"

namespace qmesh::daemon::testing {

using namespace firewall;

using namespace std::chrono_literals;

// Waits up to 5 s for pred; fine-grained, as these tests watch for races.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  return testsupport::Eventually(pred, limit, 5ms);
}

// What every fake driver enforces: interface -> rule ids applied.
struct FakeFirewall {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> applied;
  std::vector<std::string> log;  // "apply utun r1,r2", "remove utun"
  std::optional<Error> applyError;
  int drivers = 0, released = 0;

  std::optional<std::vector<std::string>> On(const std::string& ifname) {
    std::lock_guard lk(mu);
    auto it = applied.find(ifname);
    if (it == applied.end()) return std::nullopt;
    return it->second;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lk(mu);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

class FakeDriver : public clientfw::Driver {
 public:
  explicit FakeDriver(FakeFirewall* fw) : fw_(fw) {
    std::lock_guard lk(fw_->mu);
    ++fw_->drivers;
  }
  ~FakeDriver() override {
    std::lock_guard lk(fw_->mu);
    ++fw_->released;
  }
  Status Apply(const base::Context&, const std::string& ifname, const std::vector<clientfw::Rule>& rules) override {
    std::lock_guard lk(fw_->mu);
    if (fw_->applyError) return Fail(*fw_->applyError);
    std::vector<std::string> ids;
    std::string joined;
    for (const auto& r : rules) {
      ids.push_back(r.RuleID);
      joined += (joined.empty() ? "" : ",") + r.RuleID;
    }
    fw_->applied[ifname] = ids;
    fw_->log.push_back("apply " + ifname + " " + joined);
    return Ok();
  }
  clientfw::Capabilities Capabilities() override { return {true, "Quillmesh-managed-"}; }
  Result<std::vector<clientfw::Rule>> List(const base::Context&, const std::string&) override { return {}; }
  Result<std::vector<std::string>> ListAllQuillmeshRules(const base::Context&) override {
    std::lock_guard lk(fw_->mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : fw_->applied) out.push_back(k);
    return out;
  }
  Status Remove(const base::Context&, const std::string& ifname) override {
    std::lock_guard lk(fw_->mu);
    fw_->applied.erase(ifname);
    fw_->log.push_back("remove " + ifname);
    return Ok();
  }

 private:
  FakeFirewall* fw_;
};

// Scripted GetConfig answers; records the tokens it was called with.
class FakeAPI : public ControlPlane {
 public:
  Result<agentapi::ConfigResp> GetConfig(const base::Context& ctx, const std::string& token) override {
    std::unique_lock lk(mu);
    tokens.push_back(token);
    ++calls;
    cv.notify_all();
    if (block) {
      lk.unlock();
      ctx.Wait();
      return Fail(*ctx.Err());
    }
    if (error) return Fail(*error);
    return resp;
  }
  void Set(bool enabled, std::vector<agentapi::FirewallRule> rules) {
    std::lock_guard lk(mu);
    resp.ManagedFirewallEnabled = enabled;
    resp.FirewallRules = std::move(rules);
  }
  int Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  agentapi::ConfigResp resp;
  std::optional<Error> error;
  bool block = false;
  int calls = 0;
  std::vector<std::string> tokens;
};

// A resolver whose name tests can change, and which can hold the task at
// its final removal.
class FakeResolver : public IfnameResolver {
 public:
  explicit FakeResolver(std::string name) : name_(std::move(name)) {}
  std::pair<std::string, bool> KernelIfname() const override {
    std::unique_lock lk(mu_);
    if (hold_after_stop_ && stop_ && stop_->Given()) cv_.wait(lk, [&] { return !hold_after_stop_; });
    return {name_, !name_.empty()};
  }
  void HoldAfterStop(StopPtr stop) {
    std::lock_guard lk(mu_);
    stop_ = std::move(stop);
    hold_after_stop_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_after_stop_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string name_;
  StopPtr stop_;
  bool hold_after_stop_ = false;
};

inline agentapi::FirewallRule FwRule(std::string id, std::string src, int64_t port, std::string proto = "tcp") {
  agentapi::FirewallRule r;
  r.RuleID = std::move(id);
  r.SourcePeerVpnIP = std::move(src);
  r.Port = port;
  r.Proto = std::move(proto);
  r.Action = "allow";
  return r;
}

// A running backend of its own whose firewall has the fixture's fake driver
// and control plane (a test changes the other hooks and timings through
// `tweak` before the backend is built), whose tunnel store is the fixture's
// and whose data directory is a temporary folder; its caches, its 401 table
// and its queue start empty.
class FwWorld {
 public:
  using Tweak = std::function<void(Backend::Options&)>;
  explicit FwWorld(const Tweak& tweak = {}) : dir_(MakeDir()), backend_(Options(tweak)) {}
  ~FwWorld() {
    backend().Stop();
    std::filesystem::remove_all(dir_);
  }

  Backend& backend() { return backend_.backend(); }
  Firewall& Fw() { return backend().Firewall(); }
  firewall::State& State() { return FirewallTestAccess::StateOf(Fw()); }
  clientfw::consent::PendingQueue& Queue() { return FirewallTestAccess::QueueOf(Fw()); }
  // The firewall's own steps, run by the test.
  void RunSync(const ConfigPtr& cfg, std::shared_ptr<IfnameResolver> resolver, const StopPtr& stop) {
    FirewallTestAccess::RunSync(Fw(), cfg, std::move(resolver), stop);
  }
  void SweepOrphans() { FirewallTestAccess::SweepOrphans(Fw()); }
  void CollectOrphans(clientfw::Driver* driver) { FirewallTestAccess::CollectOrphans(Fw(), driver); }
  TaskPtr StartCollector() { return FirewallTestAccess::StartCollector(Fw()); }
  Result<ConsentStorePtr> LoadConsentCached(const std::string& path) {
    return FirewallTestAccess::LoadConsentCached(Fw(), path);
  }
  std::string ResolvePolicy() { return FirewallTestAccess::ResolvePolicy(Fw()); }
  Kicker& Kicks() { return State().kicker; }
  // Asks every running sync task of this backend for one more pass.
  bool AskAllAndWait(std::chrono::milliseconds limit) {
    return State().passes.AskAllAndWait(limit, [this] { Kicks().KickAll(); });
  }

  ConfigPtr Store(const std::string& id, const std::string& site, const std::string& token = "tok") {
    auto c = std::make_shared<TunnelConfig>();
    c->AgentID = id;
    c->SiteName = site;
    c->AgentToken = token;
    c->ServerURL = "https://cp.test//";
    std::lock_guard lk(mu);
    stored[id] = c;
    return c;
  }
  std::string ConsentPath() const { return dir_ + "/firewall-consent.json"; }

  std::mutex mu;
  FakeFirewall fw;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::optional<Error> driverError;
  std::map<std::string, ConfigPtr> stored;
  std::vector<std::string> urls;

 private:
  static std::string MakeDir() {
    char tmpl[] = "/tmp/qmesh-fwsync-XXXXXX";
    return ::mkdtemp(tmpl);
  }
  Backend::Options Options(const Tweak& tweak) {
    Backend::Options o;
    auto* t = &o.firewallHooks;
    t->newDriver = [this]() -> Result<std::unique_ptr<clientfw::Driver>> {
      if (driverError) return Fail(*driverError);
      return std::unique_ptr<clientfw::Driver>(new FakeDriver(&fw));
    };
    t->newControlPlane = [this](const std::string& url, const std::string&) -> std::shared_ptr<ControlPlane> {
      std::lock_guard lk(mu);
      urls.push_back(url);
      return api;
    };
    o.deps->loadTunnel = [this](const std::string& id) -> Result<ConfigPtr> {
      std::lock_guard lk(mu);
      auto it = stored.find(id);
      if (it == stored.end()) return Failf("open tunnels/{}.json: no such file or directory", id);
      return it->second;
    };
    o.firewallTimings.reconcilePeriod = 3600s;
    o.deps->dataDir = [d = dir_] { return d; };
    if (tweak) tweak(o);
    return o;
  }
  std::string dir_;
  // Last: stopped before the fakes its tasks use go.
  RunningBackend backend_;
};

}  // namespace qmesh::daemon::testing
