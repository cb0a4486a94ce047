/*
 * Pins the exact texts of the time formatters and the parser's strictness. Most cases start from
 * Unix second 1700000000, which is 2023-11-14 22:13:20 UTC.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/env.h"

namespace qmesh::base {
namespace {

using namespace std::chrono;

TEST(Time, FormatsAndParsesRFC3339) {
  const SystemTime t = SystemTime(seconds(1700000000)) + microseconds(123400);
  EXPECT_EQ(FormatRFC3339UTC(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(seconds(1700000000))), "2023-11-14T22:13:20Z");
  // An hour later on the clock but at +01:00, so it names the same instant as t.
  auto p = ParseRFC3339("2023-11-14T23:13:20.1234+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t);
  // In turn: empty, no time of day, no zone, month 13, and a stray character after the "Z".
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, LogTimestampHasMicroseconds) {
  ScopedEnv tz("TZ", "UTC");
  // Makes the C library take up the changed TZ, since localtime_r need not reread it.
  tzset();
  const SystemTime t = SystemTime(seconds(1700000000)) + microseconds(5);
  EXPECT_EQ(FormatLogTimestamp(t), "2023/11/14 22:13:20.000005");
}

}  // namespace
TEST(Time, GoDurationTexts) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},           {1500ns, "1.5\u00b5s"},   {33'333'333ns, "33.333333ms"},
      {100ms, "100ms"},      {5s, "5s"},             {1500ms, "1.5s"},       {90s, "1m30s"},
      {60s, "1m0s"},         {1h, "1h0m0s"},         {-2s, "-2s"},           {1'000'234'000ns, "1.000234s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(GoDuration(d), text) << d.count();
}

}  // namespace qmesh::base
