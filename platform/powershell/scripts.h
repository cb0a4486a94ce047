// The scripts the powershell stand-in knows, one function each.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qmesh::powershell {

// The connection-manager script (-File path and its parameters): never
// returns when the window starts; nullopt when the file is not that script.
std::optional<int> RunManageScript(const std::string& script_path, const std::vector<std::string>& script_args);

}  // namespace qmesh::powershell
