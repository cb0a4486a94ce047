#include "platform/exec/exec.h"

#include <gtest/gtest.h>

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
