// A private session broker for tests, with probe programs installed under
// the worker's and the helper's names beside a copy of the main program.
// Everything started is stopped by pid and the folder removed at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/temp_dir.h"

namespace qmesh::testsessions {

// Folder of the running test binary (where the build puts every program).
std::string BinDir();

// What a probe recorded about its start.
struct ProbeRecord {
  std::string program;  // file name it ran as
  pid_t pid = 0;
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;  // in the order the process got it
  pid_t sid = 0;
  std::vector<int> fds;  // descriptors open besides 0-2
};

// Why the rig cannot run here (for GTEST_SKIP), or nullopt.
std::optional<std::string> RigUnavailable();

// Where the broker's sessions come from: its own Xvfb desktops, scripted
// through qmesh-sessionctl, or logind on the system bus at `system_bus`.
struct BrokerMode {
  bool logind = false;
  std::string system_bus;  // DBUS_SYSTEM_BUS_ADDRESS
};

class Rig {
 public:
  // `ownNetworkNamespace`: the rig runs in a network namespace of its own,
  // and its displays keep to their abstract sockets there.
  explicit Rig(bool ownNetworkNamespace = false, BrokerMode mode = {});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& socket() const { return socket_; }
  const std::string& probeDir() const { return probe_dir_; }
  // Folder of the installed copy: the main program and both probes.
  const std::string& installDir() const { return install_dir_; }
  std::string root() const { return dir_.path(); }

  // Installs `program` (a file of BinDir) as the main program "qmesh".
  Status InstallMain(const std::string& program);
  // Installs the probe as "qmesh-screenshare-worker" / "-helper".
  Status InstallProbe(const std::string& name);

  // qmesh-sessionctl with the rig's broker; its output, or its failure.
  Result<std::string> Ctl(const std::vector<std::string>& args);
  // The broker's own output so far.
  std::string BrokerLog() const;
  // The broker's exit status once it has ended on its own within `limit`
  // (128+signal; -1 while it still runs).
  int WaitBrokerExit(std::chrono::milliseconds limit);
  // The broker's process (a test stops it to play a broker that does not
  // answer).
  pid_t brokerPid() const { return broker_; }
  // A new session of user `nobody`; its id.
  Result<uint32_t> NewSession();

  // Records of one program, by pid.
  std::map<pid_t, ProbeRecord> Probes(const std::string& program);
  // Waits for a record of `program` whose pid is not in `seen`.
  std::optional<ProbeRecord> WaitNewProbe(const std::string& program, const std::set<pid_t>& seen,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Makes the probe exit with `code`.
  void CueExit(pid_t pid, int code);

 private:
  base::TempDir dir_{"qmesh-sessions"};
  std::string error_;
  std::string socket_, probe_dir_, install_dir_;
  pid_t broker_ = -1;
};

// The process's environment as /proc/<pid>/environ has it.
std::vector<std::string> ProcEnviron(pid_t pid);
// True while the pid names a process that has not ended (zombies count as ended).
bool Alive(pid_t pid);

// A program started with its standard error (and output) in a file.
class LoggedProcess {
 public:
  LoggedProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& log_path);
  ~LoggedProcess();
  pid_t pid() const { return pid_; }
  // The exit status after at most `limit` (128+signal; -1 on time-out).
  int Wait(std::chrono::milliseconds limit);
  std::string Log() const;
  // Waits until the log holds `text` at least `count` times.
  bool WaitLog(const std::string& text, int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Count(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// Seconds since midnight of the first log line holding `text` (its
// "2006/01/02 15:04:05.000000" stamp), or nullopt.
std::optional<double> LineTime(const std::string& log, const std::string& text, int nth = 1);

}  // namespace qmesh::testsessions
