// Desktops as the capture and input stand-ins see them: each thread is set to
// one X display (by name), the process's DISPLAY unless it switched.
#pragma once

#include <string>

namespace qmesh::platform::desktop {

// The display the calling thread works on ("" before any switch means DISPLAY).
std::string ThreadDisplay();
// Moves the calling thread to another display (SetThreadDesktop).
void SetThreadDisplay(const std::string& name);

}  // namespace qmesh::platform::desktop
