// The platform's own services of the server.
#include "client/internal/vnc/services.h"

#include "client/internal/vnc/input_compositor.h"
#include "client/internal/vnc/security.h"
#include "client/internal/vnc/server_hooks.h"
#include "platform/input/input.h"

namespace qmesh::vnc {

namespace pi = platform::input;

// Builds the table of callables from which the Server constructor fills the services its caller
// left empty. Pointer position and motion look for a compositor target at each call and fall back
// to the platform's input functions without one. The cursor reader is made once per table and
// lives as long as the captureCursor closure holding it.
Services SystemServices() {
  auto cursor = std::make_shared<CursorReader>();
  return Services{
      .listen = PlatformListen,
      .accept = PlatformAccept,
      .unixNanoNow =
          [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
      .cursorPos = []() -> Result<std::pair<int, int>> {
        if (auto t = platform::compositor::ThreadTarget()) return compositorCursorPos(*t);
        return pi::GetCursorPos();
      },
      .openPointerMotion = []() -> PointerMotionWait {
        if (auto t = platform::compositor::ThreadTarget()) return compositorPointerMotion(*t);
        auto w = pi::MotionWatch::Open();
        if (!w) return nullptr;
        // Shared, so copies of the returned closure use the same watch and the last one releases
        // it.
        std::shared_ptr<pi::MotionWatch> watch = std::move(*w);
        return [watch](int timeoutMs, int wakeFd) { return watch->Wait(timeoutMs, wakeFd); };
      },
      .captureCursor = [cursor] { return cursor->Read(); },
      .randomBytes = SystemRandomBytes,
  };
}

}  // namespace qmesh::vnc
