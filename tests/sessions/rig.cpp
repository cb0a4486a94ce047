/*
 * Runs a private broker and collects what programs started under it leave behind. The constructor
 * lays out a temporary folder, spawns the broker on a socket there and returns once a control
 * command gets an answer; failures up to that point are kept as an error string instead of being
 * thrown. Later commands go through a separate control program, while probes communicate by files:
 * they drop JSON records in one folder and poll it for an exit cue. The broker and logged
 * processes share the same spawn and wait helpers, and a pid is forgotten or marked finished once
 * reaped.
 */
#include "tests/sessions/rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/support/netns.h"

extern char** environ;

namespace qmesh::testsessions {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the child's pid, or -1 if it could not be started. The log is opened for appending, so
// text already at that path stays and is seen by later searches.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& log_path, bool inherit_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so descriptor 1 is already the log when 2 is duplicated
  // from it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> envs;
  if (inherit_env) {
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Drops inherited variables that `env` replaces. With two entries of one name, getenv would
      // usually find the inherited one first.
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers refer into argv_s and envs, so both must be complete by now: growing either
  // could move its strings.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Gives the exit code, 128 plus the signal (SIGTERM, 15, gives 143), -1 on time-out or -2 if
// waitpid fails. Only a result of 0 or more means the child was reaped here.
int WaitPid(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// Anything but an array, including the null of an absent key, gives an empty list; elements that
// are not strings are dropped.
std::vector<std::string> Strings(const base::Json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& s : j)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

std::string BinDir() {
  char buf[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  return base::DirName(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

std::optional<std::string> RigUnavailable() {
  if (::geteuid() != 0) return "moving processes into a console session takes root";
  if (!platform::exec::LookPath("Xvfb")) return "Xvfb is not installed";
  return std::nullopt;
}

Rig::Rig(bool ownNetworkNamespace, BrokerMode mode) {
  if (dir_.path().empty()) {
    error_ = "no temporary folder";
    return;
  }
  socket_ = dir_ / "broker.sock";
  probe_dir_ = dir_ / "probes";
  install_dir_ = dir_ / "install";
  fs::create_directories(probe_dir_);
  fs::create_directories(install_dir_);
  // Mode 0755 lets other users, such as a session's `nobody`, pass through to the files below.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const std::string machine_env = dir_ / "machine-environment";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // broker starts.
  std::ofstream(machine_env) << "# machine-wide\nQMESH_PROBE_DIR=" << probe_dir_
                             << "\nQMESH_MACHINE_MARK=\"machine-wide\"\n";
  std::vector<std::string> args{"--mode", mode.logind ? "logind" : "xvfb", "--socket", socket_, "--state",
                                dir_ / "state", "--machine-env", machine_env};
  std::vector<std::string> cmd{BinDir() + "/qmesh-sessiond"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  if (ownNetworkNamespace) {
    cmd.insert(cmd.end(), {"--x-sockets", "abstract"});
    cmd = testsupport::WithPrivateKeymaps(cmd);
  }
  std::map<std::string, std::string> env;
  if (mode.logind) env["DBUS_SYSTEM_BUS_ADDRESS"] = mode.system_bus;
  broker_ = Spawn(cmd[0], {cmd.begin() + 1, cmd.end()}, env, dir_ / "broker.log", true);
  if (broker_ < 0) {
    error_ = "cannot start qmesh-sessiond";
    return;
  }
  // Up to 500 tries with 20 ms between them: about 10 seconds plus the time the commands take.
  // Returning here leaves error_ empty, which is what ok() tests.
  for (int i = 0; i < 500; ++i) {
    if (Ctl({"subscribers"})) return;
    std::this_thread::sleep_for(20ms);
  }
  error_ = "qmesh-sessiond does not answer: " + base::ReadFile(dir_ / "broker.log").value_or("");
}

std::string Rig::BrokerLog() const { return base::ReadFile(dir_ / "broker.log").value_or(""); }

int Rig::WaitBrokerExit(std::chrono::milliseconds limit) {
  if (broker_ <= 0) return -1;
  const int status = WaitPid(broker_, limit);
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  if (status >= 0) broker_ = -1;
  return status;
}

// Runs before dir_ is destroyed, so the broker still has its folder while it shuts down. SIGKILL
// follows only a time-out (-1), not a failed wait (-2).
Rig::~Rig() {
  if (broker_ > 0) {
    ::kill(broker_, SIGTERM);
    if (WaitPid(broker_, 10s) == -1) {
      ::kill(broker_, SIGKILL);
      WaitPid(broker_, 5s);
    }
  }
}

Status Rig::InstallMain(const std::string& program) {
  std::error_code ec;
  fs::copy_file(BinDir() + "/" + program, install_dir_ + "/qmesh", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(ec.message());
  return Ok();
}

// A probe names its record after the base name of its argv[0], so `name` is normally also what
// Probes() is asked for.
Status Rig::InstallProbe(const std::string& name) {
  std::error_code ec;
  fs::copy_file(BinDir() + "/qmesh-test-screenshare-probe", install_dir_ + "/" + name,
                fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(ec.message());
  return Ok();
}

// `args` must not be empty, since the failure message uses its first element. Output keeps its
// trailing newline.
Result<std::string> Rig::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"--socket", socket_};
  full.insert(full.end(), args.begin(), args.end());
  auto out = platform::exec::CombinedOutput(BinDir() + "/qmesh-sessionctl", full);
  if (!out.ok()) return Fail("qmesh-sessionctl " + args.front() + ": " + out.output);
  return out.output;
}

Result<uint32_t> Rig::NewSession() {
  QM_TRY(const std::string out, Ctl({"new", "--user", "nobody", "--size", "320x240"}));
  // stoul stops at the newline after the id, but throws if the output does not begin with a
  // number.
  return static_cast<uint32_t>(std::stoul(out));
}

// Records that cannot be read or parsed are skipped, so a polling caller simply meets them on a
// later pass.
std::map<pid_t, ProbeRecord> Rig::Probes(const std::string& program) {
  std::map<pid_t, ProbeRecord> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(probe_dir_, ec)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with(program + "-") || !name.ends_with(".json")) continue;
    auto text = base::ReadFile(f.path().string());
    if (!text) continue;
    auto j = base::ParseJSON(*text);
    if (!j || !j->is_object()) continue;
    ProbeRecord r;
    r.program = program;
    r.pid = j->value("pid", 0);
    r.argv = Strings((*j)["argv"]);
    r.cwd = j->value("cwd", "");
    r.env = Strings((*j)["env"]);
    r.sid = j->value("sid", 0);
    for (const auto& fd : (*j)["fds"]) r.fds.push_back(fd.get<int>());
    out[r.pid] = r;
  }
  return out;
}

std::optional<ProbeRecord> Rig::WaitNewProbe(const std::string& program, const std::set<pid_t>& seen,
                                             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The map is ordered by pid, so with 41 in `seen` and records for 41, 57 and 60, this returns
    // 57.
    for (auto& [pid, r] : Probes(program))
      if (!seen.count(pid)) return r;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Written atomically because the probe exits on its first successful read, and atoi would turn a
// still empty file into code 0.
void Rig::CueExit(pid_t pid, int code) {
  (void)base::WriteFileAtomic(probe_dir_ + "/" + std::to_string(pid) + ".exit", std::to_string(code),
                              {.mode = 0644});
}

std::vector<std::string> ProcEnviron(pid_t pid) {
  auto raw = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  if (!raw) return out;
  size_t i = 0;
  // For "A=1\0B=2\0", i goes 0, 4, 8 and stops at the size, so the final NUL adds no empty entry.
  while (i < raw->size()) {
    const size_t z = raw->find('\0', i);
    const size_t end = z == std::string::npos ? raw->size() : z;
    out.push_back(raw->substr(i, end - i));
    i = end + 1;
  }
  return out;
}

bool Alive(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The process name sits in parentheses and may contain some itself, so the last one counts: in
  // "42 (a) b) Z" it is at 8 and the state at 10.
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' &&
         (*stat)[paren + 2] != 'X';
}

LoggedProcess::LoggedProcess(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& log_path)
    : log_path_(log_path) {
  pid_ = Spawn(program, args, env, log_path, true);
}

LoggedProcess::~LoggedProcess() {
  // A stored status means the child is already reaped, and its pid may belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    WaitPid(pid_, 5s);
  }
}

int LoggedProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  const int r = WaitPid(pid_, limit);
  // A child can be reaped only once, so the status is kept for later calls. A time-out is not
  // stored, and waiting again is possible.
  if (r >= 0) status_ = r;
  return r;
}

std::string LoggedProcess::Log() const { return base::ReadFile(log_path_).value_or(""); }

int LoggedProcess::Count(const std::string& text) const {
  const std::string log = Log();
  int n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// `count` covers the whole log, including matches from before the call.
bool LoggedProcess::WaitLog(const std::string& text, int count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Count(text) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// `nth` counts matching lines from 1. If that line has no stamp the result is nullopt, without
// trying later ones. The date is ignored, so times on either side of midnight do not compare.
std::optional<double> LineTime(const std::string& log, const std::string& text, int nth) {
  int seen = 0;
  for (const std::string& line : base::Split(log, "\n")) {
    if (line.find(text) == std::string::npos) continue;
    if (++seen < nth) continue;
    // "2006/01/02 15:04:05.000000 "
    if (line.size() < 26 || line[10] != ' ' || line[13] != ':' || line[16] != ':' || line[19] != '.') return std::nullopt;
    // A stamp of 15:04:05.250000 gives 54000 + 240 + 5.25 = 54245.25.
    const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2));
    const double s = std::stod(line.substr(17, 9));
    return h * 3600.0 + m * 60.0 + s;
  }
  return std::nullopt;
}

}  // namespace qmesh::testsessions
