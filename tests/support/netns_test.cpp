/*
 * Exercises the namespace helpers against the real kernel and ip tool: traffic across a pair in
 * both directions, teardown with and without a process still inside, and stopping and reporting of
 * commands. The tests that need namespaces skip where NetnsUnavailable gives a reason; the plain
 * RunIn test runs anywhere.
 */
#include "tests/support/netns.h"
#include "tests/support/skip.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace qmesh::testsupport {
namespace {

TEST(NetnsPair, JoinedByVethAndRemovedAfterwards) {
  if (auto why = NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  // Outlives the pair, so the name can still be looked for after the destructor ran.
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

// A process left running inside (a remote shell's command, a daemon's
// child) is ended with the namespaces, not left behind holding them.
TEST(NetnsPair, EndsWhatStillRunsInside) {
  if (auto why = NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  int pidfd = -1;
  {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    // The redirection matters: a sleep holding RunIn's pipe would keep it reading until its
    // time-out.
    auto started = RunIn((*pair)->b(), {"sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"});
    ASSERT_TRUE(started.ok()) << started.output;
    const pid_t pid = std::atoi(started.output.c_str());
    ASSERT_GT(pid, 0) << started.output;
    // A pidfd stays tied to this one process even if its number is reused, and polls readable once
    // it ends.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0) << "the orphan is already gone";
    pollfd still{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&still, 1, 0), 0) << "the orphan ended on its own";
  }
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "still running after its namespaces went";
  ::close(pidfd);
}

TEST(NsProcess, StoppedByPid) {
  if (auto why = NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = NetnsPair::Create();
  ASSERT_TRUE(pair);
  // Declared after the pair, so destroyed before it.
  auto proc = NsProcess::Start((*pair)->a(), {"sleep", "30"});
  ASSERT_TRUE(proc);
  EXPECT_TRUE((*proc)->Running());
  // 143 shows that SIGTERM was enough; a forced kill would give 137.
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
