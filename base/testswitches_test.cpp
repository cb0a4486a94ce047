/*
 * Checks how the environment's texts become switches: which values count, which are treated as
 * unset, and that each variable reaches its own field. The tests set real variables through
 * ScopedEnv and call TestSwitchesFromEnv afresh for each case, since it reads the environment on
 * each call.
 */
#include "base/testswitches.h"

#include <gtest/gtest.h>

#include <string>

#include "base/env.h"

namespace qmesh::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What one value of a switch reads as: the count it sets, or unset.
struct Case {
  const char* value;
  std::optional<long> want;
};

TEST(TestSwitches, WholePositiveNumbersOnly) {
  // The last value has 23 digits and so overflows long. " 5" fails because from_chars skips no
  // leading space.
  const Case cases[] = {
      {"1", 1},           {"250", 250},        {"0", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
      {"5s", std::nullopt}, {" 5", std::nullopt}, {"1.5", std::nullopt}, {"x", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // One switch for each slot type, seconds, milliseconds and size_t, so that each conversion in
    // Read is covered.
    ScopedEnv hb("QMESH_TEST_HEARTBEAT_SEC", c.value);
    ScopedEnv stay("QMESH_TEST_SS_STAY_MS", c.value);
    ScopedEnv cap("QMESH_TEST_DASHBOARD_MAX_COMMANDS", c.value);
    const TestSwitches sw = TestSwitchesFromEnv();
    EXPECT_EQ(sw.heartbeatInterval, c.want ? std::optional(seconds(*c.want)) : std::nullopt);
    EXPECT_EQ(sw.shareStayWindow, c.want ? std::optional(milliseconds(*c.want)) : std::nullopt);
    EXPECT_EQ(sw.dashboardMaxCommands, c.want ? std::optional(static_cast<size_t>(*c.want)) : std::nullopt);
  }
}

// This switch has a minimum of 0 where the others have 1, so "0" gives a set wait of zero rather
// than an unset one.
TEST(TestSwitches, RestartWaitMayBeZero) {
  const Case cases[] = {{"0", 0}, {"1500", 1500}, {"-1", std::nullopt}, {"soon", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv wait("QMESH_TEST_RESTART_WAIT_MS", c.value);
    EXPECT_EQ(TestSwitchesFromEnv().dashboardRestartWait,
              c.want ? std::optional(milliseconds(*c.want)) : std::nullopt);
  }
}

TEST(TestSwitches, EachNameSetsItsOwnSlot) {
  // Pointers to members pair each name with its field, which lets one loop check all the
  // millisecond switches.
  const std::pair<const char*, std::optional<milliseconds> TestSwitches::*> slots[] = {
      {"QMESH_TEST_SS_DISPATCH_MS", &TestSwitches::shareDispatchPeriod},
      {"QMESH_TEST_SS_STAY_MS", &TestSwitches::shareStayWindow},
      {"QMESH_TEST_SS_VIEWER_WATCH_MS", &TestSwitches::shareViewerWatch},
      {"QMESH_TEST_SS_RECHECK_MS", &TestSwitches::shareRecheck},
      {"QMESH_TEST_SS_CEILING_MS", &TestSwitches::shareCeiling},
      {"QMESH_TEST_RESTART_WAIT_MS", &TestSwitches::dashboardRestartWait},
      {"QMESH_TEST_DASHBOARD_WRITE_TIMEOUT_MS", &TestSwitches::dashboardWriteTimeout},
  };
  for (const auto& [name, slot] : slots) {
    SCOPED_TRACE(name);
    ScopedEnv set(name, "7");
    const TestSwitches sw = TestSwitchesFromEnv();
    // With one variable set to 7, the matching field must hold 7ms and the other six must stay
    // empty, so two swapped names would show up here.
    for (const auto& [other, other_slot] : slots)
      EXPECT_EQ(sw.*other_slot, other_slot == slot ? std::optional(milliseconds(7)) : std::nullopt) << other;
    EXPECT_FALSE(sw.heartbeatInterval || sw.backoffInterval || sw.dashboardMaxCommands);
  }
  // The back-off counts in seconds and does not fit the table's type, so it is checked apart.
  ScopedEnv backoff("QMESH_TEST_BACKOFF_SEC", "9");
  EXPECT_EQ(TestSwitchesFromEnv().backoffInterval, seconds(9));
  EXPECT_FALSE(TestSwitchesFromEnv().heartbeatInterval);
}

}  // namespace
}  // namespace qmesh::base
