// The service's screen sharing as the rest of the service sees it: the
// current backend's sharing::ScreenShare, the heartbeat's capability list
// and the signalling start.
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
class Backend;

// The current backend's screen sharing (nullptr while none runs).
std::shared_ptr<sharing::ScreenShare> screenShare();
// How screen sharing reaches the rest of that backend.
sharing::Services screenShareServices(Backend& backend);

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

}  // namespace qmesh::daemon
