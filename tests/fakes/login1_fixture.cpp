/*
 * Runs a private D-Bus daemon and a Python login service as child processes, and drives the Python
 * one over two pipes, one JSON line per request and per answer. Start brings the bus up first,
 * because the Python child gets its address through the environment, then waits for a ready line.
 * Requests go through Do, which writes a line and takes the next line from ReadLine as the answer.
 * Both children append stderr to one log in the temporary folder, and failure messages quote it.
 */
#include "tests/fakes/login1_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/file.h"
#include "platform/exec/exec.h"

extern char** environ;

namespace qmesh::tests {

namespace {

using namespace std::chrono_literals;

// Sets pid to -1 once the child is reaped, so a second call does nothing. That lets StopBus run
// before the destructor without signalling a pid that may have been reused.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 500 rounds of 10 ms give the child about 5 seconds to end on SIGTERM before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Starts argv with stdin from `in` (or /dev/null), stdout to `out` (or the
// log) and stderr to the log.
Result<pid_t> Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int in, int out,
                    const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    // The copy made by dup2 has no close-on-exec flag, so the pipe end survives exec as descriptor
    // 0 although the pipe was made with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: descriptor 2 must already be the log when it is
  // copied to 1.
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : 2, 1);
  std::vector<std::string> a = args, e = env;
  // The given entries come first, so a lookup that takes the first match, as getenv does, prefers
  // them to an inherited variable of the same name.
  for (char** p = environ; *p; ++p) e.emplace_back(*p);
  std::vector<char*> argv, envp;
  // Pointers are taken only once a and e are complete; growing the vectors later would move the
  // strings and leave the pointers dangling.
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return Fail(SysError("starting " + args[0], rc));
  return pid;
}

}  // namespace

std::string FakeLogin1::Unavailable() {
  if (!platform::exec::LookPath("dbus-daemon")) return "dbus-daemon is not installed";
  const auto r = platform::exec::CombinedOutput(Python(), {"-c", "from gi.repository import Gio, GLib"}, {});
  if (r.exit_code != 0) return "python3-gi is not installed";
  return "";
}

Result<std::unique_ptr<FakeLogin1>> FakeLogin1::Start() {
  // A fake that ended must fail a request, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Owned from here on, so each early return below runs the destructor, which stops whatever has
  // been started; -1 marks what has not.
  std::unique_ptr<FakeLogin1> f(new FakeLogin1());
  if (f->dir_.path().empty()) return Fail("no temporary folder");
  const std::string socket = f->dir_ / "system_bus_socket";
  // Everyone may talk to everyone: the bus serves this test alone.
  const std::string conf = fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)",
                                       socket);
  QM_CHECK(base::WriteFile(f->dir_ / "bus.conf", conf, 0600));
  const std::string log = f->dir_ / "log";
  // With --nofork the daemon stays our direct child, so bus_ is the pid that Stop can signal and
  // wait for.
  QM_TRY(f->bus_, Spawn({"dbus-daemon", "--config-file=" + (f->dir_ / "bus.conf"), "--nofork", "--nopidfile"}, {}, -1,
                        -1, log));
  struct stat st{};
  for (int i = 0; i < 1000 && ::stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
  // st starts zeroed, so if stat never succeeded in the 10 seconds or so, the mode is 0 and this
  // check fails.
  if (!S_ISSOCK(st.st_mode)) return Fail("dbus-daemon did not listen: " + base::ReadFile(log).value_or(""));
  f->address_ = "unix:path=" + socket;

  int in[2], out[2];
  // Close-on-exec keeps our ends out of the child. If it inherited the write end of its own stdin,
  // closing to_fake_ would never give it end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  auto pid = Spawn({Python(), QMESH_FAKE_LOGIN1_PY}, {"DBUS_SYSTEM_BUS_ADDRESS=" + f->address_}, in[0], out[1], log);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the pid is checked, so the destructor closes both ends even when the spawn
  // failed.
  f->to_fake_ = in[1];
  f->from_fake_ = out[0];
  if (!pid) return Fail(pid.error());
  f->fake_ = *pid;
  QM_TRY(const std::string ready, f->ReadLine(20000));
  auto j = base::ParseJSON(ready);
  if (!j || !j->is_object() || !j->value("ready", false))
    return Failf("login1.py: {} {}", ready, base::ReadFile(log).value_or(""));
  return f;
}

// Closing its stdin gives the Python child end of file before SIGTERM. It is stopped before the
// bus it is connected to, and dir_ is destroyed after this body, when both children have ended.
FakeLogin1::~FakeLogin1() {
  if (to_fake_ >= 0) ::close(to_fake_);
  Stop(fake_);
  if (from_fake_ >= 0) ::close(from_fake_);
  Stop(bus_);
}

void FakeLogin1::StopBus() { Stop(bus_); }

Result<std::string> FakeLogin1::ReadLine(int limit_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // One read may bring more than one line. The rest stays in buffered_, and the next call
    // returns it without polling.
    if (const size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("login1.py: no answer");
    pollfd p{from_fake_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again with the time left: with a limit of 20000
    // ms and 5000 spent, the next poll gets 15000.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(from_fake_, buf, sizeof(buf));
    if (n <= 0) return Fail("login1.py ended: " + base::ReadFile(dir_ / "log").value_or(""));
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Answers carry no request id here, so requests must go one at a time: the next line read is taken
// as the answer to this one.
Status FakeLogin1::Do(const base::Json& request) {
  QM_CHECK(base::WriteAll(to_fake_, request.dump() + "\n"));
  QM_TRY(const std::string line, ReadLine(20000));
  auto j = base::ParseJSON(line);
  if (!j || !j->is_object()) return Failf("login1.py: {}", line);
  if (!j->value("ok", false)) return Failf("login1.py: {}", j->value("error", line));
  return Ok();
}

Status FakeLogin1::Add(const std::string& id, uint32_t uid, const std::string& user, const std::string& type,
                       const std::string& klass, const std::string& display) {
  return Do({{"op", "add"}, {"id", id}, {"uid", uid}, {"user", user}, {"type", type}, {"class", klass},
             {"display", display}});
}

}  // namespace qmesh::tests
