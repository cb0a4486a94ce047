/*
 * Finds programs and runs them as child processes, with their arguments and environment built by
 * SpawnArgs and their paths by LookPath. Run and Child read a pipe to its end and then reap the
 * process, and describeEnd turns the wait status into the Outcome. StartDetached forks twice
 * instead, so that the program is not a child of this process and needs no reaping here. Pipes are
 * made close-on-exec throughout, because the reads end only when the last write end is closed.
 */
#include "platform/exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace qmesh::platform::exec {

namespace {

// stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
// directories, whose search permission also passes X_OK.
bool IsExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// argv and environment in the form posix_spawn takes.
struct SpawnArgs {
  SpawnArgs(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
    argv_s.push_back(name);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Pointers are taken only once argv_s is complete: a later push_back could move the strings
    // and leave them dangling. The same order holds for env_s and envp below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      // A variable set in opts.env replaces the inherited one. With PATH in opts.env, the
      // inherited "PATH=/bin" is dropped here and the new value appended below, so the program
      // sees a single PATH.
      if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
      env_s.push_back(kv);
    }
    for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_s, env_s;
  std::vector<char*> argv, envp;
};

// Go's wording of a child's end: none for status 0.
void describeEnd(int status, bool killed, Outcome& out) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    if (out.exit_code != 0) out.error = Errorf("exit status {}", out.exit_code);
  } else if (WIFSIGNALED(status)) {
    out.error = Errorf("signal: {}", killed ? "killed" : strsignal(WTERMSIG(status)));
  }
}

// Starts `name` with standard input, output and error on the given
// descriptors, each on /dev/null where negative.
Result<pid_t> spawnWith(const std::string& name, const std::vector<std::string>& args, const Options& opts,
                        int in_fd, int out_fd, int err_fd) {
  const auto path = LookPath(name);
  if (!path) return Failf("exec: {}: executable file not found in $PATH", base::GoQuote(name));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      // dup2 leaves the copy without close-on-exec, so the program keeps the pipe as 0, 1 or 2
      // while the original descriptor closes at exec.
      posix_spawn_file_actions_adddup2(&fa, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  SpawnArgs sa(name, args, opts);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, nullptr, sa.argv.data(), sa.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself; errno is not what tells the reason.
  if (rc != 0) return Failf("fork/exec {}: {}", *path, std::strerror(rc));
  return pid;
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, const Options& opts, bool combined) {
  Outcome out;
  const auto path = LookPath(name);
  if (!path) {
    out.error = Errorf("exec: {}: executable file not found in $PATH", base::GoQuote(name));
    return out;
  }
  int out_pipe[2];
  // Stays at -1 without stdin_data, which makes spawnWith put standard input on /dev/null.
  int in_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.error = SysError("pipe", errno);
    return out;
  }
  if (opts.stdin_data && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    out.error = SysError("pipe", errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return out;
  }
  auto spawned = spawnWith(name, args, opts, in_pipe[0], out_pipe[1], combined ? out_pipe[1] : -1);
  ::close(out_pipe[1]);
  // The child has its own copies by now. This process must drop its write end of the output pipe,
  // or the read loop below would never see the end.
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (!spawned) {
    ::close(out_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    out.error = spawned.error();
    return out;
  }
  const pid_t pid = *spawned;
  if (in_pipe[1] >= 0) {
    std::string_view data = *opts.stdin_data;
    ::signal(SIGPIPE, SIG_IGN);
    while (!data.empty()) {
      const ssize_t n = ::write(in_pipe[1], data.data(), data.size());
      // With SIGPIPE ignored, a child that closes its input early shows up as a failed write. The
      // rest of the data is then dropped without an error.
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  bool killed = false;
  char buf[8192];
  while (true) {
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // With a context the poll wakes every 50 ms so that a cancellation is noticed even while the
    // child prints nothing; without one it blocks until there is something to read.
    const int pr = ::poll(&pfd, 1, opts.ctx ? 50 : -1);
    // Sent once, and the loop goes on to the end of the pipe, so output written before the kill is
    // kept. The pid cannot have been reused, since the child is not reaped until after the loop.
    if (opts.ctx && !killed && opts.ctx->Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that all write ends are closed, including those inherited by processes the child
    // started, so one of these can keep Run reading after the child itself has ended.
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  describeEnd(status, killed, out);
  return out;
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SysError("readlink /proc/self/exe", errno));
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  auto path = ExecutablePath();
  if (!path || path->empty()) return ".";
  return base::DirName(*path);
}

// A name with a slash is taken as a path and not searched for. Otherwise the directory of the
// running executable comes before PATH: from /opt/q/main, "tool" is tried as /opt/q/tool first.
// Empty PATH entries are skipped rather than read as the current directory.
std::optional<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return std::nullopt;
  }
  const std::string beside = base::JoinPath(ExecutableDir(), name);
  if (IsExecutable(beside)) return beside;
  for (const auto& dir : base::Split(base::Getenv("PATH"), ":")) {
    if (dir.empty()) continue;
    const std::string p = base::JoinPath(dir, name);
    if (IsExecutable(p)) return p;
  }
  return std::nullopt;
}

Child::~Child() {
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  // Destroying a child that was never waited for blocks here until it exits. After a stopped Wait,
  // let_go_ skips this, so the destructor returns while the program may still run.
  if (!reaped_ && !let_go_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// A default stop_token can never be stopped, so the optional always holds an Outcome here.
Outcome Child::Wait() { return *Wait(std::stop_token()); }

std::optional<Outcome> Child::Wait(std::stop_token stop) {
  Outcome out;
  char buf[8192];
  while (stderr_fd_ >= 0) {
    if (stop.stop_requested()) {
      let_go_ = true;
      return std::nullopt;
    }
    pollfd pfd{stderr_fd_, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, stop.stop_possible() ? 100 : -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  // Together with reaped_ below, this keeps the destructor from closing a descriptor number or
  // waiting on a pid that may by then belong to something else.
  stderr_fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  describeEnd(status, false, out);
  return out;
}

Result<std::unique_ptr<Child>> StartCollectingStderr(const std::string& name, const std::vector<std::string>& args,
                                                     const Options& opts) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  // Input and standard output go to /dev/null; only standard error is collected.
  auto pid = spawnWith(name, args, opts, -1, -1, err_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(err_pipe[0]);
    return Fail(pid.error());
  }
  return std::make_unique<Child>(*pid, err_pipe[0]);
}

Result<pid_t> StartDetached(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
  const auto path = LookPath(name);
  if (!path) return Failf("exec: {}: executable file not found in $PATH", base::GoQuote(name));
  // Everything the two forked processes use is made here: after fork in a
  // threaded program only async-signal-safe calls are allowed.
  SpawnArgs sa(name, args, opts);
  // Two pipes, since the two processes write in no set order: the middle
  // process sends the program's pid, the program its errno when exec fails.
  int pid_pipe[2], err_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may change errno.
    const int err = errno;
    ::close(pid_pipe[0]);
    ::close(pid_pipe[1]);
    return Fail(SysError("pipe", err));
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    for (int fd : {pid_pipe[0], pid_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return Fail(SysError("fork", err));
  }
  if (middle == 0) {
    ::close(pid_pipe[0]);
    ::close(err_pipe[0]);
    // A failed fork sends -1 through the pid pipe, which the parent rejects as not being a pid.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pid_pipe[1]);
      for (int fd = 0; fd < 3; ++fd) {
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // If descriptor fd was closed, open may return that very number; it is then already in
        // place and must not be closed.
        if (null >= 0 && null != fd) {
          ::dup2(null, fd);
          ::close(null);
        }
      }
      ::execve(path->c_str(), sa.argv.data(), sa.envp.data());
      // Reached only when execve failed, as it does not return on success. _exit then ends the
      // process without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      const int err = errno;
      (void)!::write(err_pipe[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    (void)!::write(pid_pipe[1], &pid, sizeof pid);
    ::_exit(pid < 0 ? 1 : 0);
  }
  ::close(pid_pipe[1]);
  ::close(err_pipe[1]);
  // Each up to its end: the pid pipe's with the middle process, the error
  // pipe's with the program's exec (or its exit after a failed one).
  auto read_all = [](int fd, void* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    return got;
  };
  pid_t pid = -1;
  const size_t got_pid = read_all(pid_pipe[0], &pid, sizeof pid);
  int status = 0;
  // The middle process exits right after its fork, so this wait is short and leaves no zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got_pid != sizeof pid || pid <= 0) {
    ::close(err_pipe[0]);
    return Failf("fork/exec {}: cannot start the program", *path);
  }
  int err = 0;
  // A successful exec closes the write end and the read gets 0 bytes. A full int means exec
  // failed: 2 (ENOENT), for example, becomes "No such file or directory".
  if (read_all(err_pipe[0], &err, sizeof err) == sizeof err) return Failf("fork/exec {}: {}", *path, std::strerror(err));
  return pid;
}

Outcome CombinedOutput(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
  return Run(name, args, opts, true);
}

Outcome Output(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
  return Run(name, args, opts, false);
}

}  // namespace qmesh::platform::exec
