#include "client/internal/daemon/tunnels.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

EntryTasks entryTasks(TunnelManager& m) {
  std::lock_guard lk(m.entryTasksMu);
  return m.entryTasks;
}

// Stops one removed entry's tunnel and poller and gives its signals; the
// caller holds the live list's lock. The tasks are joined after it is let go.
void teardownLocked(TunnelManager& m, const liveEntry& e) {
  const TunnelState& ts = e.state;
  if (ts.Tunnel) ts.Tunnel->Stop();
  if (ts.Stats) ts.Stats->Stop();
  if (ts.stopHeartbeat && !ts.stopHeartbeat->Given()) ts.stopHeartbeat->Give();
  if (ts.stopFirewallSync && !ts.stopFirewallSync->Given()) ts.stopFirewallSync->Give();
  if (auto drop = entryTasks(m).dropFirewallCaches) drop(ts.Config->AgentID);
}

void joinTasks(TunnelManager& m, const std::vector<liveEntry>& gone) {
  for (const auto& e : gone) {
    if (e.firewall) e.firewall->StopAndJoin();
    if (e.heartbeat) e.heartbeat->StopAndJoin();
  }
  std::vector<TaskPtr> r;
  {
    std::lock_guard lk(m.retiredMu);
    r.swap(m.retired);
  }
  for (const auto& t : r) t->StopAndJoin();
}

void stopHelper(const Deps& d) {
  if (d.stopTunnelHelper) d.stopTunnelHelper();
}

TaskPtr startFirewallTask(TunnelManager& m, const ConfigPtr& cfg, const TunnelPtr& tun) {
  auto start = entryTasks(m).firewallSync;
  TaskPtr t = start ? start(cfg, tun) : nullptr;
  return t ? t : std::make_shared<TunnelTask>(std::make_shared<StopSignal>());
}

bool isLiveLocked(const TunnelManager& m, const std::string& agent_id) {
  for (const auto& e : m.live)
    if (e.state.Config->AgentID == agent_id) return true;
  return false;
}

// The connect step; the caller holds the lifecycle lock.
Status connectLocked(TunnelManager& m, const ConfigPtr& cfg) {
  const auto& d = m.Hooks();
  if (IsDeviceKeyUnhealthy(m)) {
    base::Logf(
        "[tunnel] Refusing to connect {}: device key is in fail-closed state (decrypt_failed). Run `qmesh reenroll` "
        "to wipe the broken blob and re-import a fresh .qmesh.",
        cfg->SiteName);
    return Fail(errDeviceKeyFailClosed);
  }
  auto started =
      d.startTunnel ? d.startTunnel(tunnel::StartConfigOf(*cfg)) : Result<TunnelPtr>(Fail("no tunnel engine"));
  if (!started) {
    base::Logf("[tunnel] Failed to connect {}: {}", cfg->SiteName, started.error());
    return Fail(Wrapf(started.error(), "failed to connect {}: {}", cfg->SiteName, started.error()));
  }
  TunnelPtr tun = std::move(*started);
  base::Logf("[tunnel] {} connected on {} ({})", cfg->SiteName, tun->Name(), tun->VpnIP());

  auto stop_heartbeat = std::make_shared<StopSignal>();
  PollerPtr poller = d.newStatsPoller ? d.newStatsPoller(tun, cfg->Endpoint, cfg->ServerPubkey) : nullptr;
  TaskPtr fw = startFirewallTask(m, cfg, tun);
  {
    std::lock_guard lk(m.liveMu);
    m.live.push_back(liveEntry{TunnelState{cfg, stop_heartbeat, fw->Stop(), tun, poller}, nullptr, fw});
  }
  // Started once the entry is listed; the entry takes the task's handle.
  auto start_heartbeat = entryTasks(m).heartbeat;
  TaskPtr hb = start_heartbeat ? start_heartbeat(cfg, stop_heartbeat) : nullptr;
  if (!hb) hb = std::make_shared<TunnelTask>(stop_heartbeat);
  {
    std::lock_guard lk(m.liveMu);
    for (auto& e : m.live) {
      if (e.state.stopHeartbeat == stop_heartbeat) {
        e.heartbeat = hb;
        hb.reset();
        break;
      }
    }
  }
  // Removed before its handle arrived: the remover gave its signal.
  if (hb) hb->StopAndJoin();
  return Ok();
}

void disconnectAllLocked(TunnelManager& m) {
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(m.liveMu);
    for (const auto& e : m.live) teardownLocked(m, e);
    gone.swap(m.live);
  }
  joinTasks(m, gone);
  stopHelper(m.Hooks());
  base::Logf("[tunnel] All tunnels disconnected");
}

}  // namespace

TunnelManager::TunnelManager(Services services) : services_(std::move(services)) {}

ScopedEntryTasks::ScopedEntryTasks(TunnelManager& m, EntryTasks t) : m_(m) {
  std::lock_guard lk(m_.entryTasksMu);
  saved_ = std::exchange(m_.entryTasks, std::move(t));
}

ScopedEntryTasks::~ScopedEntryTasks() {
  std::lock_guard lk(m_.entryTasksMu);
  m_.entryTasks = std::move(saved_);
}

std::vector<TunnelState> ActiveTunnels(TunnelManager& m) {
  std::lock_guard lk(m.liveMu);
  std::vector<TunnelState> out;
  out.reserve(m.live.size());
  for (const auto& e : m.live) out.push_back(e.state);
  return out;
}

bool IsConnected(TunnelManager& m, const std::string& agent_id) {
  std::lock_guard lk(m.liveMu);
  return isLiveLocked(m, agent_id);
}

Status connectOne(TunnelManager& m, const ConfigPtr& cfg) {
  std::lock_guard serial(m.lifecycle);
  return connectLocked(m, cfg);
}

Status ConnectAll(TunnelManager& m) {
  const auto& d = m.Hooks();
  std::lock_guard serial(m.lifecycle);
  auto listed = d.listTunnels ? d.listTunnels() : Result<std::vector<ConfigPtr>>{};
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
    if (IsConnected(m, cfg->AgentID)) continue;
    auto st = connectLocked(m, cfg);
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

Status ConnectSite(TunnelManager& m, const std::string& agent_id) {
  const auto& d = m.Hooks();
  std::lock_guard serial(m.lifecycle);
  auto loaded = d.loadTunnel ? d.loadTunnel(agent_id) : Result<ConfigPtr>(Fail("no tunnel store"));
  if (!loaded) {
    base::Logf("[tunnel] Failed to load {}: {}", agent_id, loaded.error());
    return Fail(Wrapf(loaded.error(), "failed to load {}: {}", agent_id, loaded.error()));
  }
  if (IsConnected(m, agent_id)) return Ok();
  disconnectAllLocked(m);
  return connectLocked(m, *loaded);
}

void DisconnectSite(TunnelManager& m, const std::string& agent_id) {
  std::lock_guard serial(m.lifecycle);
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(m.liveMu);
    for (auto it = m.live.begin(); it != m.live.end(); ++it) {
      if (it->state.Config->AgentID != agent_id) continue;
      teardownLocked(m, *it);
      const std::string site = it->state.Config->SiteName;
      gone.push_back(std::move(*it));
      m.live.erase(it);
      base::Logf("[tunnel] {} disconnected", site);
      break;
    }
  }
  joinTasks(m, gone);
  if (gone.empty()) stopHelper(m.Hooks());
}

void DisconnectAll(TunnelManager& m) {
  std::lock_guard serial(m.lifecycle);
  disconnectAllLocked(m);
}

void shutdownTunnels(TunnelManager& m) {
  std::lock_guard serial(m.lifecycle);
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(m.liveMu);
    for (const auto& e : m.live) teardownLocked(m, e);
    gone.swap(m.live);
  }
  joinTasks(m, gone);
  if (!gone.empty()) base::Logf("[tunnel] All tunnels disconnected");
}

Status restartTunnel(TunnelManager& m, const std::string& agent_id, const ConfigPtr& rec,
                     const TunnelStartConfig& start, const StopPtr& heartbeat_stop) {
  const auto& d = m.Hooks();
  if (!m.lifecycle.lockUnlessStopped(heartbeat_stop->Context())) return Fail(base::ErrCanceled);
  std::lock_guard serial(m.lifecycle, std::adopt_lock);
  std::optional<liveEntry> old;
  {
    std::lock_guard lk(m.liveMu);
    for (auto it = m.live.begin(); it != m.live.end(); ++it) {
      if (it->state.Config->AgentID != agent_id) continue;
      old = std::move(*it);
      m.live.erase(it);
      break;
    }
    if (old) {
      // The heartbeat goes on with the new entry: only the tunnel, its
      // poller and its firewall sync are replaced.
      if (old->state.Tunnel) old->state.Tunnel->Stop();
      if (old->state.Stats) old->state.Stats->Stop();
    }
  }
  if (!old) return Fail(errTunnelNotFound);
  if (old->firewall) old->firewall->StopAndJoin();
  stopHelper(d);

  auto started = d.startTunnel ? d.startTunnel(start) : Result<TunnelPtr>(Fail("no tunnel engine"));
  if (!started) {
    // No tunnel is left for this heartbeat: it is told to stop and joined
    // by the next change.
    if (!heartbeat_stop->Given()) heartbeat_stop->Give();
    if (auto drop = entryTasks(m).dropFirewallCaches) drop(agent_id);
    if (old->heartbeat) {
      std::lock_guard lk(m.retiredMu);
      m.retired.push_back(old->heartbeat);
    }
    return Fail(started.error());
  }
  TunnelPtr tun = std::move(*started);
  PollerPtr poller = d.newStatsPoller ? d.newStatsPoller(tun, start.Endpoint, start.ServerPubkey) : nullptr;
  TaskPtr fw = startFirewallTask(m, rec, tun);
  std::lock_guard lk(m.liveMu);
  m.live.push_back(liveEntry{TunnelState{rec, heartbeat_stop, fw->Stop(), tun, poller}, old->heartbeat, fw});
  return Ok();
}

Result<std::vector<PeerSnapshot>> GetTunnelStats(TunnelManager& m, const std::string& agent_id) {
  PollerPtr poller;
  bool found = false;
  {
    std::lock_guard lk(m.liveMu);
    for (const auto& e : m.live) {
      if (e.state.Config->AgentID == agent_id) {
        poller = e.state.Stats;
        found = true;
        break;
      }
    }
  }
  if (!found) return Fail(errTunnelNotFound);
  if (!poller) return Fail(Wrapf(ErrNotSupported, "wgstats: no poller: {}", ErrNotSupported));
  return poller->Snapshot(std::chrono::seconds(60));
}

bool withLiveTunnel(TunnelManager& m, const std::string& agent_id, const std::function<void(TunnelState&)>& fn) {
  std::lock_guard lk(m.liveMu);
  for (auto& e : m.live) {
    if (e.state.Config->AgentID != agent_id) continue;
    fn(e.state);
    return true;
  }
  return false;
}

// ---- Device-key state --------------------------------------------------

void MarkDeviceKeyDecryptFailed(TunnelManager& m, const std::string& error_text) {
  auto& h = m.keyHealth;
  std::unique_lock lk(h.mu);
  h.state = "decrypt_failed";
  h.error = error_text;
}

void MarkDeviceKeyOK(TunnelManager& m) {
  auto& h = m.keyHealth;
  std::unique_lock lk(h.mu);
  if (h.state == "ok" && h.error.empty()) return;
  h.state = "ok";
  h.error.clear();
}

std::pair<std::string, std::string> SnapshotDeviceKeyState(TunnelManager& m) {
  auto& h = m.keyHealth;
  std::shared_lock lk(h.mu);
  return {h.state, h.error};
}

bool IsDeviceKeyUnhealthy(TunnelManager& m) { return SnapshotDeviceKeyState(m).first == "decrypt_failed"; }

// ---- Throughput label ----------------------------------------------------

std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps) {
  return fmt::format("↑ {}   ↓ {}   (rx {} / tx {})", humanBps(tx_bps), humanBps(rx_bps), humanBytes(rx_bytes),
                     humanBytes(tx_bytes));
}

std::string tunnelBandwidthLabel(TunnelManager& m, const std::string& agent_id, bool connected, bool hide_when_idle) {
  const std::string idle = hide_when_idle ? "" : "-";
  if (!connected) return idle;
  auto stats = GetTunnelStats(m, agent_id);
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

// ---- Stale temporary files ---------------------------------------------

namespace {

bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// ".<name>.json.<hex>.tmp" (atomic record writes) or ".write-test-<digits>".
bool isOurTempName(std::string_view n) {
  if (n.starts_with(".write-test-")) return allOf(n.substr(12), "0123456789");
  if (!n.starts_with(".") || !n.ends_with(".tmp")) return false;
  n = n.substr(1, n.size() - 5);  // "<name>.json.<hex>"
  const auto dot = n.rfind('.');
  if (dot == std::string_view::npos || !allOf(n.substr(dot + 1), "0123456789abcdef")) return false;
  n = n.substr(0, dot);
  return n.size() > 5 && n.ends_with(".json");
}

}  // namespace

int removeStaleTempFiles(const std::string& dir, std::chrono::seconds min_age) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (!isOurTempName(name)) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < min_age) continue;  // a writer may still be at work
    if (::unlink(e.path().c_str()) == 0) ++removed;
  }
  if (removed > 0) base::Logf("[tunnel] removed {} stale temporary file(s) from {}", removed, dir);
  return removed;
}

// ---- External tunnel program -------------------------------------------

void stopTunnelHelperDefault() {
  const std::string program = base::JoinPath(platform::exec::ExecutableDir(), "qmesh-tunnel");
  if (!base::FileExists(program)) return;
  auto out = platform::exec::CombinedOutput(program, {"stop"});
  if (!out.ok()) base::Logf("[tunnel] qmesh-tunnel stop: {} ({})", base::TrimSpace(out.output), *out.error);
}

}  // namespace qmesh::daemon
