// The service's side of the managed firewall: one sync task per live tunnel
// (fetch the managed rules, reconcile them against the user's consent,
// remove the interface's rule-set on stop), the caches the heartbeat, the
// tray and the firewall routes read, the start-up sweep and the orphan
// collector; and the user's decisions, the kill switch and the tray's view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/internal/agentapi/records.h"
#include "client/internal/clientfw/clientfw.h"
#include "client/internal/clientfw/consent/consent.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon {

class Backend;

using FwStatusReport = clientfw::FirewallRuleStatusReport;
using ConsentStorePtr = std::shared_ptr<clientfw::consent::Store>;

// What the sync task needs of the control plane.
class firewallAPI {
 public:
  virtual ~firewallAPI() = default;
  [[nodiscard]] virtual Result<agentapi::ConfigResp> GetConfig(const base::Context& ctx, const std::string& agent_token) = 0;
};

// The interface name of a live tunnel, once its adapter exists.
class ifnameResolver {
 public:
  virtual ~ifnameResolver() = default;
  virtual std::pair<std::string, bool> KernelIfname() const = 0;
};

struct FileStat {
  base::SystemTime modTime;
  int64_t size = 0;
};

// Replaceable values of the firewall sync, one table per backend
// (Backend::FwHooks); each is called anew every time. Those that reach the
// service's state get the backend they work for.
struct FwDeps {
  std::function<Result<std::unique_ptr<clientfw::Driver>>()> newFirewallDriver;
  std::function<Result<ConsentStorePtr>(const std::string& path)> loadConsentStore;
  // `version` goes into the client's User-Agent.
  std::function<std::shared_ptr<firewallAPI>(const std::string& server_url, const std::string& version)> newFirewallAPI;
  // The stored tunnel as the backend's tunnel store has it now.
  std::function<Result<ConfigPtr>(Backend&, const std::string& agent_id)> loadTunnelConfig;
  std::function<Result<FileStat>(const std::string& path)> statFile;
  // The notifier the pending queue is made with on first use.
  std::function<std::shared_ptr<clientfw::consent::Notifier>()> queueNotifier;

  // The agent's 401 record in the backend's table (shared with the heartbeat).
  std::function<bool(Backend&, const std::string& agent_id)> isAgentUnauthorized;
  // The consecutive count after this 401 and whether it made the agent broken.
  std::function<std::pair<int, bool>(Backend&, const std::string& agent_id)> markAgentUnauthorized;
  std::function<bool(const Error&)> isUnauthorizedError;

  // Timing; tests shorten the two periods.
  std::chrono::milliseconds reconcilePeriod{10'000};
  std::chrono::milliseconds configFetchTimeout{10'000};
  std::chrono::milliseconds finalRemovalTimeout{10'000};
  std::chrono::milliseconds sweepTimeout{30'000};
  std::chrono::milliseconds gcPeriod{300'000};
  std::chrono::milliseconds gcPassTimeout{30'000};
  std::chrono::milliseconds teardownTimeout{10'000};
};

// The production hooks, a fresh table each call.
FwDeps DefaultFwDeps();

// ---- Caches --------------------------------------------------------------

struct firewallCachedRule {
  std::string AgentID;
  agentapi::FirewallRule Rule;
};

class firewallRulesCache {
 public:
  void set(const std::string& agent_id, std::vector<agentapi::FirewallRule> rules);
  // Sorted by agent id, then by rule id.
  std::vector<firewallCachedRule> snapshot() const;
  void dropAgent(const std::string& agent_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<agentapi::FirewallRule>> byAgent_;
};

class firewallStatusCache {
 public:
  void set(const std::string& agent_id, std::vector<FwStatusReport> reports);
  // Reads and removes the agent's reports (empty when none).
  std::vector<FwStatusReport> take(const std::string& agent_id);
  void drop(const std::string& agent_id);
  // agent id -> (rule id -> report); the reports stay.
  std::map<std::string, std::map<std::string, FwStatusReport>> latest() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<FwStatusReport>> byAgent_;
};

// Every function below works on the firewall state of the backend it is
// given (Backend::Firewall, see FirewallCaches).

void setOrgFirewallEnabled(Backend& backend, const std::string& agent_id, bool enabled);
void dropOrgFirewallEnabled(Backend& backend, const std::string& agent_id);
// True when any agent's last configuration had the managed firewall on.
bool FirewallEnabledForOrg(Backend& backend);

// The heartbeat's view of the status cache: the agent's reports, taken out.
std::vector<agentapi::FirewallRuleStatusReport> takeFirewallStatuses(Backend& backend, const std::string& agent_id);

// Drops the agent's rules, statuses and flag (the tunnel manager's
// disconnect).
void dropFirewallCaches(Backend& backend, const std::string& agent_id);

std::string FirewallConsentPath(Backend& backend);
// The cached store shared by the sync tasks, read again when the file's
// size or modification time changed, or after consentChanged.
[[nodiscard]] Result<ConsentStorePtr> loadFirewallConsentCached(Backend& backend, const std::string& path);
// Called after this service saved a change to the consent file.
void consentChanged(Backend& backend);
std::string resolveFirewallPolicy(Backend& backend);
// The backend's pending queue, made on first use with its hooks' notifier;
// it goes with the backend, once its notifications have ended.
clientfw::consent::PendingQueue& firewallQueue(Backend& backend);

// ---- Sync task, sweep, collector -------------------------------------------

// Starts the task of one live tunnel; it ends once the signal is given.
TaskPtr startFirewallSync(Backend& backend, const ConfigPtr& cfg, const TunnelPtr& tun);

void runFirewallSync(Backend& backend, const ConfigPtr& cfg, std::shared_ptr<ifnameResolver> resolver,
                     const StopPtr& stop);

// Who may change an interface's rule-set: every sync task gets a rising
// generation; a task acts on the interface only while no newer task has
// claimed it, and each check and the driver call that follows happen under
// one lock, so a stopped task's removal never lands after its successor's
// apply.
class ifaceOwnership {
 public:
  uint64_t NewGeneration();
  // Runs fn under the interface's lock when gen is not older than the
  // interface's owner; gen then owns the interface. False when skipped.
  bool WithClaim(const std::string& ifname, uint64_t gen, const std::function<void()>& fn);
  // Runs fn under the interface's lock unless a running task owns it.
  bool WithUnowned(const std::string& ifname, const std::function<void()>& fn);
  // The task of gen has ended (it keeps the claim, so older tasks stay out).
  void Release(const std::string& ifname, uint64_t gen);
  // Runs fn under the interface's lock, whoever owns it (kill-switch teardown).
  void WithLock(const std::string& ifname, const std::function<void()>& fn);
  // Every interface a task or a teardown has locked so far.
  std::vector<std::string> Names();

 private:
  struct Owner {
    uint64_t gen = 0;
    bool running = false;
  };
  std::mutex mu_;  // guards owners_ and the map of locks
  std::map<std::string, Owner> owners_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  uint64_t next_ = 0;
  std::shared_ptr<std::mutex> lockFor(const std::string& ifname);
};

// The reconcile passes of the running sync tasks, so that a caller can wait
// until every task has enforced a change it just saved.
class syncPasses {
 public:
  // A running task joins before its first pass and leaves when it ends.
  uint64_t Join();
  void Leave(uint64_t task);
  // Runs one pass of that task, recording which request it answers.
  void Pass(uint64_t task, const std::function<void()>& reconcile);
  // Asks every running task for a pass that begins after this call, wakes
  // them (through `wake`) and waits until each has finished one or ended;
  // false when `limit` passed first.
  bool AskAllAndWait(std::chrono::milliseconds limit, const std::function<void()>& wake);

 private:
  struct Task {
    uint64_t asked = 0, done = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Task> tasks_;
  uint64_t next_ = 0;
};

// The firewall state of one backend (Backend::Firewall): rules and
// statuses by agent, each agent's managed flag, the cached consent store,
// the interfaces' owners, the reconcile passes and the pending queue.
struct FirewallCaches {
  ifaceOwnership owners;
  syncPasses passes;
  firewallRulesCache rules;
  firewallStatusCache statuses;
  struct {
    std::shared_mutex mu;
    std::map<std::string, bool> byAgent;
  } orgEnabled;
  struct ConsentEntry {
    std::string path;
    base::SystemTime modTime;
    int64_t size = 0;
    ConsentStorePtr store;
    uint64_t generation = 0;
  };
  struct {
    std::mutex mu;
    std::optional<ConsentEntry> entry;
    // Raised by every change this service saves: a file rewritten within
    // the clock's granularity at the same size still reads anew.
    uint64_t generation = 0;
  } consent;
  struct {
    std::mutex mu;
    // Made on first use; going, it waits for its notifications to end.
    std::unique_ptr<clientfw::consent::PendingQueue> queue;
  } pending;
};

struct reconcileInput {
  ConfigPtr cfg;
  ifnameResolver* resolver = nullptr;
  clientfw::Driver* driver = nullptr;
  std::string policy;
  firewallAPI* api = nullptr;
  uint64_t generation = 0;
};
void doFirewallReconcile(Backend& backend, const base::Context& ctx, const reconcileInput& in);

void cleanupFirewallOnDisconnect(Backend& backend, clientfw::Driver* driver, const ifnameResolver* resolver,
                                 const std::string& site, uint64_t generation);

void SweepOrphanFirewallRules(Backend& backend);
// The collector on a thread of its own; its owner stops and joins it.
TaskPtr StartFirewallOrphanGC(Backend& backend);
void runFirewallOrphanGC(Backend& backend, const StopPtr& stop);
void doFirewallOrphanGC(Backend& backend, clientfw::Driver* driver);
std::set<std::string> activeTunnelIfnames(Backend& backend);

// ---- Decisions, kill switch, tray view, routes --------------------------

struct TrayRule {
  std::string RuleID;
  std::string PeerName;
  int64_t Port = 0;
  std::string Proto;
  std::string Status;
  std::string LastError;
  friend bool operator==(const TrayRule&, const TrayRule&) = default;
};

std::vector<TrayRule> classifyRulesForTray(Backend& backend);
std::string FirewallKillswitchState(Backend& backend);
[[nodiscard]] Status FirewallDecidePending(Backend& backend, const std::string& rule_id, const std::string& decision);
[[nodiscard]] Status FirewallRevokeRule(Backend& backend, const std::string& rule_id);
[[nodiscard]] Status FirewallClearDecision(Backend& backend, const std::string& rule_id);
inline Status FirewallRetryRule(Backend& backend, const std::string& rule_id) {
  return FirewallClearDecision(backend, rule_id);
}
[[nodiscard]] Status FirewallSetKillswitch(Backend& backend, const std::string& state);
void killswitchSynchronousTeardown(Backend& backend);
[[nodiscard]] Status applyFirewallToggle(Backend& backend, const std::string& rule_id, const std::string& action);

void handleFirewallState(Backend& backend, const http::Request& req, http::Response& res);
void handleFirewallDecide(Backend& backend, const http::Request& req, http::Response& res);
void handleFirewallKillswitch(Backend& backend, const http::Request& req, http::Response& res);
void writeFirewallError(http::Response& res, int status, const std::string& message);

}  // namespace qmesh::daemon
