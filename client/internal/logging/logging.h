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

// Whether standard error takes writes (a zero-length write succeeds).
bool StderrTakesWrites();

// How a program's set-up makes the process's rotating writer. Programs use
// the defaults (through the Setup* functions below); tests set members.
struct LoggerSetup {
  // Whether standard error takes writes.
  std::function<bool()> stderrWritable = StderrTakesWrites;
  // Options of every writer it makes (tests shrink limits, set clocks).
  std::function<void(RotateOptions&)> adjustRotateOptions;

  // daemon.log and tray.log: 10 MB x 5 backups, 30 days, gzip, also to
  // standard error when it is writable. cli.log: 5 MB x 3, file only.
  // Each returns the log file's path.
  Result<std::string> Daemon() const;
  Result<std::string> Tray() const;
  Result<std::string> CLI() const;
  // "screenshare-helper.log" / "screenshare-worker.log" in the log folder, rotating.
  Result<std::string> ScreenshareHelper() const;
  Result<std::string> ScreenshareWorker() const;

  // The set-up behind them.
  Result<std::string> Rotating(const std::string& path) const;
  Result<std::string> CLIRotating(const std::string& path) const;
};

// The program's set-ups: LoggerSetup{} with its defaults.
Result<std::string> SetupDaemon();
Result<std::string> SetupTray();
Result<std::string> SetupCLI();
Result<std::string> SetupScreenshareHelper();
Result<std::string> SetupScreenshareWorker();

// Closes the process's rotating log file and joins its background thread;
// later lines go to standard error. The end of main calls it, so no thread
// of the logger outlives the program's own.
void Stop();

// The process's open rotating writer (nullptr before any set-up).
std::shared_ptr<RotatingWriter> currentRotator();

}  // namespace qmesh::logging
