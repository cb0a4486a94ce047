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

bool IsExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

Outcome Run(const std::string& name, const std::vector<std::string>& args, const Options& opts, bool combined) {
  Outcome out;
  const auto path = LookPath(name);
  if (!path) {
    out.error = Errorf("exec: {}: executable file not found in $PATH", base::GoQuote(name));
    return out;
  }
  int out_pipe[2];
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_pipe[0] >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (combined) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(name);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && opts.env.count(kv.substr(0, eq))) continue;
    env_s.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    out.error = Errorf("fork/exec {}: {}", *path, std::strerror(rc));
    return out;
  }
  if (in_pipe[1] >= 0) {
    std::string_view data = *opts.stdin_data;
    ::signal(SIGPIPE, SIG_IGN);
    while (!data.empty()) {
      const ssize_t n = ::write(in_pipe[1], data.data(), data.size());
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  bool killed = false;
  char buf[8192];
  while (true) {
    pollfd pfd{out_pipe[0], POLLIN, 0};
    const int pr = ::poll(&pfd, 1, opts.ctx ? 50 : -1);
    if (opts.ctx && !killed && opts.ctx->Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    if (out.exit_code != 0) out.error = Errorf("exit status {}", out.exit_code);
  } else if (WIFSIGNALED(status)) {
    out.error = Errorf("signal: {}", killed ? "killed" : strsignal(WTERMSIG(status)));
  }
  return out;
}

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(SysError("readlink /proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  auto path = ExecutablePath();
  if (!path || path->empty()) return ".";
  return base::DirName(*path);
}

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

Outcome CombinedOutput(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
  return Run(name, args, opts, true);
}

Outcome Output(const std::string& name, const std::vector<std::string>& args, const Options& opts) {
  return Run(name, args, opts, false);
}

}  // namespace qmesh::platform::exec
