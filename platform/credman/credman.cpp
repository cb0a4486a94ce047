/*
 * Keeps each credential as one file whose whole content is the blob. Read, Delete and Plant derive
 * the path from the folder and target in the same way, so an entry is found again under exactly
 * the name it was planted with. A missing file becomes ErrNotFound, while other failures keep
 * their own error.
 */
#include "platform/credman/credman.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"

namespace qmesh::platform::credman {

const Error ErrNotFound("Element not found.");

namespace {

// Hex keeps slashes out of the file name: the target "a1" becomes 6131.
std::string EntryPath(const std::string& state_dir, const std::string& target) {
  return base::JoinPath(state_dir, base::HexEncode(target));
}

}  // namespace

Result<std::string> Read(const std::string& state_dir, const std::string& target) {
  auto data = base::ReadFile(EntryPath(state_dir, target));
  if (!data) {
    if (data.error().Is(base::ErrNotExist)) return Fail(ErrNotFound);
    return Fail(data.error());
  }
  return data;
}

Status Delete(const std::string& state_dir, const std::string& target) {
  if (::unlink(EntryPath(state_dir, target).c_str()) != 0) {
    if (errno == ENOENT) return Fail(ErrNotFound);
    return Fail(base::PathError("remove", EntryPath(state_dir, target), errno));
  }
  return Ok();
}

Status Plant(const std::string& state_dir, const std::string& target, const std::string& blob) {
  // The chmod after this also narrows a folder that already existed with a wider mode.
  QM_CHECK(base::MkdirAll(state_dir, 0700));
  ::chmod(state_dir.c_str(), 0700);
  return base::WriteFile(EntryPath(state_dir, target), blob, 0600);
}

}  // namespace qmesh::platform::credman
