// The token file's folder must not be one another local user could have
// created first or can still change: such a user could plant a token the
// service would trust, or read and replace auth-health.json.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "client/internal/daemonauth/daemonauth.h"

namespace qmesh::daemonauth {

std::string TokenPath() {
  const std::string over = base::Getenv("QUILLMESH_DAEMON_AUTH_TOKEN_PATH");
  if (!over.empty()) return over;
  std::string root = base::Getenv("PROGRAMDATA");
  if (root.empty()) root = kSystemStateRoot;
  return base::JoinPath(base::JoinPath(root, "Quillmesh"), "daemon-auth.token");
}

std::string StateDir() { return base::DirName(TokenPath()); }

std::string AuthHealthStatePath() { return base::JoinPath(StateDir(), "auth-health.json"); }

namespace {

// An ancestor may be shared (like /tmp) only with the sticky bit, which stops
// others from renaming what root put there.
Status CheckAncestor(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(base::PathError("stat", path, errno));
  if (st.st_uid != 0) return Failf("{} is not owned by root", path);
  const bool shared = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0);
  if (shared && !(st.st_mode & S_ISVTX)) return Failf("{} is writable by other users", path);
  return Ok();
}

}  // namespace

Status EnsureSecureStateDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Failf("resolving {}: {}", dir, ec.message());
  const std::string path = abs.lexically_normal().string();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(base::PathError("stat", path, errno));
    QM_CHECK(base::MkdirAll(path, 0750));
    if (::lstat(path.c_str(), &st) != 0) return Fail(base::PathError("stat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Failf("{} is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", path);
  if (st.st_uid != 0) return Failf("{} is not owned by root", path);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Failf("{} is writable by other users", path);
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); !p.empty(); p = p.parent_path()) {
    QM_CHECK(CheckAncestor(p.string()));
    if (p == p.root_path()) break;
  }
  return Ok();
}

}  // namespace qmesh::daemonauth
