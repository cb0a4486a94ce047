// Starting the worker and the helper in the console session: where the
// programs lie, the per-start worker token and IPC names, the environment
// blocks, and the worker's exit signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "platform/process/process.h"

namespace qmesh::workerauth {
class TokenSlot;
}

namespace qmesh::screenshare {

inline constexpr const char* kWorkerFileName = "qmesh-screenshare-worker";
inline constexpr const char* kHelperFileName = "qmesh-screenshare-helper";
inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

// Where the two programs lie: beside the running main program, whose full
// path `self` gives. The service's are beside its own path; tests build
// theirs beside a folder of their own.
class Programs {
 public:
  using SelfPath = std::function<Result<std::string>()>;
  explicit Programs(SelfPath self) : self_(std::move(self)) {}
  std::string WorkerExePath() const;
  std::string HelperExePath() const;
  // True only when the program's path can be examined and is not a folder.
  bool WorkerInstalled() const;
  bool HelperInstalled() const;

 private:
  SelfPath self_;
};
// Beside the running program.
Programs SystemPrograms();
// Whether the running program has the worker beside it.
bool WorkerInstalled();

// Names from the worker's session and the first 8 characters of `key`.
std::string PipeName(uint32_t session, std::string_view key);
std::string SharedSectionName(uint32_t session, std::string_view key);
std::pair<std::string, std::string> ComputeIPCNames(uint32_t session, std::string_view key);

class EnvVar {
 public:
  constexpr explicit EnvVar(const char* name) : name_(name) {}
  std::string KV(std::string_view value) const { return std::string(name_) + "=" + std::string(value); }
  const char* name() const { return name_; }

 private:
  const char* name_;
};
inline constexpr EnvVar EnvWorkerAuthToken{"QMESH_WORKER_AUTH_TOKEN"};
inline constexpr EnvVar EnvHelperPipe{"QMESH_HELPER_PIPE"};
inline constexpr EnvVar EnvHelperShm{"QMESH_HELPER_SHM"};
inline constexpr EnvVar EnvHelperAuth{"QMESH_HELPER_AUTH"};
inline constexpr EnvVar EnvHelperExpectedWorkerPid{"QMESH_HELPER_EXPECTED_WORKER_PID"};

// Units of a native block are walked at most this far for its ending pair.
inline constexpr size_t kEnvBlockWalkLimit = 524288;

// `entry` in front of a native block (may be null) ending in two zero units.
Result<std::u16string> augmentEnvBlock(const char16_t* block, std::string_view entry);
// `entry` in front of a block in list form (its final zero replaced).
Result<std::u16string> augmentEnvBlockSlice(std::u16string_view list, std::string_view entry);
std::u16string mustUTF16Ptr(std::string_view fixed);

// The worker's exit signal: one value (the wait's error, or none), then closed.
class ExitSignal {
 public:
  void Deliver(std::optional<Error> err);
  // True once closed; false when `ctx` ended first.
  bool Wait(const base::Context& ctx);
  bool WaitFor(std::chrono::steady_clock::duration d);
  std::optional<Error> Value();
  // Closes the signal without a value; a later Deliver is dropped.
  void Forget();
  bool Forgotten();

 private:
  bool forgotten_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<Error> err_;
};

struct ProcessRecord {
  std::string path;
  std::vector<std::string> args;  // kept with the record, not used to start
  std::shared_ptr<platform::process::Process> process;
  // The IPC names the process was given: its session and their key (the
  // random text the names carry, fresh for every worker start).
  uint32_t session = kNoSession;
  std::string ipcKey;
};
// The record as log lines show it ("<nil>" for none).
std::string FormatRecord(const ProcessRecord* r);

struct WorkerStart {
  std::shared_ptr<ProcessRecord> record;
  std::shared_ptr<ExitSignal> done;
  std::string token;
};

// Starts the worker with a fresh token, installed in `workerToken` first;
// its waiter runs in `tasks` (a group that is stopping fails the start and
// the worker is ended again). It is given the helper's names when
// `programs` has the helper.
Result<WorkerStart> spawnWorkerInConsoleSession(uint32_t session, const std::string& path, int port,
                                                workerauth::TokenSlot& workerToken, base::TaskGroup& tasks,
                                                const Programs& programs);
// Starts the helper beside the worker `workerPid` with that worker's token and names.
Result<std::shared_ptr<ProcessRecord>> spawnHelperInConsoleSession(uint32_t session, const std::string& path,
                                                                   const std::string& token,
                                                                   const std::string& ipcKey, uint32_t workerPid);

}  // namespace qmesh::screenshare
