// The screen-share commands' pieces that stand on their own: the enable
// body, the password read and the age of a pending request.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::cmd {

inline constexpr int kScreenSharePort = 9876;
// The longest password line read from a non-terminal standard input.
inline constexpr size_t kPasswordLineMax = 64 * 1024;

// DISPLAY, XAUTHORITY and XDG_RUNTIME_DIR as "display", "xauthority" and
// "xdg_runtime_dir", each left out when empty.
base::Json buildEnableRequestBody(const std::function<std::string(const char*)>& getenv);

// One line of at most kPasswordLineMax bytes without its trailing CR and LF;
// end of input before any byte gives "".
Result<std::string> readPasswordLine(std::istream& in);

// The time since a request arrived, rounded to the second: "45s", "2m5s",
// "1h0m0s".
std::string pendingAge(std::chrono::nanoseconds elapsed);

}  // namespace qmesh::cmd
