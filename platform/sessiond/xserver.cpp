/*
 * Finds the X server behind a local display name and copies the authority file it was started
 * with. The path runs from display name to number, from number to pid, and from pid to the "-auth"
 * argument in /proc/PID/cmdline. The pid comes from the socket's peer credentials where a
 * connection succeeds, otherwise from a scan of /proc. No state is kept between calls, so each
 * request looks the server up afresh.
 */
#include "platform/sessiond/xserver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"

namespace qmesh::sessiond {

namespace {

// Splits a command line at its NULs (a trailing NUL ends the last argument).
template <typename F>
void ForEachArg(std::string_view cmdline, F&& f) {
  while (!cmdline.empty()) {
    // "Xorg\0:0\0" yields "Xorg" and ":0" and then stops, with no empty argument for the trailing
    // NUL; empty arguments between two NULs are passed on. `f` returns false to end the walk.
    const size_t end = cmdline.find('\0');
    if (!f(cmdline.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    cmdline.remove_prefix(end + 1);
  }
}

std::optional<int> Digits(std::string_view s) {
  // Six digits at most keep the sum below at 999999, so it cannot overflow.
  if (s.empty() || s.size() > 6) return std::nullopt;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The peer pid of a connection to `addr` (abstract when it starts with NUL).
std::optional<pid_t> PeerOf(const std::string& addr) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An address must be shorter than sun_path, which leaves a file path its terminating NUL.
  if (addr.size() >= sizeof(sa.sun_path)) return std::nullopt;
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> out;
  // The length counts the address bytes exactly, because trailing zeros would be part of an
  // abstract name and name another socket. For display 0 that is 18 bytes of name, the leading NUL
  // included.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) == 0) {
    ucred cred{};
    socklen_t n = sizeof(cred);
    // For a listening socket these are the credentials of the process that called listen. A pid of
    // 0 means the peer is not visible in this pid namespace.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.pid > 0) out = cred.pid;
  }
  ::close(fd);
  return out;
}

std::string CommandLineOf(pid_t pid) {
  // A process that has gone gives an empty string, which the parsers below treat as having no
  // arguments.
  return base::ReadFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
}

}  // namespace

std::optional<int> DisplayNumber(std::string_view display) {
  if (display.size() < 2 || display[0] != ':') return std::nullopt;
  display.remove_prefix(1);
  const size_t dot = display.find('.');
  // ":10.1" gives 10, while ":1." and ":.0" are refused because Digits takes no empty string.
  if (dot != std::string_view::npos && !Digits(display.substr(dot + 1))) return std::nullopt;
  return Digits(display.substr(0, dot));
}

std::optional<std::string> AuthFileOfCommandLine(std::string_view cmdline) {
  std::optional<std::string> out;
  bool next = false;
  ForEachArg(cmdline, [&](std::string_view arg) {
    if (next) {
      // The argument after the first "-auth" settles the result; if it is empty or absent the
      // result is nullopt.
      if (!arg.empty()) out = std::string(arg);
      return false;
    }
    next = arg == "-auth";
    return true;
  });
  return out;
}

bool CommandLineNamesDisplay(std::string_view cmdline, int number) {
  const std::string want = fmt::format(":{}", number);
  bool first = true, found = false;
  ForEachArg(cmdline, [&](std::string_view arg) {
    // The program name is skipped, and whole arguments are compared so that ":1" does not match
    // ":10".
    if (!first && arg == want) found = true;
    first = false;
    return !found;
  });
  return found;
}

Result<pid_t> XServerOf(int number) {
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
  if (auto pid = PeerOf(std::string(1, '\0') + path)) return *pid;
  if (auto pid = PeerOf(path)) return *pid;
  // A server that cannot be reached from here (another network namespace
  // holds its abstract socket) is still found by its command line.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Nine digits always fit an int, so std::stoi cannot go out of range.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || name.size() > 9) continue;
    const std::string cl = CommandLineOf(std::stoi(name));
    // Asking for -auth as well passes over clients such as "xterm -display :0", which name the
    // display too.
    if (CommandLineNamesDisplay(cl, number) && AuthFileOfCommandLine(cl)) return std::stoi(name);
  }
  return Failf("no X server found for display :{}", number);
}

Result<std::string> XServerAuthority(const std::string& display) {
  const auto number = DisplayNumber(display);
  if (!number) return Failf("display {} is not a local X display", base::QuoteJSON(display));
  QM_TRY(const pid_t pid, XServerOf(*number));
  const auto file = AuthFileOfCommandLine(CommandLineOf(pid));
  if (!file) return Failf("the X server of {} (pid {}) names no -auth file", display, pid);
  return *file;
}

Result<std::string> CopyXServerAuthority(const std::string& display, const std::string& dir) {
  QM_TRY(const std::string src, XServerAuthority(display));
  // An authority file holds a few short entries.
  constexpr size_t kMaxAuthority = 64 * 1024;
  QM_TRY(const std::string bytes, base::ReadFile(src));
  if (bytes.empty() || bytes.size() > kMaxAuthority)
    return Failf("the authority file {} of {} is empty or too large", src, display);
  // The name uses just the number, so ":0" and ":0.1" share x0.xauth. The dereference holds
  // because XServerAuthority has already parsed the same display.
  const std::string copy = base::JoinPath(dir, fmt::format("x{}.xauth", *DisplayNumber(display)));
  // Asked for on every desktop request: written only when it changed.
  if (base::ReadFile(copy).value_or("") != bytes)
    QM_CHECK(base::WriteFileAtomic(copy, bytes, base::AtomicWrite{.mode = 0600, .unique_temp = true}));
  return copy;
}

}  // namespace qmesh::sessiond
