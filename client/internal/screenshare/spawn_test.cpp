/*
 * Tests the IPC names, the environment block edits, the search for installed programs and the
 * starts themselves. The first groups run pure functions over tables of cases, Installed works on
 * files in a temporary folder, and RealStart launches probe programs through a private session
 * broker. In RealStart the starts of one test share a token slot and a task group, which shows
 * which token a start leaves valid and what a stopped group does to it.
 */
#include "client/internal/screenshare/spawn.h"
#include "tests/support/skip.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "client/internal/workerauth/workerauth.h"
#include "tests/sessions/rig.h"

namespace qmesh::screenshare {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lets the tables show zero units: "X=2||" becomes five units, the last two zero. Characters are
// widened one by one, so the text has to be ASCII.
std::u16string U(std::string_view s) {
  std::u16string out;
  for (char c : s) out.push_back(c == '|' ? u'\0' : static_cast<char16_t>(c));
  return out;
}

// A twelve-character key is cut to eight and a two-character key is used whole. 4294967294 is the
// largest session below kNoSession.
TEST(IPCNames, CarrySessionAndEightCharacters) {
  struct Case {
    uint32_t session;
    const char* key;
    const char* pipe;
    const char* section;
  } cases[] = {
      {1, "0123abcd", R"(\\.\pipe\QMeshScreen-1-0123abcd)", R"(Local\QMeshScreen-1-0123abcd)"},
      {4294967294u, "0123abcdef99", R"(\\.\pipe\QMeshScreen-4294967294-0123abcd)",
       R"(Local\QMeshScreen-4294967294-0123abcd)"},
      {7, "ab", R"(\\.\pipe\QMeshScreen-7-ab)", R"(Local\QMeshScreen-7-ab)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PipeName(c.session, c.key), c.pipe);
    EXPECT_EQ(SharedSectionName(c.session, c.key), c.section);
    EXPECT_EQ(ComputeIPCNames(c.session, c.key), std::make_pair(std::string(c.pipe), std::string(c.section)));
  }
  // The value goes in unescaped, even with an equals sign of its own.
  EXPECT_EQ(EnvHelperPipe.KV("x=y"), "QMESH_HELPER_PIPE=x=y");
}

// A null block and an empty one differ: the empty block's first zero is copied, so "A=1" ends in
// three zeros there and in two without a block. Text behind the first pair is not reached.
TEST(EnvBlock, EntriesGoInFront) {
  struct Case {
    const char* name;
    std::optional<std::string> block;  // '|' is a zero unit
    const char* entry;
    const char* want;  // empty: fails
  } cases[] = {
      {"no block", std::nullopt, "A=1", "A=1||"},
      {"empty block", "||", "A=1", "A=1|||"},
      {"two entries", "X=2|Y=3||", "A=1", "A=1|X=2|Y=3||"},
      {"text after the end is not copied", "X=2||Z=9||", "A=1", "A=1|X=2||"},
      {"zero in the entry", "X=2||", "A=|1", ""},
  };
  for (const auto& c : cases) {
    std::u16string block = c.block ? U(*c.block) : u"";
    std::string entry = c.entry;
    // Entries use the same mark as blocks, so a zero can be placed inside one without cutting the
    // literal short.
    for (auto& ch : entry)
      if (ch == '|') ch = '\0';
    auto got = augmentEnvBlock(c.block ? block.c_str() : nullptr, entry);
    // An empty expectation marks a case that must fail. It cannot clash with a real result, which
    // holds at least the closing zeros.
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with("encode addition: ")) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, U(c.want)) << c.name;
    }
  }
}

TEST(EnvBlock, TheWalkStopsAtOneMebibyte) {
  // The ending pair at the last unit the walk may look at, then one further.
  std::u16string block(kEnvBlockWalkLimit - 1, u'a');
  block.push_back(0);
  block.push_back(0);
  auto inside = augmentEnvBlock(block.c_str(), "A=1");
  ASSERT_TRUE(inside);
  // Four units for "A=1" and its zero, 524288 for the letters and the first zero of the pair, and
  // one closing zero.
  EXPECT_EQ(inside->size(), 4 + kEnvBlockWalkLimit + 1);
  // One more letter moves the pair to index 524288, where the walk gives up before looking.
  block.insert(block.begin(), u'a');
  auto beyond = augmentEnvBlock(block.c_str(), "A=1");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "env block walk exceeded 1 MiB; refusing to continue");
}

// One final zero is taken off and one put back. An empty list and a lone zero therefore give the
// same result, and "X=2" without any zero gets only one at its end.
TEST(EnvBlock, ListFormReplacesTheFinalZero) {
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {
      {"X=2||", "A=1|X=2||"},
      {"", "A=1||"},
      {"X=2", "A=1|X=2|"},
      {"|", "A=1||"},
  };
  for (const auto& c : cases) {
    auto got = augmentEnvBlockSlice(U(c.list), "A=1");
    ASSERT_TRUE(got) << c.list;
    EXPECT_EQ(*got, U(c.want)) << c.list;
  }
  // Two entries added: the newest first.
  auto one = augmentEnvBlock(U("X=2||").c_str(), "A=1");
  // The output of the native form can go straight into the list form, which is how a start adds
  // several entries in turn.
  auto two = augmentEnvBlockSlice(*one, "B=2");
  EXPECT_EQ(*two, U("B=2|A=1|X=2||"));
  // The length is given because the literal would otherwise end at its zero.
  EXPECT_FALSE(augmentEnvBlockSlice(U("X=2||"), std::string("B=\0", 3)));
}

class Installed : public ::testing::Test {
 protected:
  base::TempDir dir_;
  // No file named qmesh is made: only the folder part of this path is used. dir_ is declared first
  // because the function reads it.
  Programs programs_{[this]() -> Result<std::string> { return dir_ / "qmesh"; }};
};

TEST_F(Installed, OnlyAFileBesideTheMainProgramCounts) {
  EXPECT_EQ(programs_.WorkerExePath(), dir_ / "qmesh-screenshare-worker");
  EXPECT_EQ(programs_.HelperExePath(), dir_ / "qmesh-screenshare-helper");
  EXPECT_FALSE(programs_.WorkerInstalled());
  // A folder of the right name exists for stat but must not pass as the program.
  fs::create_directory(dir_ / "qmesh-screenshare-worker");
  EXPECT_FALSE(programs_.WorkerInstalled());
  fs::remove(dir_ / "qmesh-screenshare-worker");
  // An empty file is enough, as the contents are not examined.
  ASSERT_TRUE(base::WriteFile(dir_ / "qmesh-screenshare-worker", "", 0755));
  EXPECT_TRUE(programs_.WorkerInstalled());
  EXPECT_FALSE(programs_.HelperInstalled());
  // A failed lookup of the own path ends as an empty path and "not installed", not as an error.
  const Programs lost([]() -> Result<std::string> { return Fail("no path"); });
  EXPECT_EQ(lost.WorkerExePath(), "");
  EXPECT_FALSE(lost.WorkerInstalled());
}

TEST_F(Installed, RefusedStartsMakeNoToken) {
  ASSERT_TRUE(base::WriteFile(dir_ / "qmesh-screenshare-worker", "", 0755));
  ASSERT_TRUE(base::WriteFile(dir_ / "qmesh-screenshare-helper", "", 0755));
  const std::string worker = programs_.WorkerExePath(), helper = programs_.HelperExePath();
  // The folder exists but this name does not, so stat fails with the "no such file" text expected
  // below.
  const std::string missing = dir_ / "nothing";
  struct Case {
    uint32_t session;
    std::string path;
    std::string worker_error, helper_error;
  } cases[] = {
      {1, "", "worker exe path empty", "helper exe path empty"},
      {1, missing, "worker exe missing: stat " + missing + ": no such file or directory",
       "helper exe missing: stat " + missing + ": no such file or directory"},
      {kNoSession, "<self>", "invalid console session id (sentinel value)",
       "invalid console session id (sentinel value)"},
      {0, "<self>", "refusing to spawn worker into session 0 (services session)",
       "refusing to spawn helper into session 0 (services session)"},
  };
  workerauth::TokenSlot slot;
  // A known token is put in first. A refused start that installed one of its own would make the
  // last check of this test fail.
  slot.SetToken("the-current-one");
  base::TaskGroup tasks;
  for (const auto& c : cases) {
    // "<self>" becomes the valid path of the program under test, so that the session rules are
    // reached; the path is checked before them.
    auto w = spawnWorkerInConsoleSession(c.session, c.path == "<self>" ? worker : c.path, 9876, slot, tasks,
                                         programs_);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.worker_error);
    // Token, key and pid are arbitrary, since the start is refused before they are used.
    auto h = spawnHelperInConsoleSession(c.session, c.path == "<self>" ? helper : c.path, "tok", "abcd0123", 42);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), c.helper_error);
  }
  EXPECT_TRUE(slot.Validate("Bearer the-current-one"));
}

// Real starts into a session of a private broker.
class RealStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsessions::RigUnavailable()) QMESH_SKIP_MISSING() << *why;
    rig_ = std::make_unique<testsessions::Rig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    ASSERT_TRUE(rig_->InstallProbe(kWorkerFileName));
    ASSERT_TRUE(rig_->InstallProbe(kHelperFileName));
    // Points the session calls at the rig's broker for as long as broker_ exists, so it has to be
    // set before the first start.
    broker_.emplace("QMESH_SESSION_BROKER", rig_->socket());
    programs_.emplace([this]() -> Result<std::string> { return rig_->installDir() + "/qmesh"; });
    // The tests start into session 1; session 9 remains one the broker does not know.
    ASSERT_TRUE(rig_->NewSession());
  }
  // Runs even when SetUp stopped early, so rig_ may still be null here.
  void TearDown() override {
    for (const char* p : {kWorkerFileName, kHelperFileName})
      if (rig_)
        for (const auto& [pid, r] : rig_->Probes(p)) ::kill(pid, SIGKILL);
    // One test has already stopped the group by now, so this can be the second call.
    tasks_.StopAndJoin();
  }

  // Declared first and so destroyed last: the broker stays up while the other members go.
  std::unique_ptr<testsessions::Rig> rig_;
  std::optional<base::ScopedEnv> broker_;
  std::optional<Programs> programs_;
  workerauth::TokenSlot slot_;
  base::TaskGroup tasks_;
};

TEST_F(RealStart, EachWorkerStartRetiresTheLastTokenAndEndsAreNotErrors) {
  auto first = spawnWorkerInConsoleSession(1, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = spawnWorkerInConsoleSession(1, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->token, second->token);
  EXPECT_NE(first->record->ipcKey, second->record->ipcKey);
  // The slot holds one token, so the first worker's is refused although that worker is still
  // running.
  EXPECT_FALSE(slot_.Validate("Bearer " + first->token));
  EXPECT_TRUE(slot_.Validate("Bearer " + second->token));
  // The record lists the path as the first argument, without the quotes the command line has.
  EXPECT_EQ(first->record->args, (std::vector<std::string>{programs_->WorkerExePath(), "--port=9876"}));

  // Exit code 7 and a kill are both ordinary ends.
  ASSERT_TRUE(rig_->WaitNewProbe(kWorkerFileName, {}, 10s));
  rig_->CueExit(first->record->process->Pid(), 7);
  ASSERT_TRUE(first->done->WaitFor(10s));
  // No value means the wait worked; the code 7 itself is not reported.
  EXPECT_FALSE(first->done->Value());
  ASSERT_TRUE(second->record->process->Kill());
  ASSERT_TRUE(second->done->WaitFor(10s));
  EXPECT_FALSE(second->done->Value());
  // Killing an ended process fails; it never reaches another process.
  EXPECT_FALSE(second->record->process->Kill());
}

TEST_F(RealStart, WithoutTheHelperOnlyTheTokenComesFirst) {
  // Has to happen before the start, which looks for the helper while it builds the environment.
  fs::remove(rig_->installDir() + "/" + kHelperFileName);
  auto w = spawnWorkerInConsoleSession(1, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_TRUE(w) << w.error().message();
  auto rec = rig_->WaitNewProbe(kWorkerFileName, {}, 10s);
  ASSERT_TRUE(rec);
  // The token and at least one entry of the block, so that the sorted range below starts inside
  // the list.
  ASSERT_GE(rec->env.size(), 2u);
  EXPECT_EQ(rec->env[0], "QMESH_WORKER_AUTH_TOKEN=" + w->token);
  for (const auto& e : rec->env) EXPECT_FALSE(e.starts_with("QMESH_HELPER_")) << e;
  // The rest is the token's own block, in name order.
  EXPECT_TRUE(std::is_sorted(rec->env.begin() + 1, rec->env.end())) << testing::PrintToString(rec->env);
  // The worker pid 1 is never used: the missing file ends this start at its first checks.
  auto h = spawnHelperInConsoleSession(1, programs_->HelperExePath(), w->token, w->record->ipcKey, 1);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with("helper exe missing: ")) << h.error().message();
}

TEST_F(RealStart, AStoppingGroupRefusesTheStartAndEndsTheWorker) {
  tasks_.StopAndJoin();
  // The worker is launched before the group is asked to watch it, so this start makes a real
  // process that then has to be ended.
  auto w = spawnWorkerInConsoleSession(1, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "worker start refused: the supervisor is stopping");
  // Ended (and reaped) before the start returned.
  for (const auto& [pid, r] : rig_->Probes(kWorkerFileName)) EXPECT_FALSE(testsessions::Alive(pid)) << pid;
}

TEST_F(RealStart, AProgramThatCannotRunFailsTheStart) {
  const std::string dir = rig_->installDir();
  // Mode 0644 leaves out execute permission. The checks only look for a file, so the error comes
  // from the launch itself.
  ASSERT_TRUE(base::WriteFile(dir + "/" + kWorkerFileName, "not a program", 0644));
  auto w = spawnWorkerInConsoleSession(1, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "CreateProcessAsUser: fork/exec " + programs_->WorkerExePath() + ": permission denied");
  // A session the broker does not know is refused before the program runs.
  ASSERT_TRUE(rig_->InstallProbe(kWorkerFileName));
  auto unknown = spawnWorkerInConsoleSession(9, programs_->WorkerExePath(), 9876, slot_, tasks_, *programs_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("CreateProcessAsUser: ")) << unknown.error().message();
  // Nothing announces a process that was not started, so a stray probe gets 200 ms to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rig_->Probes(kWorkerFileName).empty());
}

}  // namespace
}  // namespace qmesh::screenshare
