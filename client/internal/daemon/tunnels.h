// The tunnel manager: the service's live tunnels in connect order under one
// mutex, connecting and disconnecting them, the device-key state and the
// tray's throughput label (the service's own operations on it are in
// tunnels_internal.h). It is the only code that adds or removes a live
// entry; each entry owns its heartbeat and firewall-sync tasks, and they are
// joined when it goes.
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

struct TunnelManager;

// The operations on one backend's tunnel manager (Backend::Tunnels), which
// starts tunnels with its own hooks.
std::vector<TunnelState> ActiveTunnels(TunnelManager& m);
bool IsConnected(TunnelManager& m, const std::string& agent_id);

// Makes that stored tunnel the only live one; the error says why not.
[[nodiscard]] Status ConnectSite(TunnelManager& m, const std::string& agent_id);
void DisconnectSite(TunnelManager& m, const std::string& agent_id);
void DisconnectAll(TunnelManager& m);
// Connects every stored tunnel that is not live yet; the first failure (if
// any) is returned after every tunnel was tried.
[[nodiscard]] Status ConnectAll(TunnelManager& m);

[[nodiscard]] Result<std::vector<PeerSnapshot>> GetTunnelStats(TunnelManager& m, const std::string& agent_id);

// Device-key state: "" until the first report, "ok" or "decrypt_failed".
void MarkDeviceKeyDecryptFailed(TunnelManager& m, const std::string& error_text);
void MarkDeviceKeyOK(TunnelManager& m);
std::pair<std::string, std::string> SnapshotDeviceKeyState(TunnelManager& m);
bool IsDeviceKeyUnhealthy(TunnelManager& m);

// Throughput label of one tray row.
std::string tunnelBandwidthLabel(TunnelManager& m, const std::string& agent_id, bool connected, bool hide_when_idle);
std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps);

}  // namespace qmesh::daemon
