// The heartbeat task of one live tunnel: a check-in with the control plane
// at once and then every 60 s (300 s while the agent is broken by repeated
// 401 answers), the peer refresh when the answer carries a newer
// configuration version, and the key rotation the answer can ask for. Each
// step is handed the tunnel manager whose live entry it serves.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/deps.h"

namespace qmesh::daemon {

class TunnelManager;

// What one task keeps between check-ins.
struct HeartbeatState {
  bool allowTelemetry = false;
  std::string endpointHint;
  // A rotated private key the control plane already accepted but that could
  // not be stored yet: used in place of the stored one, and stored again at
  // every check-in until that succeeds.
  std::optional<std::string> unsavedKey;
};

// The task body; returns when `stop` is given or the stored tunnel can no
// longer be loaded.
void heartbeat(TunnelManager& m, const ConfigPtr& cfg, const StopPtr& stop);
// Starts the task on a thread of its own; the tunnel manager holds it.
TaskPtr startHeartbeatTask(TunnelManager& m, const ConfigPtr& cfg, const StopPtr& stop);

// The interval before the next check-in of that agent.
std::chrono::milliseconds heartbeatIntervalFor(TunnelManager& m, const std::string& agent_id);

// The check-in request for the freshly loaded record.
HeartbeatReq buildHeartbeatRequest(TunnelManager& m, const config::TunnelConfig& fresh, const HeartbeatState& st);

// One check-in: send, then act on the answer (counting 401s, the peer
// refresh, the rotation). `cfg` is the freshly loaded record.
void checkIn(TunnelManager& m, AgentClient& client, const std::string& server_url, config::TunnelConfig& cfg,
             HeartbeatState& st, const StopPtr& stop);

// Fetches the configuration and installs its peer set in the live tunnel,
// restarting the tunnel when it cannot do that in place.
[[nodiscard]] Status refreshPeers(TunnelManager& m, const std::string& server_url, const config::TunnelConfig& cfg);

// Creates a new key pair, registers it and swaps it into the live tunnel
// (or restarts the tunnel with it).
void rotateKey(TunnelManager& m, AgentClient& client, const HeartbeatResp& resp, config::TunnelConfig& cfg,
               HeartbeatState& st, const StopPtr& stop);

std::vector<PeerPathReport> collectPeerPaths(TunnelManager& m, const std::string& agent_id);
std::vector<PeerThroughputReport> collectPeerThroughput(TunnelManager& m, const std::string& agent_id);

// "empty", or "len=<n> <hash prefix>": how a token appears in a log line.
std::string describeToken(const std::string& token);
// Go's Duration text of a whole number of milliseconds ("5m0s", "1.5s").
std::string goDuration(std::chrono::milliseconds d);

}  // namespace qmesh::daemon
