// Files with security descriptors, as the Windows calls offer them: parse an
// SDDL text, create a file that carries a descriptor from its first byte, put
// a protected list on a path, and a replace-existing move. On Linux a list
// becomes the path's mode bits: SYSTEM, Administrators, the owner and the
// creator map to the owner class; Users, Authenticated Users and Everyone to
// group and others. Owners are left as the file system sets them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::acl {

// Windows error values the callers test for (identity through wraps).
extern const Error ErrAccessDenied;       // 5
extern const Error ErrSharingViolation;   // 32
extern const Error ErrFileExists;         // 80
extern const Error ErrInvalidParameter;   // 87
extern const Error ErrObjectNotFound;     // 4312

struct Ace {
  bool allow = true;
  uint32_t flags = 0;  // kObjectInherit, ...
  uint32_t mask = 0;   // access rights
  std::string trustee;  // two-letter alias ("SY") or "S-1-..."
};

inline constexpr uint32_t kObjectInherit = 0x1;
inline constexpr uint32_t kContainerInherit = 0x2;
inline constexpr uint32_t kNoPropagate = 0x4;
inline constexpr uint32_t kInheritOnly = 0x8;
inline constexpr uint32_t kInherited = 0x10;

struct SecurityDescriptor {
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<Ace> dacl;
};

// ConvertStringSecurityDescriptorToSecurityDescriptor; a malformed text fails
// with ErrInvalidParameter.
Result<SecurityDescriptor> ParseSDDL(std::string_view sddl);

// The mode bits (permissions and sticky bit) a list gives a file or folder.
mode_t ModeOf(const std::vector<Ace>& dacl, bool directory);

// SetNamedSecurityInfo with a protected list; owner and group stay.
// Symbolic links are refused, never followed.
Status SetProtectedDACL(const std::string& path, const std::vector<Ace>& dacl);

// The path in the system's form; fails (ErrInvalidParameter) on a NUL, as the
// conversion to UTF-16 fails on text that is not a path.
Result<std::string> EncodePath(std::string_view path);

// An open file handle, closed when it goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();
  Status Write(std::string_view data);
  Status Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

enum class Disposition {
  kCreateNew,     // fails with ErrFileExists when the file exists
  kCreateAlways,  // creates or truncates; an existing file keeps its list
};

// CreateFile for writing, no sharing. A file it creates gets the descriptor's
// list from the start. Links are never followed.
Result<File> CreateFile(const std::string& path, const SecurityDescriptor& sd, Disposition disposition);

// MoveFileEx with replace-existing and write-through.
Status MoveFileReplace(const std::string& from, const std::string& to);

}  // namespace qmesh::platform::acl
