// The session supervisor: keeps one worker, and beside it one helper,
// running in the session that owns the console. It follows the service's
// session-change notifications, polls the console session every 3 s and
// retries starts while no console session is usable; it restarts the worker
// 2 s after it ends and never restarts the helper alone. Every outcome is a
// line in the service's log. It owns the tasks it starts; they are joined
// before Run returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/screenshare/leftovers.h"
#include "client/internal/screenshare/spawn.h"

namespace qmesh::workerauth {
class TokenSlot;
}

namespace qmesh::screenshare {

struct sessionEntry {
  uint32_t ID = 0;
  uint32_t State = 0;
};

// "Active", "Connected", ... "Init", else "Unknown(%d)".
std::string stateName(uint32_t state);
// The console session when the enumeration lists it; kNoSession for none.
Result<uint32_t> resolveConsoleSession();
Result<std::vector<sessionEntry>> listSessions();
void dumpSessions(const std::string& label);

class Supervisor {
 public:
  // `workerToken`: the slot the service's worker routes check, set for
  // every worker start. `runFolder`: where the record of this run's
  // processes is kept, for the next run to end what a killed one left
  // (empty: no record). `programs`: where the worker and helper lie.
  Supervisor(int daemonPort, std::shared_ptr<workerauth::TokenSlot> workerToken, Programs programs,
             std::string runFolder = "");
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until `ctx` ends; the helper and then the worker are killed and
  // every task joined before it returns. Never fails.
  Status Run(const base::Context& ctx);
  // One session-change notification, handled before it returns.
  void HandleSessionChange(uint32_t eventType, uint32_t sessionID);

 private:
  void tryStartWorker();
  void scheduleRetrySpawnLocked();
  void retrySpawnLoop(const base::Context& ctx);
  void consolePollLoop(const base::Context& ctx);
  bool pollConsoleOnce();
  void terminateWorker();
  // Kills the helper and, with `awaitReap`, waits (bounded) until its waiter
  // has seen the end: there is one helper slot, and a new worker's helper
  // finds it taken until then.
  void terminateHelper(bool awaitReap = true);
  // Notes the end of the worker or the helper of `key`, and removes the IPC
  // names of this run that nobody holds any more.
  void tidyNames(const std::string& key = "", bool worker = false);
  void maybeSpawnHelper(uint32_t session, const std::string& token, const std::string& ipcKey, uint32_t workerPid);

  const int daemonPort_;
  const std::shared_ptr<workerauth::TokenSlot> workerToken_;
  const Programs programs_;
  const std::string workerExe_;
  const bool installed_;

  std::mutex mu_;
  std::condition_variable cv_;  // a worker started, a helper ended, or Run's context ended
  uint32_t sessionID_ = kNoSession;
  std::shared_ptr<ProcessRecord> cmd_;
  std::shared_ptr<ExitSignal> cmdDone_;
  // Every started worker in start order, until Run has seen it end.
  std::deque<std::pair<std::shared_ptr<ProcessRecord>, std::shared_ptr<ExitSignal>>> started_;
  std::shared_ptr<ProcessRecord> helper_;
  std::optional<base::Context> runCtx_;
  bool retryActive_ = false;
  bool stopped_ = false;  // Run has ended: nothing starts any more
  std::once_flag dumpOnceNoConsole_, dumpOnceSpawnFailed_, notInstalledLogOnce_;

  std::unique_ptr<RunLedger> ledger_;
  // The IPC names of this run's workers, until they are gone, and which of
  // the pair still runs: names are only let go once both have ended.
  struct ipcNames {
    uint32_t session;
    std::string key;
    bool worker = true, helper = false;
  };
  std::mutex namesMu_;
  std::vector<ipcNames> names_;

  base::TaskGroup tasks_;
};

// With this run's record folder; the programs beside the running one unless given.
std::unique_ptr<Supervisor> NewSupervisor(int daemonPort, std::shared_ptr<workerauth::TokenSlot> workerToken,
                                          Programs programs = SystemPrograms());

}  // namespace qmesh::screenshare
