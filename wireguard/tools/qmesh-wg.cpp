// qmesh-wg: one userspace WireGuard device on a TUN interface, configured
// through /var/run/wireguard/IFNAME.sock with the standard protocol, so the
// stock wg tool drives it. Same command line as other userspace
// implementations: "qmesh-wg [-f|--foreground] IFNAME". Exits on SIGINT or
// SIGTERM and when its socket file is removed. A test and benchmark tool.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/env.h"
#include "base/strings.h"
#include "platform/wintun/wintun.h"
#include "wireguard/constants.h"
#include "wireguard/device.h"
#include "wireguard/uapi.h"

namespace {

using namespace qmesh;

// Hosts one device until a signal arrives or its socket file disappears. main parses the arguments
// and either calls Run directly or forks, in which case the parent waits on a pipe for the child's
// ready byte. Run blocks the signals, adjusts the timings, creates the adapter and device, brings
// the device up, and then listens on the socket path. Its loop serves configuration clients one at
// a time and between them checks the signals and the file.
constexpr char kSocketDir[] = "/var/run/wireguard";

int Usage() {
  std::fprintf(stderr, "Usage: qmesh-wg [-f/--foreground] INTERFACE-NAME\n");
  return 1;
}

// Test hook: QMESH_WG_TEST_TIMINGS="rekey_after_time_ms=3000,keepalive_timeout_ms=1000,..."
void ApplyTestTimings() {
  auto spec = base::LookupEnv("QMESH_WG_TEST_TIMINGS");
  if (!spec) return;
  // A reference to the shared defaults, so Run applies the changes before it creates the device.
  auto& t = wg::DefaultTimings();
  for (const auto& item : base::Split(*spec, ",")) {
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    // Parsing stops at the first non-digit and text without a number gives 0. The value is
    // milliseconds for the _ms keys, a plain count for rekey_after_messages and a flag for
    // under_load.
    long long v = std::atoll(item.c_str() + eq + 1);
    auto ms = std::chrono::milliseconds(v);
    if (key == "rekey_after_time_ms") t.rekey_after_time = ms;
    else if (key == "reject_after_time_ms") t.reject_after_time = ms;
    else if (key == "rekey_attempt_time_ms") t.rekey_attempt_time = ms;
    else if (key == "rekey_timeout_ms") t.rekey_timeout = ms;
    else if (key == "keepalive_timeout_ms") t.keepalive_timeout = ms;
    else if (key == "rekey_after_messages") t.rekey_after_messages = static_cast<uint64_t>(v);
    else if (key == "under_load") t.force_under_load = v != 0;
  }
}

bool SameFile(const std::string& path, const struct stat& want) {
  struct stat st{};
  // Compares inode and device, so a new file put at the same path does not pass for ours.
  return ::stat(path.c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev;
}

int Run(const std::string& ifname, int ready_fd) {
  // Blocked before any thread starts, so every thread inherits it and the
  // signals arrive only through the signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  ApplyTestTimings();
  auto adapter = platform::wintun::CreateAdapter(ifname, "WireGuard", 1420);
  if (!adapter) {
    std::fprintf(stderr, "Failed to create TUN device: %s\n", adapter.error().what());
    return 1;
  }
  // The name the adapter reports, not the one asked for, goes into the log lines and the socket
  // path.
  std::string name = *(*adapter)->Name();
  auto device = wg::NewDevice(std::move(*adapter), [name](std::string_view line) {
    std::fprintf(stderr, "[wg/%s] %.*s\n", name.c_str(), static_cast<int>(line.size()), line.data());
  });
  if (!device) {
    std::fprintf(stderr, "Failed to create device: %s\n", device.error().what());
    return 1;
  }
  if (auto st = (*device)->Up(); !st) {
    std::fprintf(stderr, "Failed to bring up device: %s\n", st.error().what());
    return 1;
  }

  ::mkdir(kSocketDir, 0755);
  std::string path = std::string(kSocketDir) + "/" + name + ".sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // bind fails if the path already exists, so a file left by an earlier run is unlinked first.
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  // With this mask the socket file is created open to its owner only; the old mask comes back
  // right after bind.
  mode_t old = ::umask(0077);
  int rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc < 0 || ::listen(lfd, 16) < 0) {
    std::fprintf(stderr, "Failed to listen on uapi socket: %s\n", std::strerror(errno));
    return 1;
  }
  // Remembers which file is ours, for the checks in the loop and at shutdown.
  struct stat mine{};
  ::stat(path.c_str(), &mine);


  std::fprintf(stderr, "[wg/%s] UAPI listener started\n", name.c_str());
  // Written only once the socket listens, so when the parent returns success a client can already
  // connect.
  if (ready_fd >= 0) {
    (void)!::write(ready_fd, "1", 1);
    ::close(ready_fd);
  }
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // Removing the file wakes nothing here, so the half-second timeout sets how soon it is
    // noticed.
    int n = ::poll(fds, 2, 500);
    // After an interrupted poll the revents fields are still zero, so the pass only checks the
    // file.
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (!SameFile(path, mine)) break;
    if (fds[0].revents & POLLIN) {
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      // Clients are served on this same loop; without the five-second limits a silent one would
      // hold up signals and other clients.
      timeval tv{5, 0};
      ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      wg::ServeUapiConnection(**device, cfd);
      ::close(cfd);
    }
  }
  std::fprintf(stderr, "[wg/%s] Shutting down\n", name.c_str());
  // A file that has since taken over the path belongs to someone else and is left alone.
  if (SameFile(path, mine)) ::unlink(path.c_str());
  ::close(lfd);
  (*device)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  std::string ifname;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") {
      foreground = true;
    } else if (a == "--version") {
      std::printf("qmesh-wg (userspace WireGuard for tests and benchmarks)\n");
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (ifname.empty()) {
      ifname = a;
    } else {
      return Usage();
    }
  }
  if (ifname.empty()) return Usage();
  if (foreground) return Run(ifname, -1);
  // In the background: the parent returns once the device is ready.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return 1;
  // Forks before Run creates the device, because threads do not survive a fork in the child.
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    // Only stdin and stdout are redirected; stderr stays, so start-up errors and the log still
    // reach the caller.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    return Run(ifname, fds[1]);
  }
  ::close(fds[1]);
  char c;
  // The parent has closed its own write end, so if the child exits without writing, read returns 0
  // and the exit code is 1.
  return ::read(fds[0], &c, 1) == 1 ? 0 : 1;
}
