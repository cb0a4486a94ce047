// The frame producer's hand-over to the connection and the cursor seam.
#pragma once

#include "client/internal/vnc/cursor.h"
#include "client/internal/vnc/queue.h"
#include "client/internal/vnc/server_impl.h"

namespace qmesh::vnc {

struct ProducerLink {
  BoundedQueue<std::vector<uint8_t>> frameQ{1};
  std::function<void()> endConn;  // ends the connection (its reader then fails)
};

}  // namespace qmesh::vnc
