// Where every program logs, and the set-up that points the process logger
// (base/log.h) at a rotating log file in that folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "client/internal/logging/rotating_writer.h"

namespace qmesh::logging {

struct LogDirInfo {
  std::string dir;
  std::string source;  // "QMESH_LOG_DIR" or "default (windows)"
};

// QMESH_LOG_DIR, else Quillmesh/Logs under PROGRAMDATA, else under
// LOCALAPPDATA, else AppData/Local/Quillmesh/Logs in the home directory.
Result<LogDirInfo> LogDir();
Result<std::string> logDir();

// The log folder (created 0755 with its parents) joined with `file_name`.
Result<std::string> resolveLogPath(const std::string& file_name);

// daemon.log and tray.log: 10 MB x 5 backups, 30 days, gzip, also to
// standard error when it is writable. cli.log: 5 MB x 3, file only.
// Each returns the log file's path.
Result<std::string> SetupDaemon();
Result<std::string> SetupTray();
Result<std::string> SetupCLI();
// "screenshare-helper.log" in the log folder, rotating.
Result<std::string> SetupScreenshareHelper();
// "screenshare-worker.log" in the log folder, rotating.
Result<std::string> SetupScreenshareWorker();

// The set-up behind the three (and the worker's and the helper's own).
Result<std::string> setupRotatingLogger(const std::string& path);
Result<std::string> setupCLIRotatingLogger(const std::string& path);

// Closes the process's rotating log file and joins its background thread;
// later lines go to standard error. The end of main calls it, so no thread
// of the logger outlives the program's own.
void Stop();

// The process's open rotating writer (nullptr before any set-up).
std::shared_ptr<RotatingWriter> currentRotator();

// Whether standard error takes writes (a zero-length write succeeds).
extern std::function<bool()> stderrWritable;
// Options of every writer the set-up makes (tests shrink limits, set clocks).
extern std::function<void(RotateOptions&)> adjustRotateOptions;

}  // namespace qmesh::logging
