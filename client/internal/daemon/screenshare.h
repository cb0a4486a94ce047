// The service's screen sharing as the rest of the service sees it: a
// backend's sharing::ScreenShare, the heartbeat's capability list and the
// signalling start.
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

// How screen sharing reaches the rest of that backend.
sharing::Services screenShareServices(Backend& backend);

// "vnc", "vnc:enabled", "vnc:auto-allow" as they apply, then "os:windows":
// by the controller when one runs, else by the installation and settings.
std::vector<std::string> agentCapabilities(const std::shared_ptr<sharing::ScreenShare>& share);
std::vector<std::string> agentCapabilities(Backend& backend);
// Whether the worker program stands beside the running executable.
bool WorkerInstalled();
// The backend's worker's last status report (all empty before the first,
// or while it has no screen sharing).
ScreenShareStatus ScreenShareStatusNow(Backend& backend);

// Starts the backend's request dispatcher and auto-start watcher on the
// first call of a run and returns at once; later calls do nothing.
void StartScreenShareSignaling(Backend& backend);

inline constexpr const char* kScreenShareWorkerName = "qmesh-screenshare-worker";

}  // namespace qmesh::daemon
