// Named kernel objects (pipes, file mappings) as files in folders that only
// root can write: the folder checks, the access lists that an SDDL text
// gives such a file, and the holder locks that make an object die with its
// last holder even when holders are killed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/acl/acl.h"

namespace qmesh::platform::objns {

// Windows error values the named-object stand-ins report.
extern const Error ErrFileNotFound;    // 2
extern const Error ErrAlreadyExists;   // 183
extern const Error ErrPipeBusy;        // 231
extern const Error ErrInvalidName;     // 123

// A leaf name usable as an object's file: not empty, no '/', no NUL, not
// "." or "..", at most `max_len` bytes.
bool ValidLeaf(std::string_view name, size_t max_len);

// Makes `dir` (and missing parents, mode 0755) and checks that it is a real
// folder owned by this process's user that neither group nor others can
// write. A folder that fails the check is never used: someone else could
// otherwise plant or swap objects in it.
Status EnsureOwnedFolder(const std::string& dir, mode_t mode);

// The uid an account SID names: "S-1-5-18" (SYSTEM) and "S-1-5-32-544"
// (Administrators) are root; "S-1-5-21-0-0-0-<uid>" is that user.
std::optional<uid_t> UidOfSid(std::string_view sid);

// Which rights of an object's access mask read or write it (its specific
// rights and the generic ones that map to them).
struct RightsMap {
  uint32_t read = 0;
  uint32_t write = 0;
};

// Gives the file at `path` (or the open `fd` when >= 0) the mode and POSIX
// access list of the descriptor's list: SYSTEM and Administrators are the
// owner (root), a user SID is a named-user entry, every other trustee is
// left out. Group and others get nothing.
Status ApplyDACL(const std::string& path, int fd, const acl::SecurityDescriptor& sd, const RightsMap& rights);

// Holder lock on a file: flock shared by every holder, exclusive by one
// that checks whether anyone still holds it. The lock goes with the last
// descriptor of the open file (a mapping keeps it too), so a killed holder
// releases it.
enum class Probe { kHeld, kFree };
// Opens `path` without following links and tries an exclusive lock: kFree
// (the lock is kept on `*fd_out` and the path still names that file) or
// kHeld. ENOENT passes through as ErrFileNotFound.
Result<Probe> ProbeExclusive(const std::string& path, int open_flags, int* fd_out);
// Removes `path` when it still names the file open on `fd`.
void UnlinkIfSame(const std::string& path, int fd);

}  // namespace qmesh::platform::objns
