/*
 * Wraps the pidfd system calls and reads two facts about a process from /proc. OpenPidfd turns a
 * pid into an owned descriptor, and Signal, Alive and WaitEnded then work on that descriptor
 * alone. ProcessStartTime and ProcessExecutable take the pid itself, so they describe whichever
 * process holds it at that moment.
 */
#include "platform/process/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"

namespace qmesh::platform::process {

const Error ErrNoSuchProcess("No such process");

Pidfd::~Pidfd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so exactly one object closes the descriptor.
Pidfd::Pidfd(Pidfd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Pidfd& Pidfd::operator=(Pidfd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool Pidfd::Alive() const {
  // Signal 0 delivers nothing and only runs the kernel's checks. EPERM still proves that the
  // process exists. An ended process also counts until its parent has reaped it.
  return ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0 || errno == EPERM;
}

Status Pidfd::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0) return Ok();
  if (errno == ESRCH) return Fail(ErrNoSuchProcess);
  return Fail(ErrnoError(errno));
}

bool Pidfd::WaitEnded(std::chrono::milliseconds limit) const {
  if (fd_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Worked out again on each pass, so a wait interrupted by signals does not start its full
    // limit over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // poll takes an int and waits forever on a negative one, so a deadline already passed becomes
    // 0 and a very long limit is capped.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT_MAX))));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<Pidfd> OpenPidfd(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return Pidfd(fd);
  if (errno == ESRCH) return Fail(ErrNoSuchProcess);
  return Fail(SysError("pidfd_open", errno));
}

Result<uint64_t> ParseStatStartTime(std::string_view stat) {
  // The name in parentheses may hold anything; the fields follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail("no command name");
  const auto fields = base::Fields(stat.substr(close + 1));
  // Field 22 of the line is the 20th after the name.
  if (fields.size() < 20) return Fail("too few fields");
  uint64_t start = 0;
  // After the name, index 0 is field 3 of the line, so index 19 is field 22.
  const std::string& f = fields[19];
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), start);
  // Parsing must reach the end of the field, which rejects "12x"; a minus sign and a number beyond
  // 64 bits are refused through the error code.
  if (ec != std::errc() || end != f.data() + f.size()) return Fail("bad start time");
  return start;
}

Result<uint64_t> ProcessStartTime(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  QM_TRY(const std::string stat, base::ReadFile(path));
  auto start = ParseStatStartTime(stat);
  if (!start) return Fail(Wrapf(start.error(), "{}: {}", path, start.error()));
  return start;
}

Result<std::string> ProcessExecutable(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(SysError(path, errno));
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer is
  // treated as too long.
  if (static_cast<size_t>(n) == sizeof buf) return Fail(SysError(path, ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qmesh::platform::process
