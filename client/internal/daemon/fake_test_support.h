// A fake tunnel engine and store for the manager and route tests.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "base/hooks.h"
#include "client/internal/daemon/backend_test_support.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

namespace qmesh::daemon::testing {

// A tunnel backend that records its stops; the handle is the engine's own.
class FakeBackend : public tunnel::TunnelBackend {
 public:
  explicit FakeBackend(std::string vpn) : vpn_(std::move(vpn)) {}
  Status ApplyPeers(const std::string&, const std::string&, const std::string&,
                    const std::vector<tunnel::Peer>&) override {
    return Ok();
  }
  Status Init(const tunnel::Config&) override { return Ok(); }
  std::pair<std::string, bool> KernelIfname() const override { return {"utun", true}; }
  std::string Name() const override { return "utun"; }
  Status Rekey(const std::string&) override { return Ok(); }
  void Stop() override { ++stops; }
  std::string VpnIP() const override { return vpn_; }
  void Wait() override {}
  // Atomic because a tunnel may be stopped on another thread while a test reads the count, and
  // FakeWorld's mu does not cover this field.
  std::atomic<int> stops{0};

 private:
  std::string vpn_;
};

// The start hook hands this one out unless no_stats is set. It keeps the stop count and address of
// FakeBackend and adds the StatsProvider interface, answering with an empty peer list.
class FakeStatsBackend : public FakeBackend, public tunnel::StatsProvider {
 public:
  using FakeBackend::FakeBackend;
  Result<std::vector<tunnel::PeerStats>> Stats() override { return std::vector<tunnel::PeerStats>{}; }
};

class FakePoller : public StatsPoller {
 public:
  Result<std::vector<PeerSnapshot>> Snapshot(std::chrono::seconds window) override {
    // Recorded before the error check, so a failing snapshot still shows which window was asked
    // for.
    last_window = window;
    if (error) return Fail(*error);
    return peers;
  }
  void Stop() override { ++stops; }
  // A test reaches these through FakeWorld::pollers. When error is set it wins over peers, and it
  // stays set until the test clears it.
  std::vector<PeerSnapshot> peers;
  std::optional<Error> error;
  std::chrono::seconds last_window{0};
  int stops = 0;
};

// Swaps the store and engine for the life of the fixture: of a backend of
// its own, or of another fixture's.
class FakeWorld {
  // Declared first because the overrides below are built from its deps() and tasks_ from its
  // tunnel tables. Members are destroyed in reverse order, so it also outlives all of them.
  RunningBackend backend_;

 public:
  FakeWorld() : FakeWorld(RunningBackend()) {}
  explicit FakeWorld(Backend& shared) : FakeWorld(RunningBackend(shared)) {}

 private:
  // Both public constructors end here. The lambdas capture this, so they rely on the fixture
  // staying at one address; the mutex member already rules out copying and moving.
  explicit FakeWorld(RunningBackend held)
      : backend_(std::move(held)),
        list_(deps().listTunnels, [this]() -> Result<std::vector<ConfigPtr>> {
          std::lock_guard lk(mu);
          if (list_error) return Fail(*list_error);
          std::vector<ConfigPtr> out;
          // Walking order lists the tunnels as they were stored, not sorted by id as the map
          // would. A removed id stays in order and is skipped by the count check. Store appends on
          // each call, so give each tunnel its own id.
          for (const auto& id : order)
            if (stored.count(id)) out.push_back(stored.at(id));
          return out;
        }),
        load_(deps().loadTunnel, [this](const std::string& id) -> Result<ConfigPtr> {
          std::lock_guard lk(mu);
          // An unknown id fails with the text of a missing file, where an injected error would
          // need a field of its own.
          if (!stored.count(id)) return Failf("open tunnels/{}.json: no such file or directory", id);
          return stored.at(id);
        }),
        remove_(deps().removeTunnel, [this](const std::string& id) -> Status {
          std::lock_guard lk(mu);
          // A forced failure leaves the tunnel stored, so a later list or load still finds it.
          // Without one, removing an unknown id succeeds.
          if (remove_error) return Fail(*remove_error);
          stored.erase(id);
          return Ok();
        }),
        start_(deps().startTunnel, [this](const TunnelStartConfig& c) -> Result<TunnelPtr> {
          std::lock_guard lk(mu);
          // Recorded before the failure check, so starts counts failed attempts as well as good
          // ones.
          starts.push_back(c);
          // Keyed by site name, not agent id: two tunnels of one site fail together.
          if (fail_start.count(c.SiteName)) return Fail(Error(fail_start.at(c.SiteName)));
          const std::string vpn = c.Address.substr(0, c.Address.find('/'));
          std::shared_ptr<FakeBackend> b = no_stats ? std::make_shared<FakeBackend>(vpn)
                                                    : std::make_shared<FakeStatsBackend>(vpn);
          // The fixture keeps its own reference, so a test can read stops after the manager has
          // let go of the tunnel.
          tunnels.push_back(b);
          return std::make_shared<tunnel::Tunnel>(b);
        }),
        poller_(deps().newStatsPoller, [this](const TunnelPtr&, const std::string&, const std::string&) -> PollerPtr {
          std::lock_guard lk(mu);
          auto p = std::make_shared<FakePoller>();
          // The flag is read when a backend or poller is made, so set it before the tunnel starts;
          // those made earlier keep their behaviour.
          if (no_stats) p->error = Wrapf(ErrNotSupported, "wgstats: backend does not implement tunnel.StatsProvider: {}",
                                         ErrNotSupported);
          pollers.push_back(p);
          return p;
        }),
        helper_(deps().stopTunnelHelper, [this] { ++helper_stops; }),
        tasks_(backend_.backend().Tunnels(), EntryTasks{[this](const ConfigPtr&, const TunnelPtr&) {
                            // The firewall task makes its own stop signal, while the heartbeat
                            // task below is given one by its caller. Both are recorded so a test
                            // can look at them.
                            auto s = std::make_shared<StopSignal>();
                            std::lock_guard lk(mu);
                            fw_stops.push_back(s);
                            return std::make_shared<TunnelTask>(s);
                          },
                          [this](const ConfigPtr& c, const StopPtr& s) {
                            std::lock_guard lk(mu);
                            hb_stops.push_back(s);
                            hb_started.push_back(c->AgentID);
                            return std::make_shared<TunnelTask>(s);
                          },
                          [this](const std::string& id) {
                            std::lock_guard lk(mu);
                            dropped.push_back(id);
                          }}) {
    // Runs in the constructor body, when the fakes are already in place, so hooks called during
    // this shutdown reach them and not the production ones.
    backend().Tunnels().shutdownTunnels();
    backend().Tunnels().MarkDeviceKeyOK();
  }

 public:
  // The body runs before any member is destroyed, so the shutdown still finds the fakes, mu and
  // the recording vectors alive.
  ~FakeWorld() { backend().Tunnels().shutdownTunnels(); }
  // The backend whose state the fakes stand behind, and its tables.
  Backend& backend() { return backend_.backend(); }
  Deps& deps() { return backend_.deps(); }

  // Makes a tunnel known to the list and load hooks without starting it. Storing an id again
  // replaces its config.
  void Store(const std::string& id, const std::string& site, const std::string& address = "10.0.0.2/24") {
    auto c = std::make_shared<TunnelConfig>();
    c->AgentID = id;
    c->SiteName = site;
    c->Address = address;
    c->AllowedIPs = "10.0.0.0/24";
    c->ServerURL = "https://cp.test";
    c->Endpoint = "198.18.0.1:51820";
    c->ServerPubkey = "pub";
    c->PrivateKey = "priv";
    std::lock_guard lk(mu);
    stored[id] = c;
    order.push_back(id);
  }

  // The hooks lock this while they touch the fields below. Do not hold it while calling into the
  // backend: a hook would lock it a second time on the same thread, and std::mutex is not
  // recursive.
  std::mutex mu;
  std::map<std::string, ConfigPtr> stored;
  std::vector<std::string> order;
  std::optional<Error> list_error, remove_error;
  // Site name to error text; starts for that site fail until the entry is erased.
  std::map<std::string, std::string> fail_start;
  bool no_stats = false;
  std::vector<TunnelStartConfig> starts;
  std::vector<std::shared_ptr<FakeBackend>> tunnels;
  std::vector<std::shared_ptr<FakePoller>> pollers;
  std::vector<StopPtr> fw_stops, hb_stops;
  std::vector<std::string> hb_started, dropped;
  int helper_stops = 0;

 private:
  // The overrides come after the fields their lambdas use, so they are built later and destroyed
  // earlier.
  base::ScopedOverride<decltype(Deps::listTunnels)> list_;
  base::ScopedOverride<decltype(Deps::loadTunnel)> load_;
  base::ScopedOverride<decltype(Deps::removeTunnel)> remove_;
  base::ScopedOverride<decltype(Deps::startTunnel)> start_;
  base::ScopedOverride<decltype(Deps::newStatsPoller)> poller_;
  base::ScopedOverride<decltype(Deps::stopTunnelHelper)> helper_;
  ScopedEntryTasks tasks_;
};

}  // namespace qmesh::daemon::testing
