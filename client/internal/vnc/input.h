// The SendInput injection target of viewers' events.
#pragma once

#include <map>

#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

// Reads the primary screen's size once and never fails.
Result<std::shared_ptr<Input>> NewInput();

// The table from X keysym to Windows virtual-key code that the local
// target uses; the helper input sends keys by it too.
std::map<uint32_t, uint16_t> KeysymVKTable();

}  // namespace qmesh::vnc
