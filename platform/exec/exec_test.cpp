#include "platform/exec/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qmesh::platform::exec {
namespace {

using namespace std::chrono_literals;

TEST(Exec, CollectsOutputAndExitStatus) {
  auto ok = CombinedOutput("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto only = Output("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(only.output, "out\n");
  auto bad = CombinedOutput("sh", {"-c", "echo nope; exit 3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_EQ(bad.error->message(), "exit status 3");
  EXPECT_EQ(bad.output, "nope\n");
}

TEST(Exec, PassesEnvironmentAndInput) {
  Options o;
  o.env["QMESH_EXEC_TEST"] = "v1";
  o.stdin_data = "from stdin";
  auto r = CombinedOutput("sh", {"-c", "printf '%s ' \"$QMESH_EXEC_TEST\"; cat"}, o);
  EXPECT_EQ(r.output, "v1 from stdin");
}

TEST(Exec, MissingProgramAndCancellation) {
  auto r = CombinedOutput("qmesh-no-such-program", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message().find("executable file not found"), std::string::npos);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  Options o;
  o.ctx = ctx;
  auto slow = CombinedOutput("sleep", {"30"}, o);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error->message(), "signal: killed");
  cancel();
}

}  // namespace
}  // namespace qmesh::platform::exec

namespace qmesh::platform::exec {
namespace {

TEST(Exec, StartedChildKeepsOnlyStandardError) {
  auto c = StartCollectingStderr("sh", {"-c", "echo out; echo err >&2; read x; exit 4"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_GT((*c)->Pid(), 0);
  auto out = (*c)->Wait();
  EXPECT_EQ(out.output, "err\n");
  EXPECT_EQ(out.exit_code, 4);
  EXPECT_EQ(out.error->message(), "exit status 4");
  auto missing = StartCollectingStderr("qmesh-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"qmesh-no-such-program\": executable file not found in $PATH");
}

TEST(Exec, DetachedStartDoesNotWait) {
  const std::string mark = "/tmp/qmesh-exec-detached-" + std::to_string(::getpid());
  ::unlink(mark.c_str());
  auto pid = StartDetached("sh", {"-c", "sleep 0.2; : > \"$0\"", mark});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "returned before the child finished";
  for (int i = 0; i < 500 && ::access(mark.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
  ::unlink(mark.c_str());
}

}  // namespace
}  // namespace qmesh::platform::exec
