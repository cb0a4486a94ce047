// Inside the service: the tunnel manager itself, its operations for the
// service's own tasks (the heartbeat's restarts, the shutdown), the
// heartbeat's kicker, and what each live entry runs beside its tunnel. Every operation
// is handed the TunnelManager it works on; the backend hands it the entry
// tasks it runs (backend.cpp). The manager's tests hand it stand-ins for the
// entry tasks; nothing else changes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/kicker.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

class AuthHealth;

// The service's end: every live tunnel is stopped and its tasks joined
// (the external tunnel program was asked to stop at start; it is not again).
void shutdownTunnels(TunnelManager& m);

// The connect step shared by the operations above.
[[nodiscard]] Status connectOne(TunnelManager& m, const ConfigPtr& cfg);

// Runs fn on the agent's live entry with the list locked (the heartbeat's
// in-place peer update and rekey); false when the agent is not live. fn must
// not call back into the tunnel manager.
bool withLiveTunnel(TunnelManager& m, const std::string& agent_id, const std::function<void(TunnelState&)>& fn);

// Replaces the agent's live tunnel with one started from `start` (the
// heartbeat's reconnects): the old tunnel, poller and firewall sync go first,
// the heartbeat task and its signal move to the new entry, whose record is
// `rec`. Gives up (ErrCanceled) when the heartbeat's signal is given while
// another change runs; errTunnelNotFound when the agent is no longer live.
// When the new tunnel cannot start, no entry is left and the heartbeat's
// signal is given.
[[nodiscard]] Status restartTunnel(TunnelManager& m, const std::string& agent_id, const ConfigPtr& rec,
                                   const TunnelStartConfig& start, const StopPtr& heartbeat_stop);

// Removes from `dir` the temporary files this program's writers leave when
// killed mid-write (".<record>.json.<hex>.tmp", ".write-test-<pid>"), when
// they are regular files last changed more than `min_age` ago. Anything else
// stays. Returns how many went.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds min_age = std::chrono::seconds(60));

// The production value of the external tunnel program's stop.
void stopTunnelHelperDefault();


struct EntryTasks {
  std::function<TaskPtr(const ConfigPtr&, const TunnelPtr&)> firewallSync;
  std::function<TaskPtr(const ConfigPtr&, const StopPtr&)> heartbeat;
  // Drops an agent's cached firewall rules, statuses and managed flag once
  // its entry is gone.
  std::function<void(const std::string& agent_id)> dropFirewallCaches;
};

// Serialises every change of which tunnels are live (connect, disconnect,
// restart): a connect starts only once the adapter it replaces is gone, and
// a check and the connect that follows act as one. A restart asked by a
// heartbeat waits for it unless that heartbeat is told to stop meanwhile.
class lifecycleLock {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // False (not held) once `stop` ended first.
  bool lockUnlessStopped(const base::Context& stop) {
    const uint64_t reg = stop.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    bool got = false;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !held_ || stop.Done(); });
      if (!held_ && !stop.Done()) got = held_ = true;
    }
    stop.RemoveOnCancel(reg);
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};
// One live tunnel as the manager keeps it: the record the others see and
// the two tasks it owns.
struct liveEntry {
  TunnelState state;
  TaskPtr heartbeat;
  TaskPtr firewall;
};

// The tunnel manager, one per backend (Backend::Tunnels): what it uses of
// the rest of the service (the store, engine and sampler it starts tunnels
// with, and what its heartbeats use), the live entries in connect order,
// the lifecycle lock, the heartbeat tasks whose tunnel could not be
// restarted (told to stop, joined by the next change or at shutdown), what
// new entries run, the device-key state and the heartbeat's kicker. The functions
// above and in tunnels.h are handed it; its routes are its methods
// (routes_tunnels.cpp), listed in routetable.cpp.
struct TunnelManager {
  // What it uses of the rest of the service; the hook tables are shared
  // with whoever built them (a test changes their members).
  struct Services {
    std::shared_ptr<Deps> hooks;
    std::shared_ptr<AgentDeps> agentHooks;
    AuthHealth* auth = nullptr;  // the 401 table its heartbeats keep
    std::string version;
    // The capabilities a check-in reports.
    std::function<std::vector<std::string>()> capabilities;
    // Starts screen-share signalling once unattended registration is over.
    std::function<void()> startSignaling;
  };
  // Replaceable values its heartbeats use; the backend wires them to the
  // components they come from, a test replaces one before it runs.
  struct HookTable {
    // The firewall statuses waiting for an agent's next check-in, taken out
    // of the firewall's cache.
    std::function<std::vector<agentapi::FirewallRuleStatusReport>(const std::string& agent_id)> takeFirewallStatuses;
  };
  explicit TunnelManager(Services services);
  const Deps& Hooks() const { return *services_.hooks; }
  const AgentDeps& AgentHooks() const { return *services_.agentHooks; }
  AuthHealth& Auth() const { return *services_.auth; }
  const std::string& Version() const { return services_.version; }
  const Services& services() const { return services_; }

  void routeTunnels(const http::Request& req, http::Response& res);
  void routeTunnelStats(const http::Request& req, http::Response& res);
  void routeTunnelConnect(const http::Request& req, http::Response& res);
  void routeTunnelDisconnect(const http::Request& req, http::Response& res);
  void routeSites(const http::Request& req, http::Response& res);
  void routeSiteAction(const http::Request& req, http::Response& res);
  void routeTunnelImport(const http::Request& req, http::Response& res);  // enroll.cpp

  HookTable hooks;

  std::mutex liveMu;
  std::vector<liveEntry> live;
  lifecycleLock lifecycle;
  std::mutex retiredMu;
  std::vector<TaskPtr> retired;
  // Read and replaced under its own mutex.
  std::mutex entryTasksMu;
  EntryTasks entryTasks;  // serviceEntryTasks of the owning backend
  struct {
    std::shared_mutex mu;
    std::string state;
    std::string error;
  } keyHealth;
  Kicker heartbeatKicker;

 private:
  Services services_;
};

// Replaces the entry tasks for its lifetime (tests of the manager); entries
// started before keep the tasks they have.
class ScopedEntryTasks {
 public:
  ScopedEntryTasks(TunnelManager& m, EntryTasks t);
  ~ScopedEntryTasks();
  ScopedEntryTasks(const ScopedEntryTasks&) = delete;
  ScopedEntryTasks& operator=(const ScopedEntryTasks&) = delete;

 private:
  TunnelManager& m_;
  EntryTasks saved_;
};

}  // namespace qmesh::daemon
