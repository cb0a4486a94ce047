#include "client/internal/daemon/screenshare.h"

#include <atomic>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "client/internal/daemon/tunnels.h"
#include "platform/exec/exec.h"

namespace qmesh::daemon {

namespace {

std::mutex statusMu;
ScreenShareStatus lastStatus;

std::atomic<bool> vncCapable{false};

std::mutex pollsMu;
std::map<std::string, StopPtr> polls;

bool WorkerBesideExecutable() {
  return base::FileExists(base::JoinPath(platform::exec::ExecutableDir(), kScreenShareWorkerName));
}

}  // namespace

ScreenShareHooks& screenShareHooks() {
  static ScreenShareHooks h{
      [] { return false; },
      [](const std::string&, const StopPtr& stop) { stop->Context().Wait(); },
      [] {},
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
  std::lock_guard lk(pollsMu);
  for (auto it = polls.begin(); it != polls.end();) {
    if (live.count(it->first)) {
      ++it;
      continue;
    }
    it->second->Give();
    it = polls.erase(it);
  }
  for (const auto& [agent, _] : live) {
    if (polls.count(agent)) continue;
    auto stop = std::make_shared<StopSignal>();
    polls.emplace(agent, stop);
    auto poll = screenShareHooks().longPoll;
    std::thread([agent, stop, poll] {
      if (poll) poll(agent, stop);
    }).detach();
  }
  std::vector<std::string> out;
  for (const auto& [agent, _] : polls) out.push_back(agent);
  return out;
}

void StartScreenShareSignaling() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        reconcileScreenShareLongPolls();
        std::this_thread::sleep_for(std::chrono::seconds(30));
      }
    }).detach();
    auto watcher = screenShareHooks().autoStartWatcher;
    std::thread([watcher] {
      if (watcher) watcher();
    }).detach();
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
