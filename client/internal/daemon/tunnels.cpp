/*
 * Runs the life of each live tunnel, from connect through restart to teardown. Operations that
 * change which tunnels are live hold lifecycle_ for their whole length and take liveMu_ only for
 * short reads or edits of the list, so lifecycle_ comes first where both are held. A removal stops
 * the tunnel and gives the task signals under liveMu_, then joins the tasks after releasing it,
 * because joining can block. The device-key state gates new connects, and the throughput label is
 * built from the entry's poller. The rest cleans up temporary files and stops the external
 * program.
 */
#include "client/internal/daemon/tunnels.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/pieces.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

void stopHelper(const Deps& d) { d.stopTunnelHelper(); }

// Runs before the services are stored. The two checks can't be merged: the second reads through
// s.hooks, which is only known to be set once the first has passed.
TunnelManager::Services complete(TunnelManager::Services s) {
  base::RequirePieces("tunnel manager", {{"services.hooks", s.hooks != nullptr},
                                   {"services.agentHooks", s.agentHooks != nullptr},
                                   {"services.capabilities", bool(s.capabilities)},
                                   {"services.startSignaling", bool(s.startSignaling)},
                                   {"services.takeFirewallStatuses", bool(s.takeFirewallStatuses)}});
  const Deps& d = *s.hooks;
  base::RequirePieces("tunnel manager", {{"hooks.listTunnels", bool(d.listTunnels)},
                                   {"hooks.loadTunnel", bool(d.loadTunnel)},
                                   {"hooks.removeTunnel", bool(d.removeTunnel)},
                                   {"hooks.startTunnel", bool(d.startTunnel)},
                                   {"hooks.newStatsPoller", bool(d.newStatsPoller)},
                                   {"hooks.stopTunnelHelper", bool(d.stopTunnelHelper)}});
  return s;
}

}  // namespace

// Gives a copy, so callers run the functions with entryTasksMu_ released and a swap made meanwhile
// can't change the set they are using.
EntryTasks TunnelManager::entryTasks() {
  std::lock_guard lk(entryTasksMu_);
  return entryTasks_;
}

// Stops one removed entry's tunnel and poller and gives its signals; the
// caller holds the live list's lock. The tasks are joined after it is let go.
void TunnelManager::teardownLocked(const liveEntry& e) {
  const TunnelState& ts = e.state;
  if (ts.Tunnel) ts.Tunnel->Stop();
  if (ts.Stats) ts.Stats->Stop();
  // A signal that has already been given is left alone, so an entry's tasks are not told to stop
  // twice.
  if (ts.stopHeartbeat && !ts.stopHeartbeat->Given()) ts.stopHeartbeat->Give();
  if (ts.stopFirewallSync && !ts.stopFirewallSync->Given()) ts.stopFirewallSync->Give();
  // Runs with liveMu_ held, so the drop function must not call anything that takes liveMu_, such
  // as IsConnected; the mutex is not recursive.
  if (auto drop = entryTasks().dropFirewallCaches) drop(ts.Config->AgentID);
}

// The callers hold lifecycle_ but not liveMu_. A heartbeat being joined may itself be waiting for
// lifecycle_ in restartTunnel; its signal, given beforehand by teardownLocked, makes that wait
// give up, and without it the two would wait for each other.
void TunnelManager::joinTasks(const std::vector<liveEntry>& gone) {
  for (const auto& e : gone) {
    if (e.firewall) e.firewall->StopAndJoin();
    if (e.heartbeat) e.heartbeat->StopAndJoin();
  }
  std::vector<TaskPtr> r;
  {
    // Swapped out under the lock and joined after it, so retiredMu_ is not held during a wait that
    // may be long.
    std::lock_guard lk(retiredMu_);
    r.swap(retired_);
  }
  for (const auto& t : r) t->StopAndJoin();
}

// With no firewallSync set, or when it returns null, a plain TunnelTask with a fresh signal takes
// its place. connectLocked and restartTunnel rely on this, because they call Stop() on the result
// without a null check.
TaskPtr TunnelManager::startFirewallTask(const ConfigPtr& cfg, const TunnelPtr& tun) {
  auto start = entryTasks().firewallSync;
  TaskPtr t = start ? start(cfg, tun) : nullptr;
  return t ? t : std::make_shared<TunnelTask>(std::make_shared<StopSignal>());
}

// The caller holds liveMu_; code that doesn't uses IsConnected. The comparison is exact, so "A1"
// does not match "a1".
bool TunnelManager::isLiveLocked(const std::string& agent_id) const {
  for (const auto& e : live_)
    if (e.state.Config->AgentID == agent_id) return true;
  return false;
}

// The connect step; the caller holds the lifecycle lock.
Status TunnelManager::connectLocked(const ConfigPtr& cfg) {
  const auto& d = Hooks();
  // Checked before anything is started, so a refusal leaves no tunnel, poller or task to undo.
  if (IsDeviceKeyUnhealthy()) {
    base::Logf(
        "[tunnel] Refusing to connect {}: device key is in fail-closed state (decrypt_failed). Run `qmesh reenroll` "
        "to wipe the broken blob and re-import a fresh .qmesh.",
        cfg->SiteName);
    return Fail(errDeviceKeyFailClosed);
  }
  auto started = d.startTunnel(tunnel::StartConfigOf(*cfg));
  if (!started) {
    base::Logf("[tunnel] Failed to connect {}: {}", cfg->SiteName, started.error());
    // The cause is wrapped as well as printed, so a caller can still test for it with Is.
    return Fail(Wrapf(started.error(), "failed to connect {}: {}", cfg->SiteName, started.error()));
  }
  TunnelPtr tun = std::move(*started);
  base::Logf("[tunnel] {} connected on {} ({})", cfg->SiteName, tun->Name(), tun->VpnIP());

  // Made before the heartbeat exists, so the entry can be listed with its signal first and receive
  // the task's handle afterwards.
  auto stop_heartbeat = std::make_shared<StopSignal>();
  PollerPtr poller = d.newStatsPoller(tun, cfg->Endpoint, cfg->ServerPubkey);
  TaskPtr fw = startFirewallTask(cfg, tun);
  {
    std::lock_guard lk(liveMu_);
    live_.push_back(liveEntry{TunnelState{cfg, stop_heartbeat, fw->Stop(), tun, poller}, nullptr, fw});
  }
  // Started once the entry is listed; the entry takes the task's handle.
  auto start_heartbeat = entryTasks().heartbeat;
  TaskPtr hb = start_heartbeat ? start_heartbeat(cfg, stop_heartbeat) : nullptr;
  if (!hb) hb = std::make_shared<TunnelTask>(stop_heartbeat);
  {
    std::lock_guard lk(liveMu_);
    for (auto& e : live_) {
      // The entry is found by its signal, which belongs to this connect alone, and not by agent
      // ID. Resetting hb marks the handle as delivered; if it is still set after the loop, no
      // entry took it.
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

void TunnelManager::disconnectAllLocked() {
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(liveMu_);
    // Teardown and swap happen in one hold of liveMu_, so a reader of the list sees either the
    // entries before teardown or an empty list, not stopped entries.
    for (const auto& e : live_) teardownLocked(e);
    gone.swap(live_);
  }
  joinTasks(gone);
  // Asked even when no entry was live, and only after the tasks are joined, so a following connect
  // starts after both.
  stopHelper(Hooks());
  base::Logf("[tunnel] All tunnels disconnected");
}

TunnelManager::TunnelManager(Services services, Timings timings)
    : services_(complete(std::move(services))), timings_(timings) {}

void TunnelManager::Stop() {
  tasks_.StopAndJoin(std::chrono::seconds(5));
  shutdownTunnels();
}

EntryTasks TunnelManager::SwapEntryTasks(EntryTasks tasks) {
  std::lock_guard lk(entryTasksMu_);
  return std::exchange(entryTasks_, std::move(tasks));
}

// The swap happens in the constructor and is undone in the destructor, so the manager must outlive
// this object. Nested scopes must end in reverse order, or an inner set would be put back last.
ScopedEntryTasks::ScopedEntryTasks(TunnelManager& m, EntryTasks t) : m_(m), saved_(m.SwapEntryTasks(std::move(t))) {}

ScopedEntryTasks::~ScopedEntryTasks() { m_.SwapEntryTasks(std::move(saved_)); }

// Held is a flag under mu_, not a mutex kept locked, so a waiter can also be woken by a cancelled
// context. It is not re-entrant: a holder that locks again waits for itself.
void lifecycleLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

void lifecycleLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // Wakes all waiters, because a single wake-up could go to one in lockUnlessStopped whose context
  // has ended; it would leave without the lock while the others slept on.
  cv_.notify_all();
}

bool lifecycleLock::lockUnlessStopped(const base::Context& stop) {
  // The callback takes and releases mu_ before it notifies. Otherwise a cancel could fall between
  // a waiter's check of Done() and its sleep, and the wake-up would be lost.
  const uint64_t reg = stop.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_ || stop.Done(); });
    // When the lock is free and the context has ended too, the end wins and the lock is left for
    // others.
    if (!held_ && !stop.Done()) got = held_ = true;
  }
  // Done with mu_ released: a callback running now needs mu_, and a removal that waited for it
  // while holding mu_ would hang. It must be removed because it captures this.
  stop.RemoveOnCancel(reg);
  return got;
}

// ---- Heartbeats' wake-ups ------------------------------------------------

std::pair<Kicker::QueuePtr, std::function<void()>> TunnelManager::RegisterHeartbeat() {
  return heartbeatKicker_.Register();
}

void TunnelManager::KickHeartbeats() { heartbeatKicker_.KickAll(); }

size_t TunnelManager::HeartbeatsRegistered() const { return heartbeatKicker_.Registered(); }

// A snapshot: an entry can leave the list while the caller still works with its copy.
std::vector<TunnelState> TunnelManager::ActiveTunnels() {
  std::lock_guard lk(liveMu_);
  std::vector<TunnelState> out;
  out.reserve(live_.size());
  for (const auto& e : live_) out.push_back(e.state);
  return out;
}

bool TunnelManager::IsConnected(const std::string& agent_id) {
  std::lock_guard lk(liveMu_);
  return isLiveLocked(agent_id);
}

// Takes lifecycle_ itself, so code that holds it calls connectLocked instead. It does not check
// whether the agent is already live; that is up to the caller.
Status TunnelManager::connectOne(const ConfigPtr& cfg) {
  std::lock_guard serial(lifecycle_);
  return connectLocked(cfg);
}

Status TunnelManager::ConnectAll() {
  const auto& d = Hooks();
  std::lock_guard serial(lifecycle_);
  auto listed = d.listTunnels();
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
    auto st = connectLocked(cfg);
    if (!st) {
      // The first error is kept as a value for Is, while failures gathers the texts. "boom" for
      // One and "bang" for Three give "failed to connect One: boom; failed to connect Three:
      // bang".
      if (!first) first = st.error();
      if (!failures.empty()) failures += "; ";
      failures += st.error().message();
    }
  }
  if (!first) return Ok();
  // With a single failure the texts are equal, and the error goes back as it is, without a second
  // wrapping.
  if (failures == first->message()) return Fail(*first);
  return Fail(Error::Wrapping(*first, failures));
}

Status TunnelManager::ConnectSite(const std::string& agent_id) {
  const auto& d = Hooks();
  std::lock_guard serial(lifecycle_);
  // Loaded before anything is taken down, so an unknown agent leaves the live tunnels running.
  auto loaded = d.loadTunnel(agent_id);
  if (!loaded) {
    base::Logf("[tunnel] Failed to load {}: {}", agent_id, loaded.error());
    return Fail(Wrapf(loaded.error(), "failed to load {}: {}", agent_id, loaded.error()));
  }
  // Returns before the teardown, so an agent that is already live keeps its tunnel and the others
  // stay up too.
  if (IsConnected(agent_id)) return Ok();
  // The old tunnels go before the new start is tried; if that start fails, none is live.
  disconnectAllLocked();
  return connectLocked(*loaded);
}

void TunnelManager::DisconnectSite(const std::string& agent_id) {
  std::lock_guard serial(lifecycle_);
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(liveMu_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->state.Config->AgentID != agent_id) continue;
      teardownLocked(*it);
      // Copied first, because the entry is moved from on the next line. The erase then invalidates
      // the iterator, which is why the loop ends there.
      const std::string site = it->state.Config->SiteName;
      gone.push_back(std::move(*it));
      live_.erase(it);
      base::Logf("[tunnel] {} disconnected", site);
      break;
    }
  }
  joinTasks(gone);
  // Asked when this agent had no entry, even if others are live: with a1 and a3 up, disconnecting
  // an absent a2 still asks the program to stop.
  if (gone.empty()) stopHelper(Hooks());
}

void TunnelManager::DisconnectAll() {
  std::lock_guard serial(lifecycle_);
  disconnectAllLocked();
}

void TunnelManager::shutdownTunnels() {
  std::lock_guard serial(lifecycle_);
  std::vector<liveEntry> gone;
  {
    std::lock_guard lk(liveMu_);
    for (const auto& e : live_) teardownLocked(e);
    gone.swap(live_);
  }
  // Called even when nothing was live, so heartbeats left in retired_ are still joined.
  joinTasks(gone);
  if (!gone.empty()) base::Logf("[tunnel] All tunnels disconnected");
}

Status TunnelManager::restartTunnel(const std::string& agent_id, const ConfigPtr& rec,
                     const TunnelStartConfig& start, const StopPtr& heartbeat_stop) {
  const auto& d = Hooks();
  // The holder of lifecycle_ may be joining this very heartbeat, so a plain lock here could hang
  // both.
  if (!lifecycle_.lockUnlessStopped(heartbeat_stop->Context())) return Fail(base::ErrCanceled);
  // The lock is already held; the guard only takes over its release.
  std::lock_guard serial(lifecycle_, std::adopt_lock);
  std::optional<liveEntry> old;
  {
    std::lock_guard lk(liveMu_);
    for (auto it = live_.begin(); it != live_.end(); ++it) {
      if (it->state.Config->AgentID != agent_id) continue;
      // From here until the new entry is added, the agent counts as not live: IsConnected is false
      // and withLiveTunnel does not run its function. The new entry goes to the end of the list.
      old = std::move(*it);
      live_.erase(it);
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

  auto started = d.startTunnel(start);
  if (!started) {
    // No tunnel is left for this heartbeat: it is told to stop and joined
    // by the next change.
    if (!heartbeat_stop->Given()) heartbeat_stop->Give();
    // The entry did not pass through teardownLocked, so its caches are dropped here. A restart
    // that succeeds keeps them.
    if (auto drop = entryTasks().dropFirewallCaches) drop(agent_id);
    // The heartbeat is what asks for the restart, so joining it here would make it wait for
    // itself.
    if (old->heartbeat) {
      std::lock_guard lk(retiredMu_);
      retired_.push_back(old->heartbeat);
    }
    return Fail(started.error());
  }
  TunnelPtr tun = std::move(*started);
  PollerPtr poller = d.newStatsPoller(tun, start.Endpoint, start.ServerPubkey);
  TaskPtr fw = startFirewallTask(rec, tun);
  std::lock_guard lk(liveMu_);
  live_.push_back(liveEntry{TunnelState{rec, heartbeat_stop, fw->Stop(), tun, poller}, old->heartbeat, fw});
  return Ok();
}

Result<std::vector<PeerSnapshot>> TunnelManager::GetTunnelStats(const std::string& agent_id) {
  PollerPtr poller;
  bool found = false;
  {
    std::lock_guard lk(liveMu_);
    for (const auto& e : live_) {
      if (e.state.Config->AgentID == agent_id) {
        // The poller is copied out so that Snapshot runs without liveMu_, and a slow one does not
        // hold up other users of the list.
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

bool TunnelManager::withLiveTunnel(const std::string& agent_id, const std::function<void(TunnelState&)>& fn) {
  std::lock_guard lk(liveMu_);
  for (auto& e : live_) {
    if (e.state.Config->AgentID != agent_id) continue;
    fn(e.state);
    return true;
  }
  return false;
}

// ---- Device-key state --------------------------------------------------

void TunnelManager::MarkDeviceKeyDecryptFailed(const std::string& error_text) {
  std::unique_lock lk(keyMu_);
  keyState_ = "decrypt_failed";
  keyError_ = error_text;
}

void TunnelManager::MarkDeviceKeyOK() {
  std::unique_lock lk(keyMu_);
  if (keyState_ == "ok" && keyError_.empty()) return;
  keyState_ = "ok";
  keyError_.clear();
}

std::pair<std::string, std::string> TunnelManager::SnapshotDeviceKeyState() {
  std::shared_lock lk(keyMu_);
  return {keyState_, keyError_};
}

// The empty state before the first report counts as healthy, so connects are allowed until a
// decrypt failure is reported.
bool TunnelManager::IsDeviceKeyUnhealthy() { return SnapshotDeviceKeyState().first == "decrypt_failed"; }

// ---- Throughput label ----------------------------------------------------

std::string formatBandwidth(uint64_t rx_bytes, uint64_t tx_bytes, double rx_bps, double tx_bps) {
  // Sent comes before received in the rates, but after it in the totals. (1536, 10, 2048, 100)
  // gives "↑ 100 B/s   ↓ 2.0 KB/s   (rx 1.5 KB / tx 10 B)".
  return fmt::format("↑ {}   ↓ {}   (rx {} / tx {})", humanBps(tx_bps), humanBps(rx_bps), humanBytes(rx_bytes),
                     humanBytes(tx_bytes));
}

std::string TunnelManager::tunnelBandwidthLabel(const std::string& agent_id, bool connected, bool hide_when_idle) {
  const std::string idle = hide_when_idle ? "" : "-";
  if (!connected) return idle;
  auto stats = GetTunnelStats(agent_id);
  if (!stats) {
    // The entry may have gone since the caller worked out connected, so this shows as idle and not
    // as an error.
    if (stats.error().Is(errTunnelNotFound)) return idle;
    if (stats.error().Is(ErrNotSupported)) return "(not available)";
    return "(error)";
  }
  if (stats->empty()) return "(no data)";
  uint64_t rx = 0, tx = 0;
  double rx_bps = 0, tx_bps = 0;
  // Summed over the peers: received counts of 1024 and 512 make 1536, shown as "1.5 KB".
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
  // The empty check is needed because find_first_not_of also gives npos for empty text, which
  // would let a bare ".write-test-" through.
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// ".<name>.json.<hex>.tmp" (atomic record writes) or ".write-test-<digits>".
bool isOurTempName(std::string_view n) {
  if (n.starts_with(".write-test-")) return allOf(n.substr(12), "0123456789");
  if (!n.starts_with(".") || !n.ends_with(".tmp")) return false;
  // Five characters go: the leading dot and ".tmp". For the bare name ".tmp" the count wraps to a
  // huge value, substr clips it to "tmp", and the missing dot then rejects it.
  n = n.substr(1, n.size() - 5);  // "<name>.json.<hex>"
  const auto dot = n.rfind('.');
  if (dot == std::string_view::npos || !allOf(n.substr(dot + 1), "0123456789abcdef")) return false;
  n = n.substr(0, dot);
  // The size check asks for a name before the suffix: "..json.00.tmp" is down to ".json" here,
  // five characters, and is refused.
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
    // lstat looks at a link itself and not at its target, so a symbolic link fails the
    // regular-file test and stays.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With 60 seconds, a file changed 59 seconds ago stays and one changed exactly 60 seconds ago
    // goes. A change time in the future gives a negative age, so that file stays too.
    if (now - changed < min_age) continue;  // a writer may still be at work
    if (::unlink(e.path().c_str()) == 0) ++removed;
  }
  if (removed > 0) base::Logf("[tunnel] removed {} stale temporary file(s) from {}", removed, dir);
  return removed;
}

// ---- External tunnel program -------------------------------------------

void stopTunnelHelperDefault() {
  // Looked for only beside the running executable, not along PATH; an installation without it has
  // nothing to stop.
  const std::string program = base::JoinPath(platform::exec::ExecutableDir(), "qmesh-tunnel");
  if (!base::FileExists(program)) return;
  auto out = platform::exec::CombinedOutput(program, {"stop"});
  // A failure is only logged, so the connect or disconnect that asked for the stop carries on.
  if (!out.ok()) base::Logf("[tunnel] qmesh-tunnel stop: {} ({})", base::TrimSpace(out.output), *out.error);
}

}  // namespace qmesh::daemon
