// Access-token privileges of the running process: open the token, read its
// privileges as the system lays them out, look names and values up, and
// disable one.
//
// On Linux the token is the process's capability sets. Each Windows privilege
// stands for the capabilities closest to it (below); every other capability
// the process holds appears under its own name ("cap_net_admin"). Disabling a
// privilege drops its capabilities from the effective, permitted, inheritable,
// ambient and bounding sets of every thread of the process, for good.
//
//   SeCreateTokenPrivilege    CAP_SETUID, CAP_SETGID
//   SeTakeOwnershipPrivilege  CAP_FOWNER
//   SeLoadDriverPrivilege     CAP_SYS_MODULE
//   SeBackupPrivilege         CAP_DAC_READ_SEARCH
//   SeRestorePrivilege        CAP_DAC_OVERRIDE
//   SeDebugPrivilege          CAP_SYS_PTRACE
//   SeManageVolumePrivilege   CAP_SYS_RAWIO
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::privileges {

struct Luid {
  uint32_t low_part = 0;
  int32_t high_part = 0;
  bool operator==(const Luid&) const = default;
};

inline constexpr uint32_t kSePrivilegeEnabledByDefault = 0x1;
inline constexpr uint32_t kSePrivilegeEnabled = 0x2;

inline constexpr uint32_t kTokenQuery = 0x0008;
inline constexpr uint32_t kTokenAdjustPrivileges = 0x0020;

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorNotAllAssigned = 1300;

// GetTokenInformation's answer when the buffer is too small (ERROR_INSUFFICIENT_BUFFER, 122).
inline const Error ErrInsufficientBuffer("The data area passed to a system call is too small.");
// LookupPrivilegeValue / LookupPrivilegeName of an unknown privilege (ERROR_NO_SUCH_PRIVILEGE).
inline const Error ErrNoSuchPrivilege("A specified privilege does not exist.");

struct Token {
  uint32_t access = 0;
  bool open = false;
};

// OpenProcessToken of the own process with the access rights asked for.
Result<Token> OpenProcessToken(uint32_t access);
void CloseToken(Token& token);

// GetTokenInformation(TokenPrivileges): writes the privilege count (4 bytes,
// little-endian) and then one 12-byte entry per privilege (LUID low part,
// high part, attributes) into `buffer`, and sets `needed` to the size that
// takes. A buffer smaller than that fails with ErrInsufficientBuffer.
Status GetTokenPrivilegesInformation(const Token& token, std::vector<uint8_t>* buffer, uint32_t* needed);

// LookupPrivilegeName on the local system with a buffer of `buffer_chars`.
Result<std::string> LookupPrivilegeName(const Luid& luid, size_t buffer_chars);
// LookupPrivilegeValue on the local system.
Result<Luid> LookupPrivilegeValue(const std::string& name);

// AdjustTokenPrivileges with one entry; returns the call's last-error value:
// kErrorNotAllAssigned when the token does not hold the privilege.
Result<uint32_t> AdjustTokenPrivilege(const Token& token, const Luid& luid, uint32_t attributes);

}  // namespace qmesh::platform::privileges
