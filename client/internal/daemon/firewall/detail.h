// The firewall component's parts: its seams to the control plane and the
// tunnel, its caches, the interfaces' owners and the reconcile passes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/agentapi/records.h"
#include "client/internal/daemon/firewall/firewall.h"
#include "client/internal/daemon/kicker.h"

namespace qmesh::daemon::firewall {

using StatusReport = clientfw::FirewallRuleStatusReport;

// A decision refused because the consent file holds the most it may.
inline const Error ErrTooManyDecisions("too many firewall decisions");

// What the sync task needs of the control plane.
class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  [[nodiscard]] virtual Result<agentapi::ConfigResp> GetConfig(const base::Context& ctx,
                                                               const std::string& agent_token) = 0;
};

// The interface name of a live tunnel, once its adapter exists.
class IfnameResolver {
 public:
  virtual ~IfnameResolver() = default;
  virtual std::pair<std::string, bool> KernelIfname() const = 0;
};

struct CachedRule {
  std::string AgentID;
  agentapi::FirewallRule Rule;
};

class RulesCache {
 public:
  void set(const std::string& agent_id, std::vector<agentapi::FirewallRule> rules);
  // Sorted by agent id, then by rule id.
  std::vector<CachedRule> snapshot() const;
  void dropAgent(const std::string& agent_id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<agentapi::FirewallRule>> byAgent_;
};

class StatusCache {
 public:
  void set(const std::string& agent_id, std::vector<StatusReport> reports);
  // Reads and removes the agent's reports (empty when none).
  std::vector<StatusReport> take(const std::string& agent_id);
  void drop(const std::string& agent_id);
  // agent id -> (rule id -> report); the reports stay.
  std::map<std::string, std::map<std::string, StatusReport>> latest() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<StatusReport>> byAgent_;
};

// Each agent's managed-firewall flag from its last configuration.
class OrgFlags {
 public:
  void set(const std::string& agent_id, bool enabled);
  void drop(const std::string& agent_id);
  bool any() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, bool> byAgent_;
};

// Who may change an interface's rule-set: every sync task gets a rising
// generation; a task acts on the interface only while no newer task has
// claimed it, and each check and the driver call that follows happen under
// one lock, so a stopped task's removal never lands after its successor's
// apply.
class IfaceOwnership {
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
class SyncPasses {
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

// Everything one Firewall keeps.
struct State {
  IfaceOwnership owners;
  SyncPasses passes;
  RulesCache rules;
  StatusCache statuses;
  OrgFlags orgEnabled;
  // Wakes the sync tasks for a pass now.
  Kicker kicker;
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

}  // namespace qmesh::daemon::firewall
