#include "tests/support/netns.h"
#include "tests/support/skip.h"

#include <gtest/gtest.h>

namespace qmesh::testsupport {
namespace {

TEST(NetnsPair, JoinedByVethAndRemovedAfterwards) {
  if (auto why = NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  std::string a;
  {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    a = (*pair)->a();
    auto ping = RunIn(a, {"ping", "-c", "1", "-W", "2", (*pair)->addr_b()});
    EXPECT_TRUE(ping.ok()) << ping.output;
    auto extra = (*pair)->AddAddressA();
    ASSERT_TRUE(extra) << extra.error().message();
    auto ping2 = RunIn((*pair)->b(), {"ping", "-c", "1", "-W", "2", *extra});
    EXPECT_TRUE(ping2.ok()) << ping2.output;
  }
  EXPECT_EQ(RunIn("", {"ip", "netns", "list"}).output.find(a), std::string::npos);
}

TEST(NsProcess, StoppedByPid) {
  if (auto why = NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = NetnsPair::Create();
  ASSERT_TRUE(pair);
  auto proc = NsProcess::Start((*pair)->a(), {"sleep", "30"});
  ASSERT_TRUE(proc);
  EXPECT_TRUE((*proc)->Running());
  EXPECT_EQ((*proc)->Stop(), 128 + SIGTERM);
  EXPECT_FALSE((*proc)->Running());
}

TEST(RunIn, ReportsExitAndOutput) {
  auto r = RunIn("", {"sh", "-c", "echo hi; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "hi\n");
}

}  // namespace
}  // namespace qmesh::testsupport
