#include "client/internal/screenshare/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/screenshare/spawn.h"
#include "platform/filemapping/filemapping.h"
#include "platform/objns/objns.h"
#include "platform/pipe/pipe.h"
#include "platform/process/pidfd.h"

namespace qmesh::screenshare {

namespace fs = std::filesystem;
namespace objns = platform::objns;
namespace process = platform::process;
using process::ProcessExecutable;
using process::ProcessStartTime;

namespace {

// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kRecordLimit = 1 << 20;
constexpr auto kEndWait = std::chrono::seconds(5);

base::Json ProcessJson(const RecordedProcess& p) {
  base::Json j = base::Json::object();
  j["pid"] = static_cast<int64_t>(p.pid);
  j["start"] = p.start;
  j["exe"] = p.exe;
  if (!p.role.empty()) j["role"] = p.role;
  if (!p.key.empty()) {
    j["session"] = p.session;
    j["key"] = p.key;
  }
  return j;
}

Result<RecordedProcess> ProcessOf(const base::Json& j) {
  // As written: the ranges are checked once every field has its type.
  struct Wire {
    int64_t pid = 0;
    base::Json start;
    std::string exe, role;
    int64_t session = 0;
    std::string key;
  };
  static const auto table =
      base::JsonTable<Wire>("RecordedProcess")
          .Int("pid", &Wire::pid)
          .Any("start", &Wire::start)
          .Str("exe", &Wire::exe)
          .Str("role", &Wire::role)
          .Int("session", &Wire::session)
          .Str("key", &Wire::key)
          .Check([](const Wire& w) -> Status {
            if (w.pid <= 0 || w.pid > INT32_MAX) return Failf("run record: pid {} out of range", w.pid);
            if (w.session < 0 || w.session > UINT32_MAX) return Failf("run record: session {} out of range", w.session);
            if (!w.start.is_number_unsigned()) return Fail("run record: start is not a tick count");
            return Ok();
          });
  if (!j.is_object()) return Fail("run record: a process is not an object");
  QM_TRY(const Wire w, table.Read(j));
  return RecordedProcess{static_cast<pid_t>(w.pid), w.start.get<uint64_t>(), w.exe, w.role,
                         static_cast<uint32_t>(w.session), w.key};
}

bool IsHex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes `path` when nobody holds its lock; true when it is not there afterwards.
bool RemoveUnheld(const std::string& path, const std::string& alsoWhileHeld = "") {
  int fd = -1;
  auto probe = objns::ProbeExclusive(path, O_RDONLY, &fd);
  if (!probe) return probe.error().Is(objns::ErrFileNotFound);
  if (*probe == objns::Probe::kHeld) return false;
  // While we hold the lock nobody can take the name: its socket, if any,
  // was left by a holder that has gone.
  if (!alsoWhileHeld.empty()) ::unlink(alsoWhileHeld.c_str());
  objns::UnlinkIfSame(path, fd);
  ::close(fd);
  return true;
}

bool RemovePipeLeftovers(const IpcFolders& folders, const std::string& leaf) {
  const std::string socket = folders.pipes + "/" + leaf;
  return RemoveUnheld(socket + ".lock", socket);
}

bool RemoveSection(const IpcFolders& folders, uint32_t session, const std::string& leaf) {
  return RemoveUnheld(fmt::format("{}/{}/{}", folders.sections, session, leaf));
}

bool ExpectedProgram(const std::string& exe) {
  const std::string leaf = fs::path(exe).filename();
  return leaf == kWorkerFileName || leaf == kHelperFileName;
}

}  // namespace

std::string EncodeRunRecord(const RunRecord& r) {
  base::Json j = base::Json::object();
  j["service"] = ProcessJson(r.service);
  base::Json list = base::Json::array();
  for (const auto& p : r.processes) list.push_back(ProcessJson(p));
  j["processes"] = list;
  return base::ToJSON(j);
}

Result<RunRecord> DecodeRunRecord(std::string_view text) {
  if (text.size() > kRecordLimit) return Fail("run record: too large");
  QM_TRY(base::Json j, base::ParseJSON(text));
  if (!j.is_object()) return Fail("run record: not an object");
  // The kinds first; then the service, then each process.
  struct Wire {
    base::Json service;
    std::vector<base::Json> processes;
  };
  static const auto table =
      base::JsonTable<Wire>("RunRecord")
          .Any("service", &Wire::service, nullptr, "RecordedProcess")
          .ListOf<base::Json>("processes", &Wire::processes, "RecordedProcess",
                              [](const base::Json& p) -> Result<base::Json> { return p; });
  QM_TRY(const Wire w, table.Read(j));
  if (w.service.is_null()) return Fail("run record: no service");
  RunRecord r;
  QM_TRY(r.service, ProcessOf(w.service));
  for (const auto& p : w.processes) {
    QM_TRY(RecordedProcess rp, ProcessOf(p));
    r.processes.push_back(std::move(rp));
  }
  return r;
}

bool SameProcess(const RecordedProcess& p) {
  if (p.pid <= 0) return false;
  auto start = ProcessStartTime(p.pid);
  if (!start || *start != p.start) return false;
  auto exe = ProcessExecutable(p.pid);
  // A program replaced on disk since its start still is that program.
  return exe && (*exe == p.exe || *exe == p.exe + " (deleted)");
}

bool EndRecordedProcess(const RecordedProcess& p, std::chrono::milliseconds limit) {
  // The pidfd pins the process: checked after it is open, a later pid reuse
  // cannot turn the signal onto another process.
  auto fd = process::OpenPidfd(p.pid);
  if (!fd) return fd.error().Is(process::ErrNoSuchProcess);
  if (!SameProcess(p)) return true;  // that process has ended; the pid is someone else's now
  if (auto st = fd->Signal(SIGKILL); !st && !st.error().Is(process::ErrNoSuchProcess)) return false;
  return fd->WaitEnded(limit);
}

bool IsIpcName(std::string_view leaf) {
  constexpr std::string_view prefix = "QMeshScreen-";
  if (!leaf.starts_with(prefix)) return false;
  leaf.remove_prefix(prefix.size());
  const size_t dash = leaf.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
  for (char c : leaf.substr(0, dash))
    if (c < '0' || c > '9') return false;
  return IsHex8(leaf.substr(dash + 1));
}

bool RemoveIpcLeftovers(uint32_t session, std::string_view key, const IpcFolders& folders) {
  if (!IsHex8(key)) return true;  // not a name we make: nothing of ours
  const std::string leaf = fmt::format("QMeshScreen-{}-{}", session, key);
  const bool section = RemoveSection(folders, session, leaf);
  const bool pipe = RemovePipeLeftovers(folders, leaf);
  return section && pipe;
}

void SweepIpcLeftovers(const IpcFolders& folders) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(folders.sections, ec)) {
    const std::string name = dir.path().filename();
    uint32_t session = 0;
    const auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), session);
    if (perr != std::errc() || end != name.data() + name.size()) continue;
    std::error_code ec2;
    for (const auto& e : fs::directory_iterator(dir.path(), ec2)) {
      const std::string leaf = e.path().filename();
      if (IsIpcName(leaf) && RemoveSection(folders, session, leaf) && !fs::exists(e.path()))
        base::Logf("[supervisor] removed section {} that no process holds", e.path().string());
    }
  }
  for (const auto& e : fs::directory_iterator(folders.pipes, ec)) {
    const std::string lock = e.path().filename();
    if (!lock.ends_with(".lock")) continue;
    const std::string leaf = lock.substr(0, lock.size() - 5);
    if (!IsIpcName(leaf)) continue;
    if (RemovePipeLeftovers(folders, leaf) && !fs::exists(e.path()))
      base::Logf("[supervisor] removed pipe lock {} that no process holds", e.path().string());
  }
}

RunLedger::RunLedger(std::string folder, IpcFolders ipc) : folder_(std::move(folder)), ipc_(std::move(ipc)) {
  const pid_t self = ::getpid();
  auto start = ProcessStartTime(self);
  auto exe = ProcessExecutable(self);
  if (!start || !exe) {
    base::Logf("[supervisor] cannot describe this process for the run record: {}",
               !start ? start.error() : exe.error());
    return;
  }
  record_ = RunRecord{RecordedProcess{self, *start, *exe, "service", 0, ""}, {}};
  // The start time too: a later run that happens to get an ended run's pid
  // still has a record of its own.
  path_ = fmt::format("{}/{}-{}.json", folder_, self, *start);
}

void RunLedger::ReapEarlierRuns() {
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder_, ec))
    if (e.path().extension() == ".json" && e.path().string() != path_) files.push_back(e.path());
  for (const auto& file : files) {
    auto text = base::ReadFile(file.string());
    if (!text) continue;  // gone meanwhile: its run dropped it
    auto rec = DecodeRunRecord(*text);
    if (!rec) {
      base::Logf("[supervisor] dropping unreadable run record {}: {}", file.string(), rec.error());
      fs::remove(file, ec);
      continue;
    }
    // Another run of the service with this data folder is alive: its
    // processes are its own.
    if (SameProcess(rec->service)) continue;
    bool all = true;
    for (const auto& p : rec->processes) {
      // Never a program we start, or that process has ended already.
      if (!ExpectedProgram(p.exe) || !SameProcess(p)) continue;
      base::Logf("[supervisor] ending {} pid={} left by an earlier run (pid={})", p.role, p.pid, rec->service.pid);
      if (!EndRecordedProcess(p, kEndWait)) {
        base::Logf("[supervisor] {} pid={} left by an earlier run did not end", p.role, p.pid);
        all = false;
      }
    }
    // Names only once every process of the run is gone: a worker keeps its
    // view of the section until it ends.
    for (const auto& p : rec->processes)
      if (!p.key.empty() && !RemoveIpcLeftovers(p.session, p.key, ipc_)) all = false;
    if (all) {
      fs::remove(file, ec);
    } else {
      base::Logf("[supervisor] keeping run record {} for the next start", file.string());
    }
  }
}

void RunLedger::Add(pid_t pid, const std::string& exe, const std::string& role, uint32_t session,
                    const std::string& key) {
  std::lock_guard lk(mu_);
  if (!record_) return;
  auto start = ProcessStartTime(pid);
  if (!start) return;  // already gone: nothing to end later
  record_->processes.push_back(RecordedProcess{pid, *start, exe, role, session, key});
  WriteLocked();
}

void RunLedger::Remove(pid_t pid) {
  std::lock_guard lk(mu_);
  if (!record_) return;
  const size_t n = std::erase_if(record_->processes, [&](const RecordedProcess& p) { return p.pid == pid; });
  if (n > 0) WriteLocked();
}

void RunLedger::Close() {
  std::lock_guard lk(mu_);
  if (!record_) return;
  record_->processes.clear();
  std::error_code ec;
  fs::remove(path_, ec);
}

void RunLedger::WriteLocked() {
  if (auto st = base::MkdirAll(folder_, 0700); !st) {
    base::Logf("[supervisor] run record folder {}: {}", folder_, st.error());
    return;
  }
  // Written whole and moved into place, without a sync: the record only has
  // to outlive this process, not the machine (its processes do not either).
  const std::string temp = path_ + ".tmp";
  if (auto st = base::WriteFile(temp, EncodeRunRecord(*record_), 0600); !st) {
    base::Logf("[supervisor] writing run record {}: {}", temp, st.error());
    return;
  }
  std::error_code ec;
  fs::rename(temp, path_, ec);
  if (ec) base::Logf("[supervisor] writing run record {}: {}", path_, ec.message());
}

}  // namespace qmesh::screenshare
