// Inside daemonauth: the replaceable steps of the token-file replacement.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::daemonauth {

extern const char* const kTokenFileSDDL;

struct MoveSteps {
  // The pause between move attempts (50 ms).
  std::function<void(std::chrono::milliseconds)> sleepBetweenMoves;
  // MoveFileEx with replace-existing and write-through.
  std::function<Status(const std::string&, const std::string&)> moveFileReplace;
};
// The real pause and move.
MoveSteps DefaultMoveSteps();

// RotateTokenFile with the given steps.
Result<std::string> rotateTokenFile(const std::string& path, const MoveSteps& steps);

}  // namespace qmesh::daemonauth
