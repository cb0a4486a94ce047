// A running backend for the life of a test fixture: the service's state and
// hook tables the fixture's tests work on, fresh for each fixture.
#pragma once

#include "client/internal/daemon/backend.h"

namespace qmesh::daemon::testing {

// A backend of the fixture's own, made the running one; or, inside a
// fixture whose backend runs already, that outer one (the inner fixture's
// options unused), so both fixtures' fakes stand behind the backend the
// test works on. Gives the fixture the backend's own hook tables to change.
class RunningBackend {
 public:
  RunningBackend() : RunningBackend(Backend::Options{}) {}
  explicit RunningBackend(Backend::Options options) {
    if (Backend* outer = Backend::Running()) {
      backend_ = outer;
    } else {
      own_ = std::make_unique<Backend>(std::move(options));
      own_->Enter();
      backend_ = own_.get();
    }
  }
  Backend& backend() { return *backend_; }
  Deps& deps() { return *backend_->DepsTable(); }
  AgentDeps& agentDeps() { return *backend_->AgentDepsTable(); }

 private:
  std::unique_ptr<Backend> own_;
  Backend* backend_ = nullptr;
};

}  // namespace qmesh::daemon::testing
