/*
 * Turns a token into a running program and follows that program to its end. A caller takes the
 * current process's token, may copy it or move it to another session, builds an environment block
 * from it and hands both to CreateProcessAsUser. That call forks a child which is held back until
 * the parent has its pidfd and has registered a non-zero session; only then does the child switch
 * account and exec. The Process returned owns the pidfd, and its Wait records how the child ended,
 * which EndFailure reads afterwards.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace qmesh::platform::process {

namespace {

// Entries of a block up to its ending pair.
std::vector<std::string> BlockEntries(std::u16string_view block) {
  std::vector<std::string> out;
  size_t i = 0;
  // An empty entry ends the block: "A=1\0B=2\0\0" gives two entries and stops at index 8. Without
  // a final zero the last entry runs to the end of the view.
  while (i < block.size() && block[i] != 0) {
    const size_t end = block.find(u'\0', i);
    const size_t stop = end == std::u16string_view::npos ? block.size() : end;
    out.push_back(base::FromUTF16(block.substr(i, stop - i)));
    i = stop + 1;
  }
  return out;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

Result<Token> OpenProcessToken(uint32_t access) {
  if ((access & (kTokenDuplicate | kTokenQuery)) == 0) return Fail("Access is denied.");
  Token t;
  t.uid = ::geteuid();
  t.gid = ::getegid();
  QM_TRY(t.session, wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())));
  return t;
}

Result<Token> DuplicateTokenEx(const Token& token, uint32_t, uint32_t impersonation_level, uint32_t type) {
  // A token is a plain value, so returning it is the duplication. Levels run from 0 to 3.
  if (type != kTokenPrimary || impersonation_level > 3) return Fail("The parameter is incorrect.");
  return token;
}

Status SetTokenSessionId(Token& token, uint32_t session) {
  // Moving a token to another session takes the trusted computing base.
  if (::geteuid() != 0) return Fail("A required privilege is not held by the client.");
  token.session = session;
  return Ok();
}

std::vector<std::pair<std::string, std::string>> ParseEnvironmentFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    const size_t eq = line.find('=');
    // Only the first '=' splits, so A=b=c has the value b=c.
    if (eq == 0 || eq == std::string_view::npos) continue;
    const std::string name(line.substr(0, eq));
    // A blank before the '=' also lands here: "A =1" is dropped, not trimmed to A.
    if (name.find_first_of(" \t\"'") != std::string::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // One matching pair comes off and the inside is kept as it stands, without escapes. The length
    // check keeps a value that is a single quote character from being its own pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(name, std::string(value));
  }
  return out;
}

Result<std::u16string> CreateEnvironmentBlock(const Token& token, bool inherit) {
  // Later sources overwrite earlier ones: the caller's environment, the machine file, the account,
  // then the session's desktop. The map keeps one value per name and gives the sorted order.
  std::map<std::string, std::string> vars;
  if (inherit) {
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      if (eq != std::string::npos && eq > 0) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  if (auto text = base::ReadFile(wts::MachineEnvironmentFile())) {
    for (auto& [k, v] : ParseEnvironmentFile(*text)) vars[k] = v;
  }
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into buf, so buf has to live until they are copied into vars.
  std::vector<char> buf(16384);
  if (::getpwuid_r(token.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Failf("no account for uid {}", token.uid);
  vars["HOME"] = pw.pw_dir;
  vars["LOGNAME"] = pw.pw_name;
  vars["USER"] = pw.pw_name;
  vars["SHELL"] = pw.pw_shell;
  // A session without a desktop is logged and still gets its block, so programs that need no
  // display can start.
  if (token.session != 0 && token.session != wts::kNoSession) {
    if (auto d = wts::SessionDesktopDisplay(token.session, "Default")) {
      if (!d->session_bus.empty()) {
        // A compositor's desktop: its programs reach it through the user's
        // bus and runtime folder, and no X display stands in between.
        vars["DBUS_SESSION_BUS_ADDRESS"] = d->session_bus;
        vars["XDG_RUNTIME_DIR"] = d->runtime_dir;
        vars.erase("DISPLAY");
        vars.erase("XAUTHORITY");
      } else {
        vars["DISPLAY"] = d->display;
        vars["XAUTHORITY"] = d->xauthority;
      }
    } else {
      base::Logf("[sessions] session {}: no desktop for its programs: {}", token.session, d.error());
    }
  }
  std::u16string block;
  for (const auto& [k, v] : vars) {
    // A zero inside an entry would end it early and turn its tail into an entry of its own.
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) continue;
    block += base::ToUTF16(k + "=" + v);
    block.push_back(0);
  }
  // With entries present, the last one's own zero is the first of the closing pair; an empty block
  // needs both added.
  if (block.empty()) block.push_back(0);
  block.push_back(0);
  return block;
}

// The result has at least one element, the program name, which is empty for an empty line or one
// that starts with a blank.
std::vector<std::u16string> CommandLineToArgv(std::u16string_view cl) {
  std::vector<std::u16string> out;
  size_t i = 0;
  // The program name: up to the closing quote, or the first blank; no escapes.
  std::u16string first;
  if (i < cl.size() && cl[i] == u'"') {
    ++i;
    while (i < cl.size() && cl[i] != u'"') first.push_back(cl[i++]);
    // An unclosed quote takes the rest of the line, so there may be no closing one to step over.
    if (i < cl.size()) ++i;
  } else {
    while (i < cl.size() && !IsSpace(cl[i])) first.push_back(cl[i++]);
  }
  out.push_back(first);
  for (;;) {
    while (i < cl.size() && IsSpace(cl[i])) ++i;
    if (i >= cl.size()) break;
    std::u16string arg;
    bool quoted = false;
    // Quotes only change whether blanks separate, so an argument can be quoted in part, and ""
    // alone still yields an empty argument.
    while (i < cl.size() && (quoted || !IsSpace(cl[i]))) {
      if (cl[i] == u'\\') {
        size_t n = 0;
        while (i < cl.size() && cl[i] == u'\\') ++n, ++i;
        // Backslashes are special only in front of a quote. Three give 3 / 2 = 1 backslash and,
        // being odd, a literal quote; two give one backslash and leave the quote for the next
        // round, where it switches quoting.
        if (i < cl.size() && cl[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (cl[i] == u'"') {
        // Inside quotes a doubled quote is one literal quote and the quoting goes on: "a""b" reads
        // as a"b.
        if (quoted && i + 1 < cl.size() && cl[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(cl[i++]);
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// Reaps a child that has already ended, so that it does not stay a zombie. WNOHANG keeps this from
// blocking, and a child still running is neither killed nor waited for.
Process::~Process() {
  if (pidfd_.Valid()) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG);
  }
}

Result<std::optional<int>> Process::Wait(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{pidfd_.Get(), POLLIN, 0};
    // The pidfd turns readable when the process ends. The 100 ms limit is what lets the loop
    // notice a stop request while the child keeps running.
    const int n = ::poll(&p, 1, 100);
    if (n < 0 && errno != EINTR) return Fail(SysError("wait", errno));
    if (n <= 0) continue;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info, WEXITED) != 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(fmt::format("wait {}", pid_), errno));
    }
    // A signal's number goes into signal_ and not exitCode_, because the returned value alone is
    // ambiguous: SIGKILL gives 128 + 9 = 137, the same as a plain exit 137.
    if (info.si_code == CLD_EXITED) {
      exitCode_ = info.si_status;
      return std::optional<int>(info.si_status);
    }
    signal_ = info.si_status;
    return std::optional<int>(128 + info.si_status);
  }
  return std::optional<int>();
}

std::optional<std::string> Process::EndFailure() const {
  if (const int sig = signal_.load(); sig != 0) {
    // The description is null for a signal without one, and the number stands in. Otherwise
    // "Killed" becomes "killed".
    const char* d = ::sigdescr_np(sig);
    std::string name = d ? d : fmt::format("signal {}", sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (const int code = exitCode_.load(); code > 0) return fmt::format("exit status {}", code);
  return std::nullopt;
}

Status Process::Kill() {
  if (auto st = pidfd_.Signal(SIGKILL); !st) {
    if (st.error().Is(ErrNoSuchProcess)) return Fail("Access is denied.");  // already ended, as Windows reports it
    return Fail(Wrap(st.error(), "TerminateProcess"));
  }
  return Ok();
}

Result<std::shared_ptr<Process>> CreateProcessAsUser(const Token& token, std::u16string_view application,
                                                     std::u16string_view command_line, bool,
                                                     uint32_t creation_flags, std::u16string_view environment,
                                                     std::u16string_view current_directory, const StartupInfo&) {
  if ((creation_flags & kCreateUnicodeEnvironment) == 0 && !environment.empty())
    return Fail("The parameter is incorrect.");
  const std::string path = base::FromUTF16(application);
  const std::string cwd = base::FromUTF16(current_directory);
  std::vector<std::string> args;
  for (const auto& a : CommandLineToArgv(command_line)) args.push_back(base::FromUTF16(a));
  // All strings are converted before the fork, as the child may not allocate. argv and envp point
  // into args and envs, so neither vector may change once the pointers are taken.
  std::vector<std::string> envs = BlockEntries(environment);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  // When the ids already match, the child keeps the caller's groups and skips the calls that need
  // privilege, so an ordinary user can start programs as itself.
  const bool change_user = token.uid != ::geteuid() || token.gid != ::getegid();
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (change_user) {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(token.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
      if (::getgrouplist(pw.pw_name, token.gid, groups.data(), &ngroups) < 0) ngroups = 0;
    } else {
      ngroups = 0;
    }
    // With no account entry, or more groups than the array holds, the child gets the token's own
    // group alone.
    if (ngroups == 0) {
      groups[0] = token.gid;
      ngroups = 1;
    }
  }

  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(SysError("open /dev/null", errno));
  // go carries the parent's single byte of permission to the child; err carries the child's errno
  // back if the start fails.
  int go[2], err[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    ::close(devnull);
    return Fail(SysError("pipe", errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(devnull);
    ::close(go[0]);
    ::close(go[1]);
    return Fail(SysError("pipe", errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int e = errno;
    for (int fd : {devnull, go[0], go[1], err[0], err[1]}) ::close(fd);
    return Fail(SysError("fork", e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int e = 0;
    char c = 0;
    // Nothing of the parent's signal handling carries over: not its mask
    // (a service blocks its stop signals), not what it ignores.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // exec resets caught signals by itself but leaves ignored ones ignored, hence the loop. The
    // calls for SIGKILL and SIGSTOP fail, which does no harm.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::setsid();
    if (::read(go[0], &c, 1) != 1 || c != 'g') ::_exit(127);
    // The copies on 0-2 do not inherit close-on-exec and so survive exec. From 3 up, descriptors
    // are marked and not closed at once, because err[1] is still needed to report a failure.
    if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
      e = errno;
    } else {
      ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
      // Groups and gid go first: after setuid the process no longer has the privilege to change
      // them. chdir follows, so the directory is entered with the account's own rights.
      if (change_user && (::setgroups(static_cast<size_t>(ngroups), groups.data()) != 0 ||
                          ::setgid(token.gid) != 0 || ::setuid(token.uid) != 0)) {
        e = errno;
      } else if (::chdir(cwd.c_str()) != 0) {
        e = errno;
      } else {
        ::execve(path.c_str(), argv.data(), envp.data());
        e = errno;
      }
    }
    (void)!::write(err[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(err[1]);
  ::close(devnull);
  // Not reaped yet, the pid still names our child.
  auto pidfd = OpenPidfd(pid);
  // For failures before the program runs: the child is killed and reaped here, as no Process
  // exists yet to do it.
  auto abandon = [&](Error why) -> Result<std::shared_ptr<Process>> {
    ::close(go[1]);
    ::close(err[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(std::move(why));
  };
  if (!pidfd) return abandon(pidfd.error());
  // The child leads a Linux session of its own (its pid); it becomes the
  // token's session before the program runs.
  if (token.session != 0) {
    if (auto st = wts::RegisterLinuxSession(pid, token.session); !st) return abandon(st.error());
  }
  if (::write(go[1], "g", 1) != 1) return abandon(SysError("starting child", errno));
  ::close(go[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err[0], &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  ::close(err[0]);
  // A successful exec closes the child's end of the pipe and the read returns 0. A full int is the
  // errno of the step that failed; that child is exiting and has to be reaped here.
  if (n == sizeof(child_errno)) {
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->Get()), &info, WEXITED);
    return Fail(base::PathError("fork/exec", path, child_errno));
  }
  return std::make_shared<Process>(pid, std::move(*pidfd));
}

}  // namespace qmesh::platform::process
