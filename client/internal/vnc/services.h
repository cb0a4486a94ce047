// What the server takes from the platform: listener and accept, the pointer's
// position, motion notices and shape, the clock of pointer handling and the
// random source of VNC authentication. The program (or the host) that builds
// a server hands in SystemServices(); tests hand their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "client/internal/vnc/cursor.h"

namespace qmesh::vnc {

// A wait (timeout in ms or -1, a wake descriptor) that is true once the
// pointer moved.
using PointerMotionWait = std::function<Result<bool>(int timeoutMs, int wakeFd)>;

struct Services {
  // Binds and listens on "host:port"; returns the socket.
  std::function<Result<int>(const std::string& address)> listen;
  // Accepts one connection of a listening socket.
  std::function<Result<int>(int listenFd)> accept;
  // Unix ns: the clock of pointer handling and the local-pointer watcher.
  std::function<int64_t()> unixNanoNow;
  // Where the pointer is on the screen (GetCursorPos).
  std::function<Result<std::pair<int, int>>()> cursorPos;
  // Pointer-motion notices for the watcher; none when the platform has no
  // such notices (the watcher then polls).
  std::function<PointerMotionWait()> openPointerMotion;
  // The current pointer shape.
  std::function<std::optional<CursorShape>()> captureCursor;
  // The secure random source (VNC authentication's challenge).
  std::function<Status(uint8_t* p, size_t n)> randomBytes;
};

// The platform's own: one pointer-shape reader per call, shared by the
// server's connections.
Services SystemServices();

}  // namespace qmesh::vnc
