/*
 * Checks which server and credential an admin command ends up with, which output format it uses,
 * and how an ID prefix turns into a full ID. The precedence and format cases run a whole `status`
 * command line whose body has been swapped for a probe, so flags, environment and settings come in
 * by their usual routes. Client factories that build a FakeClient note which kind was asked for
 * and with what URL and credential. The last test keeps the real clients and reads back what a
 * fake control plane received. Environment variables belong to the whole process, so tests that
 * depend on them set or clear them in a scope first.
 */
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"
#include "client/internal/api/api.h"
#include "tests/fakes/controlplane_fixture.h"

namespace qmesh::cmd {
namespace {

using testing::RunArgs;

// Plays both kinds of admin client. Each request gets the same canned answer or the same failure,
// and the JSON body is ignored.
class FakeClient : public AdminClient {
 public:
  // kind is "key" or "session" and tells which of the two factories made the client.
  std::string kind, url, credential;
  std::string answer;
  // When set, this wins over answer.
  std::optional<Error> failure;
  std::vector<std::string> requests;
  Result<std::string> Do(const std::string& method, const std::string& path, const base::Json*) override {
    // Recorded before the failure check, so failed requests are listed too.
    requests.push_back(method + " " + path);
    if (failure) return Fail(*failure);
    return answer;
  }
  Result<LoginAnswer> Login(const std::string&, const std::string&) override { return Fail("not used"); }
  Result<LoginAnswer> MfaVerify(const std::string&, const std::string&) override { return Fail("not used"); }
  std::string BaseURL() const override { return url; }
};

// An empty string stands for a setting that is not there.
config::Config Cfg(std::string url, std::string key, std::string session) {
  config::Config c;
  c.URL = std::move(url);
  c.APIKey = std::move(key);
  c.Session = std::move(session);
  return c;
}

// Runs `status` with its body replaced by one that calls getClient,
// getAuthMethod and getFormat.
struct Probe {
  // Null when getClient failed; its message is then in error.
  std::shared_ptr<FakeClient> client;
  std::string error, auth;
  output::Format format = output::Format::Table;
};

// Passing nullopt for settings makes loading them fail, which differs from settings that load but
// are empty.
Probe RunProbe(std::vector<std::string> argv, std::optional<config::Config> settings) {
  Probe p;
  Services services = SystemServices();
  services.loadSettings = [settings]() -> Result<config::Config> {
    if (!settings) return Fail("parsing config: bad yaml");
    return *settings;
  };
  // Both factories differ just in the label they leave on the client, which is how a test sees the
  // choice getClient made.
  auto make = [](const char* kind) {
    return [kind](const std::string& url, const std::string& cred) -> std::shared_ptr<AdminClient> {
      auto c = std::make_shared<FakeClient>();
      c->kind = kind;
      c->url = url;
      c->credential = cred;
      return c;
    };
  };
  services.newAdminClient = make("key");
  services.newAdminSessionClient = make("session");
  BodyTable bodies = DefaultBodies(services);
  // The body writes to locals by reference, which holds because RunArgs has finished before they
  // go out of scope.
  bodies["status"].run = [&p, &services](Invocation& inv) -> Status {
    auto c = getClient(services, inv);
    // The downcast is valid because both factories above create a FakeClient.
    if (c) p.client = std::static_pointer_cast<FakeClient>(*c);
    else p.error = c.error().message();
    // Asked even after getClient failed, so that a test can expect "none" beside an error.
    p.auth = getAuthMethod(services, inv);
    p.format = getFormat(inv);
    return Ok();
  };
  argv.insert(argv.begin(), "status");
  RunArgs(argv, services, bodies);
  return p;
}

TEST(AdminTest, ClientPrecedence) {
  base::ScopedEnv url_env("QUILLMESH_URL", std::nullopt);
  base::ScopedEnv key_env("QUILLMESH_API_KEY", std::nullopt);
  const config::Config stored = Cfg("https://stored", "", "sess-1");

  // Nothing anywhere.
  auto p = RunProbe({}, std::nullopt);
  EXPECT_EQ(p.error, "not configured. Run 'qmesh login' or 'qmesh configure'");
  EXPECT_EQ(p.auth, "none");

  // A stored session.
  p = RunProbe({}, stored);
  // An assertion, since the next lines dereference the client.
  ASSERT_TRUE(p.client);
  EXPECT_EQ(p.client->kind, "session");
  EXPECT_EQ(p.client->url, "https://stored");
  EXPECT_EQ(p.client->credential, "sess-1");
  EXPECT_EQ(p.auth, "session");

  // --api-key beats the stored session.
  p = RunProbe({"--api-key", "k-flag"}, stored);
  EXPECT_EQ(p.client->kind, "key");
  EXPECT_EQ(p.client->credential, "k-flag");
  EXPECT_EQ(p.auth, "api-key");

  // Flags, then environment, then settings.
  {
    // These last until the closing brace; the cases after it need the variables unset again.
    base::ScopedEnv u("QUILLMESH_URL", "https://env");
    base::ScopedEnv k("QUILLMESH_API_KEY", "k-env");
    p = RunProbe({}, Cfg("https://stored", "k-stored", ""));
    EXPECT_EQ(p.client->url, "https://env");
    EXPECT_EQ(p.client->credential, "k-env");
    // The stored settings hold a session and no key, so the key from the environment outranks the
    // session while the URL comes from the flag.
    p = RunProbe({"--url=https://flag"}, stored);
    EXPECT_EQ(p.client->url, "https://flag");
    EXPECT_EQ(p.auth, "api-key");
  }
  // With both stored, the key is taken before the session.
  p = RunProbe({}, Cfg("https://stored", "k-stored", "sess"));
  EXPECT_EQ(p.client->kind, "key");
  EXPECT_EQ(p.auth, "api-key");

  // A URL but no credential.
  p = RunProbe({"--url", "https://flag"}, std::nullopt);
  EXPECT_EQ(p.error, "not authenticated. Run 'qmesh login' or set --api-key flag");
  p = RunProbe({}, Cfg("https://stored", "", ""));
  EXPECT_EQ(p.error, "not authenticated. Run 'qmesh login' or set --api-key flag");
  EXPECT_EQ(p.auth, "none");
}

TEST(AdminTest, Formats) {
  // Case does not matter, "q" is short for quiet, and an unknown or empty value falls back to the
  // table.
  const std::pair<std::string, output::Format> cases[] = {
      {"json", output::Format::JSON}, {"JSON", output::Format::JSON}, {"quiet", output::Format::Quiet},
      {"Q", output::Format::Quiet},   {"yaml", output::Format::Table}, {"", output::Format::Table}};
  for (const auto& [flag, want] : cases) EXPECT_EQ(RunProbe({"--format=" + flag}, std::nullopt).format, want) << flag;
  EXPECT_EQ(RunProbe({}, std::nullopt).format, output::Format::Table);
}

TEST(AdminTest, ResolveID) {
  const std::string uuid = "0123abcd-0000-0000-0000-000000000000";
  FakeClient c;
  // Three IDs start with "ab" and one with "abd"; the entry without an id is not counted.
  c.answer = R"([{"id":"abc-1","name":"x"},{"id":"abd-2"},{"id":"abc-3"},{"other":1}])";
  EXPECT_EQ(resolveID(c, "/devices", uuid).value_or(""), uuid);
  // A full UUID is returned as it is, without a request.
  EXPECT_TRUE(c.requests.empty());
  EXPECT_EQ(resolveID(c, "/devices", "abd").value_or(""), "abd-2");
  EXPECT_EQ(c.requests, std::vector<std::string>{"GET /devices"});
  EXPECT_EQ(resolveID(c, "/devices", "ab").error().message(), "ambiguous ID prefix \"ab\" matches 3 resources");
  // Prefixes are case-sensitive: "ABC" finds nothing although two IDs start with "abc".
  EXPECT_EQ(resolveID(c, "/peers", "ABC").error().message(), "no resource found matching ID prefix \"ABC\"");

  c.answer = R"({"id":"x"})";
  EXPECT_EQ(resolveID(c, "/peers", "x").error().message(),
            "failed to parse list: json: cannot unmarshal object into Go value of type []idItem");
  c.answer = R"([{"id":5}])";
  EXPECT_TRUE(resolveID(c, "/peers", "x").error().message().starts_with("failed to parse list: json: cannot unmarshal number"));
  c.answer = "not json";
  EXPECT_TRUE(resolveID(c, "/peers", "x").error().message().starts_with("failed to parse list: "));
  c.failure = Error("API error 500: boom");
  EXPECT_EQ(resolveID(c, "/peers", "x").error().message(), "failed to list resources: API error 500: boom");
}

// getClient's clients are the real admin clients: against the test control
// plane, with the key or the session as credential.
TEST(AdminTest, ResolvesThroughTheControlPlane) {
  auto cp = tests::FakeControlPlane::Start();
  ASSERT_TRUE(cp) << "test control plane did not start: " << cp.error().message();
  base::ScopedEnv url_env("QUILLMESH_URL", std::nullopt);
  base::ScopedEnv key_env("QUILLMESH_API_KEY", std::nullopt);
  for (bool with_key : {true, false}) {
    Services services = SystemServices();
    testing::TrustAdminClientsOf(services, (*cp)->CAFile());
    services.loadSettings = [&]() -> Result<config::Config> {
      // The extra slash checks that the joined path is still /api/sites, not //api/sites.
      return Cfg((*cp)->URL() + "/", "", with_key ? "" : "sess-fixed");
    };
    BodyTable bodies = DefaultBodies(services);
    std::string resolved, error;
    bodies["devices show"].run = [&](Invocation& inv) -> Status {
      QM_TRY(auto client, getClient(services, inv));
      // The list path is chosen here and need not fit the command's name; "site-00" must lead to
      // "site-0001-aaaa".
      auto id = resolveID(*client, "/sites", inv.args[0]);
      if (id) resolved = *id;
      else error = id.error().message();
      return Ok();
    };
    std::vector<std::string> argv{"devices", "show", "site-00"};
    if (with_key) argv.push_back("--api-key=test-api-key");
    auto r = RunArgs(argv, services, bodies);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(resolved, "site-0001-aaaa") << error;
    auto reqs = (*cp)->Requests();
    ASSERT_TRUE(reqs.has_value());
    ASSERT_FALSE(reqs->empty());
    // Both rounds share one control plane, so the newest request is the one to look at.
    const auto& last = reqs->back();
    EXPECT_EQ(last.path, "/api/sites");
    if (with_key) {
      EXPECT_EQ(last.Header("Authorization").value_or(""), "Bearer test-api-key");
    } else {
      EXPECT_NE(last.Header("Cookie").value_or("").find("session=sess-fixed"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qmesh::cmd
