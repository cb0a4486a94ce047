// Inside the service: what the tunnel manager's tests use to hand it
// stand-ins for the entry tasks, and the service's housekeeping of the
// tunnel store and the external tunnel program.
#pragma once

#include <chrono>
#include <string>

#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

// Replaces the entry tasks for its lifetime (tests of the manager); entries
// started before keep the tasks they have.
class ScopedEntryTasks {
 public:
  ScopedEntryTasks(TunnelManager& m, EntryTasks t);
  ~ScopedEntryTasks();
  ScopedEntryTasks(const ScopedEntryTasks&) = delete;
  ScopedEntryTasks& operator=(const ScopedEntryTasks&) = delete;

 private:
  TunnelManager& m_;
  EntryTasks saved_;
};

// Removes from `dir` the temporary files this program's writers leave when
// killed mid-write (".<record>.json.<hex>.tmp", ".write-test-<pid>"), when
// they are regular files last changed more than `min_age` ago. Anything else
// stays. Returns how many went.
int removeStaleTempFiles(const std::string& dir, std::chrono::seconds min_age = std::chrono::seconds(60));

// The production value of the external tunnel program's stop.
void stopTunnelHelperDefault();

}  // namespace qmesh::daemon
