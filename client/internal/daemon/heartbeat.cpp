/*
 * Keeps a tunnel's agent in touch with the control plane from a task of its own. The loop in
 * heartbeat waits for a kick, the timer or the stop signal, reloads the stored record and hands it
 * to checkIn, which sends the report and acts on the answer: new peers first, a key rotation last.
 * A HeartbeatState carries over what one answer leaves for the next check-in, such as a key not
 * yet saved. New peers and keys go into the live tunnel in place where it supports that, and by a
 * restart otherwise.
 */
#include "client/internal/daemon/heartbeat.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/url.h"
#include "client/internal/config/config.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

namespace {

// The peer-refresh record: only the keys the refresh reads.
struct RefreshRecord {
  std::string serverPubkey, endpoint, allowedIps, serverEndpoint, serverAllowedIps;
  std::vector<tunnel::Peer> peers;
};

// Lenient about content: null, or an object without wgConfig, gives an empty record, and a string
// field of the wrong type reads as empty. Only invalid JSON or another top-level type is an error.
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

std::string describeToken(const std::string& token) {
  if (token.empty()) return "empty";
  return fmt::format("len={} {}", token.size(), config::ScreenSharePasswordHashPrefix(token));
}

std::string goDuration(std::chrono::milliseconds d) { return base::GoDuration(d); }

// Asked again after every check-in, so an agent marked unauthorized slows down at once and returns
// to the normal pace after the check-in that clears the mark.
std::chrono::milliseconds heartbeatIntervalFor(TunnelManager& m, const std::string& agent_id) {
  return m.Auth().IsUnauthorized(agent_id) ? m.timings().backoffInterval : m.timings().heartbeatInterval;
}

std::vector<PeerPathReport> collectPeerPaths(TunnelManager& m, const std::string& agent_id) {
  std::vector<PeerPathReport> out;
  auto snap = m.GetTunnelStats(agent_id);
  if (!snap) return out;
  for (const auto& p : *snap)
    if (!p.Path.empty()) out.push_back({p.PublicKey, p.Path});
  return out;
}

std::vector<PeerThroughputReport> collectPeerThroughput(TunnelManager& m, const std::string& agent_id) {
  std::vector<PeerThroughputReport> out;
  auto snap = m.GetTunnelStats(agent_id);
  if (!snap) return out;
  for (const auto& p : *snap) {
    if (p.Path.empty() || !(p.WindowSec > 0)) continue;
    // Whole seconds between 1 and 3600 are reported: 0.4 is cut to 0 and raised to 1, 59.9 becomes
    // 59, and 7200 becomes 3600.
    const int64_t secs = std::clamp<int64_t>(static_cast<int64_t>(p.WindowSec), 1, 3600);
    out.push_back({p.PublicKey, std::to_string(p.RxBytes), std::to_string(p.TxBytes), secs});
  }
  return out;
}

HeartbeatReq buildHeartbeatRequest(TunnelManager& m, const config::TunnelConfig& fresh, const HeartbeatState& st) {
  const auto& ad = m.AgentHooks();
  HeartbeatReq req;
  if (!fresh.PrivateKey.empty()) {
    // Derived from the record's private key each time, so the check-in after a saved rotation
    // already reports the new key.
    if (auto pub = ad.publicFromPrivate(fresh.PrivateKey)) req.PublicKey = *pub;
  }
  req.Version = m.Version();
  req.TunnelStatus = "connected";
  req.ConfigVersion = fresh.ConfigVersion;
  req.Endpoint = st.endpointHint;
  if (st.allowTelemetry) {
    req.PeerPaths = collectPeerPaths(m, fresh.AgentID);
    req.PeerThroughput = collectPeerThroughput(m, fresh.AgentID);
  }
  req.FirewallRuleStatus = m.services().takeFirewallStatuses(fresh.AgentID);
  auto [state, err] = m.SnapshotDeviceKeyState();
  req.DeviceKeyState = state;
  req.DeviceKeyError = err;
  req.Capabilities = m.services().capabilities();
  return req;
}

// Tries the new peers on the live tunnel first and restarts it only when ApplyPeers answers
// ErrNotSupported. Without a token nothing is fetched, and a tunnel found no longer live after the
// fetch is not an error.
Status refreshPeers(TunnelManager& m, const std::string& server_url, const config::TunnelConfig& cfg) {
  if (cfg.AgentToken.empty()) return Ok();
  const auto& ad = m.AgentHooks();
  QM_TRY(auto answer, ad.getWithBearer(server_url + "/api/agent/config", cfg.AgentToken, m.timings().httpTimeout));
  if (answer.status >= 400) return Failf("config fetch HTTP {}", answer.status);
  QM_TRY(auto rec, decodeRefresh(answer.body));

  // The names with the server prefix win and the plain ones serve as fallback: with serverEndpoint
  // empty, endpoint is used.
  const std::string srv_endpoint = rec.serverEndpoint.empty() ? rec.endpoint : rec.serverEndpoint;
  const std::string srv_allowed = rec.serverAllowedIps.empty() ? rec.allowedIps : rec.serverAllowedIps;
  const std::string srv_pub = rec.serverPubkey;

  Status result = Ok();
  bool in_place = false;
  StopPtr heartbeat_stop;
  const bool live = m.withLiveTunnel(cfg.AgentID, [&](TunnelState& ts) {
    heartbeat_stop = ts.stopHeartbeat;
    auto st = ts.Tunnel->ApplyPeers(srv_pub, srv_endpoint, srv_allowed, rec.peers);
    if (st) {
      base::Logf("[heartbeat] {} peer set refreshed ({} direct peer(s))", cfg.SiteName, rec.peers.size());
      in_place = true;
      return;
    }
    if (!st.error().Is(ErrNotSupported)) {
      result = Fail(st.error());
      // Set on a failure too: here the flag means that no restart should follow, not that the
      // peers were applied.
      in_place = true;
      return;
    }
    base::Logf("[heartbeat] ApplyPeers not supported by backend; reconnecting tunnel to install new peers ({})",
               cfg.SiteName);
  });
  if (!live || in_place) return result;

  // The live entry keeps its record; the tunnel starts with the new peers.
  ConfigPtr entry_cfg;
  for (const auto& ts : m.ActiveTunnels())
    if (ts.Config->AgentID == cfg.AgentID) entry_cfg = ts.Config;
  TunnelStartConfig start = tunnel::StartConfigOf(cfg);
  start.ServerPubkey = srv_pub;
  start.Endpoint = srv_endpoint;
  start.AllowedIPs = srv_allowed;
  start.Peers = rec.peers;
  // The tunnel may have been taken down since the callback; there is then nothing left to restart.
  if (!entry_cfg) return Ok();
  auto restarted = m.restartTunnel(cfg.AgentID, entry_cfg, start, heartbeat_stop);
  if (!restarted) {
    if (restarted.error().Is(errTunnelNotFound) || restarted.error().Is(base::ErrCanceled)) return Ok();
    base::Logf("[heartbeat] reconnect after ApplyPeers fallback failed for {}: {}", cfg.SiteName, restarted.error());
    return Fail(restarted.error());
  }
  base::Logf("[heartbeat] {} reconnected with {} direct peer(s)", cfg.SiteName, rec.peers.size());
  return Ok();
}

// The new key pair replaces the old one only after the control plane accepts it; until then a
// failure just returns with the old key in use. Once accepted, the key is saved before the tunnel
// changes over.
void rotateKey(TunnelManager& m, AgentClient& client, const HeartbeatResp& resp, config::TunnelConfig& cfg,
               HeartbeatState& st, const StopPtr& stop) {
  const auto& ad = m.AgentHooks();
  base::Logf("[heartbeat] Key rotation requested for {}", cfg.SiteName);
  auto kp = ad.generateKey();
  if (!kp) {
    base::Logf("[heartbeat] Failed to generate new keypair: {}", kp.error());
    return;
  }
  // Built on the stop signal's context, so stopping the tunnel ends the request early instead of
  // waiting for the deadline.
  auto [ctx, cancel] = base::WithTimeout(stop->Context(), m.timings().requestDeadline);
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
  const bool live = m.withLiveTunnel(cfg.AgentID, [&](TunnelState& ts) {
    if (auto rk = ts.Tunnel->Rekey(kp->private_key)) {
      base::Logf("[heartbeat] Key rotated in-place for {} (no reconnect)", cfg.SiteName);
      in_place = true;
    } else {
      base::Logf("[heartbeat] In-place rekey not supported ({}), reconnecting", rk.error());
    }
  });

  // A tunnel being stopped must not be brought up again, so the restart is skipped once stop is
  // given. With no live tunnel, the new key simply waits in the stored record or in st.
  if (live && !in_place && !stop->Given()) {
    if (auto loaded = ad.loadTunnel(cfg.AgentID)) {
      auto rec = std::make_shared<config::TunnelConfig>(std::move(*loaded));
      // The stored record still holds the old key when the save failed, so the pending one is put
      // over it.
      if (st.unsavedKey) rec->PrivateKey = *st.unsavedKey;
      if (auto r = m.restartTunnel(cfg.AgentID, rec, tunnel::StartConfigOf(*rec), stop); !r)
        base::Logf("[heartbeat] reconnect with the rotated key failed for {}: {}", cfg.SiteName, r.error());
    }
  }
  base::Logf("[heartbeat] Key rotation complete for {}", cfg.SiteName);
}

void checkIn(TunnelManager& m, AgentClient& client, const std::string& server_url, config::TunnelConfig& cfg,
             HeartbeatState& st, const StopPtr& stop) {
  const auto& ad = m.AgentHooks();
  auto& auth = m.Auth();
  // The freshly loaded record has the old key while a save is outstanding. Putting the pending key
  // in first makes this request report the new one even if the save fails again.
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
  const HeartbeatReq req = buildHeartbeatRequest(m, cfg, st);

  auto [ctx, cancel] = base::WithTimeout(stop->Context(), m.timings().requestDeadline);
  auto resp = client.Heartbeat(ctx, cfg.AgentToken, req);
  cancel();
  if (!resp) {
    if (agentAPIStatusCode(ad, resp.error()) == 401) {
      // Read before marking, to tell the first failures from later ones. The 401 that crosses the
      // limit logs the long hint, earlier ones a plain failure, and later ones only the trace
      // line.
      const bool was_broken = auth.IsUnauthorized(cfg.AgentID);
      auto [count, became] = auth.MarkUnauthorized(cfg.AgentID);
      base::Logf("[heartbeat-trace] 401 from server: agentID={} tokenPrefix={} consecutive401s={}", cfg.AgentID,
                 describeToken(cfg.AgentToken), count);
      if (became) {
        base::Logf(
            "[heartbeat] {}: {} consecutive 401s — connection [{}] needs to be re-imported from the dashboard. "
            "Backing off to {}; download a fresh .qmesh and run `qmesh connections import <file>` to recover.",
            cfg.SiteName, count, cfg.SiteName, goDuration(m.timings().backoffInterval));
      } else if (!was_broken) {
        base::Logf("[heartbeat] failed: {}", resp.error());
      }
    } else {
      base::Logf("[heartbeat] failed: {}", resp.error());
    }
    return;
  }

  if (auth.MarkAuthOK(cfg.AgentID))
    base::Logf("[heartbeat] {}: auth recovered after re-import; resuming normal cadence", cfg.SiteName);
  st.allowTelemetry = resp->AllowTelemetry;
  base::Logf("[heartbeat] response: rotate={} configV={} activeKey={}...", resp->RotateKeyRequired,
             resp->ConfigVersion, resp->ActivePublicKey.substr(0, 8));
  // A lower number counts as a change too: with 7 stored, an answer of 5 triggers the refresh,
  // while 0 is ignored.
  if (resp->ConfigVersion > 0 && resp->ConfigVersion != cfg.ConfigVersion) {
    cfg.ConfigVersion = resp->ConfigVersion;
    config::TunnelConfig copy = cfg;
    (void)ad.saveTunnel(copy);  // unstored, the next heartbeat updates it again
    base::Logf("[heartbeat] config version updated to {} for {}", resp->ConfigVersion, cfg.SiteName);
    if (auto r = refreshPeers(m, server_url, cfg); !r)
      base::Logf("[heartbeat] peer refresh failed for {}: {}", cfg.SiteName, r.error());
  }
  if (!resp->EndpointHint.empty()) st.endpointHint = resp->EndpointHint;
  // Comes last so that the record rotateKey saves already includes the new config version.
  if (resp->RotateKeyRequired && !resp->RotationToken.empty()) rotateKey(m, client, *resp, cfg, st, stop);
}

// The cfg given at the start supplies the id, the name and the server address for the task's whole
// life; token, keys and version come from the record loaded in each round, so a re-import takes
// effect without a restart of the task. Both ways out must unregister the queue.
void heartbeat(TunnelManager& m, const ConfigPtr& cfg, const StopPtr& stop) {
  const auto& ad = m.AgentHooks();
  const std::string server_url = base::TrimTrailingSlashes(cfg->ServerURL);
  AgentClientPtr client = ad.newAgentClient(server_url, "quillmesh-daemon/" + m.Version(), m.timings().httpTimeout);
  auto [queue, unregister] = m.RegisterHeartbeat();
  HeartbeatState st;

  using Clock = std::chrono::steady_clock;
  auto due = Clock::now();  // the first check-in right after the tunnel came up
  while (true) {
    // The first of: a kick, the timer, the stop signal (which wakes it at once).
    if (Clock::now() < due) queue->WaitUntil(due, stop->Context());
    // Tested after the wait and before the load, so a stop that ends the wait sends no further
    // check-in.
    if (stop->Given()) {
      base::Logf("[heartbeat] stopped for {}", cfg->SiteName);
      unregister();
      return;
    }

    auto fresh = ad.loadTunnel(cfg->AgentID);
    if (!fresh) {
      base::Logf("[heartbeat] Config load failed for {}: {}", cfg->SiteName, fresh.error());
      unregister();
      return;
    }
    checkIn(m, *client, server_url, *fresh, st, stop);
    // Counted from the end of the check-in, so a slow request is still followed by a full pause.
    due = Clock::now() + heartbeatIntervalFor(m, cfg->AgentID);
  }
}

TaskPtr startHeartbeatTask(TunnelManager& m, const ConfigPtr& cfg, const StopPtr& stop) {
  // The task shares ownership of cfg but holds m by reference, so m must outlive it.
  return TunnelTask::Spawn("qm-heartbeat", stop, [&m, cfg](const StopPtr& s) { heartbeat(m, cfg, s); });
}

}  // namespace qmesh::daemon
