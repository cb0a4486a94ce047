#include "client/internal/daemon/tunnels.h"

#include <cmath>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

std::mutex liveTunnelsMu;
std::vector<TunnelState> liveTunnels;

// Serialises the operations that decide which tunnels are live (site
// connect, connect all), so a check and the connect that follows act as one.
std::mutex connectMu;

struct DeviceKeyHealth {
  std::shared_mutex mu;
  std::string state;
  std::string error;
};
DeviceKeyHealth& deviceKeyHealth() {
  static DeviceKeyHealth h;
  return h;
}

// Stops one removed entry; the caller holds liveTunnelsMu.
void teardownLocked(const TunnelState& ts) {
  if (ts.Tunnel) ts.Tunnel->Stop();
  if (ts.Stats) ts.Stats->Stop();
  if (ts.stopHeartbeat) ts.stopHeartbeat->Give();
  if (ts.stopFirewallSync) ts.stopFirewallSync->Give();
  if (deps().dropFirewallCaches) deps().dropFirewallCaches(ts.Config->AgentID);
}

void stopHelper() {
  if (deps().stopTunnelHelper) deps().stopTunnelHelper();
}

}  // namespace

std::vector<TunnelState> ActiveTunnels() {
  std::lock_guard lk(liveTunnelsMu);
  return liveTunnels;
}

bool IsConnected(const std::string& agent_id) {
  std::lock_guard lk(liveTunnelsMu);
  for (const auto& ts : liveTunnels)
    if (ts.Config->AgentID == agent_id) return true;
  return false;
}

Status connectOne(const ConfigPtr& cfg) {
  if (IsDeviceKeyUnhealthy()) {
    base::Logf(
        "[tunnel] Refusing to connect {}: device key is in fail-closed state (decrypt_failed). Run `qmesh reenroll` "
        "to wipe the broken blob and re-import a fresh .qmesh.",
        cfg->SiteName);
    return Fail(errDeviceKeyFailClosed);
  }
  TunnelStartConfig start;
  start.SiteName = cfg->SiteName;
  start.PrivateKey = cfg->PrivateKey;
  start.Address = cfg->Address;
  start.ServerPubkey = cfg->ServerPubkey;
  start.Endpoint = cfg->Endpoint;
  start.AllowedIPs = cfg->AllowedIPs;
  auto started = deps().startTunnel ? deps().startTunnel(start) : Result<TunnelPtr>(Fail("no tunnel engine"));
  if (!started) {
    base::Logf("[tunnel] Failed to connect {}: {}", cfg->SiteName, started.error());
    return Fail(Wrapf(started.error(), "failed to connect {}: {}", cfg->SiteName, started.error()));
  }
  TunnelPtr tun = std::move(*started);
  base::Logf("[tunnel] {} connected on {} ({})", cfg->SiteName, tun->Name(), tun->VpnIP());

  auto stop_heartbeat = std::make_shared<StopSignal>();
  PollerPtr poller = deps().newStatsPoller ? deps().newStatsPoller(tun, cfg->Endpoint, cfg->ServerPubkey) : nullptr;
  StopPtr stop_fw = deps().startFirewallSync ? deps().startFirewallSync(cfg, tun) : nullptr;
  if (!stop_fw) stop_fw = std::make_shared<StopSignal>();
  {
    std::lock_guard lk(liveTunnelsMu);
    liveTunnels.push_back(TunnelState{cfg, stop_heartbeat, stop_fw, tun, poller});
  }
  if (deps().startHeartbeat) deps().startHeartbeat(cfg, stop_heartbeat);
  return Ok();
}

Status ConnectAll() {
  std::lock_guard serial(connectMu);
  auto listed = deps().listTunnels ? deps().listTunnels() : Result<std::vector<ConfigPtr>>{};
  std::vector<ConfigPtr> stored = listed ? std::move(*listed) : std::vector<ConfigPtr>{};
  if (stored.empty()) {
    base::Logf("[tunnel] No connections registered");
    return Ok();
  }
  std::optional<Error> first;
  std::string failures;
  for (const auto& cfg : stored) {
    // A second entry for an agent that is already up would be a second
    // adapter and device for one site; keep the live one.
    if (IsConnected(cfg->AgentID)) continue;
    auto st = connectOne(cfg);
    if (!st) {
      if (!first) first = st.error();
      if (!failures.empty()) failures += "; ";
      failures += st.error().message();
    }
  }
  if (!first) return Ok();
  if (failures == first->message()) return Fail(*first);
  return Fail(Error::Wrapping(*first, failures));
}

Status ConnectSite(const std::string& agent_id) {
  std::lock_guard serial(connectMu);
  auto loaded = deps().loadTunnel ? deps().loadTunnel(agent_id) : Result<ConfigPtr>(Fail("no tunnel store"));
  if (!loaded) {
    base::Logf("[tunnel] Failed to load {}: {}", agent_id, loaded.error());
    return Fail(Wrapf(loaded.error(), "failed to load {}: {}", agent_id, loaded.error()));
  }
  if (IsConnected(agent_id)) return Ok();
  DisconnectAll();
  return connectOne(*loaded);
}

void DisconnectSite(const std::string& agent_id) {
  bool found = false;
  {
    std::lock_guard lk(liveTunnelsMu);
    for (auto it = liveTunnels.begin(); it != liveTunnels.end(); ++it) {
      if (it->Config->AgentID != agent_id) continue;
      teardownLocked(*it);
      const std::string site = it->Config->SiteName;
      liveTunnels.erase(it);
      base::Logf("[tunnel] {} disconnected", site);
      found = true;
      break;
    }
  }
  if (!found) stopHelper();
}

void DisconnectAll() {
  {
    std::lock_guard lk(liveTunnelsMu);
    for (const auto& ts : liveTunnels) teardownLocked(ts);
    liveTunnels.clear();
  }
  stopHelper();
  base::Logf("[tunnel] All tunnels disconnected");
}

Result<std::vector<PeerSnapshot>> GetTunnelStats(const std::string& agent_id) {
  PollerPtr poller;
  bool found = false;
  {
    std::lock_guard lk(liveTunnelsMu);
    for (const auto& ts : liveTunnels) {
      if (ts.Config->AgentID == agent_id) {
        poller = ts.Stats;
        found = true;
        break;
      }
    }
  }
  if (!found) return Fail(errTunnelNotFound);
  if (!poller) return Fail(Wrapf(ErrNotSupported, "wgstats: no poller: {}", ErrNotSupported));
  return poller->Snapshot(std::chrono::seconds(60));
}

void withLiveTunnels(const std::function<void(std::vector<TunnelState>&)>& fn) {
  std::lock_guard lk(liveTunnelsMu);
  fn(liveTunnels);
}

void ResetTunnelManagerForTest() {
  std::lock_guard lk(liveTunnelsMu);
  liveTunnels.clear();
}

// ---- Device-key state --------------------------------------------------

void MarkDeviceKeyDecryptFailed(const std::string& error_text) {
  auto& h = deviceKeyHealth();
  std::unique_lock lk(h.mu);
  h.state = "decrypt_failed";
  h.error = error_text;
}

void MarkDeviceKeyOK() {
  auto& h = deviceKeyHealth();
  std::unique_lock lk(h.mu);
  if (h.state == "ok" && h.error.empty()) return;
  h.state = "ok";
  h.error.clear();
}

std::pair<std::string, std::string> SnapshotDeviceKeyState() {
  auto& h = deviceKeyHealth();
  std::shared_lock lk(h.mu);
  return {h.state, h.error};
}

bool IsDeviceKeyUnhealthy() { return SnapshotDeviceKeyState().first == "decrypt_failed"; }

// ---- Kicker --------------------------------------------------------------

bool Kicker::Queue::Offer() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool Kicker::Queue::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Kicker::Queue::WaitUntil(std::chrono::steady_clock::time_point deadline, const base::Context& stop) {
  const uint64_t reg = stop.OnCancel([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Taking the lock orders the notify after the waiter's check.
    { std::lock_guard lk(self->mu_); }
    self->cv_.notify_all();
  });
  bool took = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_ || stop.Done(); });
    if (pending_ && !stop.Done()) {
      pending_ = false;
      took = true;
    }
  }
  stop.RemoveOnCancel(reg);
  return took;
}

bool Kicker::Queue::TryTake() {
  std::lock_guard lk(mu_);
  const bool had = pending_;
  pending_ = false;
  return had;
}

std::pair<Kicker::QueuePtr, std::function<void()>> Kicker::Register() {
  auto q = std::make_shared<Queue>();
  {
    std::unique_lock lk(mu_);
    queues_.push_back(q);
  }
  std::weak_ptr<Queue> weak = q;
  return {q, [this, weak] {
            auto target = weak.lock();
            std::unique_lock lk(mu_);
            std::erase_if(queues_, [&](const QueuePtr& p) { return !target || p == target; });
          }};
}

void Kicker::KickAll() {
  std::shared_lock lk(mu_);
  for (const auto& q : queues_) q->Offer();
}

size_t Kicker::Registered() const {
  std::shared_lock lk(mu_);
  return queues_.size();
}

Kicker& heartbeatKicker() {
  static Kicker k;
  return k;
}

Kicker& firewallKicker() {
  static Kicker k;
  return k;
}

// ---- Throughput label ----------------------------------------------------

namespace {

std::string scaled(double v, const char* const units[6]) {
  v /= 1024;
  int i = 0;
  while (v >= 1024 && i < 5) {
    v /= 1024;
    ++i;
  }
  return fmt::format("{:.1f} {}", v, units[i]);
}

}  // namespace

std::string humanBytes(uint64_t n) {
  static const char* const kUnits[6] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1024) return fmt::format("{} B", n);
  return scaled(static_cast<double>(n), kUnits);
}

std::string humanBps(double x) {
  static const char* const kUnits[6] = {"KB/s", "MB/s", "GB/s", "TB/s", "PB/s", "EB/s"};
  if (std::isnan(x) || std::isinf(x) || x < 0) return "0 B/s";
  if (x < 1024) return fmt::format("{} B/s", static_cast<int64_t>(x));
  return scaled(x, kUnits);
}

std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps) {
  return fmt::format("↑ {}   ↓ {}   (rx {} / tx {})", humanBps(tx_bps), humanBps(rx_bps), humanBytes(rx_bytes),
                     humanBytes(tx_bytes));
}

std::string tunnelBandwidthLabel(const std::string& agent_id, bool connected, bool hide_when_idle) {
  const std::string idle = hide_when_idle ? "" : "-";
  if (!connected) return idle;
  auto stats = GetTunnelStats(agent_id);
  if (!stats) {
    if (stats.error().Is(errTunnelNotFound)) return idle;
    if (stats.error().Is(ErrNotSupported)) return "(not available)";
    return "(error)";
  }
  if (stats->empty()) return "(no data)";
  uint64_t rx = 0, tx = 0;
  double rx_bps = 0, tx_bps = 0;
  for (const auto& p : *stats) {
    rx += p.RxBytes;
    tx += p.TxBytes;
    rx_bps += p.BpsRx;
    tx_bps += p.BpsTx;
  }
  return formatBandwidth(rx, tx, rx_bps, tx_bps);
}

// ---- External tunnel program -------------------------------------------

void stopTunnelHelperDefault() {
  const std::string program = base::JoinPath(platform::exec::ExecutableDir(), "qmesh-tunnel");
  if (!base::FileExists(program)) return;
  auto out = platform::exec::CombinedOutput(program, {"stop"});
  if (!out.ok()) base::Logf("[tunnel] qmesh-tunnel stop: {} ({})", base::TrimSpace(out.output), *out.error);
}

}  // namespace qmesh::daemon
