/*
 * Carries out Windows-style file security calls with POSIX ones. A list becomes mode bits through
 * ModeOf and is put on an open descriptor, so the file that was opened is the one that changes.
 * Failed system calls go through WinError, which lets callers test for Windows errors. CreateFile
 * hands over an open File; its user writes and then calls Close, because the destructor drops sync
 * and close errors.
 */
#include "platform/acl/acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace qmesh::platform::acl {

const Error ErrAccessDenied("Access is denied.");
const Error ErrSharingViolation("The process cannot access the file because it is being used by another process.");
const Error ErrFileExists("The file exists.");
const Error ErrInvalidParameter("The parameter is incorrect.");
const Error ErrObjectNotFound("The object identifier does not represent a valid object.");

namespace {

// Local to these functions, so callers see the text but have no object to compare with.
const Error ErrFileNotFound("The system cannot find the file specified.");
const Error ErrPathNotFound("The system cannot find the path specified.");

// The Windows error a failed call of ours stands for.
Error WinError(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    // Opening a symbolic link with O_NOFOLLOW gives ELOOP, so a refused link reads as access
    // denied.
    case ELOOP: return ErrAccessDenied;
    case EBUSY:
    case ETXTBSY: return ErrSharingViolation;
    case EEXIST: return ErrFileExists;
    case ENOENT: return ErrFileNotFound;
    case ENOTDIR: return ErrPathNotFound;
    case EINVAL: return ErrInvalidParameter;
    default: return ErrnoError(err);
  }
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // Leaves the source without a descriptor, so its destructor does not close the one now owned
    // here.
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(WinError(errno));
    }
    // write may take only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
    // last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Close() {
  const int fd = fd_;
  // Cleared first, so the destructor does not close the same number again after it may have passed
  // to another file.
  fd_ = -1;
  // EINVAL says that this kind of file cannot be synced, which does not count as a failed write.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int err = errno;
    ::close(fd);
    return Fail(WinError(err));
  }
  if (::close(fd) != 0) return Fail(WinError(errno));
  return Ok();
}

Result<std::string> EncodePath(std::string_view path) {
  // The open call would stop at the NUL, so "a\0b" would name the file "a".
  if (path.empty() || path.find('\0') != std::string_view::npos) return Fail(ErrInvalidParameter);
  return std::string(path);
}

Status SetProtectedDACL(const std::string& path, const std::vector<Ace>& dacl) {
  // O_NONBLOCK keeps the open from waiting when the path is a pipe that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(WinError(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(WinError(err));
  }
  const mode_t mode = ModeOf(dacl, S_ISDIR(st.st_mode));
  // Uses the descriptor that fstat looked at, so a path swapped in between cannot receive the
  // mode.
  const int rc = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(WinError(err));
  return Ok();
}

Result<File> CreateFile(const std::string& path, const SecurityDescriptor& sd, Disposition disposition) {
  const mode_t mode = sd.has_dacl ? ModeOf(sd.dacl, false) : 0600;
  // O_EXCL tells whether this call made the file, and the umask can only narrow `mode` until
  // fchmod sets it in full. A link at the path also gives EEXIST, and the second open then refuses
  // it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST && disposition == Disposition::kCreateAlways) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return Fail(WinError(errno));
  File f(fd);
  // A new file carries the list whatever the umask; an existing one keeps its own.
  if (created && ::fchmod(fd, mode) != 0) return Fail(WinError(errno));
  return f;
}

Status MoveFileReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(WinError(errno));
  const std::string dir = base::DirName(to);
  // Syncing the directory makes the rename last through a crash. The move itself is already done,
  // so a directory that cannot be opened does not fail the call.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace qmesh::platform::acl
