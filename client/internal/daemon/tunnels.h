// The tunnel manager: the service's live tunnels in connect order under one
// mutex, connecting, restarting and disconnecting them, the device-key
// state, the two kickers and the tray's throughput label. It is the only
// code that adds or removes a live entry; each entry owns its heartbeat and
// firewall-sync tasks, and they are joined when it goes.
#pragma once

#include <chrono>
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
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/units.h"

namespace qmesh::daemon {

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

std::vector<TunnelState> ActiveTunnels();
bool IsConnected(const std::string& agent_id);

// Makes that stored tunnel the only live one; the error says why not.
Status ConnectSite(const std::string& agent_id);
void DisconnectSite(const std::string& agent_id);
void DisconnectAll();
// The service's end: every live tunnel is stopped and its tasks joined
// (the external tunnel program was asked to stop at start; it is not again).
void shutdownTunnels();
// Connects every stored tunnel that is not live yet; the first failure (if
// any) is returned after every tunnel was tried.
Status ConnectAll();
// The connect step shared by the operations above.
Status connectOne(const ConfigPtr& cfg);

Result<std::vector<PeerSnapshot>> GetTunnelStats(const std::string& agent_id);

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
Status restartTunnel(const std::string& agent_id, const ConfigPtr& rec, const TunnelStartConfig& start,
                     const StopPtr& heartbeat_stop);

// Device-key state: "" until the first report, "ok" or "decrypt_failed".
void MarkDeviceKeyDecryptFailed(const std::string& error_text);
void MarkDeviceKeyOK();
std::pair<std::string, std::string> SnapshotDeviceKeyState();
bool IsDeviceKeyUnhealthy();

// A wake-up broadcaster; each registered queue holds at most one wake-up.
class Kicker {
 public:
  class Queue : public std::enable_shared_from_this<Queue> {
   public:
    // Takes the pending wake-up, waiting up to `d`; true when there was one.
    bool WaitFor(std::chrono::milliseconds d);
    // Takes a pending wake-up without waiting.
    bool TryTake();
    // Takes the pending wake-up, waiting until `deadline`; wakes at once
    // (false) when `stop` ends.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context& stop);

   private:
    friend class Kicker;
    bool Offer();
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
  };
  using QueuePtr = std::shared_ptr<Queue>;

  // The queue and the operation that unregisters it.
  std::pair<QueuePtr, std::function<void()>> Register();
  void KickAll();
  size_t Registered() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<QueuePtr> queues_;
};

Kicker& heartbeatKicker();
Kicker& firewallKicker();

// Throughput label of one tray row.
std::string tunnelBandwidthLabel(const std::string& agent_id, bool connected, bool hide_when_idle);
std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps);

// Removes from `dir` the temporary files this program's writers leave when
// killed mid-write (".<record>.json.<hex>.tmp", ".write-test-<pid>"), when
// they are regular files last changed more than `min_age` ago. Anything else
// stays. Returns how many went.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds min_age = std::chrono::seconds(60));

// The production value of the external tunnel program's stop.
void stopTunnelHelperDefault();

}  // namespace qmesh::daemon
