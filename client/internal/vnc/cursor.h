// Turning a platform cursor image into a CursorShape.
#pragma once

#include <optional>

#include "client/internal/vnc/producer.h"

namespace qmesh::vnc {

// From premultiplied ARGB pixels: colour un-premultiplied with alpha 255,
// drawn where alpha is at least 128; none outside 1..256 on either side.
std::optional<CursorShape> cursorFromImage(int w, int h, int xhot, int yhot, int x, int y, const uint32_t* argb,
                                           size_t n);

}  // namespace qmesh::vnc
