#include "client/internal/clientfw/consent/consent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/support/mutate.h"

namespace qmesh::clientfw::consent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns one directory for the length of a test and deletes it with everything inside at the end of
// the scope, so paths built from it are of no use after that.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/consent-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// The ASSERT macros need a function that returns void, so a failed load is recorded with EXPECT
// and null comes back.
std::unique_ptr<Store> MustLoad(const std::string& path) {
  auto s = Store::Load(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Four ways of having nothing stored must all load: no file, zero bytes, an empty object, and keys
// that hold empty strings or null.
TEST(Store, MissingEmptyAndBareFilesGiveDefaults) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.File("empty.json"), "", 0600));
  ASSERT_TRUE(base::WriteFile(dir.File("bare.json"), "{}", 0600));
  ASSERT_TRUE(base::WriteFile(dir.File("blank.json"), R"({"killswitch":"","policy":"","rules":null})", 0600));
  for (const char* name : {"missing.json", "empty.json", "bare.json", "blank.json"}) {
    auto s = MustLoad(dir.File(name));
    ASSERT_TRUE(s) << name;
    EXPECT_TRUE(s->AllDecisions().empty()) << name;
    EXPECT_EQ(s->Killswitch(), "on") << name;
    EXPECT_EQ(s->Policy(), "prompt") << name;
  }
  // A stored policy is taken as it is: "strict" is not a name IsValidPolicy accepts, yet it loads
  // unchanged. The unknown key "extra" is passed over.
  ASSERT_TRUE(base::WriteFile(dir.File("strict.json"), R"({"policy":"strict","extra":1})", 0600));
  EXPECT_EQ(MustLoad(dir.File("strict.json"))->Policy(), "strict");
}

// Text that is not JSON fails under "consent: parse", while a path that cannot be read as a file,
// here the folder itself, fails under "consent: read". Update draws the same line when it decides
// whether it may replace the file.
TEST(Store, ReadAndParseFailuresNameThePath) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.File("bad.json"), "{not json", 0600));
  auto bad = Store::Load(dir.File("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("consent: parse " + dir.File("bad.json") + ": "));
  auto notfile = Store::Load(dir.path());
  ASSERT_FALSE(notfile);
  EXPECT_THAT(notfile.error().message(), HasSubstr("consent: read " + dir.path() + ": "));
}

// What a stored consent file reads as: its decisions and settings, or the
// exact error after "consent: parse <path>: ".
TEST(Store, FileContentsDecodeAsGoDoes) {
  // Keys match whatever their letter case, so the case with "Rules" and "KillSwitch" reads like
  // the lower-case one.
  TempDir dir;
  const std::string p = dir.File("c.json");
  struct Case {
    const char* content;
    // A null pointer stands for an error whose wording is left open, as for the date "yesterday";
    // only the prefix is checked then.
    const char* err;  // empty: accepted
    // These three are compared only for accepted contents. Their defaults are what a store with
    // nothing in it gives, so a case names just what differs.
    size_t rules = 0;
    const char* killswitch = "on";
    const char* policy = "prompt";
  } cases[] = {
      {R"({"rules":{"r1":{"decision":"approved","decidedAt":"2025-01-02T03:04:05Z","decidedBy":"user"},"r2":null},)"
       R"("killswitch":"off","policy":"strict"})",
       "", 1, "off", "strict"},
      {R"({"Rules":{"r1":{"Decision":"denied"}},"KillSwitch":"off"})", "", 1, "off"},
      {R"({"rules":{},"policy":null})", ""},
      {"null", "json: cannot unmarshal null into Go value of type consent.fileFormat"},
      {"[]", "json: cannot unmarshal array into Go value of type consent.fileFormat"},
      {R"({"rules":[]})",
       "json: cannot unmarshal array into Go struct field fileFormat.rules of type map[string]consent.RuleDecision"},
      {R"({"rules":{"r1":5}})", "json: cannot unmarshal number into Go value of type consent.RuleDecision"},
      {R"({"rules":{"r1":{"decision":1}}})",
       "json: cannot unmarshal number into Go struct field RuleDecision.decision of type string"},
      {R"({"rules":{"r1":{"decidedAt":"yesterday"}}})", nullptr},
      {R"({"killswitch":true})",
       "json: cannot unmarshal bool into Go struct field consent.fileFormat.killswitch of type string"},
      // The rules are read before the other keys.
      {R"({"policy":1,"rules":{"r1":{"decidedBy":2}}})",
       "json: cannot unmarshal number into Go struct field RuleDecision.decidedBy of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(base::WriteFile(p, c.content, 0600));
    auto s = Store::Load(p);
    if (c.err != nullptr && *c.err == '\0') {
      ASSERT_TRUE(s) << s.error().message();
      // A null rule is dropped, so the first case, with r1 and a null r2, counts 1.
      EXPECT_EQ((*s)->AllDecisions().size(), c.rules);
      EXPECT_EQ((*s)->Killswitch(), c.killswitch);
      EXPECT_EQ((*s)->Policy(), c.policy);
      continue;
    }
    ASSERT_FALSE(s);
    const std::string prefix = "consent: parse " + p + ": ";
    ASSERT_TRUE(s.error().message().starts_with(prefix)) << s.error().message();
    if (c.err != nullptr) {
      EXPECT_EQ(s.error().message().substr(prefix.size()), c.err);
    }
  }
}

// Mutated files never crash the loader: each loads or says why.
TEST(Store, RandomFileContentIsLoadedOrRefused) {
  TempDir dir;
  const std::string p = dir.File("c.json");
  const std::string seed =
      R"({"rules":{"r1":{"decision":"approved","decidedAt":"2025-01-02T03:04:05Z","decidedBy":"user"}},)"
      R"("killswitch":"off","policy":"strict"})";
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul Z";
  // The fixed seed gives the same random sequence on each run, so a text that fails can be
  // produced again.
  std::mt19937 rng(0xc0ffee);
  for (int round = 0; round < 500; round++) {
    const std::string s = testsupport::Mutated(rng, seed, alphabet, 4);
    ASSERT_TRUE(base::WriteFile(p, s, 0600));
    auto st = Store::Load(p);
    if (!st) {
      // The file was written a moment ago and can be read, which leaves the parse prefix as the
      // one a refusal should carry.
      EXPECT_TRUE(st.error().message().starts_with("consent: parse " + p + ": ")) << s;
    }
  }
}

TEST(Store, SavesSortedRulesInUTCAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The folder "sub" does not exist yet: loading from it gives the defaults, and the first save
  // creates it.
  const std::string path = dir.File("sub/firewall-consent.json");
  auto s = MustLoad(path);
  // r2 is stored before r1, so finding r1 first in the text shows an order by rule ID and not by
  // time of writing.
  ASSERT_TRUE(s->SetDecision("r2", "denied", "user"));
  ASSERT_TRUE(s->SetDecision("r1", "approved", "policy"));
  ASSERT_TRUE(s->SetKillswitch("off"));

  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"r1\""), text->find("\"r2\""));
  EXPECT_EQ(text->back(), '}');
  // Fourteen characters cover the brace, the newline, two spaces and the "rules" key up to its own
  // brace. Alphabetical order would put "killswitch" first, so this also shows that keys keep the
  // order in which EncodeContent sets them.
  EXPECT_EQ(text->substr(0, 14), "{\n  \"rules\": {");
  auto j = base::ParseJSON(*text);
  ASSERT_TRUE(j);
  const std::string at = (*j)["rules"]["r1"]["decidedAt"];
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(std::vector<std::string>({"decision", "decidedAt", "decidedBy"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : (*j)["rules"]["r1"].items()) keys.push_back(k);
              return keys;
            }());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only, for the
  // file here and for the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock file stays in this folder after a save, so the check is for names ending in ".tmp"
  // and not for a folder with a single entry.
  for (const auto& n : fs::directory_iterator(dir.File("sub"))) {
    EXPECT_FALSE(n.path().string().ends_with(".tmp")) << n.path();
  }

  auto again = MustLoad(path);
  EXPECT_EQ(again->GetDecision("r1"), std::make_pair(std::string("approved"), true));
  EXPECT_EQ(again->GetDecision("r2"), std::make_pair(std::string("denied"), true));
  // The flag is what tells an undecided rule from one stored with an empty decision.
  EXPECT_EQ(again->GetDecision("r3"), std::make_pair(std::string(), false));
  EXPECT_EQ(again->AllDecisions().at("r1").DecidedBy, "policy");
  EXPECT_EQ(again->Killswitch(), "off");
}

TEST(Store, ClearingAnUndecidedRuleDoesNotTouchTheFile) {
  TempDir dir;
  const std::string path = dir.File("firewall-consent.json");
  auto s = MustLoad(path);
  ASSERT_TRUE(s->ClearDecision("nothing"));
  // Clearing a rule the store does not hold returns before Update, so neither the consent file nor
  // its lock file is created.
  EXPECT_FALSE(base::FileExists(path));
  ASSERT_TRUE(s->SetDecision("r1", "approved", "user"));
  ASSERT_TRUE(s->ClearDecision("r1"));
  EXPECT_FALSE(MustLoad(path)->GetDecision("r1").second);
}

// Each write reads the file again and applies just its own change to what it finds, so stores with
// different cached contents do not undo one another.
TEST(Store, WritersThroughDifferentStoresKeepEachOthersChanges) {
  TempDir dir;
  const std::string path = dir.File("firewall-consent.json");
  auto sync = MustLoad(path);     // the sync task's cached store
  auto action = MustLoad(path);   // a user action's fresh store
  ASSERT_TRUE(action->SetDecision("r1", "denied", "user"));
  // The cached store has not seen the denial; an automatic approval of
  // another rule must not write it away.
  ASSERT_TRUE(sync->SetDecision("r2", "approved", "policy"));
  // Settings merge like rules: this store has not seen r2, and the next one has not seen the
  // killswitch, yet both survive.
  ASSERT_TRUE(action->SetKillswitch("off"));
  ASSERT_TRUE(sync->SetPolicy("auto-approve"));
  auto fresh = MustLoad(path);
  EXPECT_EQ(fresh->GetDecision("r1").first, "denied");
  EXPECT_EQ(fresh->GetDecision("r2").first, "approved");
  EXPECT_EQ(fresh->Killswitch(), "off");
  EXPECT_EQ(fresh->Policy(), "auto-approve");
  EXPECT_EQ(sync->GetDecision("r1").first, "denied");  // the writer's view is refreshed

  // Many concurrent writers: every decision arrives.
  std::vector<std::thread> ts;
  // Each thread loads a store of its own, so the stores' own mutexes do not help here. The mutex
  // per path and the lock file keep one thread's read, change and rename apart from another's.
  for (int w = 0; w < 4; ++w) {
    // w is captured by value, because the loop goes on changing it while the threads run.
    ts.emplace_back([&, w] {
      auto mine = MustLoad(path);
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(mine->SetDecision(fmt::format("w{}-{}", w, i), "approved", "user"));
    });
  }
  for (auto& t : ts) t.join();
  // The IDs run from w0-0 to w3-9, 4 times 10 of them, and r1 and r2 from above make 42.
  EXPECT_EQ(MustLoad(path)->AllDecisions().size(), 2u + 40u);
}

TEST(Store, AFileThatNoLongerParsesIsReplacedByTheWritersView) {
  TempDir dir;
  const std::string path = dir.File("firewall-consent.json");
  auto s = MustLoad(path);
  ASSERT_TRUE(s->SetDecision("r1", "denied", "user"));
  ASSERT_TRUE(base::WriteFile(path, "{broken", 0600));
  // This write finds text it cannot parse and saves the store's memory instead, which holds r1
  // from the first write and r2 from this one.
  ASSERT_TRUE(s->SetDecision("r2", "approved", "user"));
  auto again = MustLoad(path);
  EXPECT_EQ(again->GetDecision("r1").first, "denied");
  EXPECT_EQ(again->GetDecision("r2").first, "approved");
}

TEST(Store, FailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  // At load time the folder is missing, which counts as nothing stored. With a plain file in its
  // place the read fails with another error, so the later write stops before it saves.
  auto s = MustLoad(dir.File("blocker/firewall-consent.json"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::WriteFile(dir.File("blocker"), "x", 0600));  // the folder became a file
  auto st = s->SetDecision("r1", "approved", "user");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("consent: read "));
  // Update changes memory before it touches the disk, so the approval holds in this process
  // although it was not written.
  EXPECT_EQ(s->GetDecision("r1").first, "approved");
}

TEST(ResolvePolicy, Table) {
  struct Case {
    std::string env, stored, want;
    // Tells whether the callback must have run: only for an environment value that is valid and
    // differs from the stored one. An empty stored value counts as "prompt", so "prompt" over ""
    // is no change.
    bool persisted;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"", "", "prompt", false, ""},
      {"", "block-new", "block-new", false, ""},
      {"", "strict", "strict", false, ""},
      {"auto-approve", "prompt", "auto-approve", true, ""},
      {"prompt", "", "prompt", false, ""},
      {"AUTO-APPROVE", "prompt", "prompt", false,
       "[firewall-policy] QMESH_FIREWALL_POLICY=\"AUTO-APPROVE\" is not a recognised policy; using stored \"prompt\""},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    std::string persisted;
    const auto got = ResolvePolicy(c.env, c.stored, [&](const std::string& p) {
      persisted = p;
      return Ok();
    });
    EXPECT_EQ(got, c.want) << c.env << "/" << c.stored;
    EXPECT_EQ(!persisted.empty(), c.persisted) << c.env << "/" << c.stored;
    // An empty log field means that the log is not looked at, not that it has to be empty.
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  base::CapturedLog log;
  // A policy that cannot be stored still applies; the failure shows only in the log.
  EXPECT_EQ(ResolvePolicy("block-new", "prompt", [](const std::string&) { return Status(Fail("disk full")); }),
            "block-new");
  EXPECT_TRUE(log.Contains("[firewall-policy] failed to persist policy \"block-new\": disk full (continuing with env value)"));
  // A null callback is allowed and skips the storing step.
  EXPECT_EQ(ResolvePolicy("block-new", "prompt", nullptr), "block-new");
}

// Notify runs on the queue's tasks, so the record is kept under a mutex. The tests touch got and
// fail directly only while no notification task is running.
class RecordingNotifier : public Notifier {
 public:
  Status Notify(const base::Context&, const PendingNotification& n) override {
    std::lock_guard lk(mu);
    // Recorded before the result is chosen, so a call that is set to fail still counts.
    got.push_back(n);
    return fail ? Status(Fail("no toast")) : Ok();
  }
  std::vector<PendingNotification> Got() {
    std::lock_guard lk(mu);
    return got;
  }
  std::mutex mu;
  std::vector<PendingNotification> got;
  bool fail = false;
};

TEST(PendingQueue, DeduplicatesNotificationsByPeerProtocolAndPort) {
  auto rec = std::make_shared<RecordingNotifier>();
  PendingQueue q(rec);
  const auto ctx = base::Context::Background();
  EXPECT_TRUE(q.Add(ctx, {"r1", "10.0.0.2", 443, "tcp"}));
  EXPECT_TRUE(q.Add(ctx, {"r2", "10.0.0.2", 443, "tcp"}));   // same key: queued, not notified
  EXPECT_FALSE(q.Add(ctx, {"r1", "10.0.0.9", 22, "tcp"}));   // already queued: left as it was
  EXPECT_TRUE(q.Add(ctx, {"r3", "10.0.0.2", 443, "udp"}));
  q.WaitNotifications();
  ASSERT_EQ(rec->Got().size(), 2u);
  std::set<std::string> told;
  for (const auto& n : rec->Got()) told.insert(n.RuleID);
  EXPECT_EQ(told, (std::set<std::string>{"r1", "r3"}));  // tasks of their own: any order
  EXPECT_EQ(q.List().at(0).PeerName, "10.0.0.2");
  // The entry came without a time, so Add filled in the current one.
  EXPECT_NE(q.List().at(0).AddedAt, base::SystemTime{});

  // Remove takes the entry but leaves its key, so the rule can be queued again without a second
  // notification.
  q.Remove("r1");
  EXPECT_TRUE(q.Add(ctx, {"r1", "10.0.0.2", 443, "tcp"}));  // key still known
  q.WaitNotifications();
  EXPECT_EQ(rec->Got().size(), 2u);
  q.Remove("r1");
  // With the entry gone and the keys cleared, the same connection counts as new and brings the
  // total from 2 to 3.
  q.ResetDedupe();
  EXPECT_TRUE(q.Add(ctx, {"r1", "10.0.0.2", 443, "tcp"}));
  q.WaitNotifications();
  EXPECT_EQ(rec->Got().size(), 3u);
}

TEST(PendingQueue, ListsSortedAndConsolidates) {
  auto rec = std::make_shared<RecordingNotifier>();
  PendingQueue q(rec);
  const auto ctx = base::Context::Background();
  q.NotifyConsolidated(ctx);  // nothing queued: nothing said
  // No peer name, port 0 and one protocol give all three the key "|icmp/0", so they cause one
  // notification between them. It is cleared below to leave only the consolidated one to count.
  for (const char* id : {"a9", "a10", "b"}) q.Add(ctx, {id, "", 0, "icmp"});
  q.WaitNotifications();
  rec->got.clear();
  std::vector<std::string> ids;
  for (const auto& e : q.List()) ids.push_back(e.RuleID);
  // IDs are compared character by character, and '1' comes before '9', so "a10" stands ahead of
  // "a9".
  EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a9", "b"}));
  EXPECT_EQ(q.Len(), 3u);
  q.NotifyConsolidated(ctx);
  q.WaitNotifications();
  ASSERT_EQ(rec->Got().size(), 1u);
  EXPECT_TRUE(rec->Got()[0].Consolidated);
  EXPECT_EQ(rec->Got()[0].ConsolidatedCount, 3);
  EXPECT_EQ(rec->Got()[0].RuleID, "");
}

TEST(PendingQueue, NotifierFailuresAreLoggedNotReturned) {
  base::CapturedLog log;
  auto rec = std::make_shared<RecordingNotifier>();
  rec->fail = true;
  PendingQueue q(rec);
  EXPECT_TRUE(q.Add(base::Context::Background(), {"r1", "p", 1, "udp"}));
  // The consolidated notice goes out whichever keys are known already, here that of r1.
  q.NotifyConsolidated(base::Context::Background());
  // The log lines are written by the tasks, so they can be looked for only after the wait.
  q.WaitNotifications();
  EXPECT_TRUE(log.Contains("[firewall-queue] notify failed for rule r1: no toast"));
  EXPECT_TRUE(log.Contains("[firewall-queue] consolidated notify failed: no toast"));
}

TEST(PendingQueue, DecideDropsTheEntryAndStoresTheUsersDecision) {
  TempDir dir;
  // Without a notifier the queue stays silent and takes entries as usual.
  PendingQueue q(nullptr);
  const auto ctx = base::Context::Background();
  q.Add(ctx, {"r1", "p", 1, "tcp"});
  q.Add(ctx, {"r2", "p", 2, "tcp"});
  auto st = q.Decide(nullptr, "r1", "approved");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDecideNilStore));
  EXPECT_EQ(st.error().message(), "consent: Decide requires a non-nil store");
  // Only r2 is left: r1 went from the queue although there was no store to take the decision.
  EXPECT_EQ(q.Len(), 1u);
  auto store = MustLoad(dir.File("c.json"));
  ASSERT_TRUE(q.Decide(store.get(), "r2", "denied"));
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(MustLoad(dir.File("c.json"))->AllDecisions().at("r2").DecidedBy, "user");
}

TEST(Notification, TitlesAndBodies) {
  struct Case {
    PendingNotification n;
    std::string body;
  };
  // Only a count of 1 takes the singular, so 0 reads "requests". Cases that leave out the last two
  // fields are about a single rule.
  const std::vector<Case> cases = {
      {{"", "", 0, "", true, 1}, "1 pending firewall request \u2014 review in the Quillmesh tray."},
      {{"", "", 0, "", true, 0}, "0 pending firewall requests \u2014 review in the Quillmesh tray."},
      {{"", "", 0, "", true, 3}, "3 pending firewall requests \u2014 review in the Quillmesh tray."},
      {{"r1", "", 443, "tcp"}, "Allow an unknown peer to reach port 443/tcp? Open the Quillmesh tray to respond."},
      {{"r1", "10.0.0.2", 53, "udp"}, "Allow 10.0.0.2 to reach port 53/udp? Open the Quillmesh tray to respond."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.Title(), "Quillmesh firewall");
    EXPECT_EQ(c.n.Body(), c.body);
  }
  // An ampersand is escaped even where it already begins an entity, so text that was escaped
  // before comes out escaped twice.
  EXPECT_EQ(EscapeXML("a<b>&amp;"), "a&lt;b&gt;&amp;amp;");
}

TEST(LogNotifier, WritesOneLine) {
  std::vector<std::string> lines;
  LogNotifier n([&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(n.Notify(base::Context::Background(), {"r1", "10.0.0.2", 22, "tcp"}));
  ASSERT_TRUE(n.Notify(base::Context::Background(), {"", "", 0, "", true, 2}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[firewall-notify] pending rule r1: 10.0.0.2 -> 22/tcp",
                                             "[firewall-notify] 2 pending firewall request(s) \u2014 review in tray"}));
  // Without a logger function the line is dropped and the call still succeeds.
  LogNotifier silent(nullptr);
  EXPECT_TRUE(silent.Notify(base::Context::Background(), {}));
}

// The toast goes through the PowerShell stand-in, which records it.
class ToastTest : public ::testing::Test {
 protected:
  // Declared ahead of env, which takes its path. Members are destroyed in reverse order, so env
  // ends before the folder is deleted.
  TempDir state;
  base::ScopedEnv env{"QMESH_POWERSHELL_STATE_DIR", state.path()};
  // A desktop session's services, the stand-in found beside the tests.
  ToastServices services{.sessionLookup = [] { return Result<uint32_t>(1u); }};
  // Each line of the file is one toast as a JSON object. No file means that nothing was shown, so
  // it gives an empty list and not a failure.
  std::vector<base::Json> Toasts() {
    std::vector<base::Json> out;
    auto text = base::ReadFile(state.File("toasts.jsonl"));
    if (!text) return out;
    for (const auto& line : base::Split(*text, "\n")) {
      if (!line.empty()) out.push_back(*base::ParseJSON(line));
    }
    return out;
  }
};

TEST_F(ToastTest, ShowsEscapedTitleAndBody) {
  ASSERT_TRUE(platform::exec::LookPath(services.powershell)) << "the powershell stand-in is built beside the tests";
  auto n = ChooseNotifier(services);
  // The cast tells which kind of notifier was chosen; with the program found it has to be the
  // toast one.
  ASSERT_NE(dynamic_cast<WindowsNotifier*>(n.get()), nullptr);
  ASSERT_TRUE(n->Notify(base::Context::Background(), {"r1", "<peer & co>", 8080, "tcp"}));
  auto toasts = Toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["appId"], "Quillmesh");
  EXPECT_EQ(toasts[0]["title"], "Quillmesh firewall");
  EXPECT_EQ(toasts[0]["body"],
            "Allow &lt;peer &amp; co&gt; to reach port 8080/tcp? Open the Quillmesh tray to respond.");
}

TEST_F(ToastTest, SessionZeroShowsNothing) {
  Result<uint32_t> session = 0u;
  // The lookup holds a reference to session, so the assignment further down changes the answer for
  // the notifier that is already built.
  services.sessionLookup = [&session] { return session; };
  WindowsNotifier n(services);
  ASSERT_TRUE(n.Notify(base::Context::Background(), {"r1", "p", 1, "tcp"}));
  EXPECT_TRUE(Toasts().empty());
  // A failed lookup goes on and shows the toast.
  session = Fail("no session");
  ASSERT_TRUE(n.Notify(base::Context::Background(), {"r1", "p", 1, "tcp"}));
  EXPECT_EQ(Toasts().size(), 1u);
}

TEST_F(ToastTest, EachDistinctFailureIsReportedOncePerRule) {
  ToastServices failing = services;
  // The command "false" exits with status 1 and prints nothing, so the message below ends after
  // its last colon.
  failing.powershell = "false";
  WindowsNotifier n(failing);
  auto first = n.Notify(base::Context::Background(), {"r1", "p", 1, "tcp"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "powershell toast: exit status 1: ");
  // The same rule with the same message was reported above, so the repeat comes back as success.
  // r2 makes a new pair and is reported.
  EXPECT_TRUE(n.Notify(base::Context::Background(), {"r1", "p", 1, "tcp"}));
  EXPECT_FALSE(n.Notify(base::Context::Background(), {"r2", "p", 1, "tcp"}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  WindowsNotifier real(services);
  EXPECT_FALSE(real.Notify(ctx, {"r3", "p", 1, "tcp"}));  // an ended context starts nothing
  EXPECT_TRUE(Toasts().empty());
}

TEST_F(ToastTest, DefaultNotifierFallsBackToTheLog) {
  // A name that LookPath cannot find selects the log notifier. No fallback function is passed, so
  // its lines go to the program's log, where CapturedLog sees them.
  services.powershell = "no-such-powershell";
  auto n = ChooseNotifier(services);
  ASSERT_NE(dynamic_cast<LogNotifier*>(n.get()), nullptr);
  base::CapturedLog log;
  ASSERT_TRUE(n->Notify(base::Context::Background(), {"r1", "p", 1, "tcp"}));
  EXPECT_TRUE(log.Contains("[firewall-notify] pending rule r1: p -> 1/tcp"));
}

}  // namespace
}  // namespace qmesh::clientfw::consent
