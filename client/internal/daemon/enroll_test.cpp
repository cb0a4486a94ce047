/*
 * Exercises enrolment against a fake world of stores, keys and a control plane: the import route
 * with its status codes and side effects, the matching rules, superseding, the start-up sweep and
 * unattended registration. Requests go through the service's route dispatch without a socket. The
 * fake agent notes the registrations it gets, and the world notes saved secrets, stored records
 * and removals, so a test sets the answer first, runs one step and then checks those notes
 * together with the captured log.
 */
#include "client/internal/daemon/enroll_internal.h"

#include <future>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "client/internal/config/keystore.h"
#include "client/internal/daemon/agent_test_support.h"
#include "client/internal/daemon/server.h"
#include "tests/support/mutate.h"

namespace qmesh::daemon {
namespace {

using testing::AgentWorld;

// Builds the control plane's answer. The agent token is derived from the id ("new-1" gives
// "tok-new-1"), so a test can tell whose token was stored.
RegisterResp answer(const std::string& id, const std::string& peer, const std::string& site = "Head Office") {
  RegisterResp r;
  r.AgentID = id;
  r.AgentToken = "tok-" + id;
  r.PeerID = peer;
  r.SiteName = site;
  r.DeviceSecret = "secret-1";
  r.WgConfig = {"ignored", "10.10.0.7/32", "srvpub", "198.18.0.1:51820", "10.10.0.0/24", "10.10.0.1"};
  return r;
}

class EnrollTest : public ::testing::Test {
 protected:
  // Calls the dispatcher rather than the handler, so the method check is covered as well.
  http::Response Import(const std::string& body, const std::string& method = "POST") {
    http::Request req;
    req.method = method;
    req.path = "/tunnels/import";
    req.body = body;
    http::Response res;
    ServeRoute(b(), req, res);
    return res;
  }
  AgentWorld w{Backend::Options{.serverURL = "https://cp.test", .version = "1.2.3.4"}};
  Backend& b() { return w.backend(); }
  AgentDeps& agentDeps() { return w.agentDeps(); }
};

TEST_F(EnrollTest, ImportRefusesBadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string error_prefix;
  };
  // Only the start of each message is compared, which leaves the parser's own wording after
  // "decode body: " free. The last case has all its fields and fails on the http scheme alone.
  const Case cases[] = {
      {"not json", 400, "decode body: "},
      {R"({"version":"1"})", 400, "decode body: json: cannot unmarshal string"},
      {R"({"version":0,"server":"https://cp.test","token":"t"})", 400,
       "invalid .qmesh payload: version, server, and token are required"},
      {R"({"version":1,"token":"t"})", 400, "invalid .qmesh payload"},
      {R"({"version":1,"server":"https://cp.test"})", 400, "invalid .qmesh payload"},
      {R"({"version":1,"server":"http://cp.test","token":"t"})", 400,
       "server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): \"http://cp.test\""},
  };
  for (const auto& c : cases) {
    auto res = Import(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    auto j = base::ParseJSON(res.body);
    ASSERT_TRUE(j) << res.body;
    EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.error_prefix)) << res.body;
  }
  EXPECT_EQ(Import("", "GET").status, 405);
  // None of the refused bodies led to a registration, so no token was sent.
  EXPECT_TRUE(w.agent->registers.empty());
}

TEST_F(EnrollTest, ImportRegistersStoresAndKicksHeartbeats) {
  w.agent->register_resp = answer("new-1", "peer-9");
  // Registered before the import, so the kick has a queue to land in; TryTake below then shows
  // that it arrived.
  auto [queue, unregister] = b().Tunnels().RegisterHeartbeat();
  auto res = Import(R"({"version":1,"server":"https://cp.test/","token":"enrol-1","siteName":"x","userName":"u"})");
  unregister();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"agentId\":\"new-1\",\"siteName\":\"Head Office\",\"address\":\"10.10.0.7/32\"}\n");
  EXPECT_TRUE(queue->TryTake());

  ASSERT_EQ(w.agent->registers.size(), 1u);
  const auto& [token, req] = w.agent->registers[0];
  EXPECT_EQ(token.Server, "https://cp.test/");
  EXPECT_EQ(token.Type, "");
  EXPECT_EQ(req.Token, "enrol-1");
  EXPECT_EQ(req.Version, "1.2.3.4");
  // The public key derived from the stored private key equals the one sent, which proves that the
  // record holds the local half of the registered pair and not a key from the answer.
  EXPECT_EQ(*agentDeps().publicFromPrivate(w.records["new-1"].PrivateKey), req.Pubkey);
  // The client URL has lost its trailing slash, while the token's server above and the stored URL
  // below keep theirs.
  EXPECT_EQ(w.agent->client_urls.at(0), "https://cp.test quillmesh-daemon/1.2.3.4");
  EXPECT_EQ(w.secrets, std::vector<std::string>{"secret-1"});

  const auto& rec = w.records["new-1"];
  EXPECT_EQ(rec.ServerURL, "https://cp.test/");  // as given, not normalised
  EXPECT_EQ(rec.AgentToken, "tok-new-1");
  EXPECT_EQ(rec.PeerID, "peer-9");
  EXPECT_EQ(rec.DNS, "10.10.0.1");
  EXPECT_EQ(rec.ConfigVersion, 0);
}

// The control plane's message reaches the caller behind the "registration failed: " prefix, and
// nothing is stored.
TEST_F(EnrollTest, RefusedRegistrationAnswers502) {
  w.agent->register_error = Error("agentapi: HTTP 401: invalid registration token");
  auto res = Import(R"({"version":1,"server":"https://cp.test","token":"bad"})");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "{\"error\":\"registration failed: agentapi: HTTP 401: invalid registration token\"}\n");
  EXPECT_TRUE(w.records.empty());
}

TEST_F(EnrollTest, StoreFailureAnswers502AfterTheSecret) {
  w.agent->register_resp = answer("new-1", "p");
  // Makes the next save fail. The secret count of 1 below pins the order: the device secret is
  // saved before the record.
  w.save_failures = 1;
  auto res = Import(R"({"version":1,"server":"https://cp.test","token":"t"})");
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("saving tunnel config: "), std::string::npos);
  EXPECT_EQ(w.secrets.size(), 1u);
}

TEST(NormalizeServerURL, Forms) {
  // The cases cover letter case, default ports, repeated slashes, user information, query and
  // fragment, and bracketed IPv6 hosts. The last two have no "://" and take the fallback.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://CP.Example.com:443/", "https://cp.example.com"},
      {" https://cp.example.com// ", "https://cp.example.com"},
      {"http://cp.example.com:80/x/", "http://cp.example.com/x"},
      {"https://cp.example.com:8443", "https://cp.example.com:8443"},
      {"https://user:pw@cp.example.com/?q=1#f", "https://cp.example.com"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://[::1]", "https://[::1]"},
      {"cp.example.com/", "cp.example.com"},
      {"NotAURL//", "notaurl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeServerURL(in), want) << in;
}

TEST(SameLogicalTunnel, Cases) {
  auto rec = [](std::string peer, std::string site, std::string url) {
    config::TunnelConfig t;
    t.PeerID = std::move(peer);
    t.SiteName = std::move(site);
    t.ServerURL = std::move(url);
    return t;
  };
  struct Case {
    config::TunnelConfig a, b;
    bool want;
  };
  // The first row matches by peer id despite different sites. The second has different ids but
  // equal site and server once blanks, case and port 443 are gone. The third needs folding beyond
  // ASCII: U+00DC plus 32 is U+00FC. Another port or path breaks the match, and so does a blank
  // site or server on both sides.
  const Case cases[] = {
      {rec("p1", "", ""), rec("p1", "x", "y"), true},
      {rec("p1", "Office", "https://cp.test"), rec("p2", " office ", "HTTPS://CP.TEST:443/"), true},
      {rec("", "Büro", "https://cp.test"), rec("", "BÜRO", "https://cp.test"), true},
      {rec("p1", "Office", "https://cp.test"), rec("p2", "Office", "https://cp.test:8443"), false},
      {rec("p1", "Office", "https://cp.test"), rec("p2", "Office", "https://cp.test/other"), false},
      {rec("p1", "", "https://cp.test"), rec("p2", "", "https://cp.test"), false},
      {rec("p1", "Office", ""), rec("p2", "Office", ""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameLogicalTunnel(c.a, c.b), c.want) << c.a.SiteName << " / " << c.b.SiteName << " " << c.b.ServerURL;
}

TEST_F(EnrollTest, SupersedeRetiresMatchingRecordsAndTheirTunnels) {
  w.Store("old-1", "head office ", "peer-1");  // same site and server, other peer
  w.records["old-1"].ServerURL = "HTTPS://cp.test:443";
  w.Store("other", "Lab", "peer-2");
  // Has the matching site but an empty id, so supersede must skip it; the exact list of removals
  // below would show it otherwise.
  w.Store("", "Head Office", "");
  w.Connect("old-1");
  // Gives old-1 a health entry, so that its absence after the import shows that Clear ran.
  b().Auth().MarkUnauthorized("old-1");

  w.agent->register_resp = answer("new-1", "peer-9");
  base::CapturedLog log;
  auto res = Import(R"({"version":1,"server":"https://cp.test/","token":"t"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(log.Contains("[import] superseding tunnel old-1 (site=\"head office \", reason=siteName+serverURL match)"))
      << log.Text();
  EXPECT_EQ(w.removed, std::vector<std::string>{"old-1"});
  EXPECT_FALSE(b().Tunnels().IsConnected("old-1"));
  EXPECT_FALSE(b().Auth().Get("old-1"));
  EXPECT_TRUE(w.records.count("other"));
}

// Storing the new record deletes the old records with the same peer id
// before supersede lists the store; their live tunnels must not stay up.
TEST_F(EnrollTest, SupersedeDisconnectsALiveTunnelWhoseRecordTheSaveRemoved) {
  // The site name differs from the answer's "Head Office", so only the peer id links the two.
  w.Store("old-1", "Renamed Site", "peer-9");
  w.Connect("old-1");
  // Held as a shared pointer because disconnecting drops the tunnel's entry; the signal must
  // outlive it to be checked.
  const StopPtr hb = b().Tunnels().ActiveTunnels().at(0).stopHeartbeat;
  w.agent->register_resp = answer("new-1", "peer-9");
  auto res = Import(R"({"version":1,"server":"https://cp.test","token":"t"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_FALSE(w.records.count("old-1"));
  EXPECT_FALSE(b().Tunnels().IsConnected("old-1"));
  EXPECT_TRUE(hb->Given());
}

// Three spellings fold into one group. b-new wins with version 5 over 3, and the unreadable
// c-broken cannot win but is removed, because a readable winner exists. The record "lone" is a
// group of one and stays.
TEST_F(EnrollTest, SweepKeepsTheNewestReadableDuplicate) {
  w.Store("a-old", "Office");
  w.Store("b-new", "office");
  w.records["a-old"].ConfigVersion = 3;
  w.records["b-new"].ConfigVersion = 5;
  w.Store("c-broken", "OFFICE");
  w.unreadable.insert("c-broken");
  w.Store("lone", "Lab");
  b().Auth().MarkUnauthorized("a-old");
  base::CapturedLog log;
  SweepDuplicateTunnels(b().Tunnels());
  EXPECT_EQ(w.removed, (std::vector<std::string>{"a-old", "c-broken"}));
  EXPECT_FALSE(b().Auth().Get("a-old"));
  EXPECT_TRUE(log.Contains("[startup-sweep] superseding stale tunnel a-old (configVersion=3) for site=\"Office\" "
                           "server=\"https://cp.test/\" (winner=b-new configVersion=5)"))
      << log.Text();
  EXPECT_TRUE(log.Contains("[startup-sweep] superseding unreadable tunnel c-broken for site=\"OFFICE\""));
}

TEST_F(EnrollTest, SweepLeavesTiesUnreadableGroupsAndLiveTunnels) {
  // Neither record gets a version of its own, so the two tie. Stored as z2 then a1, they must
  // appear in the log as "a1, z2", which checks the sort.
  w.Store("z2", "Office");
  w.Store("a1", "Office");
  {
    base::CapturedLog log;
    SweepDuplicateTunnels(b().Tunnels());
    EXPECT_TRUE(log.Contains("[startup-sweep] AMBIGUOUS DUPLICATES site=\"office\" server=\"https://cp.test\" — "
                             "readable candidates have tied configVersion; leaving all in place. Affected AgentIDs: "
                             "a1, z2. User can dedup via tray / UI."))
        << log.Text();
  }
  // With no readable member there is no winner, so this sweep takes the other branch that leaves
  // the group alone.
  w.unreadable = {"z2", "a1"};
  {
    base::CapturedLog log;
    SweepDuplicateTunnels(b().Tunnels());
    EXPECT_TRUE(log.Contains("has 2 duplicates but NONE are readable on this machine"));
  }
  w.unreadable.clear();
  // Version 9 now makes z2 a clear winner, and only the live connection keeps a1 from being
  // removed.
  w.records["z2"].ConfigVersion = 9;
  w.Connect("a1");
  {
    base::CapturedLog log;
    SweepDuplicateTunnels(b().Tunnels());
    EXPECT_TRUE(log.Contains("[startup-sweep] skipping live tunnel a1 (site=\"Office\"): would self-destruct an "
                             "active connection"));
  }
  // Covers all three sweeps above, since removals add up in the same list.
  EXPECT_TRUE(w.removed.empty());
}

// Replaces the token file, its removal and the device key with members. The lambdas read those
// members when called, so a test can set them after construction. The overrides are destroyed
// before the base fixture's world, so the table they restore still exists.
class AutoRegisterTest : public EnrollTest {
 protected:
  std::optional<RegisterToken> token;
  std::vector<std::string> removed_files;
  Result<KeyPair> device_key = KeyPair{};
  base::ScopedOverride<decltype(AgentDeps::loadRegisterToken)> load_{
      agentDeps().loadRegisterToken, [this]() -> Result<std::optional<RegisterToken>> { return token; }};
  base::ScopedOverride<decltype(AgentDeps::removeFile)> rm_{agentDeps().removeFile, [this](const std::string& p) {
                                                              removed_files.push_back(p);
                                                              return Status(Ok());
                                                            }};
  base::ScopedOverride<decltype(AgentDeps::loadOrCreateDeviceKey)> dk_{
      agentDeps().loadOrCreateDeviceKey, [this]() { return device_key; }};
};

// Token is left empty, which stands for no file: no log line and no registration may follow.
TEST_F(AutoRegisterTest, NoTokenFileIsSilent) {
  base::CapturedLog log;
  autoRegister(b().Tunnels());
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(w.agent->registers.empty());
}

TEST_F(AutoRegisterTest, UndecryptableDeviceKeyLeavesTheTokenFile) {
  token = RegisterToken{"https://cp.test", "dev-1", "device", "/etc/quillmesh/register-token"};
  // Wraps the sentinel error, so Is still recognises it although the message has extra text.
  device_key = Fail(Error::Wrapping(config::ErrDeviceKeyDecrypt, config::ErrDeviceKeyDecrypt.message() + ": x"));
  base::CapturedLog log;
  autoRegister(b().Tunnels());
  EXPECT_TRUE(log.Contains("[daemon] WG device key decrypt failed (WG device key decrypt failed; requires explicit "
                           "re-enrol: x) — refusing to silently rotate identity."));
  EXPECT_TRUE(b().Tunnels().IsDeviceKeyUnhealthy());
  EXPECT_TRUE(w.agent->registers.empty());
  EXPECT_TRUE(removed_files.empty());
  b().Tunnels().MarkDeviceKeyOK();
}

TEST_F(AutoRegisterTest, DeviceRegistrationStoresTheRecordAndConsumesTheFile) {
  // Set as the device key, so the checks on the public key sent and the private key stored show
  // that the device pair was used and not a newly generated one.
  auto kp = agentDeps().generateKey();
  device_key = *kp;
  token = RegisterToken{"https://cp.test/", "dev-1", "device", "/etc/quillmesh/register-token"};
  w.agent->register_resp = answer("dev-agent", "peer-d", "Branch");
  base::CapturedLog log;
  autoRegister(b().Tunnels());
  ASSERT_EQ(w.agent->registers.size(), 1u);
  EXPECT_EQ(w.agent->registers[0].first.Type, "device");
  EXPECT_EQ(w.agent->registers[0].second.Pubkey, kp->public_key);
  EXPECT_EQ(w.records.at("dev-agent").PrivateKey, kp->private_key);
  EXPECT_EQ(w.records.at("dev-agent").ServerURL, "https://cp.test/");
  EXPECT_EQ(removed_files, std::vector<std::string>{"/etc/quillmesh/register-token"});
  EXPECT_TRUE(log.Contains("[daemon] Registered successfully: site=Branch vpn_ip=10.10.0.7/32"));
}

TEST_F(AutoRegisterTest, FailedRegistrationKeepsTheFile) {
  // The empty type takes the fresh-key path, so the refusal comes from the control plane and not
  // from the device key.
  token = RegisterToken{"https://cp.test", "t", "", "/home/u/.quillmesh/register-token"};
  w.agent->register_error = Error("agentapi: HTTP 401: invalid registration token");
  base::CapturedLog log;
  autoRegister(b().Tunnels());
  EXPECT_TRUE(log.Contains("[daemon] Registration failed: agentapi: HTTP 401: invalid registration token"));
  EXPECT_TRUE(removed_files.empty());
  EXPECT_TRUE(w.records.empty());
}

// Unattended registration is the manager's own task: its Stop waits for the
// one under way (nothing registers or connects after it) and starts no other.
TEST_F(AutoRegisterTest, ManagerStopJoinsTheRegistrationUnderWayAndStartsNoOther) {
  device_key = *agentDeps().generateKey();
  token = RegisterToken{"https://cp.test/", "dev-1", "device", "/etc/quillmesh/register-token"};
  w.agent->register_resp = answer("dev-agent", "peer-d", "Branch");
  std::promise<void> entered;
  int loads = 0;
  // Overrides the fixture's own loader for this test, to signal the moment the task enters
  // autoRegister. The promise is set on the first call only, since setting it twice would throw.
  base::ScopedOverride<decltype(AgentDeps::loadRegisterToken)> load{
      agentDeps().loadRegisterToken, [&]() -> Result<std::optional<RegisterToken>> {
        if (++loads == 1) entered.set_value();
        return token;
      }};
  b().Tunnels().StartAutoConnect();
  // Without this wait Stop could run before the task had begun, and the test would not cover a
  // registration under way.
  entered.get_future().wait();
  b().Tunnels().Stop();
  EXPECT_EQ(w.records.count("dev-agent"), 1u);
  EXPECT_EQ(removed_files, std::vector<std::string>{"/etc/quillmesh/register-token"});
  b().Tunnels().StartAutoConnect();
  b().Tunnels().Stop();  // would join one that started
  // The count of 1 shows that the second StartAutoConnect never reached the loader. The plain int
  // can be read here because Stop has joined the thread that raised it.
  EXPECT_EQ(loads, 1);
}


// Mutated import bodies are refused with a JSON error or registered; none
// crashes the route.
TEST_F(EnrollTest, RandomBodiesAreAnsweredAndNeverCrash) {
  const std::string seed = R"({"version":1,"server":"https://cp.test","token":"t","siteName":"s","userName":"u"})";
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul v";
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced from its
  // round.
  std::mt19937 rng(0xabcdef);
  for (int round = 0; round < 300; round++) {
    const std::string s = testsupport::Mutated(rng, seed, alphabet, 3);
    auto res = Import(s);
    // 200 is allowed because a change inside a string value can leave a valid payload. 405 cannot
    // occur, as Import sends POST by default.
    EXPECT_TRUE(res.status == 200 || res.status == 400 || res.status == 502) << s << " -> " << res.status;
    auto j = base::ParseJSON(res.body);
    ASSERT_TRUE(j) << s << " -> " << res.body;
    if (res.status != 200) {
      EXPECT_TRUE(j->contains("error")) << s << " -> " << res.body;
    }
  }
}

}  // namespace
}  // namespace qmesh::daemon
