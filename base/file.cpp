/*
 * Reads and writes whole files over POSIX calls, and makes directories and splits paths. Failures
 * become errors that name the operation and the path; PathError also wraps a sentinel for the
 * common causes, so callers can test with Is. The three writers share WriteAll and differ in what
 * they do to an existing file: WriteFile overwrites it in place, WriteNewFile refuses it, and
 * WriteFileAtomic replaces it by renaming a finished temporary file.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/encoding.h"

namespace qmesh::base {

const Error ErrNotExist("file does not exist");
const Error ErrPermission("permission denied");
const Error ErrExist("file already exists");

namespace {

// Go prints errno texts in lower case ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // "No such file" loses its capital, while a text that opens with two capitals, such as an
  // acronym, is left alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

// write may take only part of the data, so the loop drops what was written and goes on. The error
// carries no path; the callers add it.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Error PathError(std::string_view op, const std::string& path, int err) {
  const std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  switch (err) {
    case ENOENT: return Error::Wrapping(ErrNotExist, msg);
    case EACCES:
    case EPERM: return Error::Wrapping(ErrPermission, msg);
    case EEXIST: return Error::Wrapping(ErrExist, msg);
    default: return Error(msg);
  }
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The old content is gone once open succeeds, so a later failure leaves the file empty or partly
// written.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
  // it exactly.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("chmod", path, err));
  }
  if (auto st = WriteAll(fd, data); !st) {
    ::close(fd);
    return Fail(Wrapf(st.error(), "write {}: {}", path, st.error().message()));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return Ok();
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // With O_EXCL an existing path fails here with ErrExist, before the cleanup below is defined, so
  // unlink only ever follows a file created by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  // The argument is built before fail runs, so errno is read before close and unlink can change
  // it.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", path, errno));
  if (auto st = WriteAll(fd, data); !st) return fail(Wrapf(st.error(), "write {}: {}", path, st.error().message()));
  if (::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return Fail(PathError("close", path, errno));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWrite& opts) {
  AtomicStage ignored = AtomicStage::kNone;
  // Without a failed_stage the updates go to a local, so the steps below need no null checks. On
  // failure the stage names the step that was under way.
  AtomicStage& stage = opts.failed_stage != nullptr ? *opts.failed_stage : ignored;
  stage = AtomicStage::kCreate;
  std::string tmp = path + opts.temp_suffix;
  int fd;
  if (opts.unique_temp) {
    auto suffix = RandomHex(6);
    if (!suffix) return Fail(suffix.error());
    // Six random bytes give 12 hex digits, so "/a/b" is staged as "/a/.b.<12 digits>.tmp". It sits
    // in the target's directory because rename cannot cross file systems.
    tmp = JoinPath(DirName(path), "." + BaseName(path) + "." + *suffix + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  } else {
    // A fixed name may be left over from an interrupted run, so it is truncated rather than
    // refused; O_NOFOLLOW rejects a symbolic link in its place.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opts.mode);
  }
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, opts.mode) != 0) return fail(PathError("chmod", tmp, errno));
  stage = AtomicStage::kWrite;
  if (auto st = WriteAll(fd, data); !st) return fail(Wrapf(st.error(), "write {}: {}", tmp, st.error().message()));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  stage = AtomicStage::kClose;
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, errno));
  }
  stage = AtomicStage::kRename;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(err))));
  }
  stage = AtomicStage::kNone;
  const std::string dir = DirName(path);
  // The new content is already in place. Syncing the directory makes the rename itself last
  // through a crash; this is best effort and its failure is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  // Parents are made first, from the top down; the recursion stops at "/", "." or a directory that
  // exists.
  if (parent != path && parent != "." && parent != "/") {
    QM_CHECK(MkdirAll(parent, mode));
  }
  // Another process may create the directory after the stat above, so EEXIST is accepted.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return Ok();
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st{};
  // False means that stat failed for whatever reason, which includes a dangling link or a parent
  // directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

// Puts one slash at the seam: "/a/" and "/b" give "/a/b". An empty side returns the other
// unchanged, and "." or ".." are not resolved.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/b" gives "/" and "b" gives ".".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "/a/b/" gives "b"; the root "/" gives an empty string.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace qmesh::base
