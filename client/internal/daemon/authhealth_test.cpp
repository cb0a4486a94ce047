/*
 * Checks the 401 table through its public calls and through the JSON file it leaves behind. The
 * fixture gives each test a fresh folder, a table with a frozen clock and a replaceable list of
 * stored agents. Most tests attach the file writer, mark some agents and then read the file back;
 * the loading tests write the file first and then call Hydrate. The last ones cover concurrent
 * writers, a real backend's own table and the recognition of 401 errors.
 */
#include "client/internal/daemon/backend_test_support.h"
#include "client/internal/daemon/authhealth.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/log.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/config/tunnel.h"

namespace qmesh::daemon {
namespace {

class AuthHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a modifiable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/qmesh-authhealth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The state folder is not created here, so the first write also shows that the table makes its
    // own folder.
    path_ = root_ + "/state/auth-health.json";
    authHealth().ResetForTest();
  }
  void TearDown() override {
    // Detaches the writer before the folder is deleted, so nothing can write into it again.
    authHealth().ResetForTest();
    std::filesystem::remove_all(root_);
  }
  void Attach() {
    // The path is captured by value, so the writer does not depend on the fixture's member.
    authHealth().AttachPersistor([p = path_] { return p; });
  }
  base::Json File() {
    auto text = base::ReadFile(path_);
    EXPECT_TRUE(text.has_value()) << path_;
    // A missing or damaged file has already been reported by the EXPECT above; null lets the test
    // go on to its remaining checks.
    if (!text) return nullptr;
    auto j = base::ParseJSON(*text);
    EXPECT_TRUE(j.has_value()) << *text;
    return j ? *j : base::Json(nullptr);
  }
  void WriteFile(const std::string& text) {
    // ASSERT leaves only this helper, not the test that called it; the failure is still recorded.
    ASSERT_TRUE(base::MkdirAll(root_ + "/state", 0750));
    ASSERT_TRUE(base::WriteFile(path_, text, 0640));
  }

  std::string root_, path_;
  // The agents the tunnel store holds, as the table's clean-up sees them.
  std::function<Result<std::vector<std::string>>()> stored_ = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"a1", "a2"};
  };
  // The lambda looks up stored_ on each call, so a test can swap the list although the table's
  // services are const. The clock stands at 2027-01-15T08:00:00Z, which makes the time differences
  // in the tests exact.
  AuthHealth table_{AuthHealth::Services{.storedAgentIDs = [this] { return stored_(); }},
                    AuthHealth::Hooks{.now = [] { return base::SystemTime(std::chrono::seconds(1'800'000'000)); }}};
  AuthHealth& authHealth() { return table_; }
};

TEST_F(AuthHealthTest, ThirdConsecutive401BreaksAndOneSuccessHeals) {
  Attach();
  auto& h = authHealth();
  EXPECT_EQ(h.MarkUnauthorized("a1"), std::make_pair(1, false));
  EXPECT_EQ(h.MarkUnauthorized("a1"), std::make_pair(2, false));
  EXPECT_FALSE(h.IsUnauthorized("a1"));
  EXPECT_EQ(h.MarkUnauthorized("a1"), std::make_pair(3, true));
  EXPECT_TRUE(h.IsUnauthorized("a1"));
  // The fourth failure raises the count but is no new transition, so the flag in the result is
  // false again while the agent stays broken.
  EXPECT_EQ(h.MarkUnauthorized("a1"), std::make_pair(4, false));
  EXPECT_TRUE(h.IsUnauthorized("a1"));

  base::Json f = File();
  EXPECT_EQ(f["perAgent"]["a1"]["consecutiveUnauthorized"], 4);
  // Broken: the next retry is the back-off interval away.
  auto last = base::ParseRFC3339(f["perAgent"]["a1"]["lastUnauthorizedAt"].get<std::string>());
  auto next = base::ParseRFC3339(f["perAgent"]["a1"]["nextRetryAt"].get<std::string>());
  ASSERT_TRUE(last && next);
  EXPECT_EQ(*next - *last, std::chrono::seconds(300));

  EXPECT_TRUE(h.MarkAuthOK("a1"));
  EXPECT_FALSE(h.IsUnauthorized("a1"));
  // The entry is still in memory with count 0, but the encoder skips it, so the file holds an
  // empty object.
  EXPECT_EQ(File()["perAgent"], base::Json::object());
  // A second success finds an entry that is no longer broken and so does not report a recovery
  // again.
  EXPECT_FALSE(h.MarkAuthOK("a1"));
}

TEST_F(AuthHealthTest, TwoThenSuccessIsNeverBroken) {
  Attach();
  auto& h = authHealth();
  h.MarkUnauthorized("a1");
  h.MarkUnauthorized("a1");
  base::Json f = File();
  EXPECT_EQ(f["perAgent"]["a1"]["consecutiveUnauthorized"], 2);
  auto last = base::ParseRFC3339(f["perAgent"]["a1"]["lastUnauthorizedAt"].get<std::string>());
  auto next = base::ParseRFC3339(f["perAgent"]["a1"]["nextRetryAt"].get<std::string>());
  ASSERT_TRUE(last && next);
  // Below the threshold of three the shorter check-in interval applies, 60 seconds and not 300.
  EXPECT_EQ(*next - *last, std::chrono::seconds(60));
  EXPECT_FALSE(h.MarkAuthOK("a1"));
  EXPECT_EQ(File()["perAgent"], base::Json::object());
  // Counting starts from 1 again: the two earlier failures do not add up with one that follows a
  // success.
  EXPECT_EQ(h.MarkUnauthorized("a1"), std::make_pair(1, false));
}

TEST_F(AuthHealthTest, SuccessWithoutEntryWritesNothing) {
  Attach();
  EXPECT_FALSE(authHealth().MarkAuthOK("nobody"));
  // With the writer attached, the absence of the file proves that no write took place, for
  // MarkAuthOK here and for Clear below.
  EXPECT_FALSE(base::FileExists(path_));
  authHealth().Clear("nobody");
  EXPECT_FALSE(base::FileExists(path_));
}

TEST_F(AuthHealthTest, FileFormIsIndentedSortedWithZeroTimes) {
  std::map<std::string, AuthHealth::Entry> m;
  // "b" is inserted before "a", so the order check further down depends on the map's sorting and
  // not on insertion order.
  m["b"].consecutive401 = 1;
  m["b"].lastUnauthorizedAt = base::SystemTime(std::chrono::seconds(1'800'000'000));
  // The encoder copies the times it is given; the 60 seconds between them are set by hand here.
  m["b"].nextRetryAt = base::SystemTime(std::chrono::seconds(1'800'000'060));
  m["a"].consecutive401 = 2;  // times zero
  m["c"];                     // count 0, zero time: not written
  const std::string text = encodeAuthHealth(m);
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_EQ(text.find("\"c\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"perAgent\": {\n    \"a\": {\n      \"consecutiveUnauthorized\": 2,\n"
                      "      \"lastUnauthorizedAt\": \"0001-01-01T00:00:00Z\""),
            std::string::npos)
      << text;
  EXPECT_EQ(encodeAuthHealth({}), "{\n  \"perAgent\": {}\n}");
}

TEST_F(AuthHealthTest, HydrateLoadsCountsAndDropsStaleAgents) {
  // Three cases in one file: a1 is past the threshold, with a fraction and an offset in its time
  // and an unset retry; a2 is one short of the threshold; "gone" is not among the stored agents a1
  // and a2.
  WriteFile(R"({"perAgent":{
    "a1":{"consecutiveUnauthorized":5,"lastUnauthorizedAt":"2027-01-15T08:00:00.5+01:00","nextRetryAt":"0001-01-01T00:00:00Z"},
    "a2":{"consecutiveUnauthorized":2,"lastUnauthorizedAt":"2027-01-15T08:00:00Z","nextRetryAt":"2027-01-15T08:01:00Z"},
    "gone":{"consecutiveUnauthorized":1,"lastUnauthorizedAt":"2027-01-15T08:00:00Z","nextRetryAt":"2027-01-15T08:01:00Z"}}})");
  Attach();
  base::CapturedLog log;
  // Only the kept entries are counted, so three entries with one dropped give 2.
  EXPECT_EQ(authHealth().Hydrate(), 2);
  EXPECT_TRUE(log.Contains("[auth-health] hydrated 2 entries from " + path_ + " (1 stale dropped)")) << log.Text();
  EXPECT_TRUE(authHealth().IsUnauthorized("a1"));
  EXPECT_FALSE(authHealth().IsUnauthorized("a2"));
  auto a1 = authHealth().Get("a1");
  ASSERT_TRUE(a1 && a1->lastUnauthorizedAt);
  // The zero-time text must come back as an unset value, not as a date in year 1.
  EXPECT_FALSE(a1->nextRetryAt.has_value());
  // The file was rewritten without the stale agent.
  base::Json f = File();
  EXPECT_FALSE(f["perAgent"].contains("gone"));
  EXPECT_TRUE(f["perAgent"].contains("a1"));
  // One more 401 breaks the agent that was loaded counting.
  EXPECT_EQ(authHealth().MarkUnauthorized("a2"), std::make_pair(3, true));
}

TEST_F(AuthHealthTest, HydrateKeepsEverythingWhenTheStoreCannotBeListed) {
  WriteFile(R"({"perAgent":{"gone":{"consecutiveUnauthorized":3,"lastUnauthorizedAt":"0001-01-01T00:00:00Z","nextRetryAt":"0001-01-01T00:00:00Z"}}})");
  // With the fixture's usual list "gone" would be dropped; the failing list makes the clean-up
  // step aside. Otherwise a passing fault in the store would wipe the failure counts.
  base::ScopedOverride list(stored_, []() -> Result<std::vector<std::string>> { return Fail("boom"); });
  Attach();
  base::CapturedLog log;
  EXPECT_EQ(authHealth().Hydrate(), 1);
  EXPECT_TRUE(log.Contains("[auth-health] hydrate: ListTunnelMetadata failed (boom) — skipping GC pass"));
  // The file holds no broken flag, so this also checks that it is derived from the stored count of
  // 3.
  EXPECT_TRUE(authHealth().IsUnauthorized("gone"));
}

TEST_F(AuthHealthTest, DamagedOrMissingFileStartsEmpty) {
  Attach();
  {
    base::CapturedLog log;
    EXPECT_EQ(authHealth().Hydrate(), 0);
    // The first load finds no file and must stay silent, in contrast to the damaged file below,
    // which is logged.
    EXPECT_EQ(log.Text(), "");
  }
  WriteFile("not json");
  base::CapturedLog log;
  EXPECT_EQ(authHealth().Hydrate(), 0);
  EXPECT_TRUE(log.Contains("[auth-health] parse " + path_ + " failed: ")) << log.Text();
  EXPECT_TRUE(log.Contains("(treating as empty)"));
  // The damaged text does not block later writes: the next change replaces the file with a whole
  // new table.
  authHealth().MarkUnauthorized("a1");
  EXPECT_EQ(File()["perAgent"]["a1"]["consecutiveUnauthorized"], 1);
}

TEST_F(AuthHealthTest, WithoutPersistorChangesStayInMemory) {
  // Hydrate without a writer has no path to read and returns 0. Attach is deliberately not called
  // in this test.
  EXPECT_EQ(authHealth().Hydrate(), 0);
  authHealth().MarkUnauthorized("a1");
  EXPECT_FALSE(base::FileExists(path_));
  EXPECT_EQ(authHealth().Get("a1")->consecutive401, 1);
}

TEST_F(AuthHealthTest, WriteFailureIsLoggedAndTableKept) {
  // The state folder's place is taken by a file.
  ASSERT_TRUE(base::WriteFile(root_ + "/state", "x", 0600));
  Attach();
  base::CapturedLog log;
  // The caller gets the normal result even though the write fails; the failure appears only in the
  // log, and the count is kept in memory.
  EXPECT_EQ(authHealth().MarkUnauthorized("a1"), std::make_pair(1, false));
  EXPECT_TRUE(log.Contains("[auth-health] persist failed: mkdir " + root_ + "/state: ")) << log.Text();
  EXPECT_EQ(authHealth().Get("a1")->consecutive401, 1);
}

TEST_F(AuthHealthTest, FileIsSystemAndAdminsWritableUsersReadable) {
  Attach();
  authHealth().MarkUnauthorized("a1");
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Mode 0644 is how the access list shows up here: the owner may write, others may only read. The
  // check after it makes sure the temporary file was renamed away.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(base::FileExists(path_ + ".tmp"));
}

// Concurrent changes: the file always ends up holding the final table, never
// an older snapshot written last.
TEST_F(AuthHealthTest, ConcurrentWritesEndWithTheNewestTable) {
  // Four threads each record 15 failures for an agent of their own, and the odd-numbered ones
  // finish with a success. Final state: agents 0 and 2 at 15, agents 1 and 3 reset. An older
  // snapshot written last would show a lower count or bring back a reset agent.
  Attach();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string id = "agent-" + std::to_string(t);
      for (int i = 0; i < 15; ++i) authHealth().MarkUnauthorized(id);
      if (t % 2) authHealth().MarkAuthOK(id);
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the file is read.
  threads.clear();
  base::Json f = File();
  EXPECT_EQ(f["perAgent"]["agent-0"]["consecutiveUnauthorized"], 15);
  EXPECT_EQ(f["perAgent"]["agent-2"]["consecutiveUnauthorized"], 15);
  EXPECT_FALSE(f["perAgent"].contains("agent-1"));
  EXPECT_FALSE(f["perAgent"].contains("agent-3"));
}

// A backend's table cleans up against that backend's own tunnel store.
TEST_F(AuthHealthTest, BackendTableDropsAgentsMissingFromItsTunnelStore) {
  WriteFile(R"({"perAgent":{
    "kept":{"consecutiveUnauthorized":3,"lastUnauthorizedAt":"0001-01-01T00:00:00Z","nextRetryAt":"0001-01-01T00:00:00Z"},
    "a1":{"consecutiveUnauthorized":3,"lastUnauthorizedAt":"0001-01-01T00:00:00Z","nextRetryAt":"0001-01-01T00:00:00Z"}}})");
  testing::RunningBackend backend;
  // The backend's table takes its ids from this listing. The fixture's own list names a1 but not
  // "kept", so the opposite outcome below proves that the backend's store was asked.
  base::ScopedOverride list(backend.agentDeps().listTunnelMetadata,
                            []() -> Result<std::vector<config::TunnelConfig>> {
                              config::TunnelConfig t;
                              t.AgentID = "kept";
                              return std::vector<config::TunnelConfig>{t};
                            });
  AuthHealth& h = backend.backend().Auth();
  // Points the backend's table at the test's file; HydrateFromStateFile would use the table's own
  // state path instead.
  h.AttachPersistor([p = path_] { return p; });
  EXPECT_EQ(h.Hydrate(), 1);
  EXPECT_TRUE(h.IsUnauthorized("kept"));
  EXPECT_FALSE(h.Get("a1").has_value());
}

TEST(IsUnauthorizedError, OnlyAgentInterface401Counts) {
  struct Case {
    Error err;
    bool want;
  };
  // A wrapped copy of this error must count as well, since callers add context to errors on the
  // way up. The cases that only carry similar text must not.
  const Error api401 = agentapi::APIError{401, "unauthorized", "invalid agent token"}.ToError();
  const Case cases[] = {
      {api401, true},
      {Wrap(api401, "heartbeat"), true},
      {agentapi::APIError{401, "", ""}.ToError(), true},
      {agentapi::APIError{403, "", "forbidden"}.ToError(), false},
      {agentapi::APIError{500, "", ""}.ToError(), false},
      {Error("agentapi: HTTP 401: the text alone is not the answer"), false},
      {Error("http request: Post \"https://cp/api/agent/heartbeat\": connection refused"), false},
      {Error("API error 401: unauthorized"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnauthorizedError(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace qmesh::daemon
