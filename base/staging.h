// The folder where the signed-in user's programs stage the scripts and icons
// they hand to a helper: one the user owns and may write, that nobody else
// may swap a file in.
#pragma once

#include <string>

#include "base/error.h"

namespace qmesh::base {

// TEMP, else TMP (made when missing), else XDG_RUNTIME_DIR, else a private
// folder "quillmesh-<uid>" under `private_parent` made 0700 for the purpose.
// A folder the user cannot write is passed over; the chosen one must be a
// folder that others may not write to, unless it has the sticky bit.
Result<std::string> UserStagingDir(const std::string& private_parent = "/tmp");

}  // namespace qmesh::base
