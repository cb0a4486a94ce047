// Starting a program as a token's account in the token's session.
//
// A token copy is {uid, gid, session}. CreateProcessAsUser forks and execs:
// the child gets a Linux session of its own (registered with the session
// broker before the program runs, so ProcessIdToSessionId names the token's
// session), descriptors 0-2 on /dev/null and nothing else open, the given
// working directory, argv from the command line by the Windows rules and the
// environment block in its order. The process object is a pidfd, so waiting
// and killing never reach a process that reused the pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process/pidfd.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::process {

using wts::Token;

inline constexpr uint32_t kTokenAssignPrimary = 0x1;
inline constexpr uint32_t kTokenDuplicate = 0x2;
inline constexpr uint32_t kTokenQuery = 0x8;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kSecurityImpersonation = 2;
inline constexpr uint32_t kTokenPrimary = 1;

inline constexpr uint32_t kCreateNewConsole = 0x00000010;
inline constexpr uint32_t kCreateUnicodeEnvironment = 0x00000400;
inline constexpr uint32_t kCreateBreakawayFromJob = 0x01000000;

// The calling process's token: its effective ids and its session.
Result<Token> OpenProcessToken(uint32_t access);
Result<Token> DuplicateTokenEx(const Token& token, uint32_t access, uint32_t impersonation_level, uint32_t type);
// SetTokenInformation(TokenSessionId).
Status SetTokenSessionId(Token& token, uint32_t session);

// The account's environment: its passwd values (HOME, LOGNAME, SHELL, USER),
// the machine-wide variables and the session's Default DISPLAY and
// XAUTHORITY (for a compositor's desktop its DBUS_SESSION_BUS_ADDRESS and
// XDG_RUNTIME_DIR instead), sorted by name; with `inherit`, the caller's own
// environment underneath. Entries end with a zero unit, the block with one more.
Result<std::u16string> CreateEnvironmentBlock(const Token& token, bool inherit);

// "NAME=value" lines of a machine-environment file (comments, blanks and
// malformed lines skipped; surrounding quotes of a value removed).
std::vector<std::pair<std::string, std::string>> ParseEnvironmentFile(std::string_view text);

// CommandLineToArgvW's splitting.
std::vector<std::u16string> CommandLineToArgv(std::u16string_view command_line);

// A started process.
class Process {
 public:
  Process(pid_t pid, Pidfd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the end and reaps; the exit status (128+signal for a signal).
  // Nullopt when `st` stopped first. Only one caller may wait.
  Result<std::optional<int>> Wait(std::stop_token st);
  // After Wait saw the end: how it did not end well ("exit status 3",
  // "signal: killed"); none for a zero exit or before the end.
  std::optional<std::string> EndFailure() const;
  // TerminateProcess: SIGKILL through the pidfd.
  Status Kill();

 private:
  pid_t pid_;
  Pidfd pidfd_;
  std::atomic<int> exitCode_{-1}, signal_{0};
};

struct StartupInfo {
  uint32_t cb = 104;
  std::u16string desktop;
};

// Starts `application` as the token's account. `environment` is a block as
// CreateEnvironmentBlock makes it (UTF-16 units, double zero at the end).
Result<std::shared_ptr<Process>> CreateProcessAsUser(const Token& token, std::u16string_view application,
                                                     std::u16string_view command_line, bool inherit_handles,
                                                     uint32_t creation_flags, std::u16string_view environment,
                                                     std::u16string_view current_directory,
                                                     const StartupInfo& startup);

}  // namespace qmesh::platform::process
