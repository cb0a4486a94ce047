/*
 * Chooses the log folder, opens a rotating file in it and makes that file the target of the
 * process logger. Each Setup function resolves a path, then StartLogger builds the writer, records
 * it in theLog and installs a sink that writes to it. The writer is thus held twice, by theLog and
 * by the sink, and Stop has to release both before the file closes. A later set-up replaces the
 * earlier writer in both places.
 */
#include "client/internal/logging/logging.h"

#include <unistd.h>

#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"

namespace qmesh::logging {

namespace {

constexpr int64_t kMB = 1024 * 1024;
constexpr std::chrono::hours kThirtyDays{24 * 30};

// The process's one log file and the lock its writer is swapped under.
struct {
  std::mutex mu;
  std::shared_ptr<RotatingWriter> writer;
} theLog;

void rememberRotator(std::shared_ptr<RotatingWriter> w) {
  std::lock_guard lk(theLog.mu);
  theLog.writer = std::move(w);
}

std::string JoinAll(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out = base::JoinPath(out, p);
  return out;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line: if 60 of 100 bytes go out, the loop sends the other
    // 40. On failure the rest is dropped, as the logger has nowhere else to report it.
    const ssize_t n = ::write(2, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void StartLogger(const LoggerSetup& setup, const std::string& path, int64_t max_mb, int backups, bool to_stderr,
                 unsigned mode) {
  RotateOptions o;
  o.filename = path;
  o.mode = mode;
  o.max_bytes = max_mb * kMB;
  o.max_backups = backups;
  o.max_age = kThirtyDays;
  o.compress = true;
  // Runs after the defaults are filled in and before the writer takes them, so the hook can both
  // read and override them.
  if (setup.adjustRotateOptions) setup.adjustRotateOptions(o);
  auto writer = std::make_shared<RotatingWriter>(std::move(o));
  // Standard error is tested once, here, and the answer holds for the life of the sink. An empty
  // stderrWritable means no second output.
  const bool also_stderr = to_stderr && setup.stderrWritable && setup.stderrWritable();
  // Releases theLog's hold on an earlier writer. The old sink still has its own, so lines keep
  // reaching the old file until SetLogSink below swaps the sink.
  rememberRotator(writer);
  // The second output only sees a line the file took.
  base::SetLogSink([writer, also_stderr](std::string_view line) {
    if (writer->Write(line) && also_stderr) WriteStderr(line);
  });
}

// Must follow StartLogger, or the line would go to the previous sink. It names the folder the
// environment gives, even when Rotating was called with a path elsewhere.
void LogDirLine() {
  if (auto info = LogDir()) base::Logf("[logging] log directory: {} (source: {})", info->dir, info->source);
}

}  // namespace

bool StderrTakesWrites() { return ::write(2, "", 0) == 0; }

Result<LogDirInfo> LogDir() {
  const std::string over = base::Getenv("QMESH_LOG_DIR");
  // The override is used as it stands, with no Quillmesh/Logs added. A variable set to an empty
  // string counts as unset, here and below.
  if (!over.empty()) return LogDirInfo{over, "QMESH_LOG_DIR"};
  const std::string source = "default (windows)";
  const std::string programdata = base::Getenv("PROGRAMDATA");
  if (!programdata.empty()) return LogDirInfo{JoinAll({programdata, "Quillmesh", "Logs"}), source};
  const std::string local = base::Getenv("LOCALAPPDATA");
  if (!local.empty()) return LogDirInfo{JoinAll({local, "Quillmesh", "Logs"}), source};
  auto home = base::UserHomeDir();
  if (!home) return Fail("$HOME is not defined");
  return LogDirInfo{JoinAll({*home, "AppData", "Local", "Quillmesh", "Logs"}), source};
}

Result<std::string> logDir() {
  QM_TRY(const LogDirInfo info, LogDir());
  return info.dir;
}

Result<std::string> resolveLogPath(const std::string& file_name) {
  QM_TRY(const std::string dir, logDir());
  // LogDir only computes a name; the folder is made here. A failure returns before StartLogger
  // runs, so the current sink stays in place.
  QM_CHECK(base::MkdirAll(dir, 0755));
  return base::JoinPath(dir, file_name);
}

Result<std::string> LoggerSetup::Rotating(const std::string& path) const {
  StartLogger(*this, path, 10, 5, true, 0600);
  LogDirLine();
  base::Logf("[logging] writing to {} (10MB rotation x 5 backups, gzip)", path);
  return path;
}

Result<std::string> LoggerSetup::CLIRotating(const std::string& path) const {
  // The link handler appends its child's output to the same file with 0644.
  StartLogger(*this, path, 5, 3, false, 0644);
  LogDirLine();
  base::Logf("[cli] writing to {} (5MB rotation x 3 backups, gzip)", path);
  return path;
}

Result<std::string> LoggerSetup::Daemon() const {
  QM_TRY(const std::string path, resolveLogPath("daemon.log"));
  return Rotating(path);
}

Result<std::string> LoggerSetup::Tray() const {
  QM_TRY(const std::string path, resolveLogPath("tray.log"));
  return Rotating(path);
}

Result<std::string> LoggerSetup::ScreenshareHelper() const {
  QM_TRY(const std::string path, resolveLogPath("screenshare-helper.log"));
  return Rotating(path);
}

Result<std::string> LoggerSetup::ScreenshareWorker() const {
  QM_TRY(const std::string path, resolveLogPath("screenshare-worker.log"));
  return Rotating(path);
}

Result<std::string> LoggerSetup::CLI() const {
  QM_TRY(const std::string path, resolveLogPath("cli.log"));
  return CLIRotating(path);
}

Result<std::string> SetupDaemon() { return LoggerSetup{}.Daemon(); }
Result<std::string> SetupTray() { return LoggerSetup{}.Tray(); }
Result<std::string> SetupCLI() { return LoggerSetup{}.CLI(); }
Result<std::string> SetupScreenshareHelper() { return LoggerSetup{}.ScreenshareHelper(); }
Result<std::string> SetupScreenshareWorker() { return LoggerSetup{}.ScreenshareWorker(); }

void Stop() {
  std::shared_ptr<RotatingWriter> w;
  {
    std::lock_guard lk(theLog.mu);
    // Moving the pointer out under the lock leaves theLog empty, so a second Stop returns early
    // and currentRotator gives nullptr from here on.
    w = std::move(theLog.writer);
  }
  if (!w) return;
  // Has to come before the reset: while the old sink is installed, its copy keeps the writer alive
  // and the file open.
  base::SetLogSink(WriteStderr);
  // The sink's copy went with it; this is the last hold, so the writer
  // closes its file and joins its thread here, outside the sink's lock.
  w.reset();
}

// The result is a hold of its own. A caller that keeps it past Stop puts off the closing of the
// file until it lets go.
std::shared_ptr<RotatingWriter> currentRotator() {
  std::lock_guard lk(theLog.mu);
  return theLog.writer;
}

}  // namespace qmesh::logging
