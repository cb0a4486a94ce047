// `qmesh service run` under a private session broker, with probe programs
// in the worker's and the helper's places: where and how the two programs
// start, restart and stop as sessions come and go.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/exec/exec.h"
#include "tests/sessions/rig.h"
#include "tests/support/skip.h"

namespace qmesh::testsessions {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorker = "qmesh-screenshare-worker";
constexpr const char* kHelper = "qmesh-screenshare-helper";

// Timing tolerance above a nominal delay: the service's tick and the
// broker's answer take a few milliseconds here; a loaded 2-core machine
// can stall a thread for a few hundred.
constexpr double kLate = 0.9;

std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "";
}

std::vector<std::string> Names(const std::vector<std::string>& env, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n && i < env.size(); ++i) out.push_back(env[i].substr(0, env[i].find('=')));
  return out;
}

class ServiceUnderBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    rig_ = std::make_unique<Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    ASSERT_TRUE(rig_->InstallMain("qmesh-cmd-testhost"));
    ASSERT_TRUE(rig_->InstallProbe(kWorker));
    ASSERT_TRUE(rig_->InstallProbe(kHelper));
  }

  void TearDown() override {
    if (!service_) return;
    // Stop: the helper's kill line before the worker's, no probe left.
    ::kill(service_->pid(), SIGTERM);
    EXPECT_EQ(service_->Wait(20s), 0) << service_->Log();
    const std::string log = service_->Log();
    const auto helper_kill = log.rfind("[supervisor] terminating helper pid=");
    const auto worker_kill = log.rfind("[supervisor] terminating worker pid=");
    if (expect_stop_kills_) {
      ASSERT_NE(helper_kill, std::string::npos) << log;
      ASSERT_NE(worker_kill, std::string::npos) << log;
      EXPECT_LT(helper_kill, worker_kill);
      EXPECT_GT(helper_kill, log.find("[service] received SCM control STOP, shutting down"));
    }
    EXPECT_EQ(log.find("did not exit within 5s"), std::string::npos) << log;
    for (const char* program : {kWorker, kHelper})
      for (const auto& [pid, r] : rig_->Probes(program)) EXPECT_FALSE(Alive(pid)) << program << " " << pid;
  }

  void StartService() {
    service_ = std::make_unique<LoggedProcess>(rig_->installDir() + "/qmesh", std::vector<std::string>{"service", "run"},
                                               std::map<std::string, std::string>{
                                                   {"QMESH_SESSION_BROKER", rig_->socket()},
                                                   {"QMESH_SERVICE_MARK", "service-own"},
                                               },
                                               rig_->root() + "/service.log");
    ASSERT_GT(service_->pid(), 0);
    ASSERT_TRUE(service_->WaitLog("[supervisor] starting; worker=" + rig_->installDir() + "/" + kWorker +
                                  " daemonPort=9876"))
        << service_->Log();
    // Session events reach the service only once it has subscribed.
    for (int i = 0; i < 250; ++i) {
      if (rig_->Ctl({"subscribers"}).value_or("0\n") != "0\n") return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the service never subscribed to session events";
  }

  std::set<pid_t> Seen(const std::string& program) {
    std::set<pid_t> out;
    for (const auto& [pid, r] : rig_->Probes(program)) out.insert(pid);
    return out;
  }

  uint32_t SessionOf(pid_t pid) {
    auto out = rig_->Ctl({"session-of", std::to_string(pid)});
    return out ? static_cast<uint32_t>(std::stoul(*out)) : 0xFFFFFFFF;
  }

  // Checks a worker and its helper as the console session `session` gets them.
  void CheckPair(const ProbeRecord& worker, const ProbeRecord& helper, uint32_t session) {
    const std::string dir = rig_->installDir();
    EXPECT_EQ(worker.argv, (std::vector<std::string>{dir + "/" + kWorker, "--port=9876"}));
    EXPECT_EQ(worker.cwd, dir);
    EXPECT_TRUE(worker.fds.empty());
    EXPECT_EQ(worker.sid, worker.pid);
    EXPECT_EQ(SessionOf(worker.pid), session);
    const auto env = ProcEnviron(worker.pid);
    EXPECT_EQ(env, worker.env);
    EXPECT_EQ(Names(env, 4), (std::vector<std::string>{"QMESH_HELPER_AUTH", "QMESH_HELPER_SHM", "QMESH_HELPER_PIPE",
                                                       "QMESH_WORKER_AUTH_TOKEN"}));
    const std::string token = EnvValue(env, "QMESH_WORKER_AUTH_TOKEN");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_EQ(EnvValue(env, "QMESH_HELPER_AUTH"), token);
    std::smatch m;
    const std::string pipe = EnvValue(env, "QMESH_HELPER_PIPE");
    ASSERT_TRUE(std::regex_match(pipe, m, std::regex(R"(\\\\\.\\pipe\\QMeshScreen-(\d+)-([0-9a-f]{8}))"))) << pipe;
    EXPECT_EQ(m[1].str(), std::to_string(session));
    const std::string key = m[2].str();
    // The names carry nothing of the token.
    EXPECT_EQ(token.find(key), std::string::npos);
    EXPECT_EQ(EnvValue(env, "QMESH_HELPER_SHM"), "Local\\QMeshScreen-" + std::to_string(session) + "-" + key);
    // Nothing of the service's own environment; the machine's and the session's.
    for (const auto& e : env) EXPECT_FALSE(e.starts_with("QMESH_SERVICE_MARK=")) << e;
    EXPECT_EQ(EnvValue(env, "QMESH_MACHINE_MARK"), "machine-wide");
    EXPECT_EQ(EnvValue(env, "HOME"), "/root");
    EXPECT_EQ(EnvValue(env, "USER"), "root");
    auto desk = rig_->Ctl({"desktop", std::to_string(session), "Default"});
    ASSERT_TRUE(desk);
    EXPECT_EQ(*desk, "DISPLAY=" + EnvValue(env, "DISPLAY") + "\nXAUTHORITY=" + EnvValue(env, "XAUTHORITY") + "\n");
    // The display answers to what the worker was given.
    auto x = platform::exec::CombinedOutput("xdpyinfo", {"-display", EnvValue(env, "DISPLAY")},
                                            {.env = {{"XAUTHORITY", EnvValue(env, "XAUTHORITY")}}});
    EXPECT_TRUE(x.ok()) << x.output;

    EXPECT_EQ(helper.argv, (std::vector<std::string>{dir + "/" + kHelper}));
    EXPECT_EQ(helper.cwd, dir);
    EXPECT_TRUE(helper.fds.empty());
    EXPECT_EQ(SessionOf(helper.pid), session);
    const auto henv = ProcEnviron(helper.pid);
    EXPECT_EQ(Names(henv, 5), (std::vector<std::string>{"QMESH_HELPER_EXPECTED_WORKER_PID", "QMESH_HELPER_AUTH",
                                                        "QMESH_HELPER_SHM", "QMESH_HELPER_PIPE",
                                                        "QMESH_WORKER_AUTH_TOKEN"}));
    EXPECT_EQ(EnvValue(henv, "QMESH_HELPER_EXPECTED_WORKER_PID"), std::to_string(worker.pid));
    for (const char* name : {"QMESH_HELPER_AUTH", "QMESH_HELPER_SHM", "QMESH_HELPER_PIPE", "QMESH_WORKER_AUTH_TOKEN",
                             "DISPLAY", "XAUTHORITY"})
      EXPECT_EQ(EnvValue(henv, name), EnvValue(env, name)) << name;
  }

  // The worker and the helper the next start brings.
  std::pair<ProbeRecord, ProbeRecord> NextPair(std::chrono::milliseconds limit = 10s) {
    auto w = rig_->WaitNewProbe(kWorker, seen_workers_, limit);
    if (!w) return {};
    seen_workers_.insert(w->pid);
    auto h = rig_->WaitNewProbe(kHelper, seen_helpers_, 5s);
    if (!h) return {*w, {}};
    seen_helpers_.insert(h->pid);
    return {*w, *h};
  }

  std::unique_ptr<Rig> rig_;
  std::unique_ptr<LoggedProcess> service_;
  std::set<pid_t> seen_workers_, seen_helpers_;
  bool expect_stop_kills_ = true;
};

TEST_F(ServiceUnderBroker, BootWithoutSessionRetriesThenStartsInTheNewConsoleSession) {
  StartService();
  const std::string sched = "[supervisor] scheduling spawn retry (fast every 3s for 1m0s, then slow every 30s)";
  ASSERT_TRUE(service_->WaitLog("spawn retry attempt 3: no console session, will retry", 1, 15s)) << service_->Log();
  std::string log = service_->Log();
  EXPECT_NE(log.find("[supervisor] boot: no console session yet, scheduling retry + waiting for SESSIONCHANGE"),
            std::string::npos);
  const auto t0 = LineTime(log, sched);
  const auto t1 = LineTime(log, "spawn retry attempt 1: no console session");
  const auto t2 = LineTime(log, "spawn retry attempt 2: no console session");
  const auto t3 = LineTime(log, "spawn retry attempt 3: no console session");
  ASSERT_TRUE(t0 && t1 && t2 && t3) << log;
  EXPECT_GE(*t1 - *t0, 2.0);
  EXPECT_LE(*t1 - *t0, 2.0 + kLate);
  EXPECT_GE(*t2 - *t1, 3.0);
  EXPECT_LE(*t2 - *t1, 3.0 + kLate);
  EXPECT_GE(*t3 - *t2, 3.0);
  EXPECT_LE(*t3 - *t2, 3.0 + kLate);
  EXPECT_EQ(service_->Count("session dump (no console session found): count=0 entries="), 1);

  auto s = rig_->NewSession();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, 1u);
  ASSERT_TRUE(rig_->Ctl({"console", "1"}));
  auto [worker, helper] = NextPair();
  ASSERT_GT(worker.pid, 0) << service_->Log();
  ASSERT_GT(helper.pid, 0) << service_->Log();
  CheckPair(worker, helper, 1);
  // The retry task ends at its next pass, or was the one that started it.
  bool retry_ended = false;
  for (int i = 0; i < 400 && !retry_ended; ++i) {
    retry_ended = service_->Count("[supervisor] spawn retry: worker is up, exiting retry loop (attempts=") +
                      service_->Count("succeeded") >
                  0;
    if (!retry_ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(retry_ended) << service_->Log();
  log = service_->Log();
  EXPECT_NE(log.find("[service] session change: type=1 session=1"), std::string::npos);
  EXPECT_NE(log.find("[supervisor] worker spawned: pid=" + std::to_string(worker.pid) + " consoleSession=1"),
            std::string::npos);
  EXPECT_NE(log.find("[supervisor] helper spawned: pid=" + std::to_string(helper.pid) +
                     " consoleSession=1 (matches worker session)"),
            std::string::npos);
}

TEST_F(ServiceUnderBroker, TheWorkerRestartsTwoSecondsAfterItEndsTheHelperNever) {
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->Ctl({"console", "1"}));
  StartService();
  auto [w1, h1] = NextPair();
  ASSERT_GT(h1.pid, 0) << service_->Log();
  EXPECT_TRUE(service_->WaitLog("[supervisor] boot console session id=1, attempting initial spawn"));
  CheckPair(w1, h1, 1);
  const std::string token1 = EnvValue(ProcEnviron(w1.pid), "QMESH_WORKER_AUTH_TOKEN");

  // A worker that ends by itself, whatever its code, "exited cleanly".
  rig_->CueExit(w1.pid, 3);
  auto w2 = rig_->WaitNewProbe(kWorker, {w1.pid}, 8s);
  ASSERT_TRUE(w2) << service_->Log();
  seen_workers_.insert(w2->pid);
  std::string log = service_->Log();
  const auto exited = LineTime(log, "[supervisor] worker exited cleanly (sessionID=1)");
  const auto respawned = LineTime(log, "[supervisor] worker spawned: pid=" + std::to_string(w2->pid));
  ASSERT_TRUE(exited && respawned) << log;
  EXPECT_GE(*respawned - *exited, 2.0);
  // The spawned line follows the start itself, which a loaded machine slows:
  // allow what the first start took on top of the half second.
  const auto booted = LineTime(log, "[supervisor] boot console session id=1, attempting initial spawn");
  const auto spawned1 = LineTime(log, "[supervisor] worker spawned: pid=" + std::to_string(w1.pid));
  ASSERT_TRUE(booted && spawned1) << log;
  EXPECT_LE(*respawned - *exited, 2.5 + 2 * std::max(0.0, *spawned1 - *booted)) << log;
  const auto env2 = ProcEnviron(w2->pid);
  EXPECT_NE(EnvValue(env2, "QMESH_WORKER_AUTH_TOKEN"), token1);
  EXPECT_EQ(SessionOf(w2->pid), 1u);
  // The first helper still runs, so none joins the new worker.
  EXPECT_TRUE(Alive(h1.pid));
  EXPECT_EQ(service_->Count("[supervisor] helper spawned:"), 1);

  // A killed worker is an ordinary end too.
  ::kill(w2->pid, SIGKILL);
  auto w3 = rig_->WaitNewProbe(kWorker, seen_workers_, 8s);
  ASSERT_TRUE(w3) << service_->Log();
  seen_workers_.insert(w3->pid);
  EXPECT_EQ(service_->Count("[supervisor] worker exited cleanly (sessionID=1)"), 2);

  // The helper killed: logged, and nothing comes back in its place.
  ::kill(h1.pid, SIGKILL);
  ASSERT_TRUE(service_->WaitLog("[supervisor] helper exited: pid=" + std::to_string(h1.pid) + " err=signal: killed")) << service_->Log();
  // Absence can only be seen by waiting: longer than any restart delay.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(service_->Count("[supervisor] helper spawned:"), 1);
  EXPECT_EQ(service_->Count("[supervisor] worker spawned:"), 3);
  EXPECT_TRUE(Alive(w3->pid));
  // At stop only the worker is left to kill.
  expect_stop_kills_ = false;
}

TEST_F(ServiceUnderBroker, ConsoleSwitchesDisconnectsAndHeldBackNotifications) {
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->Ctl({"console", "1"}));
  StartService();
  auto [w1, h1] = NextPair();
  ASSERT_GT(h1.pid, 0) << service_->Log();

  // Console 1 -> 2: helper killed before the worker, both back in session 2.
  ASSERT_TRUE(rig_->Ctl({"console", "2"}));
  auto [w2, h2] = NextPair();
  ASSERT_GT(h2.pid, 0) << service_->Log();
  CheckPair(w2, h2, 2);
  EXPECT_FALSE(Alive(w1.pid));
  // The helper is killed without waiting; its waiter sees the end.
  EXPECT_TRUE(service_->WaitLog("[supervisor] helper exited: pid=" + std::to_string(h1.pid) + " err=signal: killed"));
  EXPECT_FALSE(Alive(h1.pid));
  std::string log = service_->Log();
  // The notification tears down, unless the 3 s poll saw the switch first.
  auto down = log.find("[supervisor] CONSOLE_DISCONNECT: tearing down worker+helper bound to session 1");
  if (down == std::string::npos) down = log.find("[supervisor] console session flip detected: was=1 now=2");
  const auto kill_h = log.find("[supervisor] terminating helper pid=" + std::to_string(h1.pid));
  const auto kill_w = log.find("[supervisor] terminating worker pid=" + std::to_string(w1.pid));
  ASSERT_NE(down, std::string::npos) << log;
  ASSERT_NE(kill_h, std::string::npos) << log;
  ASSERT_NE(kill_w, std::string::npos) << log;
  EXPECT_LT(down, kill_h);
  EXPECT_LT(kill_h, kill_w);

  // Session 2 disconnects: both gone, nothing started (not by the 2 s
  // restart, not by a 3 s poll).
  ASSERT_TRUE(rig_->Ctl({"detach"}));
  ASSERT_TRUE(service_->WaitLog("[supervisor] CONSOLE_DISCONNECT: tearing down worker+helper bound to session 2"));
  ASSERT_TRUE(service_->WaitLog("[supervisor] worker exited cleanly", 2)) << service_->Log();
  EXPECT_FALSE(Alive(w2.pid));
  EXPECT_TRUE(service_->WaitLog("[supervisor] helper exited: pid=" + std::to_string(h2.pid) + " err=signal: killed"));
  EXPECT_FALSE(Alive(h2.pid));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(service_->Count("[supervisor] worker spawned:"), 2);

  // The console comes back without a notification: the poll finds it.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig_->Ctl({"console", "1", "--silent"}));
  auto [w3, h3] = NextPair(8s);
  ASSERT_GT(w3.pid, 0) << service_->Log();
  {
    // Within the poll's 3 s and a second, plus what a start itself took on
    // this machine (the first one, from the boot line to its spawned line).
    const std::string boot = service_->Log();
    const auto booted = LineTime(boot, "[supervisor] boot console session id=1, attempting initial spawn");
    const auto spawned1 = LineTime(boot, "[supervisor] worker spawned: pid=" + std::to_string(w1.pid));
    ASSERT_TRUE(booted && spawned1) << boot;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LE(took, 4.0 + 2 * std::max(0.0, *spawned1 - *booted)) << boot;
  }
  ASSERT_GT(h3.pid, 0) << service_->Log();
  EXPECT_EQ(SessionOf(w3.pid), 1u);
  EXPECT_TRUE(service_->WaitLog("[supervisor] console session 1 (Active) found by poll while none was cached"));

  // Lock, logon, logoff and an unlock while the worker runs change nothing.
  ASSERT_TRUE(rig_->Ctl({"lock", "1"}));
  ASSERT_TRUE(rig_->Ctl({"logoff", "1"}));
  ASSERT_TRUE(rig_->Ctl({"logon", "1", "nobody"}));
  ASSERT_TRUE(rig_->Ctl({"unlock", "1"}));
  ASSERT_TRUE(service_->WaitLog("[supervisor] session change: event=8 session=1")) << service_->Log();
  log = service_->Log();
  EXPECT_NE(log.find("[supervisor] LOGON/LOGOFF event=6 session=1 ignored (worker is console-bound, not user-bound)"),
            std::string::npos);
  EXPECT_NE(log.find("[supervisor] LOGON/LOGOFF event=5 session=1 ignored (worker is console-bound, not user-bound)"),
            std::string::npos);
  EXPECT_NE(log.find("[service] session change: type=7 session=1"), std::string::npos);
  EXPECT_EQ(service_->Count("[supervisor] worker spawned:"), 3);
  EXPECT_EQ(service_->Count("[supervisor] terminating"), 4);
  EXPECT_TRUE(Alive(w3.pid));
  EXPECT_TRUE(Alive(h3.pid));

  // An unlock of another session is ignored.
  ASSERT_TRUE(rig_->Ctl({"unlock", "2"}));
  ASSERT_TRUE(service_->WaitLog("[supervisor] SESSION_UNLOCK: event session=2 != console=1, ignoring (RDP unlock)"));

  // With no worker running, an unlock of the cached session starts one at
  // once, before the 2 s restart would.
  const std::string exit_line = "[supervisor] worker exited cleanly (sessionID=1)";
  const int exits = service_->Count(exit_line);
  rig_->CueExit(w3.pid, 0);
  ASSERT_TRUE(service_->WaitLog(exit_line, exits + 1)) << service_->Log();
  ASSERT_TRUE(rig_->Ctl({"unlock", "1"}));
  auto w4 = rig_->WaitNewProbe(kWorker, seen_workers_, 5s);
  ASSERT_TRUE(w4) << service_->Log();
  seen_workers_.insert(w4->pid);
  log = service_->Log();
  const auto exited = LineTime(log, exit_line, exits + 1);
  const auto started = LineTime(log, "[supervisor] worker spawned: pid=" + std::to_string(w4->pid));
  ASSERT_TRUE(exited && started);
  EXPECT_LT(*started - *exited, 2.0) << log;
  // The restart that follows finds it running.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(service_->Count("[supervisor] worker spawned:"), 4);
  EXPECT_TRUE(Alive(w4->pid));
}

TEST_F(ServiceUnderBroker, FailedStartsShareOneRetryTaskAndAMissingHelperIsLoggedOnce) {
  const std::string worker_path = rig_->installDir() + "/" + kWorker;
  std::filesystem::remove(rig_->installDir() + "/" + kHelper);
  std::filesystem::remove(worker_path);
  ASSERT_TRUE(base::WriteFile(worker_path, "not a program", 0644));
  ASSERT_TRUE(rig_->NewSession());
  ASSERT_TRUE(rig_->Ctl({"console", "1"}));
  StartService();
  const std::string failed =
      "[supervisor] spawn into console session 1 failed: CreateProcessAsUser: fork/exec " + worker_path +
      ": permission denied";
  // The boot start and two retry attempts fail; one retry task serves them all.
  ASSERT_TRUE(service_->WaitLog(failed, 3, 15s)) << service_->Log();
  EXPECT_EQ(service_->Count("[supervisor] scheduling spawn retry"), 1);
  EXPECT_EQ(service_->Count("[supervisor] spawn retry attempt 2 (consoleSession=1)"), 1);
  EXPECT_EQ(service_->Count("[supervisor] session dump (spawn failed after console resolve): count=1 "
                            "entries=[id=1 state=Active station=\"Console\" current_console=YES]"),
            1)
      << service_->Log();

  // Once the program can run, the next attempt starts it.
  std::filesystem::remove(worker_path);
  ASSERT_TRUE(rig_->InstallProbe(kWorker));
  auto w1 = rig_->WaitNewProbe(kWorker, {}, 8s);
  ASSERT_TRUE(w1) << service_->Log();
  ASSERT_TRUE(service_->WaitLog("succeeded")) << service_->Log();
  const auto env = ProcEnviron(w1->pid);
  ASSERT_FALSE(env.empty());
  EXPECT_TRUE(env[0].starts_with("QMESH_WORKER_AUTH_TOKEN=")) << env[0];
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("QMESH_HELPER_")) << e;
  const std::string missing =
      "[supervisor] helper not installed (no qmesh-screenshare-helper next to qmesh.exe) — re-run installer with "
      "the screen-share component selected to drop the helper";
  EXPECT_EQ(service_->Count(missing), 1);
  EXPECT_EQ(service_->Count("session dump (spawn failed after console resolve)"), 1);

  // The next start says nothing more about the helper.
  ::kill(w1->pid, SIGKILL);
  ASSERT_TRUE(rig_->WaitNewProbe(kWorker, {w1->pid}, 8s)) << service_->Log();
  EXPECT_EQ(service_->Count(missing), 1);
  expect_stop_kills_ = false;
}

}  // namespace
}  // namespace qmesh::testsessions
