// The tunnel manager: the service's live tunnels in connect order under one
// mutex, connecting and disconnecting them, the device-key state, the
// heartbeats' kicker and the tray's throughput label. It is the only code
// that adds or removes a live entry; each entry owns its heartbeat and
// firewall-sync tasks, and they are joined when it goes. One per backend
// (Backend::Tunnels); its routes are its methods (routes_tunnels.cpp,
// enroll.cpp), listed in routetable.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/kicker.h"
#include "client/internal/daemon/units.h"

namespace qmesh::daemon {

namespace http {
struct Request;
struct Response;
}  // namespace http

class AuthHealth;

inline const Error errTunnelNotFound("tunnel not found");
// A connect refused while the device key cannot be decrypted.
inline const Error errDeviceKeyFailClosed(
    "device key is in fail-closed state (decrypt_failed); run `qmesh reenroll` and re-import a fresh .qmesh");

struct TunnelState {
  ConfigPtr Config;
  StopPtr stopHeartbeat;
  StopPtr stopFirewallSync;
  TunnelPtr Tunnel;
  PollerPtr Stats;
};

// What each new live entry runs beside its tunnel (the backend's
// serviceEntryTasks; stand-ins in the manager's tests).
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
  void lock();
  void unlock();
  // False (not held) once `stop` ended first.
  bool lockUnlessStopped(const base::Context& stop);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class TunnelManager {
 public:
  // What it uses of the rest of the service; the hook tables are shared
  // with whoever built them (a test changes their members). Every piece is
  // set, and the tables hold every value the manager calls: a manager built
  // without one stops the program at its start.
  struct Services {
    std::shared_ptr<Deps> hooks;
    std::shared_ptr<AgentDeps> agentHooks;
    AuthHealth& auth;  // the 401 table its heartbeats keep
    std::string version;
    // The capabilities a check-in reports.
    std::function<std::vector<std::string>()> capabilities;
    // Starts screen-share signalling once unattended registration is over.
    std::function<void()> startSignaling;
    // The firewall statuses waiting for an agent's next check-in, taken out
    // of the firewall's cache.
    std::function<std::vector<agentapi::FirewallRuleStatusReport>(const std::string& agent_id)> takeFirewallStatuses;
  };

  // How often its heartbeats check in and how long their requests may take;
  // the backend fills them (end-to-end tests shorten the two intervals).
  struct Timings {
    std::chrono::milliseconds heartbeatInterval{60'000};
    // The interval while an agent is broken by repeated 401 answers.
    std::chrono::milliseconds backoffInterval{300'000};
    std::chrono::milliseconds requestDeadline{15'000};
    std::chrono::milliseconds httpTimeout{10'000};
  };

  TunnelManager(Services services, Timings timings);
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  const Deps& Hooks() const { return *services_.hooks; }
  const AgentDeps& AgentHooks() const { return *services_.agentHooks; }
  AuthHealth& Auth() const { return services_.auth; }
  const std::string& Version() const { return services_.version; }
  const Services& services() const { return services_; }
  const Timings& timings() const { return timings_; }

  // Replaces what new entries run and returns what they ran; entries
  // started before keep the tasks they have.
  EntryTasks SwapEntryTasks(EntryTasks tasks);

  // ---- Live tunnels ---------------------------------------------------------
  std::vector<TunnelState> ActiveTunnels();
  bool IsConnected(const std::string& agent_id);
  // Makes that stored tunnel the only live one; the error says why not.
  [[nodiscard]] Status ConnectSite(const std::string& agent_id);
  void DisconnectSite(const std::string& agent_id);
  void DisconnectAll();
  // Connects every stored tunnel that is not live yet; the first failure (if
  // any) is returned after every tunnel was tried.
  [[nodiscard]] Status ConnectAll();
  // The connect step shared by the operations above.
  [[nodiscard]] Status connectOne(const ConfigPtr& cfg);
  // The service's end: every live tunnel is stopped and its tasks joined
  // (the external tunnel program was asked to stop at start; it is not again).
  void shutdownTunnels();
  // Unattended registration from a register-token file, then screen-share
  // signalling, on the manager's own task group (enroll.cpp).
  void StartAutoConnect();
  // Its own tasks stopped and joined first (no connect can follow), then
  // shutdownTunnels. Safe to call twice.
  void Stop();
  [[nodiscard]] Result<std::vector<PeerSnapshot>> GetTunnelStats(const std::string& agent_id);

  // Runs fn on the agent's live entry with the list locked (the heartbeat's
  // in-place peer update and rekey); false when the agent is not live. fn must
  // not call back into the tunnel manager.
  bool withLiveTunnel(const std::string& agent_id, const std::function<void(TunnelState&)>& fn);
  // Replaces the agent's live tunnel with one started from `start` (the
  // heartbeat's reconnects): the old tunnel, poller and firewall sync go first,
  // the heartbeat task and its signal move to the new entry, whose record is
  // `rec`. Gives up (ErrCanceled) when the heartbeat's signal is given while
  // another change runs; errTunnelNotFound when the agent is no longer live.
  // When the new tunnel cannot start, no entry is left and the heartbeat's
  // signal is given.
  [[nodiscard]] Status restartTunnel(const std::string& agent_id, const ConfigPtr& rec,
                                     const TunnelStartConfig& start, const StopPtr& heartbeat_stop);

  // ---- Heartbeats' wake-ups -------------------------------------------------
  // A running heartbeat's queue and the operation that unregisters it.
  std::pair<Kicker::QueuePtr, std::function<void()>> RegisterHeartbeat();
  // Wakes every registered heartbeat (a fresh enrolment).
  void KickHeartbeats();
  size_t HeartbeatsRegistered() const;

  // ---- Device-key state: "" until the first report, "ok" or "decrypt_failed"
  void MarkDeviceKeyDecryptFailed(const std::string& error_text);
  void MarkDeviceKeyOK();
  std::pair<std::string, std::string> SnapshotDeviceKeyState();
  bool IsDeviceKeyUnhealthy();

  // Throughput label of one tray row.
  std::string tunnelBandwidthLabel(const std::string& agent_id, bool connected, bool hide_when_idle);

  // ---- Routes ---------------------------------------------------------------
  void routeTunnels(const http::Request& req, http::Response& res);
  void routeTunnelStats(const http::Request& req, http::Response& res);
  void routeTunnelConnect(const http::Request& req, http::Response& res);
  void routeTunnelDisconnect(const http::Request& req, http::Response& res);
  void routeSites(const http::Request& req, http::Response& res);
  void routeSiteAction(const http::Request& req, http::Response& res);
  void routeTunnelImport(const http::Request& req, http::Response& res);  // enroll.cpp

 private:
  // One live tunnel as the manager keeps it: the record the others see and
  // the two tasks it owns.
  struct liveEntry {
    TunnelState state;
    TaskPtr heartbeat;
    TaskPtr firewall;
  };

  EntryTasks entryTasks();
  void teardownLocked(const liveEntry& e);
  void joinTasks(const std::vector<liveEntry>& gone);
  TaskPtr startFirewallTask(const ConfigPtr& cfg, const TunnelPtr& tun);
  bool isLiveLocked(const std::string& agent_id) const;
  Status connectLocked(const ConfigPtr& cfg);
  void disconnectAllLocked();

  Services services_;
  const Timings timings_;
  // The live entries in connect order.
  std::mutex liveMu_;
  std::vector<liveEntry> live_;
  lifecycleLock lifecycle_;
  // Heartbeat tasks whose tunnel could not be restarted: told to stop,
  // joined by the next change or at shutdown.
  std::mutex retiredMu_;
  std::vector<TaskPtr> retired_;
  // Read and replaced under its own mutex.
  std::mutex entryTasksMu_;
  EntryTasks entryTasks_;
  std::shared_mutex keyMu_;
  std::string keyState_;
  std::string keyError_;
  Kicker heartbeatKicker_;
  base::TaskGroup tasks_;  // last: stopped and joined first
};

std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps);

}  // namespace qmesh::daemon
