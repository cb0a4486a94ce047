// Starting external programs. The Windows programs the client starts (netsh,
// reg, certutil, powershell, rundll32) have Linux stand-ins built as programs
// of the same name beside our own executables; a bare name is looked up in
// the folder of the running executable first, then in PATH, as Windows finds
// programs beside the executable before the system folder.
#pragma once

#include <chrono>
#include <map>
#include <optional>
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

// Full path of a program as the lookup above finds it, or nullopt.
std::optional<std::string> LookPath(const std::string& name);

// Full path of the running executable.
Result<std::string> ExecutablePath();
// Folder of the running executable.
std::string ExecutableDir();

}  // namespace qmesh::platform::exec
