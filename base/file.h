// File helpers: Go-worded errors, whole-file writes with the mode set before
// the first byte, and atomic replacement through a temporary file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::base {

// Sentinels that file errors wrap, as Go's fs.ErrNotExist and fs.ErrPermission.
extern const Error ErrNotExist;
extern const Error ErrPermission;
extern const Error ErrExist;

// "op path: no such file or directory", wrapping the sentinel that fits.
Error PathError(std::string_view op, const std::string& path, int err);

Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to an open descriptor, retrying short writes.
Status WriteAll(int fd, std::string_view data);

// Writes `data` to `path` in place (created or truncated). A new file gets
// `mode` from the start; an existing one is set to `mode` before writing.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The step of an atomic write that failed, for callers that word each step.
enum class AtomicStage { kNone, kCreate, kWrite, kClose, kRename };

// Creates `path` (never an existing file, never through a link) with `mode`
// from the start and writes `data`; an existing file fails with ErrExist. A
// failed write removes what was created.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

struct AtomicWrite {
  mode_t mode = 0600;
  // Temporary name: path + suffix, or a unique name beside the path.
  std::string temp_suffix = ".tmp";
  bool unique_temp = false;
  // When set, receives the failed step (kNone on success).
  AtomicStage* failed_stage = nullptr;
};

// Writes a temporary file (mode set before the first byte), fsyncs it, renames
// it over `path` and fsyncs the folder. On failure the temporary file is
// removed and `path` is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWrite& opts = {});

// Creates `path` and missing parents with `mode` (existing folders unchanged).
Status MkdirAll(const std::string& path, mode_t mode);

// Removes a file; a missing file is success.
Status RemoveIfExists(const std::string& path);

bool FileExists(const std::string& path);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace qmesh::base
