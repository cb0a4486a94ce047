// The frame producer's hand-over to the connection and the cursor seam.
#pragma once

#include "client/internal/vnc/queue.h"
#include "client/internal/vnc/server_impl.h"

namespace qmesh::vnc {

struct ProducerLink {
  BoundedQueue<std::vector<uint8_t>> frameQ{1};
  std::function<void()> endConn;  // ends the connection (its reader then fails)
};

// One captured mouse pointer.
struct CursorShape {
  int Width = 0, Height = 0, HotspotX = 0, HotspotY = 0, ScreenX = 0, ScreenY = 0;
  std::vector<uint8_t> PixBGRA, AndMask;
  bool Usable() const {
    return Width >= 1 && Height >= 1 && PixBGRA.size() >= size_t(Width) * Height * 4 &&
           AndMask.size() >= size_t(Height) * ((Width + 7) / 8);
  }
};

// The current pointer shape (replaceable for tests).
extern std::function<std::optional<CursorShape>()> captureCursor;

}  // namespace qmesh::vnc
