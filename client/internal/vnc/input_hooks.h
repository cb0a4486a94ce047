// The platform calls of the SendInput target, replaceable by tests.
#pragma once

#include <functional>
#include <span>

#include "platform/input/input.h"

namespace qmesh::vnc {

extern std::function<Result<uint32_t>(std::span<const platform::input::INPUT>)> sendInputFunc;
extern std::function<int(int)> getSystemMetricsFunc;

}  // namespace qmesh::vnc
