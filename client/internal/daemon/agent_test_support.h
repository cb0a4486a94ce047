// Fakes of the control plane's agent interface, the tunnel store and the
// tunnel engine, for the heartbeat and enrolment tests.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/hooks.h"
#include "client/internal/daemon/backend_test_support.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/fake_test_support.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

namespace qmesh::daemon::testing {

// A backend whose in-place operations answer as told and are recorded.
class ControlledBackend : public FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  // The call is recorded before apply_error is looked at, so a refused attempt still shows up in
  // `applied` and a test can count tries as well as successes. The error is not used up: it fails
  // each further call until the test resets it.
  Status ApplyPeers(const std::string& pub, const std::string& endpoint, const std::string& allowed,
                    const std::vector<tunnel::Peer>& peers) override {
    std::lock_guard lk(mu);
    applied.push_back({pub, endpoint, allowed, peers});
    if (apply_error) return Fail(*apply_error);
    return Ok();
  }
  // Like ApplyPeers, this keeps the key of a failing call too; with rekey_error set, `rekeys`
  // lists what was attempted, not what took effect.
  Status Rekey(const std::string& key) override {
    std::lock_guard lk(mu);
    rekeys.push_back(key);
    if (rekey_error) return Fail(*rekey_error);
    return Ok();
  }
  struct Applied {
    std::string pub, endpoint, allowed;
    std::vector<tunnel::Peer> peers;
  };
  // Guards the recorded calls and the two errors against operations that run on other threads; a
  // test that changes an error while the tunnel is live should hold it.
  std::mutex mu;
  std::vector<Applied> applied;
  std::vector<std::string> rekeys;
  std::optional<Error> apply_error, rekey_error;
};

// Answers the three control-plane calls from preset values and keeps the arguments of each.
// Arguments are stored before an error is returned, so failed calls are counted as well. It has
// its own mutex, separate from AgentWorld::mu, because client code may call it from a background
// task.
class FakeAgent : public AgentClient {
 public:
  Result<RegisterResp> Register(const base::Context&, const RegisterToken& token, const RegisterReq& req) override {
    std::lock_guard lk(mu);
    registers.push_back({token, req});
    if (register_error) return Fail(*register_error);
    return register_resp;
  }
  Result<HeartbeatResp> Heartbeat(const base::Context&, const std::string& token, const HeartbeatReq& req) override {
    std::lock_guard lk(mu);
    heartbeats.push_back({token, req});
    // With nothing queued, a heartbeat succeeds with a default-constructed answer, so tests that
    // don't care about heartbeats need no setup.
    if (answers.empty()) return HeartbeatResp{};
    auto a = answers.front();
    // The final element stays in the queue. With answers {A, B}, the calls return A, B, B and so
    // on; a single queued error therefore fails each heartbeat until the test changes the queue.
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  Result<RotateResp> RotateKey(const base::Context&, const std::string& token, const std::string& url,
                               const std::string& rtoken, const std::string& pub) override {
    std::lock_guard lk(mu);
    rotations.push_back({token, url, rtoken, pub});
    if (rotate_error) return Fail(*rotate_error);
    return RotateResp{rotate_status};
  }
  std::mutex mu;
  std::vector<std::pair<RegisterToken, RegisterReq>> registers;
  std::vector<std::pair<std::string, HeartbeatReq>> heartbeats;
  struct Rotation {
    std::string token, url, rtoken, pub;
  };
  std::vector<Rotation> rotations;
  std::deque<Result<HeartbeatResp>> answers;  // the last one repeats
  RegisterResp register_resp;
  std::optional<Error> register_error, rotate_error;
  std::string rotate_status = "accepted";
  std::vector<std::string> client_urls;
};

// The agent interface, the stored records and the engine, all in memory.
class AgentWorld {
  // Declared first, so it is built before the overrides that reach into its tables and destroyed
  // after them. Moving it below them would leave the overrides referring to tables that are not
  // there yet.
  RunningBackend backend_;

 public:
  // Each override takes one function slot of the backend's tables and replaces it with a lambda
  // working on this object's members. The lambdas capture `this`, so the object must stay where it
  // was built for as long as the backend can call them.
  explicit AgentWorld(Backend::Options options = {})
      : backend_(std::move(options)),
        agent(std::make_shared<FakeAgent>()),
        client_(agentDeps().newAgentClient,
                [this](const std::string& url, const std::string& ua, std::chrono::milliseconds) -> AgentClientPtr {
                  // client_urls belongs to the agent, so the agent's own mutex is taken here and
                  // not AgentWorld::mu. The same FakeAgent is returned for each server URL, which
                  // gathers the calls of all clients in one place.
                  std::lock_guard lk(agent->mu);
                  agent->client_urls.push_back(url + " " + ua);
                  return agent;
                }),
        get_(agentDeps().getWithBearer,
             [this](const std::string& url, const std::string& token, std::chrono::milliseconds) -> Result<HTTPAnswer> {
               std::lock_guard lk(mu);
               // URL and bearer token are joined by one space, so a test compares a whole fetch as
               // a single string; the fetch is noted even when fetch_error makes it fail.
               fetches.push_back(url + " " + token);
               if (fetch_error) return Fail(*fetch_error);
               return fetch_answer;
             }),
        load_(agentDeps().loadTunnel, [this](const std::string& id) -> Result<config::TunnelConfig> {
          std::lock_guard lk(mu);
          // Existence is checked first, so an id in `unreadable` gives the decryption error only
          // if it also has a record; without one it is reported as a missing file. Callers can
          // thus be tested on both kinds of failure.
          if (!records.count(id)) return Failf("open tunnels/{}.json: no such file or directory", id);
          if (unreadable.count(id)) return Fail("cipher: message authentication failed");
          return records.at(id);
        }),
        save_(agentDeps().saveTunnel, [this](config::TunnelConfig& t) -> Status {
          std::lock_guard lk(mu);
          // Failed attempts are listed too. With save_failures = 2 the first two saves fail and
          // leave `records` untouched, the third one stores, and `saves` then holds three entries.
          saves.push_back(t);
          if (save_failures > 0) {
            --save_failures;
            return Fail("open tunnels/x.json: read-only file system");
          }
          records[t.AgentID] = t;
          // After a save, other records with the same PeerID are dropped, so one peer keeps one
          // record. If a1 has peer p1 and a2 is saved with p1, only a2 remains. An empty PeerID
          // matches nothing. The iterator comes from erase or std::next, because an erased map
          // iterator must not be advanced.
          for (auto it = records.begin(); it != records.end();)
            it = (it->first != t.AgentID && !t.PeerID.empty() && it->second.PeerID == t.PeerID) ? records.erase(it)
                                                                                               : std::next(it);
          return Ok();
        }),
        list_(agentDeps().listTunnelMetadata, [this]() -> Result<std::vector<config::TunnelConfig>> {
          std::lock_guard lk(mu);
          std::vector<config::TunnelConfig> out;
          for (const auto& [id, r] : records) {
            config::TunnelConfig meta = r;
            // The listing carries metadata only: key and token are blanked in the copy, and the
            // sealed field is filled to show that a token exists. Code that needs the secrets has
            // to go through loadTunnel.
            meta.PrivateKey.clear();
            meta.AgentToken.clear();
            meta.AgentTokenEnc = "sealed";
            out.push_back(meta);
          }
          return out;
        }),
        remove_(agentDeps().removeTunnel, [this](const std::string& id) -> Status {
          std::lock_guard lk(mu);
          // Removing an unknown id succeeds as well, and still appears in `removed`.
          removed.push_back(id);
          records.erase(id);
          return Ok();
        }),
        secret_(agentDeps().saveServerSecret, [this](const std::string& s) -> Status {
          std::lock_guard lk(mu);
          secrets.push_back(s);
          return Ok();
        }),
        engine_start_(deps().startTunnel, [this](const TunnelStartConfig& c) -> Result<TunnelPtr> {
          std::lock_guard lk(mu);
          // The configuration is recorded before the failure countdown, so `starts` counts
          // attempts while `backends` holds successful starts only.
          starts.push_back(c);
          if (start_failures > 0) {
            --start_failures;
            return Fail("creating TUN device: busy");
          }
          auto b = std::make_shared<ControlledBackend>(c.Address.substr(0, c.Address.find('/')));
          // Copied into each backend started while it is set, not just the next one. Backends that
          // already exist are not affected and have to be changed through LastBackend.
          if (next_apply_error) b->apply_error = *next_apply_error;
          if (next_rekey_error) b->rekey_error = *next_rekey_error;
          backends.push_back(b);
          return std::make_shared<tunnel::Tunnel>(b);
        }),
        poller_(deps().newStatsPoller, [this](const TunnelPtr&, const std::string&, const std::string&) -> PollerPtr {
          std::lock_guard lk(mu);
          auto p = std::make_shared<FakePoller>();
          // The peers are copied when the poller is made; changing poller_peers later reaches only
          // pollers created after that.
          p->peers = poller_peers;
          pollers.push_back(p);
          return p;
        }),
        tasks_(backend_.backend().Tunnels(), EntryTasks{[this](const ConfigPtr&, const TunnelPtr&) {
                            // The entry tasks do no work and only expose their stop signals. The
                            // firewall task creates its own signal here, while the heartbeat task
                            // below wraps the one it is handed, so tests can check through
                            // fw_stops and hb_stops that a tunnel's tasks were told to end.
                            auto s = std::make_shared<StopSignal>();
                            std::lock_guard lk(mu);
                            fw_stops.push_back(s);
                            return std::make_shared<TunnelTask>(s);
                          },
                          [this](const ConfigPtr&, const StopPtr& s) {
                            std::lock_guard lk(mu);
                            hb_stops.push_back(s);
                            return std::make_shared<TunnelTask>(s);
                          },
                          [](const std::string&) {}}),
        helper_(deps().stopTunnelHelper, [this] { ++helper_stops; }) {
    // The body runs after all overrides are installed, so whatever the shutdown calls goes to the
    // fakes. It gives each test an empty tunnel table and an empty auth table with no file writer.
    backend().Tunnels().shutdownTunnels();
    backend().Tunnels().MarkDeviceKeyOK();
    backend().Auth().ResetForTest();
  }
  ~AgentWorld() {
    // A destructor's body runs before the members are destroyed, so the tunnels go down while the
    // fakes, the mutex and the records they use still exist.
    backend().Tunnels().shutdownTunnels();
    backend().Auth().ResetForTest();
  }
  // The backend the fakes stand behind, and its tables.
  Backend& backend() { return backend_.backend(); }
  Deps& deps() { return backend_.deps(); }
  AgentDeps& agentDeps() { return backend_.agentDeps(); }

  // A stored record with a real key pair.
  config::TunnelConfig Store(const std::string& id, const std::string& site, const std::string& peer = "") {
    auto kp = agentDeps().generateKey();
    config::TunnelConfig t;
    t.AgentID = id;
    t.AgentToken = "tok-" + id;
    t.PeerID = peer;
    // newAgentClient is to be given a URL without the trailing slash, so client_urls shows whether
    // the caller trimmed this one.
    t.ServerURL = "https://cp.test/";
    t.SiteName = site;
    t.PrivateKey = kp->private_key;
    t.Address = "10.10.0.2/32";
    t.ServerPubkey = "srvpub";
    t.Endpoint = "198.18.0.1:51820";
    t.AllowedIPs = "10.10.0.0/24";
    t.ConfigVersion = 1;
    // Taken only for the insertion; the record is built without the lock.
    std::lock_guard lk(mu);
    records[id] = t;
    return t;
  }
  // Makes a stored record live through the tunnel manager.
  ConfigPtr Connect(const std::string& id) {
    // The live configuration is a copy, so later edits to `records` do not reach a connected
    // tunnel. An unknown id makes at() throw, so Store has to come first.
    auto rec = std::make_shared<const config::TunnelConfig>(records.at(id));
    // mu must not be held across this call: the fakes lock it themselves and std::mutex is not
    // recursive.
    EXPECT_TRUE(backend().Tunnels().connectOne(rec));
    return rec;
  }
  // Null until a tunnel has started successfully; otherwise the backend of the latest start, which
  // after a reconnect is no longer the one a test fetched earlier.
  std::shared_ptr<ControlledBackend> LastBackend() {
    std::lock_guard lk(mu);
    return backends.empty() ? nullptr : backends.back();
  }

  std::shared_ptr<FakeAgent> agent;
  std::mutex mu;
  std::map<std::string, config::TunnelConfig> records;
  std::set<std::string> unreadable;
  std::vector<config::TunnelConfig> saves;
  // The two failure counters count down to zero with each failing call, unlike the optional errors
  // below, which stay in force until reset.
  int save_failures = 0, start_failures = 0, helper_stops = 0;
  std::vector<std::string> fetches, removed, secrets;
  HTTPAnswer fetch_answer;
  std::optional<Error> fetch_error, next_apply_error, next_rekey_error;
  std::vector<TunnelStartConfig> starts;
  std::vector<std::shared_ptr<ControlledBackend>> backends;
  std::vector<PeerSnapshot> poller_peers;
  std::vector<std::shared_ptr<FakePoller>> pollers;
  std::vector<StopPtr> fw_stops, hb_stops;

 private:
  template <typename T>
  using Over = base::ScopedOverride<T>;
  // The overrides stand after the data their lambdas use. Members are destroyed in reverse order,
  // so the overrides go first and no lambda outlives the mutex or the maps. New data for a fake
  // belongs above this point.
  Over<decltype(AgentDeps::newAgentClient)> client_;
  Over<decltype(AgentDeps::getWithBearer)> get_;
  Over<decltype(AgentDeps::loadTunnel)> load_;
  Over<decltype(AgentDeps::saveTunnel)> save_;
  Over<decltype(AgentDeps::listTunnelMetadata)> list_;
  Over<decltype(AgentDeps::removeTunnel)> remove_;
  Over<decltype(AgentDeps::saveServerSecret)> secret_;
  Over<decltype(Deps::startTunnel)> engine_start_;
  Over<decltype(Deps::newStatsPoller)> poller_;
  ScopedEntryTasks tasks_;
  Over<decltype(Deps::stopTunnelHelper)> helper_;
};

}  // namespace qmesh::daemon::testing
