// Timing and limit switches for end-to-end tests, each named and read here
// alone (README, "Switches for tests only"). Unset in production. None of
// them changes whom a program trusts or which credential it accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace qmesh::base {

struct TestSwitches {
  // The heartbeat's interval and its back-off while an agent is broken.
  std::optional<std::chrono::seconds> heartbeatInterval, backoffInterval;
  // The screen-share dispatcher's round, the stay window, its viewer watch,
  // the re-check while viewers stay and the window's ceiling.
  std::optional<std::chrono::milliseconds> shareDispatchPeriod, shareStayWindow, shareViewerWatch, shareRecheck,
      shareCeiling;
  // The dashboard bridge's wait after a restart line, its socket write
  // deadline and its cap on commands in the whole service.
  std::optional<std::chrono::milliseconds> dashboardRestartWait, dashboardWriteTimeout;
  std::optional<size_t> dashboardMaxCommands;
};

// The switches as the environment sets them now; a malformed value is unset.
TestSwitches TestSwitchesFromEnv();

}  // namespace qmesh::base
