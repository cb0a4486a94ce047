// The real qmesh-screenshare-worker program: its exit statuses and stop
// requests, with no service behind its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/file.h"
#include "base/temp_dir.h"
#include "tests/sessions/rig.h"
#include "tests/support/ports.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsessions::LoggedProcess;

// Each test gets its own temporary directory, which holds the daemon token file, the worker's log
// directory and out.log, the output that the assertions search. Env must run before Start, because
// it writes the token file that the worker is pointed at.
class WorkerProcess : public ::testing::Test {
 protected:
  // The empty QMESH_HELPER_ values stand for a worker started without a helper;
  // StopRequestsEndWithZero expects them to be logged as pipe=false shm=false auth=false. The
  // broker path names a socket that nothing here creates.
  std::map<std::string, std::string> Env(const std::string& workerToken, const std::string& tokenFileText) {
    const std::string tokenPath = dir_.path() + "/daemon-auth.token";
    EXPECT_TRUE(base::WriteFile(tokenPath, tokenFileText, 0600));
    return {{"QMESH_WORKER_AUTH_TOKEN", workerToken},
            {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", tokenPath},
            {"QMESH_LOG_DIR", dir_.path() + "/logs"},
            {"PROGRAMDATA", dir_.path()},
            {"QMESH_SESSION_BROKER", dir_.path() + "/no-broker.sock"},
            {"QMESH_HELPER_PIPE", ""},
            {"QMESH_HELPER_SHM", ""},
            {"QMESH_HELPER_AUTH", ""},
            {"DISPLAY", ""}};
  }
  std::unique_ptr<LoggedProcess> Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return std::make_unique<LoggedProcess>(testsessions::BinDir() + "/qmesh-screenshare-worker", args, env,
                                           dir_.path() + "/out.log");
  }
  base::TempDir dir_{"qmesh-worker"};
};

// Each row breaks one thing and leaves the other inputs usable, so the status can be tied to its
// cause: 2 for a missing worker token or a bad flag, 3 for a token file holding only whitespace, 0
// for help.
TEST_F(WorkerProcess, ExitStatusesBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string workerToken, tokenFile;
    int status;
    std::string line;
  } cases[] = {
      {{}, "", "tok\n", 2, "FATAL: QMESH_WORKER_AUTH_TOKEN env var is missing or empty"},
      {{}, "w", "\n", 3, "FATAL: cannot read daemon auth token: daemon auth token file "},
      {{}, "w", " \t\r\n", 3, "is empty"},
      {{"--port"}, "w", "tok", 2, "flag needs an argument: -port"},
      {{"-port=abc"}, "w", "tok", 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"--what"}, "w", "tok", 2, "flag provided but not defined: -what"},
      {{"-help"}, "w", "tok", 0, "Usage of qmesh-screenshare-worker:"},
  };
  for (const auto& c : cases) {
    // All cases share out.log, so text left by the previous one could otherwise satisfy this one's
    // searches.
    std::filesystem::remove(dir_.path() + "/out.log");
    auto p = Start(c.args, Env(c.workerToken, c.tokenFile));
    EXPECT_EQ(p->Wait(20s), c.status) << c.line;
    EXPECT_NE(p->Log().find(c.line), std::string::npos) << p->Log();
    EXPECT_EQ(p->Log().find("hello post"), std::string::npos);  // no request was made
  }
}

TEST_F(WorkerProcess, StopRequestsEndWithZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::filesystem::remove(dir_.path() + "/out.log");
    auto p = Start({"--port", std::to_string(testsupport::UnusedLoopbackPort())}, Env("w", "tok"));
    // Signal only once this line shows the worker is running: a signal that arrives before its
    // handler is installed would kill the process by default action instead of ending it with
    // status 0.
    ASSERT_TRUE(p->WaitLog("action-queue poll is safety net", 1, 20s)) << p->Log();
    ::kill(p->pid(), sig);
    EXPECT_EQ(p->Wait(20s), 0) << sig;
    EXPECT_TRUE(p->WaitLog("[screenshare-worker] received shutdown signal — stopping host", 1, 1s));
    EXPECT_TRUE(p->WaitLog("[uac-detect] stopped", 1, 1s));
    EXPECT_NE(p->Log().find("[screenshare-worker] helper IPC env vars not set (pipe=false shm=false auth=false)"),
              std::string::npos);
  }
}

TEST_F(WorkerProcess, AStopEndsItWithTheMainThreadAlone) {
  auto env = Env("w", "tok");
  // Makes the worker log its thread count as it exits; a count of 1 means every other thread had
  // ended by then.
  env["QMESH_REPORT_THREADS_AT_EXIT"] = "1";
  auto p = Start({"--port", std::to_string(testsupport::UnusedLoopbackPort())}, env);
  ASSERT_TRUE(p->WaitLog("action-queue poll is safety net", 1, 20s)) << p->Log();
  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->Wait(20s), 0);
  EXPECT_NE(p->Log().find("threads at exit: 1\n"), std::string::npos) << p->Log();
}

TEST_F(WorkerProcess, ThirtyFailedPollsEndWithOne) {
  const int port = testsupport::UnusedLoopbackPort();
  const auto start = std::chrono::steady_clock::now();
  auto p = Start({"-port=" + std::to_string(port)}, Env("w", "tok"));
  // The expected run is about 60 s, so this limit leaves some 50 s for a slow machine.
  EXPECT_EQ(p->Wait(110s), 1) << p->Log();
  const auto took = std::chrono::steady_clock::now() - start;
  // 30 ticks of 2 s make 60 s, less one second of slack. A first tick at time zero would end after
  // 29 intervals, 58 s, and fail here.
  EXPECT_GE(took, 59s);  // 30 ticks of 2 s
  const std::string log = p->Log();
  EXPECT_NE(log.find("[screenshare-worker] daemon unreachable for 30 ticks, exiting for supervisor respawn"),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("daemon base URL: https://127.0.0.1:{} (insecure=false)", port)), std::string::npos);
  EXPECT_NE(log.find("[uac-detect] stopped"), std::string::npos);
  // The message must not appear one tick early, at a count of 29.
  EXPECT_EQ(log.find("daemon unreachable for 29"), std::string::npos);
}

}  // namespace
}  // namespace qmesh
