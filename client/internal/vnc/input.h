// The SendInput injection target of viewers' events.
#pragma once

#include "client/internal/vnc/keys.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

// Reads the primary screen's size once and never fails.
Result<std::shared_ptr<Input>> NewInput();

}  // namespace qmesh::vnc
