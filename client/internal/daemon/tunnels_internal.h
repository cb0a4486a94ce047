// Inside the service: the tunnel manager's operations for the service's own
// tasks (the heartbeat's restarts, the shutdown), the heartbeat's kicker, and what
// each live entry runs beside its tunnel. Every operation is handed the
// backend (or its TunnelManager) it works on, and passes it on to the tasks
// it starts; only the forwarders reach for the running backend. The
// manager's tests hand it stand-ins for the entry tasks; nothing else
// changes them.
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
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/kicker.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

// The service's end: every live tunnel is stopped and its tasks joined
// (the external tunnel program was asked to stop at start; it is not again).
void shutdownTunnels(TunnelManager& m);

// The connect step shared by the operations above.
[[nodiscard]] Status connectOne(Backend& b, const ConfigPtr& cfg);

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
[[nodiscard]] Status restartTunnel(Backend& b, const std::string& agent_id, const ConfigPtr& rec,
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

// The service's own: the firewall sync, the heartbeat and the firewall
// caches, each working for `backend`.
EntryTasks serviceEntryTasks(Backend& backend);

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

// The tunnel manager's state, one per backend (Backend::Tunnels): the live
// entries in connect order, the lifecycle lock, the heartbeat tasks whose
// tunnel could not be restarted (told to stop, joined by the next change or
// at shutdown), what new entries run, the device-key state and the
// heartbeat's kicker. The functions above and in tunnels.h are handed it.
struct TunnelManager {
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
