/*
 * Checks that what an ended run left behind (processes, section files, name locks and sockets) is
 * recognised and cleared while everything still in use stays. The record tests feed text to the
 * decoder, the name tests make real files with flock holds, and the run tests join both through a
 * folder of JSON records and live child processes. A process counts as the recorded one only when
 * pid, start time and executable agree, so children must be running their copied program before
 * they are recorded. All files lie in a temporary folder, with Runs building on the folders that
 * Names sets up.
 */
#include "client/internal/screenshare/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "platform/filemapping/filemapping.h"
#include "platform/pipe/pipe.h"
#include "platform/process/pidfd.h"

namespace qmesh::screenshare {
namespace {

namespace fs = std::filesystem;
using platform::process::ProcessExecutable;
using platform::process::ProcessStartTime;
using namespace std::chrono_literals;

TEST(RunRecord, RoundTripsAndRefusesWhatIsNotOne) {
  // The service has session 0 and no key while both programs have session 3 and a key, so the
  // comparison below covers zero and set values of these fields.
  const RunRecord r{{41, 1234567, "/opt/q/qmesh", "service", 0, ""},
                    {{42, 99, "/opt/q/qmesh-screenshare-worker", "worker", 3, "0a1b2c3d"},
                     {43, 100, "/opt/q/qmesh-screenshare-helper", "helper", 3, "0a1b2c3d"}}};
  auto back = DecodeRunRecord(EncodeRunRecord(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // The texts break one rule after another: the top must be an object with a service, pid a
  // positive number that fits (99999999999 needs more than 32 bits), start a non-negative number
  // and not a string, exe a string, session non-negative, and processes a list of objects.
  const char* bad[] = {
      "",
      "[]",
      "{}",
      R"({"service":{"pid":0,"start":1,"exe":"x"}})",
      R"({"service":{"pid":-5,"start":1,"exe":"x"}})",
      R"({"service":{"pid":5,"start":-1,"exe":"x"}})",
      R"({"service":{"pid":5,"start":"1","exe":"x"}})",
      R"({"service":{"pid":5,"exe":"x"}})",
      R"({"service":{"pid":99999999999,"start":1,"exe":"x"}})",
      R"({"service":{"pid":5,"start":1,"exe":"x"},"processes":[7]})",
      R"({"service":{"pid":5,"start":1,"exe":"x"},"processes":[{"pid":6,"start":1,"exe":"y","session":-1}]})",
      R"({"service":{"pid":5,"start":1,"exe":"x"},"processes":{}})",
      R"({"service":{"pid":5,"start":1,"exe":3}})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeRunRecord(text)) << text;
}

TEST(RunRecord, RandomInputNeverCrashes) {
  // The fixed seed gives the same 20000 texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  const std::string good = EncodeRunRecord({{41, 7, "/q/qmesh", "service", 0, ""},
                                            {{42, 8, "/q/qmesh-screenshare-worker", "worker", 1, "deadbeef"}}});
  // Mostly the characters JSON is built from, with the letters of true, false and null, so that
  // many replacements stay close to a valid text.
  const std::string alphabet = "{}[]\":,0123456789-.eE \\ntruefalsn";
  for (int i = 0; i < 20000; ++i) {
    std::string text = good;
    // One to eight edits. The loop also stops on an empty text, because the modulo below would
    // divide by zero.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + rng() % 4); break;
        // Any byte may go in, zero and broken UTF-8 included.
        default: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
      }
    }
    auto r = DecodeRunRecord(text);
    // An edited text may still be a valid record, so success is allowed. A pid of zero or below
    // must not get through even then: kill() takes such values as process groups.
    if (r) {
      EXPECT_GT(r->service.pid, 0);
      for (const auto& p : r->processes) EXPECT_GT(p.pid, 0);
    }
  }
}

TEST(IpcNames, OnlyOurPattern) {
  // The whole leaf has to match: the key is exactly eight lowercase hex digits, so seven, nine or
  // capitals fail, and so does a trailing ".lock". The session must be a number; 12345678901 is
  // longer than the largest one, 4294967295.
  const std::pair<const char*, bool> cases[] = {
      {"QMeshScreen-1-0a1b2c3d", true},      {"QMeshScreen-4294967295-ffffffff", true},
      {"QMeshScreen-1-0A1B2C3D", false},     {"QMeshScreen--0a1b2c3d", false},
      {"QMeshScreen-1-0a1b2c3", false},      {"QMeshScreen-1-0a1b2c3d0", false},
      {"QMeshScreen-x-0a1b2c3d", false},     {"QMeshScreen-1-0a1b2c3d.lock", false},
      {"OtherScreen-1-0a1b2c3d", false},     {"QMeshScreen-12345678901-0a1b2c3d", false},
  };
  for (const auto& [leaf, ok] : cases) EXPECT_EQ(IsIpcName(leaf), ok) << leaf;
}

// Section and pipe folders of our own, with one name of each kind.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sections lie in a subfolder named after the session, here 3, while locks and sockets lie
    // directly in the pipe folder.
    fs::create_directories(dir_ / "shm/3");
    fs::create_directories(dir_ / "pipe");
  }
  std::string Section(const std::string& leaf) { return dir_ / ("shm/3/" + leaf); }
  std::string Lock(const std::string& leaf) { return dir_ / ("pipe/" + leaf + ".lock"); }
  std::string Socket(const std::string& leaf) { return dir_ / ("pipe/" + leaf); }
  void Make(const std::string& leaf) {
    ASSERT_TRUE(base::WriteFile(Section(leaf), "pixels", 0600));
    ASSERT_TRUE(base::WriteFile(Lock(leaf), "", 0644));
    ASSERT_TRUE(base::WriteFile(Socket(leaf), "", 0600));
  }
  // A shared (section) or exclusive (lock) hold, as live holders have them.
  int Hold(const std::string& path, int how) {
    // A flock belongs to the open file description, so this hold conflicts with another open of
    // the same file even inside this process. One test can therefore play both the live holder and
    // the remover; closing the descriptor ends the hold.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // LOCK_NB turns an unexpected conflict into a failed check instead of a hang.
    EXPECT_EQ(::flock(fd, how | LOCK_NB), 0);
    return fd;
  }

  // Must stay ahead of folders_, whose initialiser reads it.
  base::TempDir dir_;
  const IpcFolders folders_{dir_ / "shm", dir_ / "pipe"};
};

TEST_F(Names, RemovedOnlyWhenNobodyHoldsThem) {
  const std::string leaf = "QMeshScreen-3-0a1b2c3d";
  Make(leaf);
  // The worker still maps the section; the helper's name lock is free.
  const int view = Hold(Section(leaf), LOCK_SH);
  // False tells that something of the name is left: the free lock and socket went, the held
  // section stayed.
  EXPECT_FALSE(RemoveIpcLeftovers(3, "0a1b2c3d", folders_));
  EXPECT_TRUE(fs::exists(Section(leaf)));
  EXPECT_FALSE(fs::exists(Lock(leaf)));
  EXPECT_FALSE(fs::exists(Socket(leaf)));
  ::close(view);
  // The second call finishes the work; the lock and socket that are already gone do not count as a
  // failure.
  EXPECT_TRUE(RemoveIpcLeftovers(3, "0a1b2c3d", folders_));
  EXPECT_FALSE(fs::exists(Section(leaf)));

  // A live helper holds its lock: nothing of the name is touched.
  Make(leaf);
  const int server = Hold(Lock(leaf), LOCK_EX);
  const int creator = Hold(Section(leaf), LOCK_SH);
  EXPECT_FALSE(RemoveIpcLeftovers(3, "0a1b2c3d", folders_));
  EXPECT_TRUE(fs::exists(Section(leaf)) && fs::exists(Lock(leaf)) && fs::exists(Socket(leaf)));
  ::close(server);
  ::close(creator);
  // Keys we never make name nothing of ours.
  EXPECT_TRUE(RemoveIpcLeftovers(3, "../../x", folders_));
  // Both holds are closed by now, so the section survives only because the odd key did not select
  // it.
  EXPECT_TRUE(fs::exists(Section(leaf)));
}

TEST_F(Names, TheSweepTakesEveryFreeNameOfOurPatternAndNothingElse) {
  const std::string freeLeaf = "QMeshScreen-3-11111111", heldLeaf = "QMeshScreen-3-22222222";
  Make(freeLeaf);
  Make(heldLeaf);
  const int server = Hold(Lock(heldLeaf), LOCK_EX);
  const int creator = Hold(Section(heldLeaf), LOCK_SH);
  // These two are free as well, so only their names keep them from being swept.
  ASSERT_TRUE(base::WriteFile(dir_ / "shm/3/other-section", "", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ / "pipe/other.lock", "", 0600));
  base::CapturedLog log;
  SweepIpcLeftovers(folders_);
  EXPECT_FALSE(fs::exists(Section(freeLeaf)));
  EXPECT_FALSE(fs::exists(Lock(freeLeaf)));
  EXPECT_FALSE(fs::exists(Socket(freeLeaf)));
  EXPECT_TRUE(fs::exists(Section(heldLeaf)) && fs::exists(Lock(heldLeaf)) && fs::exists(Socket(heldLeaf)));
  EXPECT_TRUE(fs::exists(dir_ / "shm/3/other-section"));
  EXPECT_TRUE(fs::exists(dir_ / "pipe/other.lock"));
  EXPECT_TRUE(log.Contains("removed section " + Section(freeLeaf))) << log.Text();
  ::close(server);
  ::close(creator);
}

// A child running a copy of sleep under the worker's or the helper's name.
struct Child {
  // -1 means nothing to kill or reap. Ended sets it after reaping, so the destructor cannot signal
  // a pid that the system has since given to another process.
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // True when it has ended; reaps it.
  bool Ended(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      // The deadline is tested after the poll, so a limit of 0ms still looks once and answers
      // whether the child has ended by now.
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
};

class Runs : public Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    std::error_code ec;
    // Copies are needed because the executable path is part of a process's identity; running
    // /bin/sleep itself would show that path instead.
    fs::copy_file("/bin/sleep", dir_ / "qmesh-screenshare-worker", ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::copy_file("/bin/sleep", dir_ / "qmesh-screenshare-helper", ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::unique_ptr<Child> Start(const std::string& program) {
    auto c = std::make_unique<Child>();
    const std::string path = dir_ / program;
    c->pid = ::fork();
    // The child either becomes the program or leaves through _exit, so it never runs the test's
    // destructors, which would act on the parent's files.
    if (c->pid == 0) {
      ::execl(path.c_str(), path.c_str(), "600", nullptr);
      ::_exit(127);
    }
    // Started once its image is the copy.
    for (int i = 0; i < 2000 && ProcessExecutable(c->pid).value_or("") != path; ++i) std::this_thread::sleep_for(1ms);
    // Until exec the child shows the test's own executable and would be recorded under it. The
    // wait is bounded at 2000 tries of 1 ms, after which the child is returned as it is.
    return c;
  }
  RecordedProcess Recorded(const Child& c, const std::string& role, const std::string& key) {
    // To be called while the child runs: a failed lookup gives start 0 or an empty path, which
    // describes no real process.
    return {c.pid, ProcessStartTime(c.pid).value_or(0), ProcessExecutable(c.pid).value_or(""), role, 3, key};
  }
  // A service run that has ended: a child that has been reaped.
  RecordedProcess DeadService() {
    auto c = Start("qmesh-screenshare-helper");
    RecordedProcess p = Recorded(*c, "service", "");
    return p;  // `c` goes here: killed and reaped
  }
  std::string runs_ = dir_ / "runs";
};

TEST_F(Runs, OnlyTheRecordedProcessIsEnded) {
  auto c = Start("qmesh-screenshare-worker");
  RecordedProcess p = Recorded(*c, "worker", "");
  // A start of 0 would mean the lookup failed and make the comparisons below worthless.
  ASSERT_GT(p.start, 0u);
  // Another start time or program: another process, left alone.
  for (auto other : {RecordedProcess{p.pid, p.start + 1, p.exe}, RecordedProcess{p.pid, p.start, "/bin/sleep"}}) {
    EXPECT_FALSE(SameProcess(other));
    // True here means the recorded process is not running, although nothing was signalled; the
    // next check shows the child alive.
    EXPECT_TRUE(EndRecordedProcess(other, 100ms));
    EXPECT_FALSE(c->Ended(0ms));
  }
  EXPECT_TRUE(SameProcess(p));
  EXPECT_TRUE(EndRecordedProcess(p, 10s));
  // The parent still has to reap the child; this check would fail if the call above had already
  // done so.
  EXPECT_TRUE(c->Ended(10s));
}

TEST_F(Runs, TheNextRunEndsWhatAnEndedRunLeftAndSparesALiveOne) {
  auto w = Start("qmesh-screenshare-worker");
  auto h = Start("qmesh-screenshare-helper");
  // This worker matches its record in every field, so what protects it is the live service named
  // in the same record.
  auto spared = Start("qmesh-screenshare-worker");
  const std::string leaf = "QMeshScreen-3-0a1b2c3d";
  Make(leaf);
  fs::create_directories(runs_);
  const RunRecord ended{DeadService(), {Recorded(*w, "worker", "0a1b2c3d"), Recorded(*h, "helper", "0a1b2c3d")}};
  ASSERT_TRUE(base::WriteFile(runs_ + "/100.json", EncodeRunRecord(ended), 0600));
  // A run still alive (this test stands in for its service).
  const RunRecord alive{{::getpid(), *ProcessStartTime(::getpid()), *ProcessExecutable(::getpid()), "service", 0, ""},
                        {Recorded(*spared, "worker", "")}};
  ASSERT_TRUE(base::WriteFile(runs_ + "/200.json", EncodeRunRecord(alive), 0600));
  ASSERT_TRUE(base::WriteFile(runs_ + "/300.json", "{not a record", 0600));

  base::CapturedLog log;
  RunLedger ledger(runs_, folders_);
  ledger.ReapEarlierRuns();
  EXPECT_TRUE(w->Ended(10s));
  EXPECT_TRUE(h->Ended(10s));
  EXPECT_FALSE(spared->Ended(0ms));
  EXPECT_FALSE(fs::exists(runs_ + "/100.json"));
  EXPECT_TRUE(fs::exists(runs_ + "/200.json"));
  EXPECT_FALSE(fs::exists(runs_ + "/300.json"));
  // Session 3 and key 0a1b2c3d in the process entries lead to this name.
  EXPECT_FALSE(fs::exists(Section(leaf)));
  EXPECT_FALSE(fs::exists(Lock(leaf)));
  EXPECT_TRUE(log.Contains("[supervisor] ending worker pid=" + std::to_string(ended.processes[0].pid) +
                           " left by an earlier run"))
      << log.Text();
}

TEST_F(Runs, TheLedgerWritesThroughAndAnOrderlyEndDropsIt) {
  auto w = Start("qmesh-screenshare-worker");
  RunLedger ledger(runs_, folders_);
  ledger.Add(w->pid, dir_ / "qmesh-screenshare-worker", "worker", 3, "0a1b2c3d");
  // The file name joins pid and start time, so a later process with the same pid gets a file of
  // its own.
  const std::string mine =
      runs_ + "/" + std::to_string(::getpid()) + "-" + std::to_string(*ProcessStartTime(::getpid())) + ".json";
  auto rec = DecodeRunRecord(base::ReadFile(mine).value_or(""));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->service.pid, ::getpid());
  ASSERT_EQ(rec->processes.size(), 1u);
  // Add was given no start time, so this passes only if the ledger looked it up itself.
  EXPECT_TRUE(SameProcess(rec->processes[0]));
  EXPECT_EQ(rec->processes[0].key, "0a1b2c3d");
  EXPECT_EQ(fs::status(runs_).permissions() & fs::perms::all, fs::perms::owner_all);
  ledger.Remove(w->pid);
  // Removing the last process leaves a record with an empty list; the file goes at Close.
  rec = DecodeRunRecord(base::ReadFile(mine).value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->processes.empty());
  ledger.Close();
  EXPECT_FALSE(fs::exists(mine));
}

}  // namespace
}  // namespace qmesh::screenshare
