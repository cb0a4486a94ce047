// A running backend for the life of a test fixture: the service's state the
// fixture's tests reach through the free functions, fresh for each fixture.
#pragma once

#include "client/internal/daemon/backend.h"

namespace qmesh::daemon::testing {

// Takes the running slot unless a backend runs already (a fixture inside
// another shares the outer one's).
class RunningBackend {
 public:
  RunningBackend() : RunningBackend(Backend::Options{}) {}
  explicit RunningBackend(Backend::Options options) : backend_(std::move(options)) { backend_.Enter(); }
  Backend& backend() { return backend_; }

 private:
  Backend backend_;
};

}  // namespace qmesh::daemon::testing
