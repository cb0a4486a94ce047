// The desktop seam on the platform's desktops: a desktop is opened by name
// (the console session's "Default" or "Winlogon" through the session
// broker), the operation's thread is set to it, the screen copy and the
// display size come from the capture stand-in and the records go through
// the SendInput stand-in on that desktop's display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/internal/daemon/sharing/sysdesktop.h"
#include "platform/desktop/desktop.h"

namespace qmesh::daemon::sharing {

// Opens a desktop by name; an error is the system's reason (the caller adds
// "OpenDesktopW: ").
using DesktopOpener = std::function<Result<platform::desktop::HDESK>(const std::string& name, uint32_t access)>;

// The console session's desktops; unsupported where no session broker keeps
// desktops.
std::shared_ptr<DesktopPlatform> NewConsoleDesktopPlatform();
// The same steps over another way of opening a desktop (a display of a
// test's own).
std::shared_ptr<DesktopPlatform> NewDesktopPlatform(DesktopOpener open);

}  // namespace qmesh::daemon::sharing
