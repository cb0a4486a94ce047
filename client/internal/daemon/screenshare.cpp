/*
 * Joins the screen-share controller to the rest of the service in both directions. The controller
 * gets a set of callbacks into the backend, and the rest of the service gets status, capabilities
 * and the signalling start. The backend may have no controller, so these functions test the
 * pointer first and fall back to an empty status, to capabilities read from installation and
 * settings, or to doing nothing.
 */
#include "client/internal/daemon/screenshare.h"

#include "base/log.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/screenshare/spawn.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::daemon {

bool WorkerInstalled() { return screenshare::WorkerInstalled(); }

// The callbacks hold the backend by reference and must not be used after it is gone. They read its
// state when called, whereas the CA file is taken once, here.
sharing::Services screenShareServices(Backend& backend) {
  sharing::Services s;
  s.activeTunnels = [&backend] {
    std::vector<sharing::LiveTunnel> out;
    for (const auto& ts : backend.Tunnels().ActiveTunnels()) {
      // An entry without a config has no ID to report and is skipped; one without a tunnel is kept
      // with an empty address.
      if (!ts.Config) continue;
      out.push_back({ts.Config->AgentID, ts.Config->SiteName, ts.Config->ServerURL,
                     ts.Tunnel ? ts.Tunnel->VpnIP() : std::string()});
    }
    return out;
  };
  s.loadTunnel = [&backend](const std::string& id) -> Result<config::TunnelConfig> {
    QM_TRY(auto cfg, backend.Hooks().loadTunnel(id));
    return *cfg;
  };
  s.isAgentUnauthorized = [&backend](const std::string& id) { return backend.Auth().IsUnauthorized(id); };
  s.markAgentUnauthorized = [&backend](const std::string& id) { return backend.Auth().MarkUnauthorized(id); };
  s.workerInstalled = WorkerInstalled;
  s.validateWorkerToken = [&backend](std::string_view authorization) {
    return backend.WorkerToken().Validate(authorization);
  };
  s.caFile = backend.ControlPlaneCAFile();
  return s;
}

ScreenShareStatus ScreenShareStatusNow(Backend& backend) {
  auto s = backend.ScreenShare();
  return s ? s->ScreenShareStatusNow() : ScreenShareStatus{};
}

std::vector<std::string> agentCapabilities(Backend& backend) { return agentCapabilities(backend.ScreenShare()); }

// Without a controller, an installed worker and settings that ask for no approval give vnc,
// vnc:auto-allow, os:windows. Settings that fail to load add nothing, and vnc:enabled comes only
// from a controller.
std::vector<std::string> agentCapabilities(const std::shared_ptr<sharing::ScreenShare>& share) {
  if (share) return share->agentCapabilities();
  std::vector<std::string> caps;
  if (WorkerInstalled()) caps.emplace_back("vnc");
  if (auto cfg = config::Load(); cfg && !cfg->ScreenShareRequireApproval) caps.emplace_back("vnc:auto-allow");
  caps.emplace_back("os:windows");
  return caps;
}

void StartScreenShareSignaling(Backend& backend) {
  if (auto s = backend.ScreenShare()) s->StartScreenShareSignaling();
}

}  // namespace qmesh::daemon
