/*
 * Opens Unix stream sockets under another user's ids and hands the connected descriptor back to
 * the calling process. ConnectBusAsUser and ConnectSocketAsUser prepare the address and
 * authentication bytes, then meet in ConnectAsUser, which forks. The child takes the uid and gid,
 * connects, runs the authentication exchange if there is one, and passes the socket back over a
 * socketpair. Its exit status names the step that failed, and the parent turns that into the error
 * text. Only the child changes ids, so the caller keeps its own.
 */
#include "platform/sessiond/bus_socket.h"

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace qmesh::sessiond {

namespace {

// Accepts both letter cases; -1 marks a character that is no hex digit, which Unescape and
// SaslAccepted both test for.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %xx into the byte it names and copies the rest unchanged: "%2c" gives 2 * 16 + 12 = 44, a
// comma. Both digits must lie inside the string, so "a%2" fails instead of reading past the end.
Result<std::string> Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return Fail("bad escape in bus address");
    const int hi = Hex(v[i + 1]), lo = Hex(v[i + 2]);
    if (hi < 0 || lo < 0) return Fail("bad escape in bus address");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The child's whole life: only system calls between fork and _exit, since
// the broker runs threads of its own.
[[noreturn]] void Child(int back, const UnixBusAddress& a, uid_t uid, gid_t gid, const char* auth, size_t auth_len,
                        int limit_ms) {
  // The uid goes last: once it is given up, the process may no longer change its groups or gid.
  // Setting real, effective and saved ids together leaves no way back.
  if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ::_exit(11);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) ::_exit(12);
  for (size_t off = 0; auth_len != 0 && off < auth_len;) {
    const ssize_t n = ::write(fd, auth + off, auth_len - off);
    if (n <= 0) ::_exit(13);
    off += static_cast<size_t>(n);
  }
  char reply[512];
  size_t got = 0;
  // Reads until the buffer ends in CR LF; got < 2 keeps the two look-back indexes in range. An
  // accepting line takes 3 + 32 + 2 = 37 bytes, far below the buffer's 512.
  while (auth_len != 0 && (got < 2 || reply[got - 2] != '\r' || reply[got - 1] != '\n')) {
    if (got == sizeof(reply)) ::_exit(14);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) ::_exit(15);
    // Byte by byte: nothing after the line is ours to take.
    if (::read(fd, reply + got, 1) != 1) ::_exit(16);
    ++got;
  }
  if (auth_len != 0 && !SaslAccepted(std::string_view(reply, got - 2))) ::_exit(17);
  if (auth_len != 0 && ::write(fd, "BEGIN\r\n", 7) != 7) ::_exit(18);
  ::_exit(SendWithFd(back, "", 1, fd) == 1 ? 0 : 19);
}

// Maps the exit codes of Child to text, so the two lists must change together. Codes without a
// case, 19 among them, get the default.
const char* ChildFailure(int code) {
  switch (code) {
    case 10: return "switching to the user's ids";
    case 11: return "creating the socket";
    case 12: return "connecting";
    case 13: return "sending the authentication";
    case 14: return "the bus's answer is too long";
    case 15: return "the bus did not answer";
    case 16: return "the bus closed the connection";
    case 17: return "the bus refused the authentication";
    case 18: return "beginning the session";
    default: return "handing over the socket";
  }
}

}  // namespace

// The control buffer is sized with CMSG_SPACE, which includes padding, while cmsg_len takes
// CMSG_LEN, which does not. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE.
ssize_t SendWithFd(int sock, const char* bytes, size_t n, int fd) {
  iovec iov{const_cast<char*>(bytes), n};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof(ctl);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(sock, &m, MSG_NOSIGNAL);
}

// For "tcp:host=a;unix:guid=1,path=/b" the tcp entry and the guid pair are skipped and "/b" is
// taken. A bad escape or name in the first path or abstract pair fails the whole call; later
// entries are not tried.
Result<UnixBusAddress> ParseUnixBusAddress(std::string_view address) {
  while (!address.empty()) {
    const size_t semi = address.find(';');
    std::string_view one = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (!one.starts_with("unix:")) continue;
    one.remove_prefix(5);
    while (!one.empty()) {
      const size_t comma = one.find(',');
      const std::string_view kv = one.substr(0, comma);
      one = comma == std::string_view::npos ? std::string_view() : one.substr(comma + 1);
      const size_t eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = kv.substr(0, eq);
      if (key != "path" && key != "abstract") continue;
      QM_TRY(const std::string value, Unescape(kv.substr(eq + 1)));
      UnixBusAddress out;
      out.addr.sun_family = AF_UNIX;
      const size_t at = key == "abstract" ? 1 : 0;  // an abstract name follows a NUL
      // The >= leaves room for a path's closing NUL. A NUL decoded from %00 is refused, since it
      // would cut a path short.
      if (value.empty() || value.size() + at >= sizeof(out.addr.sun_path) || value.find('\0') != std::string::npos)
        return Fail("bad socket name in bus address");
      std::memcpy(out.addr.sun_path + at, value.data(), value.size());
      // A path counts its closing NUL, so "/b" adds 0 + 2 + 1 = 3. An abstract name counts its
      // leading NUL and no closing one, because every byte within the length belongs to the name.
      out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + value.size() + (at ? 0 : 1));
      return out;
    }
  }
  return Fail("no unix socket in bus address");
}

// Expects the line without its CR LF, as Child passes it: exactly "OK " and 32 hex digits.
bool SaslAccepted(std::string_view reply_line) {
  if (!reply_line.starts_with("OK ")) return false;
  const std::string_view guid = reply_line.substr(3);
  if (guid.size() != 32) return false;
  for (const char c : guid)
    if (Hex(c) < 0) return false;
  return true;
}

namespace {

// Connects to `a` in a child under uid/gid, sends `auth` and, when that is
// not empty, takes the bus's acceptance and begins.
Result<int> ConnectAsUser(const UnixBusAddress& a, const std::string& name, uint32_t uid, uint32_t gid,
                          const std::string& auth, std::chrono::milliseconds limit) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(SysError("socketpair", errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the two close calls may overwrite errno.
    const int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return Fail(SysError("fork", err));
  }
  if (pid == 0) {
    ::close(sv[0]);
    Child(sv[1], a, uid, gid, auth.data(), auth.size(), static_cast<int>(limit.count()));
  }
  ::close(sv[1]);
  // Every wait of the child is bounded by the limit.
  int status = 0;
  // Waiting before receiving works because the byte and its descriptor stay queued in the
  // socketpair after the child exits. For the same reason MSG_DONTWAIT below finds them at once.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int fd = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    char one;
    iovec iov{&one, 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    if (::recvmsg(sv[0], &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) == 1) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
  }
  ::close(sv[0]);
  if (fd >= 0) return fd;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return Failf("connecting to {} as uid {}: {}", name, uid, ChildFailure(code));
}

}  // namespace

Result<int> ConnectBusAsUser(const std::string& address, uint32_t uid, uint32_t gid,
                             std::chrono::milliseconds limit) {
  QM_TRY(const UnixBusAddress a, ParseUnixBusAddress(address));
  // The claimed uid is the hex of its decimal text; the bus compares it with
  // the connecting process's.
  std::string auth(1, '\0');
  auth += "AUTH EXTERNAL ";
  // Each decimal digit becomes the hex of its character code: uid 1000 is sent as 31303030.
  for (const char d : std::to_string(uid)) auth += fmt::format("{:02x}", static_cast<unsigned>(d));
  auth += "\r\n";
  return ConnectAsUser(a, "the session bus " + address, uid, gid, auth, limit);
}

// The path is used as given, without %xx decoding. The empty authentication makes Child skip the
// exchange and hand over the socket straight after connecting.
Result<int> ConnectSocketAsUser(const std::string& path, uint32_t uid, uint32_t gid, std::chrono::milliseconds limit) {
  UnixBusAddress a;
  a.addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.addr.sun_path)) return Failf("bad socket path {}", path);
  std::memcpy(a.addr.sun_path, path.data(), path.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return ConnectAsUser(a, path, uid, gid, "", limit);
}

}  // namespace qmesh::sessiond
