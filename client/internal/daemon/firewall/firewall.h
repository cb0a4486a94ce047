// The service side of the managed firewall: one sync task per live tunnel
// (fetch the managed rules, reconcile them against the user's consent,
// remove the interface's rule-set on stop), the caches the heartbeat, the
// tray and the routes read, the start-up sweep and the orphan collector;
// the user's decisions and the kill switch.
//
// One Firewall object holds all of it and owns every task it starts except
// the sync tasks, which the tunnel manager's entries own; Stop (or the
// destructor) ends and joins the rest. Its parts are in detail.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "client/internal/agentapi/records.h"
#include "client/internal/clientfw/clientfw.h"
#include "client/internal/clientfw/consent/consent.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon::firewall {

using ConsentStorePtr = std::shared_ptr<clientfw::consent::Store>;
class ControlPlane;
class IfnameResolver;
struct State;

// What the firewall uses of the rest of the service: the backend implements
// it and outlives the firewall it is handed to.
class Services {
 public:
  virtual ~Services() = default;
  // The kernel names of the live tunnels' interfaces.
  virtual std::vector<std::string> LiveInterfaces() = 0;
  // The stored tunnel as the tunnel store has it now.
  virtual Result<ConfigPtr> LoadTunnel(const std::string& agent_id) = 0;
  // The agents' 401 record, shared with the heartbeat: whether the agent is
  // broken, and the count after this 401 with whether it made it broken.
  virtual bool IsAgentUnauthorized(const std::string& agent_id) = 0;
  virtual std::pair<int, bool> MarkAgentUnauthorized(const std::string& agent_id) = 0;
  virtual bool IsUnauthorizedError(const Error& err) = 0;
  // How long a broken agent's heartbeat backs off (named in the log).
  virtual std::chrono::milliseconds AuthBackoff() = 0;
  virtual std::string DataDir() = 0;
  // Goes into the control-plane client's User-Agent.
  virtual std::string Version() = 0;
};

struct FileStat {
  base::SystemTime modTime;
  int64_t size = 0;
};

// Replaceable values; each is called anew every time. Every one is set: a
// firewall built without one stops the program at its start.
struct Hooks {
  std::function<Result<std::unique_ptr<clientfw::Driver>>()> newDriver;
  std::function<Result<ConsentStorePtr>(const std::string& path)> loadConsentStore;
  std::function<std::shared_ptr<ControlPlane>(const std::string& server_url, const std::string& version)>
      newControlPlane;
  std::function<Result<FileStat>(const std::string& path)> statFile;
  // The notifier the pending queue is made with on first use.
  std::function<std::shared_ptr<clientfw::consent::Notifier>()> queueNotifier;
};
// The production hooks, a fresh table each call.
Hooks DefaultHooks();
// Points the hooks' control-plane client at `ca_file` as the only authority;
// empty: the system's store.
void SetControlPlaneAuthority(Hooks& h, const std::string& ca_file);

// Tests shorten the periods.
struct Timings {
  std::chrono::milliseconds reconcilePeriod{10'000};
  std::chrono::milliseconds configFetchTimeout{10'000};
  std::chrono::milliseconds finalRemovalTimeout{10'000};
  std::chrono::milliseconds sweepTimeout{30'000};
  std::chrono::milliseconds gcPeriod{300'000};
  std::chrono::milliseconds gcPassTimeout{30'000};
  std::chrono::milliseconds teardownTimeout{10'000};
};

// One cached rule as the tray shows it.
struct TrayRule {
  std::string RuleID;
  std::string PeerName;
  int64_t Port = 0;
  std::string Proto;
  std::string Status;
  std::string LastError;
  friend bool operator==(const TrayRule&, const TrayRule&) = default;
};

class FirewallTestAccess;

class Firewall {
 public:
  // `services` outlives the firewall; the hooks and timings are its own
  // from here on.
  explicit Firewall(Services& services, Hooks hooks = DefaultHooks(), Timings timings = {});
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // The start-up sweep and the orphan collector; only the first call does
  // anything.
  void StartBackground();
  // Ends and joins the sweep and the collector; safe to call twice.
  void Stop();

  // ---- For the tunnel manager and the heartbeat -------------------------
  // The sync task of one live tunnel; it ends once its signal is given.
  TaskPtr StartSync(const ConfigPtr& cfg, const TunnelPtr& tun);
  // Drops the agent's rules, statuses and managed flag (its entry is gone).
  void DropAgent(const std::string& agent_id);
  // The agent's reports, taken out.
  std::vector<agentapi::FirewallRuleStatusReport> TakeStatuses(const std::string& agent_id);

  // ---- The user's view and decisions --------------------------------------
  // True when any agent's last configuration had the managed firewall on.
  bool EnabledForOrg();
  std::vector<TrayRule> TrayRules();
  std::string KillswitchState();
  [[nodiscard]] Status RetryRule(const std::string& rule_id) { return ClearDecision(rule_id); }
  // The tray's toggle: "revoke", "approve" or "un-deny".
  [[nodiscard]] Status ApplyToggle(const std::string& rule_id, const std::string& action);
  // Answers once the state is enforced on every live interface.
  [[nodiscard]] Status SetKillswitch(const std::string& state);

  // ---- Routes ---------------------------------------------------------------
  // The handlers the route table names; it checks the method first.
  void routeState(const http::Request& req, http::Response& res);
  void routeDecide(const http::Request& req, http::Response& res);
  void routeKillswitch(const http::Request& req, http::Response& res);

 private:
  // The tests' window on the steps below (firewall/test_support.h).
  friend class FirewallTestAccess;

  // ---- The user's decisions, as its routes and the tray's toggle take them
  [[nodiscard]] Status DecidePending(const std::string& rule_id, const std::string& decision);
  [[nodiscard]] Status RevokeRule(const std::string& rule_id);
  [[nodiscard]] Status ClearDecision(const std::string& rule_id);

  // ---- The component's own steps (detail.h) -------------------------------
  State& state() { return *state_; }
  void runSync(const ConfigPtr& cfg, std::shared_ptr<IfnameResolver> resolver, const StopPtr& stop);
  void sweepOrphans();
  // The collector on a thread of its own; its owner stops and joins it.
  TaskPtr StartCollector();
  void collectOrphans(clientfw::Driver* driver);
  std::string consentPath();
  // The cached store shared by the sync tasks, read again when the file's
  // size or modification time changed, or after a change this service saved.
  [[nodiscard]] Result<ConsentStorePtr> loadConsentCached(const std::string& path);
  std::string resolvePolicy();
  // Made on first use with the hooks' notifier; it goes with the component,
  // once its notifications have ended.
  clientfw::consent::PendingQueue& queue();

  struct Pass;
  void reconcile(const base::Context& ctx, const Pass& in);
  void runCollector(const StopPtr& stop);
  void cleanupOnDisconnect(clientfw::Driver* driver, const IfnameResolver* resolver, const std::string& site,
                           uint64_t generation);
  [[nodiscard]] Status changeConsent(const std::function<Status(clientfw::consent::Store&)>& change);
  void consentChanged();
  void killswitchTeardown();
  void removeRuleSetsUnderLocks(clientfw::Driver& driver, const base::Context& ctx);

  Services& services_;
  const Hooks hooks_;
  const Timings timings_;
  std::unique_ptr<State> state_;
  base::TaskGroup tasks_;
  std::once_flag started_;
  std::mutex mu_;  // guards gc_ and stopped_
  TaskPtr gc_;
  bool stopped_ = false;
};

}  // namespace qmesh::daemon::firewall
