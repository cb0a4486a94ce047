/*
 * Runs the admin client against a fake control plane and checks both what the client returns and
 * what the server received. A test builds a client for the fake's URL and CA file, may prepare
 * answers with Script, sends requests and then reads them back with Requests(). That list grows
 * during a test, so entries are picked by sending order, or with back() for the latest. Bodies
 * from Do are raw text and go through the Decode functions where fields are checked.
 */
#include "client/internal/api/api.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "tests/fakes/controlplane_gtest.h"

namespace qmesh::api {
namespace {

using base::Json;
using tests::FakeControlPlane;

// Every client trusts the test control plane's authority alone.
class AdminClientTest : public tests::ControlPlaneTest {};

TEST_F(AdminClientTest, CredentialsAndURL) {
  // Two slashes are added so that removing just one would be noticed.
  Client key = New(cp_->URL() + "//", "test-api-key", cp_->CAFile());
  EXPECT_EQ(key.BaseURL, cp_->URL());
  Client sess = NewWithSession(cp_->URL() + "/", "sess-fixed", cp_->CAFile());
  // New sets only the key, so the session is added by hand to get a client holding both
  // credentials.
  Client both = New(cp_->URL(), "test-api-key", cp_->CAFile());
  both.Session = "sess-fixed";
  Client none = New(cp_->URL(), "", cp_->CAFile());

  ASSERT_TRUE(key.Do("GET", "/auth/me"));
  ASSERT_TRUE(sess.Do("GET", "/sites?x=1"));
  ASSERT_TRUE(both.Do("GET", "/auth/me"));
  // A client without credentials still sends its request; the refusal comes from the server, which
  // is why four requests are counted below.
  auto anon = none.Do("GET", "/auth/me");
  ASSERT_FALSE(anon);
  EXPECT_EQ(anon.error().message(), "API error 401: unauthorized");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The "/api" part comes from Do, as the caller passed only "/auth/me".
  EXPECT_EQ(reqs[0].path, "/api/auth/me");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer test-api-key");
  EXPECT_FALSE(reqs[0].Header("Cookie"));
  EXPECT_EQ(reqs[1].path, "/api/sites");
  EXPECT_EQ(reqs[1].query, "x=1");
  EXPECT_EQ(reqs[1].Header("Cookie"), "session=sess-fixed");
  EXPECT_FALSE(reqs[1].Header("Authorization"));
  // With both credentials set, only the key is sent and the session cookie is left out.
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer test-api-key");
  EXPECT_FALSE(reqs[2].Header("Cookie"));
  EXPECT_FALSE(reqs[3].Header("Authorization"));
  EXPECT_FALSE(reqs[3].Header("Cookie"));
}

TEST_F(AdminClientTest, FailingAnswersBecomeAPIErrors) {
  Client c = New(cp_->URL(), "test-api-key", cp_->CAFile());
  const std::string html = "<html><body>Bad Gateway</body></html>\n";
  // The cases follow the choices in AnswerError: a filled "error" is used alone, an HTML page is
  // kept whole with its final newline, an empty "error" falls back to the whole body, and an empty
  // body leaves a text ending in ": ". In the third case the spaces after the colons show that the
  // body is passed on as received and not printed anew.
  struct Case {
    int status;
    Json body;
    std::string want;
  } cases[] = {
      {403, {{"json", {{"error", "read-only API key"}}}}, "API error 403: read-only API key"},
      {502, {{"body", html}}, "API error 502: " + html},
      {500, {{"json", {{"error", ""}, {"detail", "x"}}}}, R"(API error 500: {"error": "", "detail": "x"})"},
      {404, {{"body", ""}}, "API error 404: "},
  };
  for (const auto& k : cases) {
    Json s = k.body;
    s["path"] = "/api/sites";
    s["status"] = k.status;
    // Each scripted answer serves one request, so the next case meets its own answer and not a
    // leftover.
    s["times"] = 1;
    Script(s);
    auto r = c.Do("GET", "/sites");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.want);
    const APIError* e = AsAPIError(Wrap(r.error(), "listing"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, k.status);
  }
}

TEST_F(AdminClientTest, BodiesAreSentWithSortedKeys) {
  Client c = New(cp_->URL(), "test-api-key", cp_->CAFile());
  // The keys are added with site_id first and lan_ip last, nearly the reverse of the sorted order
  // expected on the wire.
  Json body = Json::object();
  body["site_id"] = "s1";
  body["name"] = "gw";
  body["lan_mask"] = 24;
  body["lan_ip"] = "192.168.1.1";
  auto r = c.Do("POST", "/devices", body);
  ASSERT_TRUE(r) << r.error().message();
  auto dev = DecodeDevice(*r);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->Name, "gw");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"lan_ip":"192.168.1.1","lan_mask":24,"name":"gw","site_id":"s1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // Without a value nothing is sent as a body, also for POST.
  ASSERT_TRUE(c.Do("POST", "/devices/" + dev->ID + "/agent-token"));
  // The list is fetched again because the earlier copy does not include the request just sent.
  reqs = Requests();
  EXPECT_EQ(reqs.back().body, "");
  EXPECT_FALSE(reqs.back().Header("Content-Type"));
}

TEST_F(AdminClientTest, EveryResourceRoundTrips) {
  Client c = New(cp_->URL(), "test-api-key", cp_->CAFile());
  // Sends one request and returns its body. ASSERT cannot be used in a lambda that returns a
  // value, so a failure is recorded with EXPECT and an empty string is returned, leaving it to the
  // caller's checks to stop the test.
  auto must = [&](const std::string& method, const std::string& path, std::optional<Json> v = std::nullopt) {
    auto r = c.Do(method, path, v);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
    return r ? *r : std::string();
  };

  auto sites = DecodeSites(must("GET", "/sites"));
  ASSERT_TRUE(sites) << sites.error().message();
  ASSERT_EQ(sites->size(), 1u);
  EXPECT_EQ((*sites)[0].PeerCountStr(), "3");
  EXPECT_FALSE((*sites)[0].DisabledAt);
  auto site = DecodeSite(must("POST", "/sites", Json{{"name", "Branch"}, {"subnetPrefix", 24}}));
  // The ID of this site is used in paths and bodies down to the port rules, so the test cannot go
  // on without it.
  ASSERT_TRUE(site);
  EXPECT_EQ(site->Name, "Branch");
  must("PUT", "/sites/" + site->ID, Json{{"name", "Branch 2"}});
  // Reading the site again shows that the PUT changed the server's state and did not merely get a
  // good answer.
  EXPECT_EQ(DecodeSite(must("GET", "/sites/" + site->ID))->Name, "Branch 2");
  EXPECT_TRUE(base::ParseJSON(must("GET", "/sites/" + site->ID + "/stats")));

  auto user = DecodeUser(must("POST", "/users", Json{{"email", "u@example.com"}, {"name", "U"}}));
  ASSERT_TRUE(user);
  EXPECT_EQ(DecodeUsers(must("GET", "/users"))->size(), 1u);

  // The peer refers to the site and the user by ID, so both have to be created first.
  auto peer = DecodePeer(must("POST", "/peers", Json{{"siteId", site->ID}, {"userId", user->ID}, {"name", "p"}}));
  ASSERT_TRUE(peer);
  // All three filters are present but empty, and the peer is still listed, so an empty filter
  // excludes nothing.
  EXPECT_EQ(DecodePeers(must("GET", "/peers?siteId=&userId=&deviceId="))->size(), 1u);
  must("POST", "/peers/" + peer->ID + "/rekey");
  auto tok = base::ParseJSON(must("POST", "/configs/token/" + peer->ID));
  ASSERT_TRUE(tok);
  EXPECT_EQ((*tok)["downloadToken"], "dl-" + peer->ID);
  must("DELETE", "/peers/" + peer->ID);

  auto dev = DecodeDevice(must("POST", "/devices", Json{{"name", "gw"}, {"lan_ip", "192.168.1.1"}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(DecodeDevices(must("GET", "/devices"))->size(), 1u);
  // The device configuration is plain text and not JSON, so its first line is compared directly.
  EXPECT_TRUE(must("GET", "/devices/" + dev->ID + "/config").starts_with("[Interface]\n"));
  auto at = DecodeAgentTokenResponse(must("POST", "/devices/" + dev->ID + "/agent-token"));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->AgentToken, "dev-agent-token");
  must("DELETE", "/devices/" + dev->ID);

  ASSERT_TRUE(DecodeAdmin(must("POST", "/admins", Json{{"email", "a@example.com"}, {"role", "admin"}})));
  EXPECT_EQ(DecodeAdmins(must("GET", "/admins"))->size(), 1u);
  ASSERT_TRUE(DecodeIntegration(must("POST", "/integrations", Json{{"name", "hr"}})));
  EXPECT_EQ(DecodeIntegrations(must("GET", "/integrations"))->size(), 1u);

  // The log entry is written straight into the fake's state. Its metadata has "z" before "a",
  // while the check below expects "a" first.
  ASSERT_TRUE(cp_->SetState({{"audit_logs", Json::array({{{"id", "l1"}, {"action", "device.created"},
                                                           {"metadata", {{"z", 1}, {"a", "x"}}}}})}}));
  // The query ends in a bare "&". Do appends the path unchanged, so the server has to cope with
  // it.
  auto logs = DecodeAuditLogResponse(must("GET", "/audit-logs?action=device.created&limit=25&"));
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->Data.size(), 1u);
  EXPECT_EQ(base::ToJSON(logs->Data[0].Metadata), R"({"a":"x","z":1})");
  EXPECT_FALSE(logs->NextCursor);
  EXPECT_TRUE(base::ParseJSON(must("GET", "/device-port-rules/" + site->ID)));

  auto me = DecodeStatusResponse(must("GET", "/auth/me"));
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->OrgName, "Acme");
  EXPECT_EQ(me->Limits.MaxSites, 5);
  EXPECT_FALSE(me->Limits.MaxUsers);
  EXPECT_EQ(me->Limits.MaxIntegrations, 0);
  EXPECT_EQ(me->Usage.Users, 2);
  EXPECT_EQ(me->Billing.SubscriptionStatus, "active");

  // An unknown ID is still an answer from the server, so it arrives as an APIError with status 404
  // and not as a failed request.
  auto missing = c.Do("GET", "/sites/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "API error 404: site not found");
}

TEST_F(AdminClientTest, LoginWithAndWithoutMFA) {
  Client c = New(cp_->URL(), "", cp_->CAFile());
  auto plain = c.Login("admin@example.com", "pw");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->session.empty());
  EXPECT_TRUE(base::ParseJSON(plain->body));

  // For this account the right password is only the first step: the call succeeds, but the answer
  // sets no session cookie and its body holds the token for the second step.
  auto step1 = c.Login("mfa@example.com", "pw");
  ASSERT_TRUE(step1) << step1.error().message();
  EXPECT_EQ(step1->session, "");
  auto answer = base::ParseJSON(step1->body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["mfaRequired"], true);
  // The token from the first answer and the code are exchanged for a session.
  auto step2 = c.MfaVerify((*answer)["mfaToken"].get<std::string>(), "123456");
  ASSERT_TRUE(step2) << step2.error().message();
  EXPECT_FALSE(step2->session.empty());

  // The new session works for the admin interface.
  Client s = NewWithSession(cp_->URL(), step2->session, cp_->CAFile());
  EXPECT_TRUE(s.Do("GET", "/auth/me"));

  // This is the same token that the first step returned, so the wrong code is what makes the call
  // fail.
  auto wrong = c.MfaVerify("mfa-token-1", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "API error 401: invalid MFA code");
  auto badpw = c.Login("admin@example.com", "nope");
  ASSERT_FALSE(badpw);
  EXPECT_EQ(badpw.error().message(), "API error 401: invalid email or password");

  // Entries 0 to 2 are the plain login, the first MFA step and its verification. Later requests
  // follow them, hence the lower bound on the size.
  auto reqs = Requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/auth/login");
  EXPECT_EQ(reqs[0].body, R"({"email":"admin@example.com","password":"pw"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_EQ(reqs[2].path, "/api/auth/mfa-verify");
  // "code" comes before "mfaToken" because login bodies pass through SortedKeys too.
  EXPECT_EQ(reqs[2].body, R"({"code":"123456","mfaToken":"mfa-token-1"})");

  // Login sends no credentials even when the client holds some.
  Client keyed = New(cp_->URL(), "test-api-key", cp_->CAFile());
  keyed.Session = "sess-fixed";
  ASSERT_TRUE(keyed.Login("admin@example.com", "pw"));
  reqs = Requests();
  EXPECT_FALSE(reqs.back().Header("Authorization"));
  EXPECT_FALSE(reqs.back().Header("Cookie"));
}

TEST_F(AdminClientTest, PlainHTTPIsRefusedUnlessTheDevSwitchIsOn) {
  const std::string http = "http" + cp_->URL().substr(5);  // same port, no TLS
  Client c = New(http, "test-api-key", cp_->CAFile());
  {
    // The value "yes" does not turn the switch on, so both calls must be refused. This setting
    // ends with its block, before the one for "1" begins.
    base::ScopedEnv env("QUILLMESH_DEV_INSECURE", "yes");
    auto r = c.Do("GET", "/auth/me");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): \"" + http + "\"");
    auto l = c.Login("admin@example.com", "pw");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), r.error().message());
    // The URL check comes before any sending, so the server has seen neither the key nor the
    // password.
    EXPECT_TRUE(Requests().empty());
  }
  base::ScopedEnv env("QUILLMESH_DEV_INSECURE", "1");
  auto r = c.Do("GET", "/auth/me");  // let through; plain HTTP to a TLS port then fails in transport
  ASSERT_FALSE(r);
  // Only the start of the message is fixed; what follows the URL is the transport's own text.
  EXPECT_TRUE(r.error().message().starts_with("request failed: Get \"" + http + "/api/auth/me\": "))
      << r.error().message();
}

TEST_F(AdminClientTest, RedirectsNeverCarryCredentialsToAnotherHost) {
  Client key = New(cp_->URL(), "test-api-key", cp_->CAFile());
  Client sess = NewWithSession(cp_->URL(), "sess-fixed", cp_->CAFile());
  // The redirect serves two requests, one for the client with the key and one for the client with
  // the session.
  Script({{"path", "/api/sites"}, {"times", 2}, {"redirect", cp_->OtherURL() + "/api/sites"}});
  // Success means the redirect was followed, which is allowed here because a GET without a value
  // has no body to resend.
  ASSERT_TRUE(key.Do("GET", "/sites"));
  ASSERT_TRUE(sess.Do("GET", "/sites"));
  Script({{"path", "/api/auth/login"}, {"times", 1}, {"redirect_status", 307},
          {"redirect", cp_->OtherURL() + "/api/auth/login"}});
  // The login body holds the password: a 307 would resend it, so the
  // redirect is refused and the other host hears nothing.
  auto login = key.Login("admin@example.com", "pw");
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Is(platform::httpclient::ErrRedirectBodyToOtherOrigin)) << login.error().message();
  auto reqs = Requests();
  // Each GET leaves two entries, first on the main listener and then on the other one, and the
  // refused login leaves one. Entries 1 and 3 are therefore the redirected requests, and entry 4
  // is the login.
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(reqs[i].listener, "other");
    EXPECT_FALSE(reqs[i].Header("Authorization"));
    EXPECT_FALSE(reqs[i].Header("Cookie"));
  }
  EXPECT_EQ(reqs[4].listener, "main");
  EXPECT_EQ(reqs[4].method, "POST");
}

TEST_F(AdminClientTest, AnswersHaveASizeLimit) {
  Client c = New(cp_->URL(), "test-api-key", cp_->CAFile());
  EXPECT_EQ(c.MaxResponseBytes, 32u << 20);
  c.MaxResponseBytes = size_t{1} << 20;
  // The limit itself is still allowed: a body of 1048576 bytes passes and one of 1048577 bytes
  // fails.
  Script({{"path", "/api/sites"}, {"times", 1}, {"oversize", c.MaxResponseBytes}});
  EXPECT_TRUE(c.Do("GET", "/sites"));
  Script({{"path", "/api/sites"}, {"times", 1}, {"oversize", c.MaxResponseBytes + 1}});
  auto r = c.Do("GET", "/sites");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading response: response body exceeds 1048576 bytes");
  // The login path has its own size check, so it is tried separately. Its message lacks the
  // "reading response: " prefix that Do adds.
  Script({{"path", "/api/auth/login"}, {"times", 1}, {"oversize", c.MaxResponseBytes + 1}});
  auto l = c.Login("admin@example.com", "pw");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "response body exceeds 1048576 bytes");
}

}  // namespace
}  // namespace qmesh::api
