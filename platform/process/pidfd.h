// Another process by its pid: a pidfd holds one process for as long as it
// is open, so a signal or a wait never reaches a later process that got the
// pid; /proc tells its kernel start time (which sets it apart from any later
// holder of the pid) and its program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::platform::process {

// No process has the pid (any more).
extern const Error ErrNoSuchProcess;

class Pidfd {
 public:
  Pidfd() = default;
  explicit Pidfd(int fd) : fd_(fd) {}
  ~Pidfd();
  Pidfd(Pidfd&& other) noexcept;
  Pidfd& operator=(Pidfd&& other) noexcept;
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // True while signals reach the process (one we may not signal counts).
  bool Alive() const;
  // ErrNoSuchProcess once it has ended; other failures as errno words them.
  Status Signal(int sig) const;
  // Waits at most `limit` for the process to end; true once it has.
  bool WaitEnded(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
};

// ErrNoSuchProcess when nothing has the pid.
Result<Pidfd> OpenPidfd(pid_t pid);

// The kernel's start time (clock ticks since boot) of a live process.
Result<uint64_t> ProcessStartTime(pid_t pid);
// The full path of its program ("... (deleted)" once replaced on disk).
Result<std::string> ProcessExecutable(pid_t pid);

// The start time of a /proc/<pid>/stat line.
Result<uint64_t> ParseStatStartTime(std::string_view stat);

}  // namespace qmesh::platform::process
