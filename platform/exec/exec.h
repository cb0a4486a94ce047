// Starting external programs. The Windows programs the client starts (netsh,
// reg, certutil, powershell, rundll32) have Linux stand-ins built as programs
// of the same name beside our own executables; a bare name is looked up in
// the folder of the running executable first, then in PATH, as Windows finds
// programs beside the executable before the system folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmesh::platform::exec {

struct Options {
  // Extra environment for the child only (added to ours).
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_data;
  // Killed when this ends (nullopt: waits for the child).
  std::optional<base::Context> ctx;
  // On Windows: hidden window, no console. Kept for the callers' intent.
  bool no_window = true;
};

struct Outcome {
  std::string output;  // standard output (and standard error when combined)
  int exit_code = -1;  // -1 when it did not run or was killed
  // "exit status N" (Go's wording) for a non-zero exit, or why it did not run.
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// Runs the program and collects standard output and standard error together.
Outcome CombinedOutput(const std::string& name, const std::vector<std::string>& args, const Options& opts = {});
// Runs the program and collects standard output only (standard error is dropped).
Outcome Output(const std::string& name, const std::vector<std::string>& args, const Options& opts = {});

// A program started without waiting for it: standard input and output on
// /dev/null, standard error collected in memory.
class Child {
 public:
  Child(pid_t pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t Pid() const { return pid_; }
  // Reads standard error to its end and reaps the child; `output` holds what
  // it wrote there. Call once.
  Outcome Wait();
  // The same, but gives up once `stop` is requested (seen within a tenth of
  // a second): nullopt then, and the child is left to run on, never waited
  // for by this object.
  std::optional<Outcome> Wait(std::stop_token stop);

 private:
  pid_t pid_;
  int stderr_fd_;
  bool reaped_ = false;
  bool let_go_ = false;
};

Result<std::unique_ptr<Child>> StartCollectingStderr(const std::string& name, const std::vector<std::string>& args,
                                                     const Options& opts = {});
// Starts a program (all three standard streams on /dev/null) and does not
// wait: it runs as the child of a short-lived intermediate process, which is
// reaped at once, so the system reaps the program and no thread of ours
// waits for it. The pid is the program's own.
Result<pid_t> StartDetached(const std::string& name, const std::vector<std::string>& args, const Options& opts = {});

// Full path of a program as the lookup above finds it, or nullopt.
std::optional<std::string> LookPath(const std::string& name);

// Full path of the running executable.
Result<std::string> ExecutablePath();
// Folder of the running executable.
std::string ExecutableDir();

}  // namespace qmesh::platform::exec
