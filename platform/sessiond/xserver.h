// The X server behind a display that another program (a display manager)
// started, and the authority file it checks clients against.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::sessiond {

// The number of a local display name (":N" or ":N.S"); nullopt for
// anything else, remote names included.
std::optional<int> DisplayNumber(std::string_view display);

// The file after "-auth" in a NUL-separated command line (/proc/PID/cmdline).
std::optional<std::string> AuthFileOfCommandLine(std::string_view cmdline);

// Whether a NUL-separated command line names display `number` as one of
// its arguments (":N").
bool CommandLineNamesDisplay(std::string_view cmdline, int number);

// The pid of the server listening for display `number`: the peer of a
// connection to its abstract socket, else to /tmp/.X11-unix/XN; failing
// both, a process whose command line names the display and an -auth file.
Result<pid_t> XServerOf(int number);

// The server's own authority file for `display`.
Result<std::string> XServerAuthority(const std::string& display);

// A copy of that file in `dir` (root's, 0600), refreshed on every call: the
// server's own may belong to the user it runs as, whom the service's
// programs cannot read for without file override rights.
Result<std::string> CopyXServerAuthority(const std::string& display, const std::string& dir);

}  // namespace qmesh::sessiond
