/*
 * Starts a private Xvfb with a freshly written cookie file and stops it again, the two calls
 * sharing a Desktop that carries the server's pid, the cookie path and the display name. StartXvfb
 * writes the cookie before it spawns the server, then learns the display number from a pipe the
 * server writes to. StopXvfb has to run in the process that started the server, since it reaps the
 * child with waitpid, and it also deletes the cookie file.
 */
#include "platform/sessiond/xdisplay.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/exec/exec.h"

extern char** environ;

namespace qmesh::sessiond {

namespace {

Status WriteCookie(const std::string& path, const unsigned char* cookie, size_t len) {
  ::unlink(path.c_str());
  // With the old file unlinked first, O_EXCL guarantees a new file that gets mode 0600 here;
  // anything that reappears at the path in between makes the open fail instead of being written
  // to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError("creating " + path, errno));
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return Fail(SysError("fdopen", errno));
  }
  static char kName[] = "MIT-MAGIC-COOKIE-1";
  static char kEmpty[] = "";
  Xauth entry{};
  // FamilyWild with an empty address and number matches any host and display, so the entry can be
  // written before Xvfb has picked its number.
  entry.family = FamilyWild;
  entry.address = kEmpty;
  entry.address_length = 0;
  entry.number = kEmpty;
  entry.number_length = 0;
  entry.name = kName;
  // The length leaves out the terminating NUL: 19 bytes of array, 18 of name.
  entry.name_length = sizeof(kName) - 1;
  entry.data = reinterpret_cast<char*>(const_cast<unsigned char*>(cookie));
  entry.data_length = static_cast<unsigned short>(len);
  const bool ok = XauWriteAuth(f, &entry) == 1;
  // fclose comes first in the condition so that the stream is closed even after a failed write; it
  // also flushes, so a full disk may show up only here.
  if (::fclose(f) != 0 || !ok) return Failf("writing cookie file {}", path);
  return Ok();
}

}  // namespace

Result<Desktop> StartXvfb(const std::string& cookie_path, int width, int height, bool abstractOnly) {
  unsigned char cookie[16];
  if (RAND_bytes(cookie, sizeof(cookie)) != 1) return Fail("random source failed");
  QM_CHECK(WriteCookie(cookie_path, cookie, sizeof(cookie)));
  const auto xvfb = platform::exec::LookPath("Xvfb");
  if (!xvfb) return Fail("Xvfb not found");

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 3 loses close-on-exec and so survives into Xvfb, where -displayfd 3
  // names it.
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  const std::string screen = fmt::format("{}x{}x24", width, height);
  // -noreset: a server that resets when its last client leaves refuses
  // connections meanwhile, and capture opens and closes short ones.
  std::vector<std::string> args = {*xvfb, "-displayfd", "3", "-auth", cookie_path, "-noreset", "-nolisten", "tcp",
                                   "-screen", "0", screen};
  if (abstractOnly) args.insert(args.end(), {"-nolisten", "unix"});
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The broker blocks its stop signals; the display server must not.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set. Ignored signals would
  // otherwise stay ignored across the exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, xvfb->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[1]);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) {
    ::close(p[0]);
    return Fail(SysError("starting Xvfb", rc));
  }
  Desktop d;
  d.server = pid;
  d.xauthority = cookie_path;
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pf{p[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop's deadline check.
    if (::poll(&pf, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(p[0], buf, sizeof(buf));
    // The parent has closed its write end, so a server that dies early gives end of file here
    // instead of using up the 20 seconds.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // At least one character must precede the newline: "99\n" becomes ":99", a lone "\n" fails.
  if (number.find('\n') == std::string::npos || number.size() < 2) {
    StopXvfb(d);
    return Fail("Xvfb did not report its display");
  }
  d.display = ":" + number.substr(0, number.find('\n'));
  return d;
}

void StopXvfb(Desktop& d) {
  // A second call returns here, and kill never gets 0 or -1, which would signal whole groups of
  // processes.
  if (d.server <= 0) return;
  ::kill(d.server, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(d.server, nullptr, WNOHANG) == d.server) {
      d.server = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL cannot be caught, so the wait after it may block.
  if (d.server > 0) {
    ::kill(d.server, SIGKILL);
    ::waitpid(d.server, nullptr, 0);
    d.server = -1;
  }
  if (!d.xauthority.empty()) ::unlink(d.xauthority.c_str());
}

}  // namespace qmesh::sessiond
