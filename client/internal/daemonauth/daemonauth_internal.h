// Inside daemonauth: the replaceable steps of the token-file replacement.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::daemonauth {

extern const char* const kTokenFileSDDL;
// The pause between move attempts (50 ms).
extern std::function<void(std::chrono::milliseconds)> sleepBetweenMoves;
// MoveFileEx with replace-existing and write-through.
extern std::function<Status(const std::string&, const std::string&)> moveFileReplace;

}  // namespace qmesh::daemonauth
