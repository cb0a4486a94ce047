// The real service host with the real worker and helper under a private
// session broker: a service or helper killed with SIGKILL, and an orderly
// stop, leave no process, section or pipe lock behind.
#include <signal.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/screenshare/road_support.h"

namespace qmesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsessions::Alive;
using testsessions::Eventually;
using testsessions::ProcessesOf;

constexpr const char* kSiteAddr = "198.19.30.1";
constexpr const char* kTunnelAddr = "198.19.30.2";

// A worker or helper and the names it was given.
struct Started {
  pid_t pid = 0;
  std::string section, lock;
};

std::string EnvOf(pid_t pid, const std::string& name) {
  for (const auto& e : testsessions::ProcEnviron(pid))
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "";
}

class Leftovers : public testsessions::ServiceRoad {
 protected:
  Leftovers() : ServiceRoad(kSiteAddr, kTunnelAddr) {}

  void SetUp() override {
    ServiceRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = rig_->NewSession();
    ASSERT_TRUE(s) << s.error().message();
    session_ = *s;
  }

  std::string Program(const char* name) const { return rig_->installDir() + "/" + name; }

  // The one live process of `program` not in `old`, once its names exist
  // (the helper's: it makes them; the worker's: its helper made them).
  std::optional<Started> WaitNew(const char* program, const std::set<pid_t>& old) {
    Started s;
    const bool found = Eventually(
        [&] {
          for (pid_t pid : ProcessesOf(Program(program))) {
            if (old.contains(pid)) continue;
            const std::string shm = EnvOf(pid, "QMESH_HELPER_SHM");
            if (!shm.starts_with("Local\\")) continue;
            const std::string leaf = shm.substr(6);
            s = {pid, fmt::format("/dev/shm/qmesh-sessions/{}/{}", session_, leaf),
                 "/run/qmesh/pipe/" + leaf + ".lock"};
            return fs::exists(s.section) && fs::exists(s.lock);
          }
          return false;
        },
        30s);
    if (!found) return std::nullopt;
    return s;
  }

  // Nothing of `s` is left within 10 s.
  void ExpectGone(const Started& s, const std::string& what) {
    EXPECT_TRUE(Eventually([&] { return !Alive(s.pid); }, 10s)) << what << " pid " << s.pid << "\n" << ServiceLog();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(s.section); }, 10s)) << what << " " << s.section;
    EXPECT_TRUE(Eventually([&] { return !fs::exists(s.lock); }, 10s)) << what << " " << s.lock;
  }

  void Restart() {
    const auto argv = Trusting({"service", "run"});
    service_ = std::make_unique<testsessions::LoggedProcess>(
        argv[0], std::vector<std::string>{argv.begin() + 1, argv.end()}, Env(), root_ + "/service2.out");
    ASSERT_GT(service_->pid(), 0);
  }

  // Whether `pid` maps the section `path`.
  static bool Maps(pid_t pid, const std::string& path) {
    return base::ReadFile(fmt::format("/proc/{}/maps", pid)).value_or("").find(path) != std::string::npos;
  }

  uint32_t session_ = 0;
};

TEST_F(Leftovers, KilledServiceKilledHelperAndAnOrderlyStopLeaveNothing) {
  StartService(session_, false);
  if (HasFatalFailure()) return;
  auto w1 = WaitNew("qmesh-screenshare-worker", {});
  ASSERT_TRUE(w1) << ServiceLog();
  auto h1 = WaitNew("qmesh-screenshare-helper", {});
  ASSERT_TRUE(h1) << ServiceLog();
  EXPECT_EQ(EnvOf(h1->pid, "QMESH_HELPER_EXPECTED_WORKER_PID"), std::to_string(w1->pid));

  // The service killed: its next run ends the pair it left and their names go.
  ::kill(service_->pid(), SIGKILL);
  EXPECT_EQ(service_->Wait(10s), 128 + SIGKILL);
  ASSERT_TRUE(Alive(w1->pid) && Alive(h1->pid)) << "nothing watches them now";
  Restart();
  if (HasFatalFailure()) return;
  ExpectGone(*h1, "helper of the killed run");
  ExpectGone(*w1, "worker of the killed run");
  EXPECT_NE(ServiceLog().find("[supervisor] ending worker pid=" + std::to_string(w1->pid) + " left by an earlier run"),
            std::string::npos)
      << ServiceLog();

  // The new run's pair; its helper killed: its names go, its worker stays.
  auto w2 = WaitNew("qmesh-screenshare-worker", {w1->pid});
  ASSERT_TRUE(w2) << ServiceLog();
  auto h2 = WaitNew("qmesh-screenshare-helper", {h1->pid});
  ASSERT_TRUE(h2) << ServiceLog();
  ::kill(h2->pid, SIGKILL);
  ExpectGone(*h2, "killed helper");
  EXPECT_TRUE(Alive(w2->pid));

  // An orderly stop: the worker ends and the run's record goes with it.
  ::kill(service_->pid(), SIGTERM);
  EXPECT_EQ(service_->Wait(20s), 0) << ServiceLog();
  EXPECT_FALSE(Alive(w2->pid));
  EXPECT_TRUE(ProcessesOf(Program("qmesh-screenshare-worker")).empty());
  EXPECT_TRUE(ProcessesOf(Program("qmesh-screenshare-helper")).empty());
  std::error_code ec;
  const std::string runs = root_ + "/pd/Quillmesh/screenshare-runs";
  EXPECT_TRUE(fs::is_empty(runs, ec) || !fs::exists(runs)) << runs;
}

// A killed worker (a new pair follows), the new helper killed while its
// worker serves, that worker killed and then the service (at once, or once
// it had started the next pair): the next run leaves no name of any of them.
class KilledInTurn : public Leftovers, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledInTurn, LeaveNoName) {
  const bool nextPairFirst = GetParam();
  StartService(session_, true);
  if (HasFatalFailure()) return;
  std::vector<Started> seen;
  std::set<pid_t> workers, helpers;
  const auto next = [&](const char* program, std::set<pid_t>& old) {
    auto s = WaitNew(program, old);
    if (s) {
      old.insert(s->pid);
      seen.push_back(*s);
    }
    return s;
  };
  auto w1 = next("qmesh-screenshare-worker", workers);
  ASSERT_TRUE(w1) << ServiceLog();
  auto h1 = next("qmesh-screenshare-helper", helpers);
  ASSERT_TRUE(h1) << ServiceLog();

  ::kill(w1->pid, SIGKILL);
  ExpectGone(*w1, "killed worker");
  ExpectGone(*h1, "helper of the killed worker");
  auto w2 = next("qmesh-screenshare-worker", workers);
  ASSERT_TRUE(w2) << ServiceLog();
  auto h2 = next("qmesh-screenshare-helper", helpers);
  ASSERT_TRUE(h2) << ServiceLog();

  // Serving: the worker has the helper's section mapped.
  const auto on = Qmesh({"screen-share", "on"});
  ASSERT_EQ(on.status, 0) << on.output;
  ASSERT_TRUE(Eventually([&] { return Maps(w2->pid, h2->section); }, 30s)) << Log("screenshare-worker.log");

  ::kill(h2->pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !Alive(h2->pid); }, 10s));
  EXPECT_TRUE(Alive(w2->pid)) << "the worker goes on with local capture";
  ::kill(w2->pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return !Alive(w2->pid); }, 10s));
  if (nextPairFirst) {
    ASSERT_TRUE(next("qmesh-screenshare-worker", workers)) << ServiceLog();
    ASSERT_TRUE(next("qmesh-screenshare-helper", helpers)) << ServiceLog();
  }
  ::kill(service_->pid(), SIGKILL);
  EXPECT_EQ(service_->Wait(10s), 128 + SIGKILL);
  // Whatever the killed run started meanwhile counts as its own.
  for (pid_t pid : ProcessesOf(Program("qmesh-screenshare-worker"))) workers.insert(pid);
  for (pid_t pid : ProcessesOf(Program("qmesh-screenshare-helper"))) helpers.insert(pid);

  Restart();
  if (HasFatalFailure()) return;
  auto w = next("qmesh-screenshare-worker", workers);
  ASSERT_TRUE(w) << ServiceLog();
  auto h = next("qmesh-screenshare-helper", helpers);
  ASSERT_TRUE(h) << ServiceLog();
  for (size_t i = 0; i + 2 < seen.size(); ++i) ExpectGone(seen[i], "of the killed run");

  ::kill(service_->pid(), SIGTERM);
  EXPECT_EQ(service_->Wait(20s), 0) << ServiceLog();
  for (const auto& s : seen) {
    EXPECT_FALSE(Alive(s.pid)) << s.pid;
    EXPECT_FALSE(fs::exists(s.section)) << s.section;
    EXPECT_FALSE(fs::exists(s.lock)) << s.lock;
  }
}

INSTANTIATE_TEST_SUITE_P(ServiceKilled, KilledInTurn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "AfterTheNextPair" : "AtOnce"; });

TEST_F(Leftovers, AnOrderlyStopLeavesNoNamesOfTheRunningPair) {
  StartService(session_, false);
  if (HasFatalFailure()) return;
  auto w = WaitNew("qmesh-screenshare-worker", {});
  ASSERT_TRUE(w) << ServiceLog();
  auto h = WaitNew("qmesh-screenshare-helper", {});
  ASSERT_TRUE(h) << ServiceLog();
  ::kill(service_->pid(), SIGTERM);
  EXPECT_EQ(service_->Wait(20s), 0) << ServiceLog();
  // Gone by the time the service has ended, not later.
  for (const Started* s : {&*w, &*h}) {
    EXPECT_FALSE(Alive(s->pid)) << s->pid;
    EXPECT_FALSE(fs::exists(s->section)) << s->section;
    EXPECT_FALSE(fs::exists(s->lock)) << s->lock;
  }
}

}  // namespace
}  // namespace qmesh
