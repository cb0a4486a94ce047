#include "client/internal/daemon/heartbeat.h"

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "client/internal/config/config.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/fwsync.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

std::function<std::vector<FirewallRuleStatusReport>(const std::string&)> takeFirewallStatuses =
    takeFirewallStatusReports;

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void stopHelper() {
  if (deps().stopTunnelHelper) deps().stopTunnelHelper();
}

PollerPtr newPoller(const TunnelPtr& t, const std::string& endpoint, const std::string& pubkey) {
  return deps().newStatsPoller ? deps().newStatsPoller(t, endpoint, pubkey) : nullptr;
}

StopPtr startFirewall(const ConfigPtr& cfg, const TunnelPtr& t) {
  StopPtr s = deps().startFirewallSync ? deps().startFirewallSync(cfg, t) : nullptr;
  return s ? s : std::make_shared<StopSignal>();
}

// Removes the agent's entry (the caller holds the live list), stopping its
// tunnel and poller; the removed entry is returned for its stop signals.
std::optional<TunnelState> removeEntryLocked(std::vector<TunnelState>& live, const std::string& agent_id) {
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->Config->AgentID != agent_id) continue;
    TunnelState ts = *it;
    live.erase(it);
    if (ts.Tunnel) ts.Tunnel->Stop();
    if (ts.Stats) ts.Stats->Stop();
    return ts;
  }
  return std::nullopt;
}

// The peer-refresh record: only the keys the refresh reads.
struct RefreshRecord {
  std::string serverPubkey, endpoint, allowedIps, serverEndpoint, serverAllowedIps;
  std::vector<tunnel::Peer> peers;
};

Result<RefreshRecord> decodeRefresh(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(Wrapf(parsed.error(), "decode: {}", parsed.error()));
  RefreshRecord r;
  const base::Json& j = *parsed;
  if (!j.is_object()) {
    if (j.is_null()) return r;
    return Failf("decode: json: cannot unmarshal {} into Go value of type daemon.peerRefreshResp", j.type_name());
  }
  auto str = [](const base::Json& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto wg = j.find("wgConfig");
  if (wg == j.end() || !wg->is_object()) return r;
  r.serverPubkey = str(*wg, "serverPubkey");
  r.endpoint = str(*wg, "endpoint");
  r.allowedIps = str(*wg, "allowedIps");
  r.serverEndpoint = str(*wg, "serverEndpoint");
  r.serverAllowedIps = str(*wg, "serverAllowedIps");
  if (auto peers = wg->find("peers"); peers != wg->end() && peers->is_array()) {
    for (const auto& p : *peers) {
      if (!p.is_object()) continue;
      tunnel::Peer peer;
      peer.PublicKey = str(p, "publicKey");
      peer.Endpoint = str(p, "endpoint");
      peer.AllowedIPs = str(p, "allowedIps");
      if (auto k = p.find("keepAlive"); k != p.end() && k->is_number_integer()) peer.KeepAlive = k->get<int>();
      r.peers.push_back(std::move(peer));
    }
  }
  return r;
}

}  // namespace

TunnelStartConfig startParams(const config::TunnelConfig& c) {
  TunnelStartConfig s;
  s.SiteName = c.SiteName;
  s.PrivateKey = c.PrivateKey;
  s.Address = c.Address;
  s.ServerPubkey = c.ServerPubkey;
  s.Endpoint = c.Endpoint;
  s.AllowedIPs = c.AllowedIPs;
  return s;
}

std::string describeToken(const std::string& token) {
  if (token.empty()) return "empty";
  return fmt::format("len={} {}", token.size(), config::ScreenSharePasswordHashPrefix(token));
}

std::string goDuration(std::chrono::milliseconds d) { return base::GoDuration(d); }

std::chrono::milliseconds heartbeatIntervalFor(const std::string& agent_id) {
  return IsAgentUnauthorized(agent_id) ? agentDeps().backoffInterval : agentDeps().heartbeatInterval;
}

std::vector<PeerPathReport> collectPeerPaths(const std::string& agent_id) {
  std::vector<PeerPathReport> out;
  auto snap = GetTunnelStats(agent_id);
  if (!snap) return out;
  for (const auto& p : *snap)
    if (!p.Path.empty()) out.push_back({p.PublicKey, p.Path});
  return out;
}

std::vector<PeerThroughputReport> collectPeerThroughput(const std::string& agent_id) {
  std::vector<PeerThroughputReport> out;
  auto snap = GetTunnelStats(agent_id);
  if (!snap) return out;
  for (const auto& p : *snap) {
    if (p.Path.empty() || !(p.WindowSec > 0)) continue;
    const int64_t secs = std::clamp<int64_t>(static_cast<int64_t>(p.WindowSec), 1, 3600);
    out.push_back({p.PublicKey, std::to_string(p.RxBytes), std::to_string(p.TxBytes), secs});
  }
  return out;
}

HeartbeatReq buildHeartbeatRequest(const config::TunnelConfig& fresh, const HeartbeatState& st) {
  HeartbeatReq req;
  if (!fresh.PrivateKey.empty()) {
    if (auto pub = agentDeps().publicFromPrivate(fresh.PrivateKey)) req.PublicKey = *pub;
  }
  req.Version = daemonVersion();
  req.TunnelStatus = "connected";
  req.ConfigVersion = fresh.ConfigVersion;
  req.Endpoint = st.endpointHint;
  if (st.allowTelemetry) {
    req.PeerPaths = collectPeerPaths(fresh.AgentID);
    req.PeerThroughput = collectPeerThroughput(fresh.AgentID);
  }
  if (takeFirewallStatuses) req.FirewallRuleStatus = takeFirewallStatuses(fresh.AgentID);
  auto [state, err] = SnapshotDeviceKeyState();
  req.DeviceKeyState = state;
  req.DeviceKeyError = err;
  req.Capabilities = agentCapabilities();
  return req;
}

Status refreshPeers(const std::string& server_url, const config::TunnelConfig& cfg) {
  if (cfg.AgentToken.empty()) return Ok();
  auto& ad = agentDeps();
  QM_TRY(auto answer, ad.getWithBearer(server_url + "/api/agent/config", cfg.AgentToken, ad.httpTimeout));
  if (answer.status >= 400) return Failf("config fetch HTTP {}", answer.status);
  QM_TRY(auto rec, decodeRefresh(answer.body));

  const std::string srv_endpoint = rec.serverEndpoint.empty() ? rec.endpoint : rec.serverEndpoint;
  const std::string srv_allowed = rec.serverAllowedIps.empty() ? rec.allowedIps : rec.serverAllowedIps;
  const std::string srv_pub = rec.serverPubkey;

  Status result = Ok();
  withLiveTunnels([&](std::vector<TunnelState>& live) {
    auto it = std::find_if(live.begin(), live.end(),
                           [&](const TunnelState& ts) { return ts.Config->AgentID == cfg.AgentID; });
    if (it == live.end()) return;
    auto st = it->Tunnel->ApplyPeers(srv_pub, srv_endpoint, srv_allowed, rec.peers);
    if (st) {
      base::Logf("[heartbeat] {} peer set refreshed ({} direct peer(s))", cfg.SiteName, rec.peers.size());
      return;
    }
    if (!st.error().Is(ErrNotSupported)) {
      result = Fail(st.error());
      return;
    }
    base::Logf("[heartbeat] ApplyPeers not supported by backend; reconnecting tunnel to install new peers ({})",
               cfg.SiteName);
    TunnelState old = *removeEntryLocked(live, cfg.AgentID);
    if (old.stopFirewallSync) old.stopFirewallSync->Give();
    stopHelper();

    TunnelStartConfig start = startParams(cfg);
    start.ServerPubkey = srv_pub;
    start.Endpoint = srv_endpoint;
    start.AllowedIPs = srv_allowed;
    start.Peers = rec.peers;
    auto started = deps().startTunnel ? deps().startTunnel(start) : Result<TunnelPtr>(Fail("no tunnel engine"));
    if (!started) {
      base::Logf("[heartbeat] reconnect after ApplyPeers fallback failed for {}: {}", cfg.SiteName, started.error());
      result = Fail(started.error());
      return;
    }
    TunnelPtr tun = *started;
    PollerPtr poller = newPoller(tun, srv_endpoint, srv_pub);
    StopPtr fw = startFirewall(old.Config, tun);
    live.push_back(TunnelState{old.Config, old.stopHeartbeat, fw, tun, poller});
    base::Logf("[heartbeat] {} reconnected with {} direct peer(s)", cfg.SiteName, rec.peers.size());
  });
  return result;
}

void rotateKey(AgentClient& client, const HeartbeatResp& resp, config::TunnelConfig& cfg, HeartbeatState& st,
               const StopPtr& stop) {
  auto& ad = agentDeps();
  base::Logf("[heartbeat] Key rotation requested for {}", cfg.SiteName);
  auto kp = ad.generateKey();
  if (!kp) {
    base::Logf("[heartbeat] Failed to generate new keypair: {}", kp.error());
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), ad.requestDeadline);
  auto rotated = client.RotateKey(ctx, cfg.AgentToken, resp.RotationURL, resp.RotationToken, kp->public_key);
  cancel();
  if (!rotated) {
    base::Logf("[heartbeat] Rotation failed: {}", rotated.error());
    return;
  }
  if (rotated->Status != "accepted") return;

  base::Logf("[heartbeat] Rotation accepted, saving new key for {}", cfg.SiteName);
  cfg.PrivateKey = kp->private_key;
  if (auto saved = ad.saveTunnel(cfg); !saved) {
    base::Logf("[heartbeat] Failed to save rotated key: {}", saved.error());
    // The control plane now knows only the new key: keep it for the restart
    // below and for every later check-in until it is stored.
    st.unsavedKey = kp->private_key;
  } else {
    st.unsavedKey.reset();
  }

  bool in_place = false;
  withLiveTunnels([&](std::vector<TunnelState>& live) {
    for (auto& ts : live) {
      if (ts.Config->AgentID != cfg.AgentID) continue;
      if (auto rk = ts.Tunnel->Rekey(kp->private_key)) {
        base::Logf("[heartbeat] Key rotated in-place for {} (no reconnect)", cfg.SiteName);
        in_place = true;
      } else {
        base::Logf("[heartbeat] In-place rekey not supported ({}), reconnecting", rk.error());
      }
      return;
    }
  });

  if (!in_place && !stop->Given()) {
    std::optional<TunnelState> removed;
    withLiveTunnels([&](std::vector<TunnelState>& live) { removed = removeEntryLocked(live, cfg.AgentID); });
    if (removed && removed->stopFirewallSync) removed->stopFirewallSync->Give();
    stopHelper();
    if (auto loaded = ad.loadTunnel(cfg.AgentID)) {
      auto rec = std::make_shared<config::TunnelConfig>(std::move(*loaded));
      if (st.unsavedKey) rec->PrivateKey = *st.unsavedKey;
      auto started = deps().startTunnel ? deps().startTunnel(startParams(*rec)) : Result<TunnelPtr>(Fail("none"));
      if (started) {
        TunnelPtr tun = *started;
        PollerPtr poller = newPoller(tun, rec->Endpoint, rec->ServerPubkey);
        StopPtr fw = startFirewall(rec, tun);
        withLiveTunnels([&](std::vector<TunnelState>& live) {
          live.push_back(TunnelState{rec, stop, fw, tun, poller});
        });
      }
    }
  }
  base::Logf("[heartbeat] Key rotation complete for {}", cfg.SiteName);
}

void checkIn(AgentClient& client, const std::string& server_url, config::TunnelConfig& cfg, HeartbeatState& st,
             const StopPtr& stop) {
  auto& ad = agentDeps();
  if (st.unsavedKey) {
    cfg.PrivateKey = *st.unsavedKey;
    config::TunnelConfig copy = cfg;
    if (ad.saveTunnel(copy)) {
      st.unsavedKey.reset();
      base::Logf("[heartbeat] rotated key for {} saved", cfg.SiteName);
    }
  }
  base::Logf("[heartbeat] {} → {}/api/agent/heartbeat", cfg.SiteName, server_url);
  base::Logf("[heartbeat-trace] sending: agentID={} tokenPrefix={}", cfg.AgentID, describeToken(cfg.AgentToken));
  const HeartbeatReq req = buildHeartbeatRequest(cfg, st);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), ad.requestDeadline);
  auto resp = client.Heartbeat(ctx, cfg.AgentToken, req);
  cancel();
  if (!resp) {
    if (isUnauthorizedError(resp.error())) {
      const bool was_broken = IsAgentUnauthorized(cfg.AgentID);
      auto [count, became] = MarkAgentUnauthorized(cfg.AgentID);
      base::Logf("[heartbeat-trace] 401 from server: agentID={} tokenPrefix={} consecutive401s={}", cfg.AgentID,
                 describeToken(cfg.AgentToken), count);
      if (became) {
        base::Logf(
            "[heartbeat] {}: {} consecutive 401s — connection [{}] needs to be re-imported from the dashboard. "
            "Backing off to {}; download a fresh .qmesh and run `qmesh connections import <file>` to recover.",
            cfg.SiteName, count, cfg.SiteName, goDuration(ad.backoffInterval));
      } else if (!was_broken) {
        base::Logf("[heartbeat] failed: {}", resp.error());
      }
    } else {
      base::Logf("[heartbeat] failed: {}", resp.error());
    }
    return;
  }

  if (MarkAgentAuthOK(cfg.AgentID))
    base::Logf("[heartbeat] {}: auth recovered after re-import; resuming normal cadence", cfg.SiteName);
  st.allowTelemetry = resp->AllowTelemetry;
  base::Logf("[heartbeat] response: rotate={} configV={} activeKey={}...", resp->RotateKeyRequired,
             resp->ConfigVersion, resp->ActivePublicKey.substr(0, 8));
  if (resp->ConfigVersion > 0 && resp->ConfigVersion != cfg.ConfigVersion) {
    cfg.ConfigVersion = resp->ConfigVersion;
    config::TunnelConfig copy = cfg;
    (void)ad.saveTunnel(copy);
    base::Logf("[heartbeat] config version updated to {} for {}", resp->ConfigVersion, cfg.SiteName);
    if (auto r = refreshPeers(server_url, cfg); !r)
      base::Logf("[heartbeat] peer refresh failed for {}: {}", cfg.SiteName, r.error());
  }
  if (!resp->EndpointHint.empty()) st.endpointHint = resp->EndpointHint;
  if (resp->RotateKeyRequired && !resp->RotationToken.empty()) rotateKey(client, *resp, cfg, st, stop);
}

void heartbeat(const ConfigPtr& cfg, const StopPtr& stop) {
  auto& ad = agentDeps();
  const std::string server_url = trimSlashes(cfg->ServerURL);
  AgentClientPtr client = ad.newAgentClient(server_url, "quillmesh-daemon/" + daemonVersion(), ad.httpTimeout);
  auto [queue, unregister] = heartbeatKicker().Register();
  HeartbeatState st;

  using Clock = std::chrono::steady_clock;
  auto due = Clock::now();  // the first check-in right after the tunnel came up
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (true) {
    // Wait for the first of: a kick, the timer, the stop signal.
    bool fire = false;
    while (!fire) {
      if (stop->Given()) {
        base::Logf("[heartbeat] stopped for {}", cfg->SiteName);
        unregister();
        return;
      }
      const auto now = Clock::now();
      if (now >= due) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
      fire = queue->WaitFor(std::min<std::chrono::milliseconds>(left + std::chrono::milliseconds(1), kSlice));
    }
    if (stop->Given()) continue;

    auto fresh = ad.loadTunnel(cfg->AgentID);
    if (!fresh) {
      base::Logf("[heartbeat] Config load failed for {}: {}", cfg->SiteName, fresh.error());
      unregister();
      return;
    }
    checkIn(*client, server_url, *fresh, st, stop);
    due = Clock::now() + heartbeatIntervalFor(cfg->AgentID);
  }
}

void startHeartbeatTask(const ConfigPtr& cfg, const StopPtr& stop) {
  std::thread([cfg, stop] { heartbeat(cfg, stop); }).detach();
}

}  // namespace qmesh::daemon
