// The SendInput injection target of viewers' events.
#pragma once

#include <functional>
#include <span>

#include "client/internal/vnc/keys.h"
#include "client/internal/vnc/vnc.h"
#include "platform/input/input.h"

namespace qmesh::vnc {

// The platform calls of the SendInput target.
struct InputServices {
  std::function<Result<uint32_t>(std::span<const platform::input::INPUT>)> sendInput;
  std::function<int(int)> systemMetrics;  // GetSystemMetrics
};
InputServices SystemInputServices();

// Reads the primary screen's size once and never fails. On a GNOME desktop
// on Wayland the target is its compositor's, which takes no services.
Result<std::shared_ptr<Input>> NewInput(const InputServices& services = SystemInputServices());

}  // namespace qmesh::vnc
