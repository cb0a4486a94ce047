// A running backend for the life of a test fixture: the service's state and
// hook tables the fixture's tests work on, fresh for each fixture.
#pragma once

#include "client/internal/daemon/backend.h"

namespace qmesh::daemon::testing {

// A backend of the fixture's own (with the options given, if any), or
// another fixture's, so both fixtures' fakes stand behind the backend the
// test works on. Gives the fixture the backend's own hook tables to change.
class RunningBackend {
 public:
  RunningBackend() { own(Backend::Options{}); }
  explicit RunningBackend(Backend::Options options) { own(std::move(options)); }
  explicit RunningBackend(Backend& shared) : backend_(&shared) {}
  Backend& backend() { return *backend_; }
  Deps& deps() { return *backend_->DepsTable(); }
  AgentDeps& agentDeps() { return *backend_->AgentDepsTable(); }

 private:
  void own(Backend::Options options) {
    own_ = std::make_unique<Backend>(std::move(options));
    backend_ = own_.get();
  }
  std::unique_ptr<Backend> own_;
  Backend* backend_ = nullptr;
};

}  // namespace qmesh::daemon::testing
