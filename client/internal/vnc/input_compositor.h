// The input target, pointer watch and cursor shape of a GNOME desktop on
// Wayland, all from the remote-desktop session the capture shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/internal/vnc/services.h"
#include "client/internal/vnc/vnc.h"
#include "platform/compositor/compositor.h"

namespace qmesh::vnc {

std::shared_ptr<Input> newCompositorInput(const platform::compositor::Target& t);
// The pointer's position on the stream, from its cursor metadata;
// ErrPointerNotShownYet before the stream's first, as the corner it would
// read as is no position, and the move from it no local user's.
Result<std::pair<int, int>> compositorCursorPos(const platform::compositor::Target& t);
extern const Error ErrPointerNotShownYet;
// A wait that is true once the stream's cursor moved.
PointerMotionWait compositorPointerMotion(const platform::compositor::Target& t);
// The stream's cursor shape at its position; none before one arrived. The
// caller serialises calls with one cache.
std::optional<CursorShape> compositorCursor(const platform::compositor::Target& t, CompositorCursorCache& cache);

}  // namespace qmesh::vnc
