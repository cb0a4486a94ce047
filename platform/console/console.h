// The process's console: attaching to the parent's console, the standard
// handles, and console control events (Ctrl+C, close).
//
// On Linux a process is "attached" when one of its standard streams is a
// terminal; handles stand for descriptors, and the control events are SIGINT
// (Ctrl+C) and SIGTERM (close).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace qmesh::platform::console {

// A standard handle. Zero is the null handle and -1 the invalid one, as on
// Windows; the stand-in's handles are offset so neither ever names a descriptor.
using Handle = std::intptr_t;
inline constexpr Handle kNullHandle = 0;
inline constexpr Handle kInvalidHandle = -1;

enum class StdStream { Input, Output, Error };

// AttachConsole(ATTACH_PARENT_PROCESS): true when the process now has a console.
bool AttachParentConsole();

// GetStdHandle: the stream's handle, kNullHandle when the process has none.
Result<Handle> GetStdHandle(StdStream stream);

// Points the process's standard stream at the handle (a file object named
// "stdin", "stdout" or "stderr").
Status BindStdStream(StdStream stream, Handle handle);

// Reads one line from the console's input without echoing it (the line end
// is not part of the answer). `prompt` runs once echo is off, so nothing
// typed after the prompt shows. Echo comes back on every way out, also when
// Ctrl+C or a close ends the process during the read. Standard input that is
// not a console fails (after the prompt).
Result<std::string> ReadPassword(const std::function<void()>& prompt = {});

// Logoff stands for SIGHUP (the session going away); only handlers that ask
// for it take it.
enum class CtrlEvent { Interrupt, Close, Logoff };

// Delivers console control events to `fn` on a task of its own while alive;
// the previous handling is restored afterwards. `fn` must not block for long.
class ScopedCtrlHandler {
 public:
  explicit ScopedCtrlHandler(std::function<void(CtrlEvent)> fn, bool logoff = false);
  ~ScopedCtrlHandler();
  ScopedCtrlHandler(const ScopedCtrlHandler&) = delete;
  ScopedCtrlHandler& operator=(const ScopedCtrlHandler&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qmesh::platform::console
