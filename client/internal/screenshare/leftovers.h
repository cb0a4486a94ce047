// What a service run leaves when it is killed: the workers and helpers it
// started (nothing watches them any more) and the helper's section and pipe
// lock. Each run keeps a record of its live processes in the service's data
// folder, one file per run; the next run ends the processes of runs that
// have ended, after checking each one's start time and program, and removes
// the IPC names that nobody holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/filemapping/filemapping.h"
#include "platform/pipe/pipe.h"

namespace qmesh::screenshare {

// A process as the record names it. `start` is the kernel's start time (in
// clock ticks since boot), which tells it from a later one with its pid.
struct RecordedProcess {
  pid_t pid = 0;
  uint64_t start = 0;
  std::string exe;
  std::string role;  // "worker" or "helper"
  uint32_t session = 0;
  std::string key;  // the IPC names' key; empty for none
  bool operator==(const RecordedProcess&) const = default;
};

struct RunRecord {
  RecordedProcess service;
  std::vector<RecordedProcess> processes;
  bool operator==(const RunRecord&) const = default;
};

std::string EncodeRunRecord(const RunRecord& r);
Result<RunRecord> DecodeRunRecord(std::string_view text);

// Whether `pid` is still the process the record names (same start, same program).
bool SameProcess(const RecordedProcess& p);

// Ends the recorded process with SIGKILL when it is still that process, and
// waits (at most `limit`) for its end. False when it is still there.
bool EndRecordedProcess(const RecordedProcess& p, std::chrono::milliseconds limit);

// IPC names are "QMeshScreen-<session>-<key>" with an 8-hex-digit key.
bool IsIpcName(std::string_view leaf);
// Where the files of the IPC names lie: the sessions' section folders and
// the pipes' folder (the platform's unless a test names its own).
struct IpcFolders {
  std::string sections = platform::filemapping::kShmRoot;
  std::string pipes = platform::pipe::pipeRoot;
};
// Removes the section, the pipe lock and a left socket of (session, key)
// when no live process holds them. True when none of them is left.
bool RemoveIpcLeftovers(uint32_t session, std::string_view key, const IpcFolders& folders = {});
// The same for every IPC name of our pattern in the section and pipe folders.
void SweepIpcLeftovers(const IpcFolders& folders = {});

// The record of this run, written through on every change.
class RunLedger {
 public:
  // `folder`: where the runs' records live (created 0700 when needed);
  // `ipc`: where the names an earlier run left lie.
  explicit RunLedger(std::string folder, IpcFolders ipc = {});
  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  // Ends what runs that have ended left behind and drops their records;
  // the records of runs still alive are left alone.
  void ReapEarlierRuns();
  void Add(pid_t pid, const std::string& exe, const std::string& role, uint32_t session, const std::string& key);
  void Remove(pid_t pid);
  // Drops this run's record (an orderly end).
  void Close();

 private:
  void WriteLocked();
  const std::string folder_;
  const IpcFolders ipc_;
  std::mutex mu_;
  std::optional<RunRecord> record_;  // none when this process cannot be described
  std::string path_;
};

}  // namespace qmesh::screenshare
