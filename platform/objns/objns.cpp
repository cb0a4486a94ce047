/*
 * Backs named objects with files whose folder, access list and lock together stand for the object.
 * Names and folders are checked before use; a descriptor's list is reduced to read and write bits
 * per uid and set as a POSIX access list; an exclusive flock tells whether holders remain. No
 * function keeps state between calls.
 */
#include "platform/objns/objns.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include <fmt/format.h>

namespace qmesh::platform::objns {

const Error ErrFileNotFound("The system cannot find the file specified.");
const Error ErrAlreadyExists("Cannot create a file when that file already exists.");
const Error ErrPipeBusy("All pipe instances are busy.");
const Error ErrInvalidName("The filename, directory name, or volume label syntax is incorrect.");

namespace {

constexpr uint32_t kGenericAll = 0x10000000;

bool IsRoot(std::string_view t) {
  return t == "SY" || t == "BA" || t == "S-1-5-18" || t == "S-1-5-32-544";
}

}  // namespace

bool ValidLeaf(std::string_view name, size_t max_len) {
  if (name.empty() || name.size() > max_len || name == "." || name == "..") return false;
  for (char c : name) {
    // A slash would lead into another folder, and a NUL would cut the path short at c_str(), so
    // the name opened would differ from the one checked.
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

Status EnsureOwnedFolder(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir[0] != '/') return Fail(ErrInvalidName);
  // Parents first; each is created 0755 when missing and otherwise left as it is.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    const std::string parent = dir.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + parent, errno));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir " + dir, errno));
  struct stat st {};
  // lstat, so a link in the last place is seen as a link and fails the S_ISDIR test even when it
  // leads to a good folder.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Errorf("object folder {} is not a folder of uid {} closed to other writers", dir, ::geteuid()));
  }
  return Ok();
}

std::optional<uid_t> UidOfSid(std::string_view sid) {
  if (sid == "S-1-5-18" || sid == "S-1-5-32-544") return 0;
  constexpr std::string_view prefix = "S-1-5-21-0-0-0-";
  if (!sid.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = sid.substr(prefix.size());
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
  // An end short of the last character rejects "12x"; ec rejects a number too large for uid_t,
  // such as 99999999999.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return uid;
}

Status ApplyDACL(const std::string& path, int fd, const acl::SecurityDescriptor& sd, const RightsMap& rights) {
  auto bits = [&](uint32_t mask) {
    int b = 0;
    if (mask & (rights.read | kGenericAll)) b |= 4;
    if (mask & (rights.write | kGenericAll)) b |= 2;
    return b;
  };
  // Allows and denies are gathered per uid before they are combined, so a deny removes its bit
  // wherever it stands in the list.
  int owner_allow = 0, owner_deny = 0;
  std::map<uid_t, std::pair<int, int>> users;  // allow, deny
  for (const auto& ace : sd.dacl) {
    if (ace.flags & acl::kInheritOnly) continue;
    const int b = bits(ace.mask);
    if (IsRoot(ace.trustee)) {
      (ace.allow ? owner_allow : owner_deny) |= b;
      continue;
    }
    const auto uid = UidOfSid(ace.trustee);
    if (!uid) continue;
    // POSIX checks a file's owner against the u:: entry alone, so an entry for our own uid has to
    // be folded in there to count.
    if (*uid == ::geteuid()) {
      (ace.allow ? owner_allow : owner_deny) |= b;
      continue;
    }
    // Repeated entries for one uid merge here, since an access list may name a user only once.
    auto& e = users[*uid];
    (ace.allow ? e.first : e.second) |= b;
  }
  auto rw = [](int b) {
    return fmt::format("{}{}-", (b & 4) ? 'r' : '-', (b & 2) ? 'w' : '-');
  };
  const int owner = owner_allow & ~owner_deny;
  int mask = 0;
  std::string text = "u::" + rw(owner);
  for (const auto& [uid, e] : users) {
    const int b = e.first & ~e.second;
    mask |= b;
    text += fmt::format(",u:{}:{}", uid, rw(b));
  }
  text += ",g::---,o::---";
  // The mask caps named users, so it is the union of their bits and takes nothing away; a list
  // with named users is invalid without it.
  if (!users.empty()) text += ",m::" + rw(mask);
  acl_t a = ::acl_from_text(text.c_str());
  if (a == nullptr) return Fail(SysError("acl_from_text " + text, errno));
  const int rc = fd >= 0 ? ::acl_set_fd(fd, a) : ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, a);
  // Saved before acl_free can change errno.
  const int err = errno;
  ::acl_free(a);
  if (rc != 0) return Fail(SysError("setting access list on " + path, err));
  return Ok();
}

Result<Probe> ProbeExclusive(const std::string& path, int open_flags, int* fd_out) {
  *fd_out = -1;
  const int fd = ::open(path.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrFileNotFound);
    // ELOOP is what O_NOFOLLOW gives for a link at the path.
    if (errno == EACCES || errno == EPERM || errno == ELOOP) return Fail(acl::ErrAccessDenied);
    return Fail(SysError("open " + path, errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Probe::kHeld;
  }
  // The lock counts only while the path still names this file: a holder that
  // unlinked it between our open and our lock has left it to a new owner.
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::lstat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino || a.st_dev != b.st_dev) {
    ::close(fd);
    return Fail(ErrFileNotFound);
  }
  *fd_out = fd;
  return Probe::kFree;
}

// A failed stat leaves the path alone; a new owner's file at the same path has another inode and
// is kept.
void UnlinkIfSame(const std::string& path, int fd) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev) {
    ::unlink(path.c_str());
  }
}

}  // namespace qmesh::platform::objns
