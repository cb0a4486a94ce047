// The qmesh-wg host: it serves the socket, and leaves on SIGTERM or when its
// socket file is removed, taking the interface with it.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/exec/exec.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh::wg {
namespace {

using namespace std::chrono_literals;
using testsupport::RunIn;

// Runs the built qmesh-wg program and watches it from outside. Host starts it in the foreground
// inside a network namespace, so the process it holds is the serving one, and takes the appearance
// of the socket file as the sign of readiness. Start must come before anything else uses pair or
// proc. The usage test needs no namespace, since bad arguments return before a device is created.
struct Host {
  std::unique_ptr<testsupport::NetnsPair> pair;
  std::unique_ptr<testsupport::NsProcess> proc;
  std::string ifname = testsupport::UniqueIfname("wqh");
  std::string sock = "/var/run/wireguard/" + ifname + ".sock";

  void Start() {
    auto p = testsupport::NetnsPair::Create();
    ASSERT_TRUE(p) << p.error().message();
    pair = std::move(*p);
    auto proc_or = testsupport::NsProcess::Start(pair->a(), {platform::exec::ExecutableDir() + "/qmesh-wg", "-f", ifname});
    ASSERT_TRUE(proc_or);
    proc = std::move(*proc_or);
    // Up to 100 checks 50 ms apart, so about five seconds at most.
    for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << proc->Output();
  }
  bool ExitsWithin(std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < end;) {
      if (!proc->Running()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST(QmeshWg, ServesWgAndLeavesOnSigterm) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  Host h;
  h.Start();
  auto show = RunIn(h.pair->a(), {"wg", "show", h.ifname, "listen-port"});
  EXPECT_TRUE(show.ok()) << show.output;
  // No port was configured, so a non-zero answer shows that the running device reports the port it
  // really bound.
  EXPECT_NE(show.output, "0\n");
  ::kill(h.proc->pid(), SIGTERM);
  // Asserted, so Stop below is reached only if the process left by itself.
  ASSERT_TRUE(h.ExitsWithin(3s));
  EXPECT_EQ(h.proc->Stop(), 0);
  EXPECT_NE(::access(h.sock.c_str(), F_OK), 0) << "socket removed";
  EXPECT_FALSE(RunIn(h.pair->a(), {"ip", "link", "show", h.ifname}).ok()) << "interface gone";
}

TEST(QmeshWg, LeavesWhenItsSocketFileIsRemoved) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  Host h;
  h.Start();
  ::unlink(h.sock.c_str());
  // The host looks at its file about every 500 ms, which fits well within this limit.
  EXPECT_TRUE(h.ExitsWithin(3s));
}

TEST(QmeshWg, UsageErrors) {
  // No name, an unknown option, and a second name: one case for each usage exit in main.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-x", "wg0"}, {"a", "b"}}) {
    auto r = platform::exec::CombinedOutput(platform::exec::ExecutableDir() + "/qmesh-wg", args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("Usage: qmesh-wg"), std::string::npos);
  }
}

}  // namespace
}  // namespace qmesh::wg
