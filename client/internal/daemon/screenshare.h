// What the service needs of the screen-share coordination: the heartbeat's
// capability list, the signalling start and the names of its routes. The
// coordination itself arrives with screen sharing; until then these do the
// least their callers rely on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/daemon/deps.h"

namespace qmesh::daemon {

struct ScreenShareStatus {
  bool enabled = false;
  std::string bindIp;
  int port = 0;
  int activeConnections = 0;
  std::string password;
};

// "vnc", "vnc:enabled", "vnc:auto-allow" as they apply, then "os:windows".
std::vector<std::string> agentCapabilities();
// Whether the worker program stands beside the running executable; once
// true, remembered for the life of the process.
bool VNCCapable();
// The worker's last status report (all empty before the first).
ScreenShareStatus ScreenShareStatusNow();
void RecordScreenShareStatus(const ScreenShareStatus& s);

struct ScreenShareHooks {
  // Whether requests need no approval (from the settings file).
  std::function<bool()> autoAllowNow;
  // One agent's long poll of the control plane; returns once `stop` is given.
  std::function<void(const std::string& agent_id, const StopPtr& stop)> longPoll;
  // The auto-start watcher; runs until `stop` ends (the service's stop).
  std::function<void(const base::Context& stop)> autoStartWatcher;
};
ScreenShareHooks& screenShareHooks();

// Starts the request dispatcher and the auto-start watcher among the running
// service's tasks on the first call of a service run and returns at once;
// later calls do nothing.
void StartScreenShareSignaling();
// Stops every long-poll task and waits for them (the dispatcher's end).
void stopScreenShareLongPolls();
// One dispatcher round: a long-poll task for each newly live agent, the stop
// signal for each agent no longer live. Returns the agents being polled.
std::vector<std::string> reconcileScreenShareLongPolls();

inline constexpr const char* kScreenShareWorkerName = "qmesh-screenshare-worker";

// The screen-share, tray and worker routes the service registers, with the
// methods their handlers accept ("" any, "GET", "POST", "GET or POST").
struct RouteName {
  const char* path;
  const char* methods;
};
const std::vector<RouteName>& screenShareRouteNames();

}  // namespace qmesh::daemon
