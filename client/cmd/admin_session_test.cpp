// configure, login, logout and status against the test control plane, with
// the settings in a fresh data directory. The prompts on a real terminal are
// in prompt_test.cpp.
#include <gtest/gtest.h>

#include "base/defaults.h"
#include "base/file.h"
#include "client/cmd/admin_fixture.h"
#include "client/internal/config/config.h"

namespace qmesh::cmd {
namespace {

using base::Json;

TEST(NormalizeInstanceURLTest, Table) {
  // Read from the constant, so the table still holds when the default domain changes.
  const std::string d(base::kDefaultControlPlaneDomain);
  const std::pair<std::string, std::string> cases[] = {
      {"acme", "https://acme." + d},
      {"http://acme", "https://acme." + d},
      {"acme/", "https://acme." + d},
      {"https://10.0.0.5/", "https://10.0.0.5"},
      {"10.0.0.5:8443", "https://10.0.0.5:8443"},
      {"http://10.0.0.5", "http://10.0.0.5"},
      {"acme.example.com//", "https://acme.example.com"},
      // The bare name is expanded in the host part only.
      {"acme:8443", "https://acme." + d + ":8443"},
      {"http://acme:8443/x", "https://acme." + d + ":8443/x"},
      {"acme/x.y", "https://acme." + d + "/x.y"},
      // localhost and IP literals stay as given.
      {"localhost:9876", "https://localhost:9876"},
      {"http://localhost", "http://localhost"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"https://[fe80::1]/", "https://[fe80::1]"},
  };
  // Prints the input on a mismatch, since the rows have no names of their own.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeInstanceURL(in), want) << in;
}

// Replaces the terminal hooks so that URL, email, key and MFA code come from piped text and the
// password from a member.
class SessionCommandTest : public testing::AdminCommandTest {
 protected:
  void SetUp() override {
    AdminCommandTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Sends readAPIKey down its piped branch, so the key is the next line of input.
    services_.stdinIsTerminal = [] { return false; };
    // Echoes the prompt, as the expected outputs contain "Password: ". The members are read at
    // call time, so a test can change them between runs.
    services_.readPassword = [this](std::ostream& out, const std::string& prompt) -> Result<std::string> {
      out << prompt;
      if (password_error_) return Fail(*password_error_);
      return password_;
    };
  }

  // The assertion ends this helper only; the calling test is marked as failed but goes on.
  void Store(const config::Config& c) { ASSERT_TRUE(config::Save(c)); }
  // A load failure is reported and a default config returned, so the caller's comparisons still
  // run and fail plainly instead of reading a missing value.
  config::Config Stored() {
    auto c = config::Load();
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(config::Config{});
  }
  // The marker keeps a file that cannot be read apart from an empty one.
  std::string FileText() { return base::ReadFile(config::Path()).value_or("<none>"); }

  std::string password_ = "pw";
  // When set, the password prompt fails with this error instead of giving password_.
  std::optional<Error> password_error_;
};

TEST_F(SessionCommandTest, ConfigureValidatesThenStoresURLAndKey) {
  // Nothing typed, nothing stored: nothing is sent or written.
  auto r = RunBare({"configure"}, "\n\n");
  EXPECT_EQ(r.err, "Error: URL is required\n");
  // The output stops after the first prompt: with no URL the key is not asked for.
  EXPECT_EQ(r.out, "Instance URL: ");
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(base::FileExists(config::Path()));

  // Fields that configure has no business changing, set so that their survival can be checked.
  config::Config before;
  before.Session = "s1";
  before.AdminEmail = "x@example.com";
  before.ScreenShareAutoStart = true;
  Store(before);
  // The slash after the URL and the spaces around the key must both be gone from what is stored.
  r = RunBare({"configure"}, URL() + "/\n  test-api-key  \n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The prompts run together because piped input is not echoed and configure adds no newline of
  // its own in that case.
  EXPECT_EQ(r.out, "Instance URL: API key: Validating... ok\nConnected to Acme (pro plan)\nConfig saved to " +
                       config::Path() + "\n");
  // Built from the earlier settings, so the comparison fails if configure drops the session or any
  // other field.
  config::Config want = before;
  want.URL = URL();
  want.APIKey = "test-api-key";
  EXPECT_EQ(Stored(), want);
  auto reqs = cp_->Requests().value();
  // One request in all: the key is checked once and the save sends nothing.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/auth/me");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), "Bearer test-api-key");

  // Empty answers take what is stored; the key is shown only as length and hash.
  ASSERT_TRUE(cp_->Reset());
  r = RunBare({"configure"}, "\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // "test-api-key" has 12 characters, hence len=12.
  EXPECT_EQ(r.out, "Instance URL [" + URL() + "]: API key [len=12 hash=" +
                       config::ScreenSharePasswordHashPrefix("test-api-key") + "]: Validating... ok\n"
                       "Connected to Acme (pro plan)\nConfig saved to " + config::Path() + "\n");
  // Saving the defaults again must give the same settings as the first run.
  EXPECT_EQ(Stored(), want);
  EXPECT_EQ(Sent(), std::vector<std::string>{"GET /api/auth/me"});
}

// Covers three ways to fail after the prompts: a refused key, a body that is not JSON, and JSON
// with a field of the wrong type.
TEST_F(SessionCommandTest, ConfigureFailuresStoreNothing) {
  config::Config before;
  before.URL = "https://old.example.com";
  before.APIKey = "old-key-123456";
  Store(before);
  // The raw text is compared, not the loaded settings, so even a rewrite with equal values but
  // another layout would show.
  const std::string text = FileText();

  auto r = RunBare({"configure"}, URL() + "\nwrong-key\n");
  EXPECT_EQ(r.status, 1);
  // The prompt describes the stored 14-character key, not the wrong one about to be typed.
  EXPECT_EQ(r.out, "Instance URL [https://old.example.com]: API key [len=14 hash=" +
                       config::ScreenSharePasswordHashPrefix("old-key-123456") + "]: Validating... failed\n");
  EXPECT_EQ(r.err, "Error: connection failed: API error 401: unauthorized\n");
  EXPECT_EQ(FileText(), text);

  Script({{"path", "/api/auth/me"}, {"times", 1}, {"body", "oops"}});
  r = RunBare({"configure"}, URL() + "\ntest-api-key\n");
  EXPECT_TRUE(r.out.ends_with("Validating... failed\n")) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: unexpected response: ")) << r.err;
  EXPECT_EQ(FileText(), text);

  // Valid JSON this time, but with a number where the name should be, so the table decoder refuses
  // it rather than the parser.
  Script({{"path", "/api/auth/me"}, {"times", 1}, {"json", {{"orgName", 5}}}});
  r = RunBare({"configure"}, URL() + "\ntest-api-key\n");
  EXPECT_EQ(r.err,
            "Error: unexpected response: json: cannot unmarshal number into Go struct field StatusResponse.orgName of "
            "type string\n");
  EXPECT_EQ(FileText(), text);
}

TEST_F(SessionCommandTest, UnreadableSettingsAreNeverOverwritten) {
  ASSERT_TRUE(base::MkdirAll(config::Dir(), 0700));
  // The unclosed bracket breaks parsing, and the second line stands for a setting that a save from
  // defaults would wipe out.
  const std::string bad = "url: [unclosed\nscreen_share_password_enc: keep-me\n";
  ASSERT_TRUE(base::WriteFile(config::Path(), bad, 0600));
  // The three commands that save settings. Logout reads no input, so the lines piped to it do no
  // harm.
  for (const char* cmd : {"configure", "login", "logout"}) {
    auto r = RunBare({cmd}, URL() + "\ntest-api-key\n");
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_TRUE(r.err.starts_with("Error: parsing config: ")) << cmd << ": " << r.err;
    // Empty output shows that the settings are loaded before the first prompt, so the user types
    // nothing in vain.
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(FileText(), bad) << cmd;
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SessionCommandTest, LoginStoresTheSession) {
  config::Config before;
  // The stored key must be gone after the login, while the screen share flag, which login does not
  // touch, must stay.
  before.APIKey = "stored-key";
  before.ScreenSharePasswordSet = true;
  Store(before);
  // Only URL and email are piped; the password comes from the hook.
  auto r = RunBare({"login"}, URL() + "\nadmin@example.com\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The newline after "Password: " is the one runLogin writes once the password is read.
  EXPECT_EQ(r.out, "Instance URL: Email: Password: \nLogged in to Acme as admin@example.com (owner)\n"
                   "Session saved to " + config::Path() + " (expires in 8 hours)\n");
  const config::Config got = Stored();
  EXPECT_EQ(got.URL, URL());
  EXPECT_EQ(got.APIKey, "");
  EXPECT_TRUE(got.Session.starts_with("sess-")) << got.Session;
  EXPECT_EQ(got.AdminEmail, "admin@example.com");
  EXPECT_EQ(got.OrgName, "Acme");
  EXPECT_TRUE(got.ScreenSharePasswordSet);
  auto reqs = cp_->Requests().value();
  // Two requests: the login itself and the check of the new session.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/auth/login");
  EXPECT_EQ(reqs[0].body, R"({"email":"admin@example.com","password":"pw"})");
  // A key is stored at this point, yet the login goes out without it.
  EXPECT_FALSE(reqs[0].Header("Authorization").has_value());
  EXPECT_EQ(reqs[1].target, "/api/auth/me");
  // The checked session and the stored one are the same, and it travels as a cookie.
  EXPECT_EQ(reqs[1].Header("Cookie").value_or(""), "session=" + got.Session);
}

TEST_F(SessionCommandTest, LoginWithMFA) {
  // The spaces around the code must not reach the server, as the request body below shows.
  auto r = RunBare({"login"}, URL() + "\nmfa@example.com\n 123456 \n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Instance URL: Email: Password: \nMFA code: Logged in to Acme as mfa@example.com (admin)\n"
                   "Session saved to " + config::Path() + " (expires in 8 hours)\n");
  // The mfaToken of the first answer goes back with the code, and the session check comes only
  // after that.
  EXPECT_EQ(Sent(), (std::vector<std::string>{R"(POST /api/auth/login {"email":"mfa@example.com","password":"pw"})",
                                              R"(POST /api/auth/mfa-verify {"code":"123456","mfaToken":"mfa-token-1"})",
                                              "GET /api/auth/me"}));

  // Keys the second answer lacks keep the first answer's values.
  ASSERT_TRUE(cp_->Reset());
  Script({{"path", "/api/auth/login"},
          {"json", {{"mfaRequired", true}, {"mfaToken", "t1"}, {"email", "first@example.com"}, {"role", "admin"}}}});
  Script({{"path", "/api/auth/mfa-verify"},
          {"json", {{"role", "owner"}}},
          {"headers", Json::parse(R"([["Set-Cookie", "session=sess-fixed; Path=/"]])")}});
  r = RunBare({"login"}, URL() + "\nsomeone@example.com\n999\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Logged in to Acme as first@example.com (owner)\n"), std::string::npos) << r.out;
  // Just the cookie's value is stored, without the Path attribute that follows it.
  EXPECT_EQ(Stored().Session, "sess-fixed");
  // The typed address is stored, although the greeting used the server's.
  EXPECT_EQ(Stored().AdminEmail, "someone@example.com");
}

TEST_F(SessionCommandTest, LoginFailures) {
  // This first answer already sets a session cookie, so the row that uses it can show that the
  // cookie is not taken as the result of the login.
  const Json mfa_login = {{"path", "/api/auth/login"},
                          {"json", {{"mfaRequired", true}, {"mfaToken", "t1"}}},
                          {"headers", Json::parse(R"([["Set-Cookie", "session=sess-fixed"]])")}};
  // `err` is the start of the message after "Error: ". `scripts` are canned answers set up before
  // the run; with none, the test control plane answers by itself.
  struct Case {
    std::string input;
    std::vector<Json> scripts;
    std::string err;
    // The default lets rows without a password failure leave this out.
    std::optional<Error> password_error = std::nullopt;
  } cases[] = {
      {URL() + "\n\n", {}, "email is required"},
      {URL() + "\nadmin@example.com\n", {}, "reading password: boom", Error("boom")},
      {URL() + "\nnobody@example.com\n", {}, "login failed: API error 401: invalid email or password"},
      {URL() + "\nmfa@example.com\n\n", {}, "MFA code is required"},
      {URL() + "\nmfa@example.com\n000000\n", {}, "MFA verification failed: API error 401: invalid MFA code"},
      {URL() + "\nadmin@example.com\n", {{{"path", "/api/auth/login"}, {"body", "<html>"}}}, "unexpected response: "},
      // The session is the last answer's cookie: the MFA answer set none.
      {URL() + "\nx@example.com\n1\n", {mfa_login, {{"path", "/api/auth/mfa-verify"}, {"json", Json::object()}}},
       "no session token received"},
      {URL() + "\nadmin@example.com\n", {{{"path", "/api/auth/login"}, {"json", {{"email", "a"}}}}},
       "no session token received"},
      {URL() + "\nadmin@example.com\n",
       {{{"path", "/api/auth/me"}, {"status", 401}, {"json", {{"error", "expired"}}}}},
       "session validation failed: API error 401: expired"},
  };
  config::Config before;
  before.URL = URL();
  // Login clears the key only on success, so it must still be in the file after every row.
  before.APIKey = "kept-key";
  Store(before);
  const std::string text = FileText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each row starts afresh; a scripted login answer left over from one row would spoil the next.
    ASSERT_TRUE(cp_->Reset());
    for (const auto& s : c.scripts) Script(s);
    // Assigned in every round, so the error of the "boom" row is cleared for the rows after it.
    password_error_ = c.password_error;
    auto r = RunBare({"login"}, c.input);
    EXPECT_EQ(r.status, 1);
    // Only the start is compared because the decoder's own wording after "unexpected response: "
    // is left open.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.err)) << r.err;
    EXPECT_EQ(FileText(), text);
  }
}

TEST_F(SessionCommandTest, LogoutKeepsTheKey) {
  config::Config before;
  before.URL = URL();
  before.APIKey = "test-api-key";
  before.Session = "sess-fixed";
  before.AdminEmail = "a@example.com";
  before.OrgName = "Acme";
  before.ScreenShareRequireApproval = true;
  Store(before);
  auto r = RunBare({"logout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged out.\n");
  // Logout does not contact the control plane.
  EXPECT_TRUE(Sent().empty());
  // Built from nothing rather than copied from `before`, so session, email and organization must
  // be empty again and only the URL, the key and the unrelated setting remain.
  config::Config want;
  want.URL = URL();
  want.APIKey = "test-api-key";
  want.ScreenShareRequireApproval = true;
  EXPECT_EQ(Stored(), want);
  // The key that was kept is enough for status to work straight after the logout.
  r = RunBare({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Auth:          API key (read-only)\n"), std::string::npos) << r.out;
}

TEST_F(SessionCommandTest, Status) {
  // Each column is as wide as its longest cell plus two spaces: "Integrations" has 12 characters,
  // so USED starts at column 15. A limit of 0 prints as 0; a missing one prints as unlimited.
  const std::string table =
      "Organization:  Acme\nPlan:          pro\nSubscription:  active\nAuth:          API key (read-only)\n\n"
      "RESOURCE      USED  LIMIT\n"
      "Sites         1     5\n"
      "Users         2     unlimited\n"
      "Devices       0     unlimited\n"
      "Admins        1     3\n"
      "Integrations  0     0\n";
  auto r = Run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, table);
  // Status has no quiet form of its own; only JSON takes another path.
  EXPECT_EQ(Run({"status", "--format", "quiet"}).out, table);

  // The format name is accepted in capitals.
  r = Run({"status", "--format", "JSON"});
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"adm-1\",\n  \"email\": \"admin@example.com\",")) << r.out;
  // JSON keeps the two cases apart as well: null for no limit, 0 for a limit of none.
  EXPECT_NE(r.out.find("\"maxUsers\": null,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"maxIntegrations\": 0\n"), std::string::npos) << r.out;

  // A session, no subscription.
  Json me = State()["me"];
  // An empty status must drop the whole Subscription line, which the expected start of the output
  // below shows by going from Plan to Auth.
  me["billing"]["subscriptionStatus"] = "";
  SetState({{"me", me}});
  config::Config stored;
  stored.URL = URL();
  stored.Session = "sess-fixed";
  Store(stored);
  r = RunBare({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Organization:  Acme\nPlan:          pro\nAuth:          session (full access)\n\n"))
      << r.out;

  // An array is valid JSON but not a status object, so this fails in decoding and gets the
  // "parsing response" prefix.
  Script({{"path", "/api/auth/me"}, {"times", 1}, {"json", Json::array()}});
  r = Run({"status"});
  EXPECT_EQ(r.err, "Error: parsing response: json: cannot unmarshal array into Go value of type api.StatusResponse\n");
  Script({{"path", "/api/auth/me"}, {"status", 503}, {"body", "down"}});
  // A failed request is passed on as it is, without that prefix.
  EXPECT_EQ(Run({"status"}).err, "Error: API error 503: down\n");
}

}  // namespace
}  // namespace qmesh::cmd
