// The real program as a process: serve and service run start the background
// service and stop cleanly on SIGTERM; the link hand-off runs a real child.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"
#include "platform/exec/exec.h"

// Starts the built programs as real child processes and checks their exit status and collected
// output. Process spawns a child with both output streams on pipes, and two reader threads append
// what arrives to strings guarded by one mutex. A test waits for a start line where it needs one,
// sends a signal or lets the child end by itself, reaps it with Wait, and then reads Out or Err.
// That order matters, because Out and Err block until the child's ends of the pipes are closed.
extern char** environ;

namespace qmesh::cmd {
namespace {

using namespace std::chrono_literals;

// The programs are looked up beside the test binary, so the tests do not depend on the working
// directory.
std::string BinDir() { return base::DirName(platform::exec::ExecutablePath().value()); }

// A child process with its output collected; killed if still running at the end.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // O_CLOEXEC keeps the raw pipe ends out of spawned children. The dup2 copies at 1 and 2 do not
    // carry the flag, so those are all the child holds of them.
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // The runner's own environment is passed on without stub settings, so only those in `env`
      // count. INVOCATION_ID, which systemd sets for its units, is dropped too, so a run under
      // systemd looks like any other.
      if (!kv.starts_with("QMESH_STUB_") && !kv.starts_with("INVOCATION_ID=")) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Pointers are taken only after `envs` is complete, since a later push_back could move the
    // strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    // The parent must give up its write ends after the spawn. While one stays open, read never
    // reports the end and JoinReaders hangs.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // One thread per stream, so a child that fills one pipe is not stuck while the other is being
    // read.
    readers_.emplace_back([this, fd = out[0]] { Read(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Read(fd, err_); });
  }
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      // Killing and reaping come before the join: the readers end only when the child's pipe ends
      // close, and a thread still joinable at destruction would terminate the test program.
      Wait(5s);
    }
    JoinReaders();
  }
  pid_t pid() const { return pid_; }
  // Waits until standard output or error holds `text`.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard l(mu_);
        // The whole text is searched each time, so a match split over two reads is still found,
        // and so is one printed before the call.
        if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The exit status, or -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by the system, so the destructor must not signal it
        // any more.
        exited_ = true;
        // A death by signal is reported the way a shell does: SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // The whole output (waits for the streams to close).
  std::string Out() {
    // After the join nothing writes to the strings, so they can be returned without the lock.
    JoinReaders();
    return out_;
  }
  std::string Err() {
    JoinReaders();
    return err_;
  }

 private:
  void JoinReaders() {
    for (auto& t : readers_) {
      // Out, Err and the destructor may each come here; threads already joined are skipped.
      if (t.joinable()) t.join();
    }
  }
  void Read(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      // The lock is taken only for the append, not during the blocking read, so WaitOutput can
      // look at the text meanwhile.
      std::lock_guard l(mu_);
      into.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// A capability set of one thread ("/proc/<pid>/task/<tid>/status").
uint64_t Caps(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // The value is hexadecimal after a tab, which stoull skips. "CapEff:\t0000000000003000" gives
    // 0x3000, bits 12 and 13: CAP_NET_ADMIN and CAP_NET_RAW. A missing field or file gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

TEST(ProcessTest, ServeHeadlessPrintsItsLinesAndStopsOnSigterm) {
  Process p(BinDir() + "/qmesh-cmd-testhost", {"serve", "--headless", "--port", "9000"},
            {{"QMESH_STUB_SETTINGS_URL", "https://cp.example"},
             {"QMESH_STUB_SETTINGS_TRACE", "1"},
             {"QMESH_STUB_LOG_PATH", "/var/log/quillmesh/daemon.log"},
             {"QMESH_STUB_DAEMON_STOP_MS", "300"}});
  // The signal waits for this line, so it meets a running service and not one still starting.
  ASSERT_TRUE(p.WaitOutput("stub daemon: port=9000"));
  ::kill(p.pid(), SIGTERM);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p.Wait(8s), 0);
  // Wait allows more than this limit, so a slow stop still yields its status and fails here on
  // time alone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Comparing the whole stream fixes the order of the lines and rules out extra ones; the
  // interrupt message belongs on standard error.
  EXPECT_EQ(p.Out(), std::string("Logs: /var/log/quillmesh/daemon.log\n"
                                 "VNC frame trace enabled (screen_share_trace_enabled=true)\n"
                                 "Quillmesh ") + BuildVersion() + "\nServer: https://cp.example\n"
                     "stub daemon: port=9000 headless=1 server=https://cp.example version=" + BuildVersion() + "\n"
                     "stub daemon: stopped\n");
  EXPECT_NE(p.Err().find("[serve] interrupted, shutting down"), std::string::npos);
}

TEST(ProcessTest, ServeWithoutTheTrayRunsHeadlessAndTakesTheFlagURL) {
  Process p(BinDir() + "/qmesh-cmd-testhost", {"--url", "https://flag.example", "serve"},
            {{"QMESH_STUB_SETTINGS_URL", "https://cp.example"}, {"QUILLMESH_VNC_TRACE", "1"}});
  // The flag's URL wins over the stored one, and 9876 is the port when none is given.
  ASSERT_TRUE(p.WaitOutput("stub daemon: port=9876 headless=1 server=https://flag.example"));
  ::kill(p.pid(), SIGINT);
  EXPECT_EQ(p.Wait(8s), 0);
  EXPECT_NE(p.Out().find("VNC frame trace enabled (QUILLMESH_VNC_TRACE)\n"), std::string::npos);
  EXPECT_NE(p.Err().find("Warning: file logging disabled: no log path\n"), std::string::npos);
  EXPECT_NE(p.Err().find("[serve] system tray unavailable; running headless"), std::string::npos);
}

TEST(ProcessTest, ServiceRunFromAConsoleStopsOnSigtermAndDropsPrivileges) {
  Process p(BinDir() + "/qmesh-cmd-testhost", {"service", "run"}, {{"QMESH_STUB_SETTINGS_URL", "https://cp.example"}});
  ASSERT_TRUE(p.WaitOutput("stub daemon: port=9876 headless=1 server=https://cp.example"));
  // Only root starts with capabilities to lose, so other users skip this part.
  if (::geteuid() == 0) {
    const uint64_t dropped = (1ull << CAP_SYS_MODULE) | (1ull << CAP_SYS_PTRACE) | (1ull << CAP_DAC_OVERRIDE) |
                             (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_SYS_RAWIO);
    const uint64_t kept = (1ull << CAP_NET_ADMIN) | (1ull << CAP_NET_RAW);
    // Every thread: the service's tasks and the control-event watcher alike.
    int threads = 0;
    // Linux keeps capabilities per thread, so the main thread's status alone would not show what
    // the others still hold.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
      ++threads;
      // Permitted is checked because a thread can raise it back into effective, and bounding
      // because it limits what an exec can gain.
      for (const char* field : {"CapEff", "CapPrm", "CapBnd"}) {
        const uint64_t caps = Caps(task.path().string() + "/status", field);
        EXPECT_EQ(caps & dropped, 0u) << field << " of " << task.path();
        EXPECT_EQ(caps & kept, kept) << field << " of " << task.path();
      }
    }
    // Makes sure the loop really looked at several threads.
    EXPECT_GE(threads, 3);
  }
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(8s), 0);
  const std::string err = p.Err();
  for (const char* line : {"[service] file logging disabled: no log path", "[service] privileges enabled at startup: [",
                           "[service] privileges disabled: [SeDebugPrivilege SeLoadDriverPrivilege",
                           "[service] received SCM control STOP, shutting down"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  if (::geteuid() == 0) {
    EXPECT_NE(err.find("[service] privilege harden: SeLoadDriverPrivilege disabled (rationale: kernel driver load)"),
              std::string::npos) << err;
  }
  EXPECT_NE(p.Out().find("stub daemon: stopped"), std::string::npos);
}

TEST(ProcessTest, ServiceRunEndsWithStatusOneWhenTheBackgroundServiceFails) {
  // No signal is sent here: the failing service alone has to end the program.
  Process p(BinDir() + "/qmesh-cmd-testhost", {"service", "run"}, {{"QMESH_STUB_DAEMON_FAIL", "failed to listen"}});
  EXPECT_EQ(p.Wait(8s), 1);
  const std::string err = p.Err();
  EXPECT_NE(err.find("[service] daemon exited: failed to listen"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("Error: Incorrect function.\n")) << err;
}

TEST(ProcessTest, TheProgramItself) {
  Process v(BinDir() + "/qmesh", {"version"}, {});
  EXPECT_EQ(v.Wait(5s), 0);
  EXPECT_EQ(v.Out(), std::string("qmesh ") + BuildVersion() + "\n");

  // The link hand-off runs the program's own import, which fails here: no
  // service answers and the control plane refuses the connection.
  testing::TempDir tmp;
  testing::TempDir logs;
  testing::TempDir data;
  Process link(BinDir() + "/qmesh", {"quillmesh://import/abc?server=https%3A%2F%2F127.0.0.1%3A1"},
               {{"TMPDIR", tmp.path()}, {"QMESH_LOG_DIR", logs.path()}, {"PROGRAMDATA", data.path()}});
  EXPECT_EQ(link.Wait(10s), 1);
  EXPECT_NE(link.Err().find("Error: registration failed: "), std::string::npos) << link.Err();
  EXPECT_NE(link.Err().find("Failed to handle quillmesh:// URL: exit status 1\n"), std::string::npos);
  EXPECT_TRUE(tmp.List().empty());
  // Without a console the child's output is kept in cli.log.
  const std::string cli_log = base::ReadFile(logs.File("cli.log")).value_or("");
  EXPECT_NE(cli_log.find("Error: registration failed: "), std::string::npos) << cli_log;
  EXPECT_NE(cli_log.find("Failed to handle quillmesh:// URL: exit status 1"), std::string::npos) << cli_log;

  // A double-clicked file: the failed import exits 0.
  Process file(BinDir() + "/qmesh", {tmp.File("office.qmesh")}, {{"PROGRAMDATA", data.path()}});
  // Unlike the link above, which passes on status 1, a file that cannot be opened is reported on
  // standard error only.
  EXPECT_EQ(file.Wait(5s), 0);
  EXPECT_EQ(file.Err(), "Error: reading .qmesh file: open " + tmp.File("office.qmesh") +
                            ": no such file or directory\n");
}

}  // namespace
}  // namespace qmesh::cmd
