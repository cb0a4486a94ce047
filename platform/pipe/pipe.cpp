/*
 * Carries message pipes over Unix sockets, with a flock on a side file as the claim to a name.
 * Create takes the lock, binds and restricts a socket in a staging folder and renames it into
 * place; Connect accepts one client, drops the listener and moves the lock into the server's Conn,
 * whose destructor frees the name. Open connects and, when no listener answers, probes the same
 * lock to tell a busy pipe from an absent one. Shutdown sets a flag that Read and Write test
 * around their system calls.
 */
#include "platform/pipe/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/objns/objns.h"

namespace qmesh::platform::pipe {

std::string pipeRoot = "/run/qmesh/pipe";

const Error ErrBrokenPipe("The pipe has been ended.");
const Error ErrMoreData("More data is available.");
const Error ErrOperationAborted("The I/O operation has been aborted because of either a thread exit or an application request.");
const Error ErrTimeout("This operation returned because the timeout period expired.");

namespace {

constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;

bool FillAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the final NUL that the memset supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

// Gives up the name's lock: the lock file goes with it while it is still ours.
void ReleaseLock(int& fd, const std::string& path) {
  if (fd < 0) return;
  // Unlinked while the lock is still held: once it is released, another process could lock this
  // same file and then lose it to the unlink.
  objns::UnlinkIfSame(path, fd);
  ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::string> PipePath(std::string_view name) {
  if (name.starts_with("\\\\.\\pipe\\")) name.remove_prefix(9);
  if (!objns::ValidLeaf(name, 80) || name.find('\\') != std::string_view::npos) return Fail(objns::ErrInvalidName);
  std::string path = pipeRoot + "/" + std::string(name);
  // Stricter than FillAddr's own test, so a path from here fits there: with Linux's 108-byte
  // sun_path the longest one accepted is 102 bytes.
  if (path.size() + 5 >= sizeof(sockaddr_un{}.sun_path)) return Fail(objns::ErrInvalidName);
  return path;
}

Conn::~Conn() {
  // The socket goes before the name, so a new instance can take the name only after this end is
  // closed. A client end has lock_fd_ -1 and skips the release.
  if (fd_ >= 0) ::close(fd_);
  ReleaseLock(lock_fd_, lock_path_);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so retries after EINTR or EAGAIN do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (shut_.load()) return Fail(ErrOperationAborted);
    int wait = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // A deadline already passed still polls once with 0, so a message that is waiting wins over
      // the timeout.
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    // Tested again because Shutdown wakes the poll by making the socket readable, which would
    // otherwise look like the other end's close.
    if (shut_.load()) return Fail(ErrOperationAborted);
    if (r == 0) return Fail(ErrTimeout);
    // MSG_TRUNC returns the message's full length even when `buf` is shorter, which is how the
    // size test below notices a cut message. MSG_DONTWAIT sends a false wake-up back to the poll,
    // where the deadline still counts.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (shut_.load()) return Fail(ErrOperationAborted);
      if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) return Fail(ErrBrokenPipe);
      return Fail(SysError("recv", errno));
    }
    // A SEQPACKET socket reads 0 at the other end's close (an empty message
    // reads the same and ends the connection too; none of ours is empty).
    if (n == 0) return Fail(shut_.load() ? ErrOperationAborted : ErrBrokenPipe);
    if (static_cast<size_t>(n) > buf.size()) return Fail(ErrMoreData);
    return static_cast<size_t>(n);
  }
}

Status Conn::Write(std::span<const uint8_t> msg) {
  for (;;) {
    if (shut_.load()) return Fail(ErrOperationAborted);
    // A SEQPACKET send takes the whole message or fails, so there is no partial write to continue.
    // MSG_NOSIGNAL turns a lost peer into EPIPE instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (shut_.load()) return Fail(ErrOperationAborted);
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Fail(ErrBrokenPipe);
      return Fail(SysError("send", errno));
    }
    return Ok();
  }
}

Result<PeerCredentials> Conn::Peer() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(SysError("SO_PEERCRED", errno));
  // The kernel reports pid 0 for a peer outside our pid namespace.
  if (cred.pid <= 0) return Fail(Error("the peer's process is unknown"));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void Conn::Shutdown() {
  // Set before the socket is shut, so a thread woken by the shutdown finds the flag and reports an
  // abort, not a broken pipe.
  shut_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<Instance>> Instance::Create(std::string_view name, const acl::SecurityDescriptor* sd) {
  QM_TRY(const std::string path, PipePath(name));
  QM_CHECK(objns::EnsureOwnedFolder(pipeRoot, 0755));
  // Staging lies under pipeRoot so that the later rename stays within one filesystem.
  const std::string staging = pipeRoot + "/.bind";
  QM_CHECK(objns::EnsureOwnedFolder(staging, 0700));

  // From here on an early return runs ~Instance, which closes the listener and gives up the lock.
  auto inst = std::unique_ptr<Instance>(new Instance());
  inst->path_ = path;
  inst->lock_path_ = LockPath(path);
  for (int attempt = 0;; ++attempt) {
    // Only a lock file that was replaced under us leads to another round; after attempts 0 to 7
    // the name is reported as busy.
    if (attempt == 8) return Fail(objns::ErrPipeBusy);
    const int fd = ::open(inst->lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(SysError("open " + inst->lock_path_, errno));
    // flock belongs to the open file, not the process, so a second Create in this same process is
    // refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return Fail(objns::ErrPipeBusy);
    }
    struct stat a {}, b {};
    if (::fstat(fd, &a) == 0 && ::lstat(inst->lock_path_.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      inst->lock_fd_ = fd;
      break;
    }
    ::close(fd);  // its holder unlinked it as we opened it; take the new one
  }

  // A socket left by an instance whose holder died.
  ::unlink(path.c_str());
  // Bound in a folder only root can enter, given its list, then moved into
  // place: no one can reach it before its rules stand.
  static std::atomic<uint64_t> counter{0};
  // The pid separates processes and the counter separates calls within one.
  const std::string temp = fmt::format("{}/{}.{}", staging, ::getpid(), counter.fetch_add(1));
  sockaddr_un addr{};
  if (!FillAddr(temp, addr)) return Fail(objns::ErrInvalidName);
  inst->listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (inst->listen_fd_ < 0) return Fail(SysError("socket", errno));
  ::unlink(temp.c_str());
  if (::bind(inst->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SysError("bind " + temp, errno));
  }
  acl::SecurityDescriptor root_only;
  // Linux asks for write permission on a socket file to connect, so the write bits decide who gets
  // in.
  if (auto st = objns::ApplyDACL(temp, -1, sd ? *sd : root_only,
                                 {kFileReadData | kGenericRead, kFileWriteData | kGenericWrite});
      !st) {
    ::unlink(temp.c_str());
    return Fail(st.error());
  }
  // Listening comes before the rename, so a client that finds the new socket at the path is not
  // refused.
  if (::listen(inst->listen_fd_, 1) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(SysError("listen " + path, err));
  }
  return inst;
}

Instance::~Instance() {
  // The listener goes first because its unlink relies on the lock; in the other order it could
  // remove a successor's socket.
  CloseListener();
  ReleaseLock(lock_fd_, lock_path_);
}

void Instance::CloseListener() {
  if (listen_fd_ < 0) return;
  // We hold the name's lock, so the socket at the path is ours.
  ::unlink(path_.c_str());
  ::close(listen_fd_);
  listen_fd_ = -1;
}

Result<std::unique_ptr<Conn>> Instance::Connect(const base::Context& ctx) {
  if (listen_fd_ < 0) return Fail(ErrOperationAborted);
  for (;;) {
    if (auto err = ctx.Err()) {
      // Only the socket goes. The lock stays with the instance, so the name is busy until the
      // instance is destroyed, and another Connect fails at once.
      CloseListener();
      return Fail(*err);
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // Short slices so that a context's deadline is seen without a callback.
    const int r = ::poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) return Fail(SysError("poll", errno));
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(SysError("accept", errno));
    }
    // One client per instance: the listener goes at once, so later clients
    // are refused rather than queued.
    CloseListener();
    auto conn = std::unique_ptr<Conn>(new Conn(fd, lock_fd_, lock_path_));
    // The Conn owns the descriptor now; without this, ~Instance would close it and free the name
    // while the client is being served.
    lock_fd_ = -1;
    return conn;
  }
}

Result<std::unique_ptr<Conn>> Open(std::string_view name) {
  QM_TRY(const std::string path, PipePath(name));
  sockaddr_un addr{};
  if (!FillAddr(path, addr)) return Fail(objns::ErrInvalidName);
  // Non-blocking connect: a full backlog is a busy pipe, never a wait.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EACCES || err == EPERM) return Fail(acl::ErrAccessDenied);
    if (err == EAGAIN) return Fail(objns::ErrPipeBusy);
    // ENOENT means no socket at the path; ECONNREFUSED means a socket file with no listener behind
    // it, such as one left by a killed server.
    if (err != ENOENT && err != ECONNREFUSED) return Fail(SysError("connect " + path, err));
    // No listener: busy when a server end still holds the name.
    const int lf = ::open(LockPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lf >= 0) {
      // A shared lock conflicts with the server's exclusive one but not with other clients probing
      // at the same moment.
      const bool held = ::flock(lf, LOCK_SH | LOCK_NB) != 0;
      ::close(lf);
      if (held) return Fail(objns::ErrPipeBusy);
    }
    return Fail(objns::ErrFileNotFound);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // No lock on the client end, so closing it leaves the name with the server.
  return std::unique_ptr<Conn>(new Conn(fd, -1, ""));
}

}  // namespace qmesh::platform::pipe
