// A log file that rotates by size: a write that would take the file past its
// limit first renames it to "<name>-<UTC time>.<ext>" and starts afresh; old
// backups are gzip-compressed and pruned by count and age in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace qmesh::logging {

struct RotateOptions {
  std::string filename;
  int64_t max_bytes = 10 * 1024 * 1024;
  int max_backups = 0;                   // 0 keeps all
  std::chrono::hours max_age{0};         // 0 keeps all
  bool compress = false;
  // Permission bits of a file this writer creates (a rotation keeps the
  // bits of the file it replaces).
  unsigned mode = 0600;
  // Called from the writing task and the background pruning: thread-safe.
  std::function<base::SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// Opens a log file for appending (created with `mode` when missing), or
// returns -1: only a regular file of this user with no second name is used,
// never a link, FIFO or device someone put in its place.
int OpenLogForAppend(const std::string& path, unsigned mode);

class RotatingWriter {
 public:
  explicit RotatingWriter(RotateOptions opts);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` (opening the file at the first write), rotating first when
  // it would not fit. Longer than the limit: an error, nothing written.
  Status Write(std::string_view data);
  // Rotates now.
  Status Rotate();
  // Waits until the background compression and pruning are done (tests).
  void WaitIdle();

  // "<name>-2006-01-02T15-04-05.000<ext>" for the rotation time in UTC.
  static std::string BackupName(const std::string& filename, base::SystemTime t);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::logging
