/*
 * Runs commands and longer-lived processes inside named network namespaces by prefixing them with
 * "ip netns exec", and builds veth-joined namespace pairs on top of that. RunIn carries the ip
 * calls: NetnsPair::Must turns its result into a Status, while sweeping and teardown ignore
 * failures. NsProcess forks for itself and sends output to a log file, readable while the process
 * runs. InNetns instead moves a thread of this process into the namespace.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace qmesh::testsupport {
namespace {

// Shared by log files, pairs and interface names, so the numbers of successive pairs may have
// gaps.
std::atomic<int> counter{0};

// The pointers borrow from `args`, which must stay alive and unchanged until execvp; the closing
// null is what ends the list for it.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// ip replaces itself with the command, so the forked pid is the program's own and signals sent to
// it arrive there.
std::vector<std::string> Wrapped(const std::string& ns, const std::vector<std::string>& argv) {
  if (ns.empty()) return argv;
  std::vector<std::string> full{"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Ends whatever still runs in a namespace of ours before it goes: a
// process started inside (a remote shell's command, a daemon's child) can
// outlive whoever started it and would keep the namespace alive.
void killEverythingIn(const std::string& ns) {
  auto r = RunIn("", {"ip", "netns", "pids", ns});
  std::istringstream in(r.output);
  // If ip fails, its error text is in the output too; extraction stops at the first word that is
  // not a number.
  for (pid_t pid; in >> pid;)
    if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
}

// Removes namespaces of earlier test processes that died without cleaning up.
void SweepStale() {
  auto r = RunIn("", {"ip", "netns", "list"});
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind("qmt", 0) != 0) continue;
    size_t x = name.find('x');
    if (x == std::string::npos) continue;
    // The digits between "qmt" and "x" are the creator's pid: "qmt123x4a" has its x at 6, so
    // substr(3, 3) gives "123".
    pid_t pid = std::atoi(name.substr(3, x - 3).c_str());
    // Signal 0 only probes. ESRCH alone means the creator is gone; a refusal for lack of
    // permission still means it lives. Zero is caught first because kill would take it as our own
    // process group.
    if (pid <= 0 || (::kill(pid, 0) < 0 && errno == ESRCH)) {
      killEverythingIn(name);
      RunIn("", {"ip", "netns", "del", name});
    }
  }
}

}  // namespace

std::optional<std::string> NetnsUnavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!RunIn("", {"ip", "-V"}).ok()) return "iproute2 (ip) is not installed";
  return std::nullopt;
}

// Reads until end of file, then reaps the child. End of file comes only when every holder of the
// pipe's write end has closed it, so a background child must redirect its output or the call lasts
// until the time-out. Without a pipe or a fork the result keeps exit code -1.
CommandResult RunIn(const std::string& ns, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return res;
  auto full = Wrapped(ns, argv);
  auto cargv = Argv(full);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return res;
  }
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Nothing arrived in time: go round again, and the deadline check at the top ends the loop.
    if (n <= 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    res.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    res.exit_code = -1;
    res.output += "\n(killed after time-out)";
  } else if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else {
    // The shell's convention: death by SIGKILL (9) reads as 137.
    res.exit_code = 128 + WTERMSIG(status);
  }
  return res;
}

// setns changes the calling thread alone, so a short-lived thread enters and the caller stays
// where it was. Joining before the return makes the captured references sound. `fn` is skipped if
// entering fails, and must not throw: an exception leaving the thread ends the process.
Status InNetns(const std::string& ns, const std::function<void()>& fn) {
  Status st;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      st = Fail(SysError("opening namespace " + ns, errno));
      return;
    }
    if (::setns(fd, CLONE_NEWNET) < 0) {
      st = Fail(SysError("entering namespace " + ns, errno));
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return st;
}

// Success means the fork worked, not that the program was found: a failed execvp shows up later as
// exit status 127.
Result<std::unique_ptr<NsProcess>> NsProcess::Start(const std::string& ns, const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env) {
  std::string log = fmt::format("/tmp/qmt-proc-{}-{}.log", ::getpid(), counter++);
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logfd < 0) return Fail(SysError("creating " + log, errno));
  auto full = Wrapped(ns, argv);
  auto cargv = Argv(full);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logfd);
    return Fail(SysError("fork", errno));
  }
  if (pid == 0) {
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // Set in the child, over the inherited environment; the parent's own stays as it was.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(logfd);
  return std::unique_ptr<NsProcess>(new NsProcess(pid, log));
}

// Reaps the process when it has ended and keeps its status. From then on the pid may belong to
// another process, so a stored status stops any further wait or signal.
bool NsProcess::Running() {
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int NsProcess::Stop(std::chrono::milliseconds grace) {
  // Goes through Running first, so a process already reaped is never signalled.
  if (!Running()) return *status_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
  }
  return *status_;
}

std::string NsProcess::Output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stopping comes first, and can take the whole grace period; the log is removed once nothing
// writes to it.
NsProcess::~NsProcess() {
  Stop();
  ::unlink(log_.c_str());
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::Create() {
  SweepStale();
  int n = counter++;
  std::unique_ptr<NetnsPair> p(new NetnsPair());
  p->prefix_ = fmt::format("qmt{}x{}", ::getpid(), n);
  p->a_ = p->prefix_ + "a";
  p->b_ = p->prefix_ + "b";
  // Pair 300 gets 198.18.44.x. Pairs 256 apart share addresses without clashing, each being in its
  // own namespaces.
  p->addr_a_ = fmt::format("198.18.{}.1", n % 256);
  p->addr_b_ = fmt::format("198.18.{}.2", n % 256);
  // Linux allows 15 characters: with a seven-digit pid, 11 are taken without `n`, leaving it four
  // digits.
  std::string va = fmt::format("qv{}x{}a", ::getpid(), n), vb = fmt::format("qv{}x{}b", ::getpid(), n);
  // The destructor removes whatever of this was made when a step fails.
  QM_CHECK(p->Must("", {"ip", "netns", "add", p->a_}));
  QM_CHECK(p->Must("", {"ip", "netns", "add", p->b_}));
  QM_CHECK(p->Must("", {"ip", "link", "add", va, "netns", p->a_, "type", "veth", "peer", "name", vb, "netns", p->b_}));
  for (const auto& [ns, dev, addr] : {std::tuple{p->a_, va, p->addr_a_}, std::tuple{p->b_, vb, p->addr_b_}}) {
    QM_CHECK(p->Must(ns, {"ip", "addr", "add", addr + "/24", "dev", dev}));
    QM_CHECK(p->Must(ns, {"ip", "link", "set", dev, "up"}));
    // Removing the first address keeps the others (tests move a side).
    QM_CHECK(p->Must(ns, {"sysctl", "-q", "-w", "net.ipv4.conf." + dev + ".promote_secondaries=1"}));
    QM_CHECK(p->Must(ns, {"ip", "link", "set", "lo", "up"}));
  }
  p->veth_a_ = va;
  p->veth_b_ = vb;
  return p;
}

Result<std::string> NetnsPair::AddAddressA() { return AddAddress(a_, veth_a_); }
Result<std::string> NetnsPair::AddAddressB() { return AddAddress(b_, veth_b_); }

Result<std::string> NetnsPair::AddAddress(const std::string& ns, const std::string& veth) {
  std::string addr = fmt::format("{}{}", addr_a_.substr(0, addr_a_.rfind('.') + 1), 10 + extra_++);
  QM_CHECK(Must(ns, {"ip", "addr", "add", addr + "/24", "dev", veth}));
  return addr;
}

Status NetnsPair::Must(const std::string& ns, const std::vector<std::string>& argv) {
  auto r = RunIn(ns, argv);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Failf("{}: exit {}: {}", cmd, r.exit_code, r.output);
  }
  return Ok();
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace removes its veth end, and with it the other end.
  for (const auto& ns : {a_, b_})
    if (!ns.empty()) {
      // Must precede the deletion, since the processes are looked up by the namespace's name.
      killEverythingIn(ns);
      RunIn("", {"ip", "netns", "del", ns});
    }
}

std::string UniqueIfname(const std::string& tag) {
  // Tag "qm", pid 1234567 and count 8 give "qm234567n8". The cut takes from the end, where the
  // count is, so tags must be short enough to leave it whole.
  return fmt::format("{}{}n{}", tag, ::getpid() % 1000000, counter++).substr(0, 15);
}

std::vector<std::string> WithPrivateKeymaps(const std::vector<std::string>& argv) {
  // The last "sh" becomes $0 and argv becomes "$@", so its arguments pass through unsplit. Private
  // propagation keeps the tmpfs out of the parent's mounts, and && keeps the program from starting
  // without it.
  std::vector<std::string> full{"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                "mkdir -p /var/lib/xkb && mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb && exec \"$@\"",
                                "sh"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace qmesh::testsupport
