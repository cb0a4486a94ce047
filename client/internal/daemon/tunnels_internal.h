// Inside the service: what each live entry of the tunnel manager runs
// beside its tunnel. The manager's tests hand it stand-ins; nothing else
// changes them.
#pragma once

#include <functional>
#include <string>

#include "client/internal/daemon/deps.h"

namespace qmesh::daemon {

struct EntryTasks {
  std::function<TaskPtr(const ConfigPtr&, const TunnelPtr&)> firewallSync;
  std::function<TaskPtr(const ConfigPtr&, const StopPtr&)> heartbeat;
  // Drops an agent's cached firewall rules, statuses and managed flag once
  // its entry is gone.
  std::function<void(const std::string& agent_id)> dropFirewallCaches;
};

// The service's own: the firewall sync, the heartbeat and the firewall caches.
EntryTasks serviceEntryTasks();

// Replaces the entry tasks for its lifetime (tests of the manager); entries
// started before keep the tasks they have.
class ScopedEntryTasks {
 public:
  explicit ScopedEntryTasks(EntryTasks t);
  ~ScopedEntryTasks();
  ScopedEntryTasks(const ScopedEntryTasks&) = delete;
  ScopedEntryTasks& operator=(const ScopedEntryTasks&) = delete;

 private:
  EntryTasks saved_;
};

}  // namespace qmesh::daemon
