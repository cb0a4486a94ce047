/*
 * Runs real programs, mostly sh with short scripts whose output, exit status and side effects are
 * known beforehand. Calls that wait are judged by the Outcome they return; background starts are
 * judged by the pid they give back and by marker files the script leaves in /tmp. Those files
 * carry this process's pid in their names, so test runs side by side do not disturb each other.
 */
#include "platform/exec/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/file.h"
#include "tests/support/eventually.h"

namespace qmesh::platform::exec {
namespace {

using namespace std::chrono_literals;

TEST(Exec, CollectsOutputAndExitStatus) {
  // One line goes to each stream, so the two calls differ only in whether "err" turns up.
  auto ok = CombinedOutput("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto only = Output("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(only.output, "out\n");
  auto bad = CombinedOutput("sh", {"-c", "echo nope; exit 3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.exit_code, 3);
  EXPECT_EQ(bad.error->message(), "exit status 3");
  // A failing exit still hands back what was printed before it.
  EXPECT_EQ(bad.output, "nope\n");
}

TEST(Exec, PassesEnvironmentAndInput) {
  Options o;
  o.env["QMESH_EXEC_TEST"] = "v1";
  o.stdin_data = "from stdin";
  // cat ends only at end of input, so this call returns only if standard input is closed once the
  // data has been written.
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
  // A killed child has no exit status, so the message names the signal instead of "exit status N".
  EXPECT_EQ(slow.error->message(), "signal: killed");
  cancel();
}

}  // namespace
}  // namespace qmesh::platform::exec

namespace qmesh::platform::exec {
namespace {

TEST(Exec, StartedChildKeepsOnlyStandardError) {
  // read meets the end of /dev/null at once and the script goes on to exit 4; an inherited
  // terminal would leave it waiting.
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
  // With sh -c the first argument after the script becomes $0, which passes the path in without
  // quoting it into the script.
  auto pid = StartDetached("sh", {"-c", "sleep 0.2; : > \"$0\"", mark});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "returned before the child finished";
  // Polls for up to 500 x 10 ms, five seconds, against the script's 0.2 s sleep.
  for (int i = 0; i < 500 && ::access(mark.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
  ::unlink(mark.c_str());
}

// The program is started through a middle process that ends at once: the pid
// is the program's own and it is no child of ours, so no thread of ours has
// to wait for it.
TEST(Exec, DetachedProgramIsNotOurChild) {
  const std::string mark = "/tmp/qmesh-exec-pid-" + std::to_string(::getpid());
  ::unlink(mark.c_str());
  // The rename makes the file appear with its content complete, and exec keeps the shell's pid for
  // sleep, so the number written stays that of the running program.
  auto pid = StartDetached("sh", {"-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 60", mark});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testsupport::Eventually([&] { return base::FileExists(mark); }));
  EXPECT_EQ(base::ReadFile(mark).value_or(""), std::to_string(*pid) + "\n");
  errno = 0;
  // For a child of ours that still runs, WNOHANG would give 0; -1 with ECHILD shows it is not our
  // child.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Proves the program is still alive and also ends its 60 second sleep.
  EXPECT_EQ(::kill(*pid, SIGTERM), 0);
  ::unlink(mark.c_str());
}

TEST(Exec, DetachedStartReportsWhatCannotRun) {
  const std::string script = "/tmp/qmesh-exec-noexec-" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement; a file still open for writing could
  // not be executed.
  std::ofstream(script) << "no interpreter line\n";
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"qmesh-no-such-program", "exec: \"qmesh-no-such-program\": executable file not found in $PATH"},
      {script, "fork/exec " + script + ": Exec format error"},
  };
  // The first name fails in the lookup; the second is found and executable, but the kernel refuses
  // its format.
  for (const auto& c : cases) {
    auto pid = StartDetached(c.name, {});
    ASSERT_FALSE(pid) << c.name;
    EXPECT_EQ(pid.error().message(), c.want);
  }
  ::unlink(script.c_str());
}

// A watcher that is stopped gives up at once and leaves the program running.
TEST(Exec, WaitForAChildStopsWhenAsked) {
  // exec puts sleep in the shell's place, so the pid is sleep's and its standard error stays open,
  // giving Wait no end of file to return on.
  auto c = StartCollectingStderr("sh", {"-c", "echo started >&2; exec sleep 60"});
  ASSERT_TRUE(c) << c.error().message();
  const pid_t pid = (*c)->Pid();
  // Starts out filled, so an empty value afterwards can only come from Wait.
  std::optional<Outcome> seen = Outcome{};
  {
    // The jthread joins at the end of the block, so `seen` is read only after the watcher has
    // written it.
    std::jthread watcher([&](std::stop_token stop) { seen = (*c)->Wait(stop); });
    watcher.request_stop();
  }
  EXPECT_FALSE(seen.has_value());
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  c->reset();  // let go: its end is not waited for here
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Succeeds only because neither Wait nor the destructor has reaped the child.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  // Unstopped, it reports the end as Wait() does.
  auto quick = StartCollectingStderr("sh", {"-c", "echo bye >&2; exit 3"});
  ASSERT_TRUE(quick) << quick.error().message();
  std::stop_source never;
  auto out = (*quick)->Wait(never.get_token());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->output, "bye\n");
  EXPECT_EQ(out->exit_code, 3);
}

}  // namespace
}  // namespace qmesh::platform::exec
