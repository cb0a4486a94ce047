/*
 * Pins the exact JSON text of the records and how tolerant decoding is. Expected strings are
 * compared byte for byte, so key order, omitted keys and escaping count as part of the format.
 */
#include "client/internal/screenshareapi/screenshareapi.h"

#include <random>

#include <gtest/gtest.h>

namespace qmesh::screenshareapi {
namespace {

TEST(Records, WireForms) {
  struct Case {
    base::Json got;
    std::string want;
  };
  const Case cases[] = {
      {ToJson(ScreenShareStatus{}), R"({"enabled":false,"activeConnections":0})"},
      {ToJson(ScreenShareStatus{true, "10.10.0.2", 5900, 2, "p<w>&"}),
       R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":2,"password":"p\u003cw\u003e\u0026"})"},
      {ToJson(ScreenShareStatus{false, "", int64_t{1} << 40, int64_t{1} << 33, ""}),
       R"({"enabled":false,"port":1099511627776,"activeConnections":8589934592})"},
      {ToJson(TrayAction{"screenshare-enable", "", ""}), R"({"type":"screenshare-enable"})"},
      {ToJson(TrayAction{"screenshare-approval-request", "r-1", "a@b.c"}),
       R"({"type":"screenshare-approval-request","requestId":"r-1","userEmail":"a@b.c"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ToJSON(c.got), c.want);
}

TEST(Records, PendingSnapshotTimeIsRFC3339WithTrimmedFraction) {
  // The snapshot prints local time, so the zone is fixed first; elsewhere the expected Z would be
  // a numeric offset.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = base::ParseRFC3339("2026-03-04T05:06:07.120Z");
  ASSERT_TRUE(t);
  PendingRequestSnapshot p{"r-1", "admin@example.com", *t};
  EXPECT_EQ(base::ToJSON(ToJson(p)),
            R"({"requestId":"r-1","fromAdminEmail":"admin@example.com","receivedAt":"2026-03-04T05:06:07.12Z"})");
}

TEST(Records, StatusDecodesLikeGo) {
  // "Enabled" matches the key "enabled" despite its case, the unknown "x" is ignored, and the
  // absent password stays empty.
  auto j = base::ParseJSON(R"({"Enabled":true,"bindIp":"10.0.0.1","port":5900,"activeConnections":1,"x":3})");
  ASSERT_TRUE(j);
  auto s = StatusFromJson(*j);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (ScreenShareStatus{true, "10.0.0.1", 5900, 1, ""}));
  for (const char* bad : {R"({"port":"5900"})", R"({"enabled":1})", R"([])", R"("x")"}) {
    auto b = base::ParseJSON(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(StatusFromJson(*b)) << bad;
  }
  // A JSON null decodes to the default status, unlike the array and the string above, which are
  // errors.
  auto null = base::ParseJSON("null");
  EXPECT_EQ(*StatusFromJson(*null), ScreenShareStatus{});
}

// Random documents never crash the decoders.
TEST(Records, RandomInputIsBounded) {
  // The fixed seed gives the same 20000 documents of 0 to 63 characters on each run, so a failure
  // can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = R"({}[]":,0123456789truefalsnport enabled bindIp activeConnections password type -.e)";
  for (int i = 0; i < 20000; ++i) {
    std::string doc;
    const int n = rng() % 64;
    for (int k = 0; k < n; ++k) doc.push_back(alphabet[rng() % alphabet.size()]);
    auto j = base::ParseJSON(doc);
    if (!j) continue;
    (void)StatusFromJson(*j);
    (void)TrayActionFromJson(*j);
  }
}

}  // namespace
}  // namespace qmesh::screenshareapi
