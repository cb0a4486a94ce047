/*
 * Finds which of a list of names have no owner on a user's bus, by running a program under that
 * user's ids. BusNamesMissing forks, switches ids, executes the program with the address and names
 * as arguments, and reads its output through a pipe until end of file or the time limit.
 * BusNamesMissingChild is the other half: it asks the bus and prints the missing names one a line
 * with status 0, or a reason with status 2. Output format and statuses are a contract between the
 * two, so change them together.
 */
#include "platform/sessiond/busnames.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "platform/userbus/userbus.h"

namespace qmesh::sessiond {

namespace {

// Bounds a single NameHasOwner call; the time for the whole list is bounded by the parent's limit.
constexpr int kCallMs = 1500;
// What the child may print: a name a line, or one reason.
constexpr size_t kOutputLimit = 16384;

// Closes the descriptor on each return path. Copying is disabled because two owners would close
// the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

Result<std::vector<std::string>> BusNamesMissing(const std::string& program, const std::string& address,
                                                 uint32_t uid, uint32_t gid, const std::vector<std::string>& names,
                                                 std::chrono::milliseconds limit) {
  // Opened here, under our own ids: the user may not reach its folder.
  Fd exe(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (exe.fd < 0) return Fail(SysError("opening " + program, errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  Fd rd(p[0]), wr(p[1]);
  // Built before the fork, since the child must not allocate. argv points into these strings, so
  // args must not change afterwards.
  std::vector<std::string> args{"qmesh-sessiond", kBusNamesMissingFlag, address};
  args.insert(args.end(), names.begin(), names.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path_env = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env.data(), nullptr};
  const gid_t g = gid;
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork", errno));
  if (pid == 0) {
    // Only system calls from here to the exec: this is a copy of a
    // threaded process.
    ::dup2(wr.fd, 1);
    // Standard output is the pipe by now; the other two go to /dev/null. The close_range call
    // marks descriptors from 3 up close-on-exec instead of closing them, because execveat still
    // needs exe.fd.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // Groups and gid come before the uid, which takes away the right to change them. Status 3
    // reports a failure here, 4 a failed exec.
    if (::syscall(SYS_setgroups, 1, &g) != 0 || ::syscall(SYS_setresgid, g, g, g) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(3);
    ::syscall(SYS_execveat, exe.fd, "", argv.data(), envp, AT_EMPTY_PATH);
    ::_exit(4);
  }
  ::close(wr.fd);
  // The parent's write end has to be closed or read would never see end of file. The -1 stops the
  // destructor from closing that number again.
  wr.fd = -1;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    // Recomputed on each round, so output arriving in pieces cannot extend the limit: with 2000 ms
    // allowed and 300 gone, poll gets 1700.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pf{rd.fd, POLLIN, 0};
    const int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n <= 0) continue;  // interrupted, or the time is up (seen above)
    char buf[4096];
    const ssize_t got = ::read(rd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Beyond the limit, output is still read but dropped, so the child does not block on a full
    // pipe. The test precedes the append, so out can reach 16383 + 4096 bytes.
    if (out.size() < kOutputLimit) out.append(buf, static_cast<size_t>(got));
  }
  // Killed before waitpid, which would otherwise last as long as the child does.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Failf("no answer within {}", base::GoDuration(limit));
  if (!WIFEXITED(status)) return Fail("the bus probe ended by a signal");
  const std::string text = base::TrimSpaceCopy(out);
  switch (WEXITSTATUS(status)) {
    case 0: {
      std::vector<std::string> missing;
      // Keeps only lines that match a requested name, so stray output cannot add a name to the
      // result.
      for (const auto& line : base::Split(text, "\n"))
        if (std::find(names.begin(), names.end(), line) != names.end()) missing.push_back(line);
      return missing;
    }
    case 2:
      return Fail(text.empty() ? std::string("the bus probe failed") : text);
    case 3:
      return Failf("cannot take the ids {}:{}", uid, gid);
    default:
      return Failf("the bus probe ended with status {}", WEXITSTATUS(status));
  }
}

int BusNamesMissingChild(const std::string& address, const std::vector<std::string>& names) {
  // Run as the user already (see BusNamesMissing).
  auto connected = platform::userbus::ConnectWithOwnIds(address);
  if (!connected) {
    std::cout << connected.error().message() << std::endl;
    return 2;
  }
  GDBusConnection* c = *connected;
  GError* err = nullptr;
  int code = 0;
  std::string missing;
  // Missing names are collected and printed only after every call has succeeded, so a failure
  // prints its reason alone.
  for (const auto& name : names) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
    if (r == nullptr) {
      std::cout << (err != nullptr ? err->message : "NameHasOwner failed") << std::endl;
      if (err != nullptr) g_error_free(err);
      code = 2;
      break;
    }
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    if (!has) missing += name + "\n";
  }
  if (code == 0) std::cout << missing << std::flush;
  g_object_unref(c);
  return code;
}

}  // namespace qmesh::sessiond
