// The service's screen sharing as the rest of the service sees it: the one
// sharing::ScreenShare of a run, the heartbeat's capability list, the
// signalling start, the session supervisor and the names of its routes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/sharing/sharing.h"
#include "client/internal/screenshareapi/screenshareapi.h"

namespace qmesh::daemon {

using ScreenShareStatus = screenshareapi::ScreenShareStatus;

// The service's screen sharing while Run runs (nullptr before and after).
std::shared_ptr<sharing::ScreenShare> screenShare();
// Makes the service's screen sharing (Run does, once per run) and installs
// it; Run stops it with stopScreenShare on its way out.
std::shared_ptr<sharing::ScreenShare> startScreenShare();
void stopScreenShare();
// How screen sharing reaches the rest of the service.
sharing::Services screenShareServices();

// "vnc", "vnc:enabled", "vnc:auto-allow" as they apply, then "os:windows".
std::vector<std::string> agentCapabilities();
// Whether the worker program stands beside the running executable.
bool WorkerInstalled();
// The worker's last status report (all empty before the first).
ScreenShareStatus ScreenShareStatusNow();

// Starts the request dispatcher and the auto-start watcher on the first call
// of a run and returns at once; later calls do nothing.
void StartScreenShareSignaling();

inline constexpr const char* kScreenShareWorkerName = "qmesh-screenshare-worker";

// The screen-share, tray and worker routes the service registers, with the
// methods their handlers accept ("" any, "GET", "POST", "GET or POST").
struct RouteName {
  const char* path;
  const char* methods;
};
const std::vector<RouteName>& screenShareRouteNames();

}  // namespace qmesh::daemon
