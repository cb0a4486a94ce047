/*
 * Checks the settings file and the screen-share password operations against real files under the
 * fixture's root, looking at returned values and also at the bytes, modes and leftovers on disk.
 * The tests come in three groups: the record and its YAML form, the takeover of old per-user JSON
 * settings, and the password life cycle. Password tests hand in the fixture's keystore instead of
 * the default one and read captured log lines, because the returned password alone does not show
 * which path produced it. Wrapped errors are compared by prefix, so the wording of the underlying
 * cause stays free.
 */
#include "client/internal/config/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "base/log.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/test_fixture.h"

namespace qmesh::config {
namespace {

using SettingsTest = ConfigFixture;

// A load on a fresh machine has no side effects: not even the data directory may appear.
TEST_F(SettingsTest, MissingFileGivesTheZeroRecordAndCreatesNothing) {
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, Config{});
  EXPECT_FALSE(base::FileExists(Dir()));
}

TEST_F(SettingsTest, WrittenFileHasTheKeyOrderAndOmissions) {
  // The zero record still writes its url key; keys whose value is empty or false are left out.
  ASSERT_TRUE(Save(Config{}));
  EXPECT_EQ(*base::ReadFile(Path()), "url: \"\"\n");
  Config full;
  full.URL = "https://acme.example.com";
  full.APIKey = "qk_live_123";
  full.Session = "sess";
  full.AdminEmail = "a@example.com";
  // A colon followed by a space would read as a mapping in plain YAML, so the name comes back
  // intact only if the writer quotes it.
  full.OrgName = "Acme: Ltd";
  full.ScreenShareAutoAllow = true;
  full.ScreenShareRequireApproval = true;
  full.ScreenShareAutoStart = true;
  full.ScreenSharePasswordEnc = "+AbC/dEf==";
  full.ScreenSharePasswordSet = true;
  full.ScreenShareTraceEnabled = true;
  ASSERT_TRUE(Save(full));
  const std::string text = *base::ReadFile(Path());
  std::vector<std::string> keys;
  // The key is the text before the first colon of a line, so the colon inside the organisation
  // name does not disturb the list.
  for (const auto& line : base::Split(text, "\n")) {
    if (!line.empty()) keys.push_back(line.substr(0, line.find(':')));
  }
  const std::vector<std::string> want = {"url", "api_key", "session", "admin_email", "org_name",
                                         "screen_share_auto_allow", "screen_share_require_approval",
                                         "screen_share_auto_start", "screen_share_password_enc",
                                         "screen_share_password_set", "screen_share_trace_enabled"};
  EXPECT_EQ(keys, want) << text;
  EXPECT_NE(text.find("screen_share_trace_enabled: true\n"), std::string::npos);
  EXPECT_EQ(*Load(), full);

  Config some;
  some.URL = "u";
  some.OrgName = "o";
  some.ScreenShareAutoStart = true;
  ASSERT_TRUE(Save(some));
  EXPECT_EQ(*base::ReadFile(Path()), "url: u\norg_name: o\nscreen_share_auto_start: true\n");
}

TEST_F(SettingsTest, SavedFileIsOwnerOnlyEvenOverWiderLeftovers) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0755));
  ASSERT_TRUE(base::WriteFile(Path(), "url: old\n", 0644));
  // With a zero umask the mode asked for at creation takes effect unmasked, so the 0600 below has
  // to come from Save and not from the environment.
  const mode_t old_umask = ::umask(0);
  Config c;
  c.APIKey = "secret-key";
  ASSERT_TRUE(Save(c));
  ::umask(old_umask);
  EXPECT_EQ(ModeOf(Path()), 0600u);
  // The single entry is config.yaml itself; a second one would be a temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()), {}), 1);
  EXPECT_EQ(Load()->APIKey, "secret-key");
}

TEST_F(SettingsTest, NewDataDirectoryIsOwnerOnly) {
  ASSERT_TRUE(Save(Config{}));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  // A regular file standing where the parent directory should be makes directory creation fail
  // whatever rights the test runs with.
  ASSERT_TRUE(base::WriteFile(root_ + "/pd2", "a file", 0600));
  base::ScopedEnv pd("PROGRAMDATA", root_ + "/pd2");
  auto st = Save(Config{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("creating config dir: ", 0), 0u);
}

TEST_F(SettingsTest, ReadingFillsKnownKeysAndIgnoresOthers) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  // Covers an unknown key with a list value, which must be skipped, and a key with no value, which
  // must read as an empty string and not as a type error.
  ASSERT_TRUE(base::WriteFile(Path(), "future_key: [1, 2]\nurl: https://x\nsession:\nscreen_share_auto_start: true\n", 0600));
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->URL, "https://x");
  EXPECT_EQ(c->Session, "");
  EXPECT_TRUE(c->ScreenShareAutoStart);
  // An empty file is valid and gives the zero record; it is not a parse error.
  ASSERT_TRUE(base::WriteFile(Path(), "", 0600));
  EXPECT_EQ(*Load(), Config{});
}

TEST_F(SettingsTest, CorruptFileGivesTheErrorAndIsNeverOverwritten) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  // Old settings fit for takeover are in place, so a load that handled a corrupt file like a
  // missing one would overwrite it and fail the comparison below.
  ASSERT_TRUE(base::MkdirAll(root_ + "/home/.quillmesh-agent", 0700));
  ASSERT_TRUE(base::WriteFile(root_ + "/home/.quillmesh-agent/config.json", R"({"serverUrl":"https://old"})", 0600));
  // In order: broken syntax, a list at the top level, a word where a boolean belongs, and a map
  // where a string belongs.
  const char* bad[] = {"url: [unclosed\n", "- a\n- b\n", "screen_share_auto_start: maybe\n", "url: {a: 1}\n"};
  for (const char* text : bad) {
    ASSERT_TRUE(base::WriteFile(Path(), text, 0600));
    auto c = Load();
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message().rfind("parsing config: ", 0), 0u) << c.error().message();
    EXPECT_EQ(*base::ReadFile(Path()), text);
  }
  ASSERT_TRUE(base::RemoveIfExists(Path()));
  ASSERT_TRUE(base::MkdirAll(Path(), 0700));  // a folder cannot be read as a file
  auto unreadable = Load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("reading config: ", 0), 0u);
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldFile) {
  Config c;
  c.URL = "keep";
  ASSERT_TRUE(Save(c));
  // Writes past 16 bytes fail (EFBIG) while the limit is in force.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, the oversized write returns an error that Save
  // can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops. The hard limit stays, so the saved value can be put back without
  // privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  c.URL = std::string(100, 'x');
  // The result is kept and checked only after the limit and handler are restored, because a
  // failing ASSERT leaves the test at once and would carry the limit into later tests.
  auto st = Save(c);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing temp config: ", 0), 0u) << st.error().message();
  EXPECT_EQ(Load()->URL, "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()), {}), 1);

  // A folder in the file's place: the rename fails and the temporary file goes.
  ASSERT_TRUE(base::RemoveIfExists(Path()));
  // A rename cannot put a regular file over a directory, so this save gets through the write and
  // fails at its last step. The one entry counted afterwards is that directory.
  ASSERT_TRUE(base::MkdirAll(Path() + "/x", 0700));
  auto rn = Save(c);
  ASSERT_FALSE(rn);
  EXPECT_EQ(rn.error().message().rfind("renaming config into place: ", 0), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir()), {}), 1);
}

// Each thread saves a URL made of one letter in its own length: 50 a, 90 b, 130 c and 170 d. A
// file mixed from two saves would hold more than one letter, which the final comparison detects.
TEST_F(SettingsTest, ConcurrentSavesNeverTearTheFile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      Config c;
      c.URL = std::string(static_cast<size_t>(50 + i * 40), static_cast<char>('a' + i));
      for (int n = 0; n < 50; ++n) ASSERT_TRUE(Save(c));
    });
  }
  for (auto& t : threads) t.join();
  auto c = Load();
  ASSERT_TRUE(c);
  // An empty URL would pass the comparison below trivially, so it is ruled out first.
  ASSERT_FALSE(c->URL.empty());
  EXPECT_EQ(c->URL, std::string(c->URL.size(), c->URL[0]));
}

class TakeoverTest : public ConfigFixture {
 protected:
  std::string OldDir() { return root_ + "/home/.quillmesh-agent"; }
  void WriteOld(const std::string& json) {
    ASSERT_TRUE(base::MkdirAll(OldDir(), 0700));
    ASSERT_TRUE(base::WriteFile(OldDir() + "/config.json", json, 0600));
  }
};

TEST_F(TakeoverTest, OldSettingsAreTakenOverOnce) {
  WriteOld(R"({"serverUrl":"https://acme","session":"s1","orgName":"Acme","adminEmail":"a@x","apiKey":"ignored"})");
  ASSERT_TRUE(base::WriteFile(OldDir() + "/cert.pem", "CERT", 0644));
  ASSERT_TRUE(base::WriteFile(OldDir() + "/key.pem", "KEY", 0644));
  auto c = Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->URL, "https://acme");
  EXPECT_EQ(c->Session, "s1");
  EXPECT_EQ(c->OrgName, "Acme");
  EXPECT_EQ(c->AdminEmail, "a@x");
  EXPECT_EQ(c->APIKey, "");
  // The takeover writes the keys in the usual file order, not in the order of the JSON, and leaves
  // the old apiKey behind.
  EXPECT_EQ(*base::ReadFile(Path()), "url: https://acme\nsession: s1\nadmin_email: a@x\norg_name: Acme\n");
  EXPECT_EQ(*base::ReadFile(Dir() + "/cert.pem"), "CERT");
  EXPECT_EQ(*base::ReadFile(Dir() + "/key.pem"), "KEY");
  // The source key was 0644; the copy must be narrowed to owner-only.
  EXPECT_EQ(ModeOf(Dir() + "/key.pem"), 0600u);
  // The second load reads the new file and copies nothing again.
  ASSERT_TRUE(base::WriteFile(OldDir() + "/cert.pem", "NEWER", 0644));
  ASSERT_TRUE(base::RemoveIfExists(Dir() + "/cert.pem"));
  // With the copied certificate gone and a newer one in the old folder, a repeated takeover would
  // show as a reappearing cert.pem.
  EXPECT_EQ(*Load(), *c);
  EXPECT_FALSE(base::FileExists(Dir() + "/cert.pem"));
  // The old file is never touched.
  EXPECT_TRUE(base::FileExists(OldDir() + "/config.json"));
}

TEST_F(TakeoverTest, ExistingServiceIdentityIsNeverReplaced) {
  WriteOld(R"({"serverUrl":"https://acme"})");
  ASSERT_TRUE(base::WriteFile(OldDir() + "/cert.pem", "OLD CERT", 0644));
  ASSERT_TRUE(base::WriteFile(OldDir() + "/key.pem", "OLD KEY", 0644));
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  ASSERT_TRUE(base::WriteFile(Dir() + "/cert.pem", "CURRENT CERT", 0644));
  ASSERT_TRUE(base::WriteFile(Dir() + "/key.pem", "CURRENT KEY", 0600));
  // There is no config.yaml yet, so this load does go through the takeover while a certificate and
  // key are already in place.
  ASSERT_TRUE(Load());
  EXPECT_EQ(*base::ReadFile(Dir() + "/cert.pem"), "CURRENT CERT");
  EXPECT_EQ(*base::ReadFile(Dir() + "/key.pem"), "CURRENT KEY");
}

TEST_F(TakeoverTest, NoTakeoverWithoutServerUrl) {
  // An empty, absent or non-string serverUrl and text that is no JSON all count as nothing to take
  // over, not as errors. No config.yaml results, so each round starts from the same state.
  for (const char* json : {R"({"serverUrl":""})", R"({"session":"s"})", "not json", R"({"serverUrl":5})"}) {
    WriteOld(json);
    auto c = Load();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, Config{});
    EXPECT_FALSE(base::FileExists(Path()));
  }
}

using PasswordTest = ConfigFixture;

TEST_F(PasswordTest, GeneratedPasswordsUseTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string p = GenerateScreenSharePassword();
    ASSERT_EQ(p.size(), 8u);
    for (char c : p) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << p;
      seen.insert(c);
    }
  }
  // The chance that any of the 62 characters stays unseen is about 62 * (61/62)^3200, near 10^-21,
  // so a miss points to the generator and not to bad luck.
  EXPECT_EQ(seen.size(), 62u);  // 3200 draws reach every character
}

TEST_F(PasswordTest, HashPrefix) {
  EXPECT_EQ(ScreenSharePasswordHashPrefix(""), "empty");
  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(ScreenSharePasswordHashPrefix("abc"), "ba7816bf");
}

TEST_F(PasswordTest, GenerateOnceThenReturnThePersistedPassword) {
  base::CapturedLog log;
  auto first = LoadOrGenerateScreenSharePassword(Keys());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 8u);
  EXPECT_TRUE(log.Contains("[config] LoadOrGenerate: returning fresh (path=generated, len=8 hash=" +
                           ScreenSharePasswordHashPrefix(*first) + ")"));
  // A generated password is not a user's choice, so the flag stays false although a blob is now
  // stored.
  EXPECT_FALSE(Load()->ScreenSharePasswordSet);
  EXPECT_TRUE(HasScreenSharePassword());
  EXPECT_EQ(*LoadOrGenerateScreenSharePassword(Keys()), *first);
  EXPECT_TRUE(log.Contains("returning persisted (path=existing, len=8"));
  EXPECT_FALSE(log.Contains(*first));
}

TEST_F(PasswordTest, OptOutIsKept) {
  base::CapturedLog log;
  EXPECT_EQ(*SetScreenSharePassword("", Keys()), "");
  EXPECT_TRUE(log.Contains("[config] SetScreenSharePassword: persisted opt-out (prevEncLen=0, newLen=0 hash=empty)"));
  // Without the recorded opt-out this call would generate a password, as it does on a fresh
  // configuration.
  EXPECT_EQ(*LoadOrGenerateScreenSharePassword(Keys()), "");
  EXPECT_TRUE(log.Contains("[config] LoadOrGenerate: returning empty (path=opt-out, len=0 hash=empty)"));
  EXPECT_FALSE(HasScreenSharePassword());
}

TEST_F(PasswordTest, UserChoiceAndRegeneration) {
  base::CapturedLog log;
  EXPECT_EQ(*SetScreenSharePassword("hunter2", Keys()), "hunter2");
  EXPECT_TRUE(log.Contains("persisted user-supplied (prevEncLen=0, newLen=7 hash=" +
                           ScreenSharePasswordHashPrefix("hunter2") + ")"));
  EXPECT_TRUE(Load()->ScreenSharePasswordSet);
  // A user's password comes back as given; the length of 8 applies only to generated ones.
  EXPECT_EQ(*LoadOrGenerateScreenSharePassword(Keys()), "hunter2");
  const std::string fresh = *RegenerateScreenSharePassword(Keys());
  EXPECT_NE(fresh, "hunter2");
  EXPECT_TRUE(log.Contains("prevHash=" + ScreenSharePasswordHashPrefix("hunter2") + ")"));
  EXPECT_EQ(*LoadOrGenerateScreenSharePassword(Keys()), fresh);
  EXPECT_FALSE(log.Contains("hunter2"));
}

TEST_F(PasswordTest, PasswordSealedUnderAnOldSecretIsReplaced) {
  base::CapturedLog log;
  const std::string old = *RegenerateScreenSharePassword(Keys());
  EXPECT_TRUE(log.Contains("prevHash=empty)"));
  // The server secret is part of the key derivation, so the blob just stored no longer opens.
  ASSERT_TRUE(SaveServerSecret("new-secret"));
  // Only the presence of a blob is tested, not whether it can be opened.
  EXPECT_TRUE(HasScreenSharePassword());
  const std::string fresh = *LoadOrGenerateScreenSharePassword(Keys());
  EXPECT_NE(fresh, old);
  // The length 48 follows from the blob layout: 12 bytes of nonce, 8 of password and 16 of tag
  // make 36 bytes, which are 48 characters in base64. The flag is true because a regeneration
  // counts as an explicit choice.
  EXPECT_TRUE(log.Contains("[config] LoadOrGenerate: decrypt failed, falling through to regenerate (encLen=48, "
                           "passwordSet=true)"));
  ASSERT_TRUE(SaveServerSecret("newer-secret"));
  ASSERT_TRUE(RegenerateScreenSharePassword(Keys()));
  // The previous password is opened only to log its hash, so failing to open it does not stop the
  // regeneration.
  EXPECT_TRUE(log.Contains("prevHash=decrypt-fail)"));
}

TEST_F(PasswordTest, LoadFailureIsReported) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  ASSERT_TRUE(base::WriteFile(Path(), "- not a map\n", 0600));
  auto r = LoadOrGenerateScreenSharePassword(Keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("load config: parsing config: ", 0), 0u);
  // A file that cannot be parsed gives false here, as this call has no way to return an error.
  EXPECT_FALSE(HasScreenSharePassword());
}

}  // namespace
}  // namespace qmesh::config
