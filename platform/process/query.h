// Queries of another process: OpenProcess holds a pidfd (a reused pid is
// never read), the image path is /proc/<pid>/exe, the token is the
// process's effective ids, and its integrity label is laid out as Windows
// returns TokenIntegrityLevel (a 16-byte TOKEN_MANDATORY_LABEL, then the
// label SID S-1-16-RID): System for root, Medium for any other account.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process/pidfd.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::process {

inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr uint32_t kTokenIntegrityLevelClass = 25;

class ProcessHandle {
 public:
  ProcessHandle(pid_t pid, Pidfd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  pid_t Pid() const { return pid_; }
  // True while the process has not ended.
  bool Alive() const { return pidfd_.Alive(); }

 private:
  pid_t pid_;
  Pidfd pidfd_;
};
using HANDLE = std::shared_ptr<ProcessHandle>;

Result<HANDLE> OpenProcess(uint32_t access, bool inherit, uint32_t pid);
// The executable's full path.
Result<std::string> QueryFullProcessImageNameW(const HANDLE& process, uint32_t flags);
// The process's token (effective uid and gid; its session from the broker).
Result<wts::Token> OpenProcessToken(const HANDLE& process, uint32_t access);
// TokenIntegrityLevel only: with `out` null (or too small) it fails and
// reports the size needed in `returned`, as the Windows call does.
bool GetTokenInformation(const wts::Token& token, uint32_t infoClass, std::vector<uint8_t>* out, uint32_t length,
                         uint32_t* returned);
// Drops a handle (every handle also goes with its last reference).
void CloseHandle(HANDLE& h);

}  // namespace qmesh::platform::process
