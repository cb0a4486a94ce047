#include "base/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"

namespace qmesh::base {
namespace {

bool writable(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// Made for us alone: an existing one must be our own folder, never a link.
Result<std::string> privateDir(const std::string& parent) {
  const std::string dir = JoinPath(parent, fmt::format("quillmesh-{}", ::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return Failf("staging folder {} is not a folder of this user's own", dir);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Fail(PathError("chmod", dir, errno));
  return dir;
}

Result<std::string> chooseDir(const std::string& private_parent) {
  for (const char* var : {"TEMP", "TMP"}) {
    const std::string dir = Getenv(var);
    if (dir.empty()) continue;
    if (MkdirAll(dir, 0755) && writable(dir)) return dir;
  }
  // The session's own folder: made by logind, never by us.
  if (const std::string dir = Getenv("XDG_RUNTIME_DIR"); !dir.empty() && writable(dir)) return dir;
  return privateDir(private_parent);
}

}  // namespace

Result<std::string> UserStagingDir(const std::string& private_parent) {
  QM_TRY(std::string dir, chooseDir(private_parent));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("staging folder {} is not a directory", dir);
  // Anyone could swap a staged file in such a folder before the helper reads it.
  if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
    return Failf("staging folder {} is writable by others without the sticky bit", dir);
  return dir;
}

}  // namespace qmesh::base
