// The desktop seam on an X display: each named desktop is an X display
// (the console session's "Default" and "Winlogon"), the thread's desktop is
// its own X connection, the screen copy reads the root window and input
// records become XTest events.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/internal/daemon/sharing/sysdesktop.h"

namespace qmesh::daemon::sharing {

// Finds the X display ("host:N") of a desktop name; ErrSystemHelperUnsupported
// when the platform has none for it.
using DisplayResolver = std::function<Result<std::string>(const std::string& desktop)>;

std::shared_ptr<DesktopPlatform> NewX11DesktopPlatform(DisplayResolver resolve);

}  // namespace qmesh::daemon::sharing
