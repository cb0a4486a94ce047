#include "client/internal/daemon/screenshare.h"

#include <atomic>
#include <map>
#include <condition_variable>

#include "base/file.h"
#include "base/log.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/tunnels.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

std::mutex statusMu;
ScreenShareStatus lastStatus;

std::atomic<bool> vncCapable{false};

// The service run whose tasks the signalling joined (once per run).
std::mutex startedMu;
uint64_t startedFor = 0;

std::mutex pollsMu;
std::map<std::string, TaskPtr> polls;

bool WorkerBesideExecutable() {
  return base::FileExists(base::JoinPath(platform::exec::ExecutableDir(), kScreenShareWorkerName));
}

}  // namespace

ScreenShareHooks& screenShareHooks() {
  static ScreenShareHooks h{
      [] { return false; },
      [](const std::string&, const StopPtr& stop) { stop->Context().Wait(); },
      [](const base::Context&) {},
  };
  return h;
}

bool VNCCapable() {
  if (vncCapable.load()) return true;
  if (!WorkerBesideExecutable()) return false;
  vncCapable.store(true);
  return true;
}

ScreenShareStatus ScreenShareStatusNow() {
  std::lock_guard lk(statusMu);
  return lastStatus;
}

void RecordScreenShareStatus(const ScreenShareStatus& s) {
  std::lock_guard lk(statusMu);
  lastStatus = s;
}

std::vector<std::string> agentCapabilities() {
  std::vector<std::string> caps;
  if (VNCCapable()) caps.emplace_back("vnc");
  if (ScreenShareStatusNow().enabled) caps.emplace_back("vnc:enabled");
  if (screenShareHooks().autoAllowNow && screenShareHooks().autoAllowNow()) caps.emplace_back("vnc:auto-allow");
  caps.emplace_back("os:windows");
  return caps;
}

std::vector<std::string> reconcileScreenShareLongPolls() {
  std::map<std::string, bool> live;
  for (const auto& ts : ActiveTunnels()) live[ts.Config->AgentID] = true;
  std::vector<TaskPtr> ended;
  std::vector<std::string> out;
  {
    std::lock_guard lk(pollsMu);
    for (auto it = polls.begin(); it != polls.end();) {
      if (live.count(it->first)) {
        ++it;
        continue;
      }
      it->second->Stop()->Give();
      ended.push_back(std::move(it->second));
      it = polls.erase(it);
    }
    for (const auto& [agent, _] : live) {
      if (polls.count(agent)) continue;
      auto poll = screenShareHooks().longPoll;
      polls.emplace(agent, TunnelTask::Spawn("qm-ss-poll", std::make_shared<StopSignal>(),
                                             [agent, poll](const StopPtr& stop) {
                                               if (poll) poll(agent, stop);
                                             }));
    }
    for (const auto& [agent, _] : polls) out.push_back(agent);
  }
  // Joined outside the lock: a poll may take a moment to see its stop.
  for (const auto& t : ended) t->StopAndJoin();
  return out;
}

void stopScreenShareLongPolls() {
  std::map<std::string, TaskPtr> all;
  {
    std::lock_guard lk(pollsMu);
    all.swap(polls);
  }
  for (const auto& [agent, t] : all) t->StopAndJoin();
}

void StartScreenShareSignaling() {
  auto [tasks, run] = serviceTasks();
  if (tasks == nullptr) return;
  std::lock_guard lk(startedMu);
  if (startedFor == run) return;
  startedFor = run;
  tasks->Spawn("qm-ss-dispatch", [](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      reconcileScreenShareLongPolls();
      std::unique_lock l(m);
      cv.wait_for(l, st, std::chrono::seconds(30), [] { return false; });
    }
    stopScreenShareLongPolls();
  });
  auto watcher = screenShareHooks().autoStartWatcher;
  tasks->Spawn("qm-ss-watcher", [watcher](std::stop_token st) {
    if (watcher) watcher(base::WithStopToken(base::Context::Background(), st));
  });
}

const std::vector<RouteName>& screenShareRouteNames() {
  static const std::vector<RouteName> routes = {
      {"/screen-share/status", ""},
      {"/screen-share/enable", "POST"},
      {"/screen-share/disable", "POST"},
      {"/screen-share/pending", ""},
      {"/screen-share/decide", "POST"},
      {"/screen-share/approve-decision", "POST"},
      {"/screen-share/auto-allow", ""},
      {"/screen-share/config", "GET or POST"},
      {"/screen-share/regenerate-password", "POST"},
      {"/screen-share/set-password", "POST"},
      {"/screen-share/ensure-password", "POST"},
      {"/tray/actions", "GET"},
      {"/tray/screenshare-status", "POST"},
      {"/screenshare-worker/actions", "GET"},
      {"/screenshare-worker/hello", "POST"},
      {"/screen-share/installed", ""},
      {"/screenshare/system-capture", "POST"},
      {"/screenshare/system-input", "POST"},
      {"/screenshare/system-mode", "POST"},
  };
  return routes;
}

}  // namespace qmesh::daemon
