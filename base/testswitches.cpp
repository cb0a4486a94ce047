/*
 * Reads the tests' overrides from the environment into one struct of optionals. WholeEnv turns a
 * variable's text into a number or nothing, and Read stores a number in its typed slot, so a bad
 * value looks the same as a missing one.
 */
#include "base/testswitches.h"

#include <charconv>
#include <string>

#include "base/env.h"

namespace qmesh::base {

namespace {

// A whole decimal number of at least `min`, or nullopt.
std::optional<long> WholeEnv(const char* name, long min) {
  const auto v = LookupEnv(name);
  if (!v || v->empty()) return std::nullopt;
  long n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // All the text must be used up: "5s" stops at the "s" and "1.5" at the dot, and a number too big
  // for long sets ec.
  if (ec != std::errc() || end != v->data() + v->size() || n < min) return std::nullopt;
  return n;
}

template <typename D>
void Read(const char* name, long min, std::optional<D>& slot) {
  if (auto n = WholeEnv(name, min)) slot = D(*n);
}

}  // namespace

TestSwitches TestSwitchesFromEnv() {
  TestSwitches s;
  Read("QMESH_TEST_HEARTBEAT_SEC", 1, s.heartbeatInterval);
  Read("QMESH_TEST_BACKOFF_SEC", 1, s.backoffInterval);
  Read("QMESH_TEST_SS_DISPATCH_MS", 1, s.shareDispatchPeriod);
  Read("QMESH_TEST_SS_STAY_MS", 1, s.shareStayWindow);
  Read("QMESH_TEST_SS_VIEWER_WATCH_MS", 1, s.shareViewerWatch);
  Read("QMESH_TEST_SS_RECHECK_MS", 1, s.shareRecheck);
  Read("QMESH_TEST_SS_CEILING_MS", 1, s.shareCeiling);
  // Zero is accepted here alone.
  Read("QMESH_TEST_RESTART_WAIT_MS", 0, s.dashboardRestartWait);
  Read("QMESH_TEST_DASHBOARD_WRITE_TIMEOUT_MS", 1, s.dashboardWriteTimeout);
  Read("QMESH_TEST_DASHBOARD_MAX_COMMANDS", 1, s.dashboardMaxCommands);
  return s;
}

}  // namespace qmesh::base
