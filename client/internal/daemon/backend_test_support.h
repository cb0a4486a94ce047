// A running backend for the life of a test fixture: the service's state and
// hook tables the fixture's tests work on, fresh for each fixture.
#pragma once

#include "client/internal/daemon/backend.h"

namespace qmesh::daemon::testing {

// Without options: inside a fixture whose backend runs already, that outer
// one, so both fixtures' fakes stand behind the backend the test works on;
// else a backend of the fixture's own, made the running one. With options:
// always a backend of its own (the running one if none runs), so a second
// fixture of the same kind gets state of its own. Gives the fixture the
// backend's own hook tables to change.
class RunningBackend {
 public:
  RunningBackend() {
    if (Backend* outer = Backend::Running())
      backend_ = outer;
    else
      own(Backend::Options{});
  }
  explicit RunningBackend(Backend::Options options) { own(std::move(options)); }
  Backend& backend() { return *backend_; }
  Deps& deps() { return *backend_->DepsTable(); }
  AgentDeps& agentDeps() { return *backend_->AgentDepsTable(); }

 private:
  void own(Backend::Options options) {
    own_ = std::make_unique<Backend>(std::move(options));
    own_->Enter();
    backend_ = own_.get();
  }
  std::unique_ptr<Backend> own_;
  Backend* backend_ = nullptr;
};

}  // namespace qmesh::daemon::testing
