/*
 * Runs the import, connect, disconnect and connections commands in process against an in-memory
 * service and compares exit status, output and the requests that arrived. The fixture writes a
 * token file, points the environment at a temporary folder and builds one Services object whose
 * transport hands out the shared fake. A test fills the fake's answers, runs a command line and
 * then looks at what was recorded. Marking the fake as down sends import and connect along their
 * standalone path, whose hooks the later tests replace. Answers, recorded requests and the token
 * once read carry over between the runs of one test.
 */
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "client/cmd/agent_cmds.h"
#include "client/internal/localapi/localapi.h"
#include "client/cmd/testutil.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/fake_test_support.h"
#include "tests/support/mutate.h"

namespace qmesh::cmd {
namespace {

using testing::RunArgs;
using testing::TempDir;

// The service as the command line sees it: answers by "METHOD /path".
class FakeService : public localapi::RoundTripper {
 public:
  // The request is recorded before the reply is chosen, so calls made while the service is down,
  // or to a route with no answer, still appear in seen.
  Result<localapi::DaemonResponse> RoundTrip(const localapi::DaemonRequest& req,
                                             std::chrono::milliseconds timeout) override {
    // The lock covers the lookup and the recording here. Tests touch answers and seen without it,
    // which relies on no request being in flight once a run has returned.
    std::lock_guard lk(mu);
    // The base address is cut off by length and not compared, so each URL must begin with it. A
    // base followed by "/sites" leaves "/sites"; a URL shorter than the base makes substr throw.
    std::string path = req.url.substr(std::string(localapi::kDaemonBase).size());
    // A missing header or body is stored as an empty string, so a test cannot tell missing from
    // empty here.
    seen.push_back({req.method + " " + path, req.Header("Authorization").value_or(""), req.body.value_or(""),
                    timeout});
    // This is a failure of the transport, with no HTTP status at all, unlike the 404 reply below.
    if (down) return Fail("dial tcp 127.0.0.1:9876: connect: connection refused");
    auto it = answers.find(req.method + " " + path);
    if (it == answers.end()) return localapi::DaemonResponse{404, "404 page not found\n"};
    return it->second;
  }
  struct Seen {
    std::string what, auth, body;
    std::chrono::milliseconds timeout;
  };
  std::mutex mu;
  bool down = false;
  // Keys are method, space and path, just as RoundTrip builds them. Only the health reply is there
  // from the start; a test has to add every other route it expects to succeed.
  std::map<std::string, localapi::DaemonResponse> answers{{"GET /health", {200, R"({"status":"ok","version":"1"})"}}};
  // Kept in order of arrival and not cleared between runs, so front() is the first request of the
  // whole test and back() the latest.
  std::vector<Seen> seen;
};

class AgentCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The members already exist when this runs, so the token can be found only because it is read
    // at first use and not when services is built. The trailing newline gives the trimming
    // something to remove.
    ASSERT_TRUE(base::WriteFile(token_file, "abc123\n", 0600));
    // Every client gets the same fake, which is why the test can read afterwards what any of them
    // sent. The conversion to the base pointer fixes the lambda's return type.
    services.daemonTransport = [this] { return std::shared_ptr<localapi::RoundTripper>(svc); };
  }
  // All runs of a test share one services object, and so also its hooks and the token it has read.
  testing::RunResult Run(std::vector<std::string> args) { return RunArgs(std::move(args), services); }
  // Replaces the whole list and always answers 200; failing lists are put into answers directly.
  void Sites(const std::string& json) { svc->answers["GET /sites"] = {200, json}; }

  // The order of these members matters. The token path is built from dir, the overrides need both,
  // and services comes last so that the overrides are in force when SystemServices runs.
  // Destruction goes the other way round, so services is gone before the overrides end.
  TempDir dir;
  std::string token_file = dir.File("daemon-auth.token");
  base::ScopedEnv token_env{"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", token_file};
  base::ScopedEnv pd_env{"PROGRAMDATA", dir.path()};
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  // What the commands run with: the local API is the fake service, the
  // token read once for the whole test as for one run of the program.
  Services services = SystemServices();
};

// A 401 drops the body in favour of the access hint, another status carries its body after a
// colon, and an empty body takes the colon away with it.
TEST(DaemonClientWording, FailedReplies) {
  EXPECT_EQ(localapi::surfaceDaemonHTTPError(401, "ignored").message(),
            std::string("daemon rejected request (HTTP 401): ") + localapi::kTokenAccessHint);
  EXPECT_EQ(localapi::surfaceDaemonHTTPError(500, "boom").message(), "daemon returned HTTP 500: boom");
  EXPECT_EQ(localapi::surfaceDaemonHTTPError(404, "").message(), "daemon returned HTTP 404");
}

TEST(DaemonClientWording, FilePathArguments) {
  // Either kind of slash is enough, and so is a .qmesh ending in any letter case: "a/b" has no
  // such ending and "Office.QMESH" has no slash.
  for (const char* yes : {"./site.qmesh", "C:\\x\\site.qmesh", "~\\site", "Office.QMESH", "a/b"})
    EXPECT_TRUE(localapi::looksLikeFilePath(yes)) << yes;
  // The ending has to be the last one, so "office.qmesh.bak" still counts as a site name.
  for (const char* no : {"", "Office", "office.qmesh.bak"}) EXPECT_FALSE(localapi::looksLikeFilePath(no)) << no;
}

TEST_F(AgentCommandsTest, TokenIsReadOnceTrimmedAndInjected) {
  auto client = daemonClient(services, localapi::kDaemonCallTimeout);
  localapi::DaemonRequest req;
  req.url = std::string(localapi::kDaemonBase) + "/sites";
  // No answer is set for GET /sites, so the reply is a 404. Do succeeds all the same, because a
  // reply arrived; judging the status is a separate step.
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(svc->seen.back().auth, "Bearer abc123");
  EXPECT_FALSE(req.Header("Authorization"));  // the caller's request is left alone
  // A rotated file is not seen by this process.
  ASSERT_TRUE(base::WriteFile(token_file, "other", 0600));
  // The same request object is sent again, so the header must come from the remembered token and
  // not from anything left in req.
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(svc->seen.back().auth, "Bearer abc123");
}

TEST_F(AgentCommandsTest, BlankTokenFileSendsNoAuthorization) {
  // This has to happen before the first use of the token, since a value once read is kept.
  ASSERT_TRUE(base::WriteFile(token_file, " \n\r\n", 0600));
  // Spaces and line ends alone count as empty. Asking for the token fails, yet the client below
  // still sends its request, just without the header.
  EXPECT_EQ(services.daemonToken->Token().error().message(), "daemon auth token file " + token_file + " is empty");
  auto client = daemonClient(services, localapi::kDaemonCallTimeout);
  ASSERT_TRUE(client.Get(std::string(localapi::kDaemonBase) + "/sites"));
  EXPECT_EQ(svc->seen.back().auth, "");
}

TEST_F(AgentCommandsTest, TokenOrExitExplainsAMissingFile) {
  ASSERT_TRUE(base::RemoveIfExists(token_file));
  std::ostringstream err;
  // Starts at a value the function is not expected to pass, so an exit callback that is never
  // called fails the check below.
  int status = -1;
  // The exit is a callback, which lets the test go on and inspect the message.
  localapi::daemonAuthTokenOrExit(*services.daemonToken, err, [&](int s) { status = s; });
  EXPECT_EQ(status, 1);
  // Only the front of the line is compared, because the reason after the path comes from the
  // system and its wording may vary.
  EXPECT_TRUE(err.str().starts_with("Error: cannot read daemon auth token at " + token_file + ": ")) << err.str();
  EXPECT_NE(err.str().find("\nThe Quillmesh daemon doesn't appear to have started yet.\nMake sure the Quillmesh "
                           "Windows service is running (Services.msc → Quillmesh).\n"),
            std::string::npos);
}

// What the service's site list reads as, to `connect`.
TEST_F(AgentCommandsTest, SiteListsDecodeAsGoDoes) {
  // Only a1 has a connect answer, so a case can succeed only if the id was really read from the
  // list. A lost id would lead to another path and the 404 reply.
  svc->answers["POST /sites/a1/connect"] = {200, R"({"ok":true})"};
  struct Case {
    const char* sites;
    std::string err;  // empty: Office connects
  } cases[] = {
      {R"({"sites":[7,{"AGENTID":"a1","siteName":"Office","connected":false,"x":[]}]})", ""},
      {R"({"sites":[null,{"agentId":"a1","siteName":"Office","allowedIPs":null}]})", ""},
      {"null", "no connections registered. Import a .qmesh file first"},
      {R"({"sites":null})", "no connections registered. Import a .qmesh file first"},
      {"[]", "listing sites from daemon: decode /sites: json: cannot unmarshal array into Go value of type cmd.daemonSitesResp"},
      {R"({"sites":{}})",
       "listing sites from daemon: decode /sites: json: cannot unmarshal object into Go struct field daemonSitesResp.sites of type "
       "[]cmd.daemonSite"},
      {R"({"sites":[{"agentId":"a1","siteName":"Office","connected":"yes"}]})",
       "listing sites from daemon: decode /sites: json: cannot unmarshal string into Go struct field cmd.daemonSite.connected of type bool"},
      {R"({"sites":[{"agentId":"a1","siteName":"Office"},{"serverURL":3}]})",
       "listing sites from daemon: decode /sites: json: cannot unmarshal number into Go struct field cmd.daemonSite.serverURL of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sites);
    Sites(c.sites);
    // The lower-case name has to find "Office", so each successful case also covers matching
    // without regard to case.
    auto r = Run({"connect", "office"});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("Connecting to Office via daemon...\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      // The whole error stream is compared, which also proves that the error is written once and
      // nothing follows it.
      EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    }
  }
}

// Mutated site lists and import answers: each command ends with a status
// and, on failure, one error line.
TEST_F(AgentCommandsTest, RandomAnswersEndInAStatus) {
  // Mostly JSON punctuation and digits with a few letters of its literals, so that the changes
  // strike the syntax and numbers a decoder has to cope with.
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul ";
  // The fixed seed gives the generator the same sequence in every run, so a failing round can be
  // repeated.
  std::mt19937 rng(0x3c3c);
  svc->answers["POST /sites/a1/connect"] = {200, R"({"ok":true})"};
  for (int round = 0; round < 200; round++) {
    const std::string sites = testsupport::Mutated(
        rng, R"({"sites":[{"agentId":"a1","siteName":"Office","address":"10.0.0.2/32","connected":true}]})", alphabet,
        3);
    Sites(sites);
    auto r = Run({"connect", "office"});
    // Both outcomes are allowed, because a mutated list may still be valid and still hold the
    // site. What is ruled out is a crash or any other status.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << sites;
    if (r.status != 0) {
      EXPECT_TRUE(r.err.starts_with("Error: ")) << sites << " -> " << r.err;
    }
  }
}

TEST_F(AgentCommandsTest, ConnectRefusesAFilePathBeforeProbing) {
  auto r = Run({"connect", "./office.qmesh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: argument \"./office.qmesh\" looks like a file path. To import a .qmesh file, use:\n"
            "    qmesh import ./office.qmesh\n");
  // Not even the health probe was sent, so the argument check comes before any contact with the
  // service.
  EXPECT_TRUE(svc->seen.empty());
}

TEST_F(AgentCommandsTest, ConnectThroughTheServiceCountsEveryName) {
  Sites(R"({"sites":[{"agentId":"a1","siteName":"Office","address":"10.0.0.2/32","serverURL":"https://cp"},
                     {"agentId":"a2","siteName":"Lab","address":"10.0.1.2/32","serverURL":""},
                     {"agentId":"a3","siteName":"Other","address":"","serverURL":""}]})");
  svc->answers["POST /sites/a1/connect"] = {200, R"({"ok":true})"};
  // The blanks and the line end around the text are there to be trimmed; the expected output shows
  // just "tunnel failed".
  svc->answers["POST /sites/a2/connect"] = {500, "  tunnel failed \n"};
  auto r = Run({"connect", "office", "LAB"});
  // One of the two requests went through, and that is enough for status 0. The failure shows only
  // in the output, while the run for Lab alone further down has one failure out of one and becomes
  // an error.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Connecting to Office via daemon...\n"
            "  Requested (daemon will dial; check `qmesh status` for state)\n"
            "Connecting to Lab via daemon...\n"
            "  Failed: daemon returned HTTP 500: tunnel failed\n");
  // The first request of the run is the probe, which has its own timeout; the connect request at
  // the end uses the ordinary call timeout.
  EXPECT_EQ(svc->seen.front().timeout, localapi::kDaemonProbeTimeout);
  EXPECT_EQ(svc->seen.back().timeout, localapi::kDaemonCallTimeout);

  auto none = Run({"connect", "Nowhere"});
  EXPECT_EQ(none.err, "Error: no connection found for site \"Nowhere\"\n");
  auto all = Run({"connect", "Lab"});
  EXPECT_EQ(all.err, "Error: all 1 connect request(s) failed\n");
}

TEST_F(AgentCommandsTest, ConnectionsListsSitesAndUnknownEndpoints) {
  Sites(R"({"sites":[{"agentId":"a1","siteName":"Office","address":"10.0.0.2/32","serverURL":"https://cp.test"},
                     {"agentId":"a2","siteName":"Lab","address":"10.0.1.2/32","serverURL":""}]})");
  auto r = Run({"connections"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The last column is padded to 40 as well, so the trailing blanks are part of the expected text.
  // An empty serverURL is shown as "(unknown)".
  EXPECT_EQ(r.out, fmt::format("{:<20} {:<18} {:<40}\n{:<20} {:<18} {:<40}\n{:<20} {:<18} {:<40}\n", "SITE", "VPN IP",
                               "ENDPOINT", "Office", "10.0.0.2/32", "https://cp.test", "Lab", "10.0.1.2/32",
                               "(unknown)"));
  // An empty list is a normal answer here and goes to the output, whereas connect reports the same
  // state as an error.
  Sites(R"({"sites":[]})");
  EXPECT_EQ(Run({"connections"}).out,
            "No connections registered. Import a .qmesh file with 'qmesh import <file>'.\n");
}

TEST_F(AgentCommandsTest, GuardedCallsWithoutTokenGetTheAccessHint) {
  // The body's own "unauthorized" must not show up: for a 401 the hint takes its place, behind the
  // text naming the step that failed.
  svc->answers["GET /sites"] = {401, "{\"error\":\"unauthorized\"}\n"};
  auto r = Run({"connections"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Error: listing sites from daemon: daemon rejected request (HTTP 401): ") +
                       localapi::kTokenAccessHint + "\n");
}

TEST_F(AgentCommandsTest, ConnectionsRemoveByIdOrName) {
  Sites(R"({"sites":[{"agentId":"AbC-1","siteName":"Office"},{"agentId":"x2","siteName":"Lab"}]})");
  // The id keeps its letter case in the request path. Removing by "OFFICE" has to end at this same
  // route, so the name is first turned into the id from the list.
  svc->answers["DELETE /sites/AbC-1"] = {200, R"({"ok":true})"};
  EXPECT_EQ(Run({"connections", "remove", "AbC-1"}).out, "Removed connection to Office.\n");
  EXPECT_EQ(Run({"connections", "remove", "OFFICE"}).out, "Removed connection to Office.\n");
  // Ids are compared exactly and names without regard to case, so "abc-1" matches neither the id
  // "AbC-1" nor a name.
  EXPECT_EQ(Run({"connections", "remove", "abc-1"}).err, "Error: connection \"abc-1\" not found\n");
  svc->answers["DELETE /sites/x2"] = {500, "disk full\n"};
  EXPECT_EQ(Run({"connections", "remove", "lab"}).err, "Error: daemon returned HTTP 500: disk full\n");
}

TEST_F(AgentCommandsTest, WithoutServiceDisconnectAndConnectionsExplain) {
  svc->down = true;
  // Having nothing to disconnect is explained and ends with status 0. Listing without the service
  // does too, but a removal that cannot be carried out ends with 1.
  auto d = Run({"disconnect"});
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.out,
            "No running Quillmesh daemon found.\n"
            "Make sure the Quillmesh Windows service is running (Services.msc → Quillmesh).\n"
            "If you started a tunnel with `qmesh connect` in another terminal,\n"
            "send Ctrl+C to that process to disconnect.\n");
  auto c = Run({"connections"});
  EXPECT_EQ(c.status, 0);
  auto rm = Run({"connections", "remove", "x"});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err, "Error: cannot remove connection without a running daemon\n");
}

TEST_F(AgentCommandsTest, DisconnectThroughTheService) {
  svc->answers["POST /tunnels/disconnect"] = {200, R"({"ok":true})"};
  // Without a name one request covers all tunnels. No site list is set at this point, so the
  // command must manage without it.
  EXPECT_EQ(Run({"disconnect"}).out, "Disconnect requested from daemon. All tunnels are stopping.\n");
  Sites(R"({"sites":[{"agentId":"a1","siteName":"Office"}]})");
  // The failure of a single site goes to the output, and the error stream gets only the final
  // count. With one site asked for and one failed, the whole command fails.
  svc->answers["POST /sites/a1/disconnect"] = {401, ""};
  auto r = Run({"disconnect", "office"});
  EXPECT_EQ(r.out, std::string("Disconnecting Office via daemon...\n  Failed: daemon rejected request (HTTP 401): ") +
                       localapi::kTokenAccessHint + "\n");
  EXPECT_EQ(r.err, "Error: all 1 disconnect request(s) failed\n");
}

class ImportTest : public AgentCommandsTest {
 protected:
  // Each call writes the same path again, so a second call with another server replaces the first
  // file.
  std::string File(const std::string& server = "https://cp.test") {
    const std::string p = dir.File("office.qmesh");
    // An ASSERT would not compile in a function that returns a value, so a failed write is only
    // recorded and the path is returned regardless.
    EXPECT_TRUE(base::WriteFile(
        p, R"({"version":1,"server":")" + server + R"(","token":"enrol-1","siteName":"Office","userName":"ann"})",
        0600));
    return p;
  }
};

TEST_F(ImportTest, ThroughTheServiceWordsItsFailures) {
  const std::string f = File();
  struct Case {
    localapi::DaemonResponse answer;
    std::string err;
  };
  // The 502 has its error text lifted out of the JSON body, the 401 gives way to the hint, and the
  // 500 whose body is not JSON shows that body trimmed. The last two answers are 200 but cannot be
  // decoded, so a good status alone is not enough.
  const Case cases[] = {
      {{502, "{\"error\":\"registration failed: agentapi: HTTP 401: bad token\"}\n"},
       "Error: daemon import failed: registration failed: agentapi: HTTP 401: bad token\n"},
      {{401, "{\"error\":\"unauthorized\"}\n"},
       std::string("Error: daemon rejected request (HTTP 401): ") + localapi::kTokenAccessHint + "\n"},
      {{500, " <html>oops</html>\n"}, "Error: daemon returned HTTP 500: <html>oops</html>\n"},
      // An answer that is not JSON reads as Go's decoder words it.
      {{200, "nol"}, "Error: decoding daemon response: invalid character 'o' in literal null (expecting 'u')\n"},
      {{200, R"({"agentId":"a1")"}, "Error: decoding daemon response: unexpected end of JSON input\n"},
  };
  for (const auto& c : cases) {
    svc->answers["POST /tunnels/import"] = c.answer;
    auto r = Run({"import", f});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The answer names the site differently from the file, which shows the source of each line:
  // "Registering" uses the file's "Office", the result uses the service's "Head Office".
  svc->answers["POST /tunnels/import"] = {200, R"({"agentId":"a1","siteName":"Head Office","address":"10.1.0.2/32"})"};
  auto r = Run({"import", f});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Registering with https://cp.test (site: Office, user: ann) via daemon...\n"
            "Registered successfully!\n  Site:    Head Office\n  VPN IP:  10.1.0.2/32\n"
            "  Stored:  daemon-managed (visible to root-mode `qmesh connect`)\n\n"
            "Use the tray menu or 'qmesh connect' to start the VPN tunnel.\n");
  // Compared as text, so the names, order and spacing of the fields in the request are fixed too.
  EXPECT_EQ(svc->seen.back().body,
            R"({"version":1,"server":"https://cp.test","token":"enrol-1","siteName":"Office","userName":"ann"})");
  EXPECT_EQ(svc->seen.back().timeout, localapi::kDaemonImportTimeout);
  // A double-clicked file that fails still exits 0.
  svc->answers["POST /tunnels/import"] = {500, ""};
  EXPECT_EQ(Run({f}).status, 0);
}

// What the service's import answer reads as.
TEST_F(ImportTest, ServiceAnswersDecodeAsGoDoes) {
  const std::string f = File();
  struct Case {
    const char* body;
    std::string err;  // empty: registered
    // These defaults are what the null cases expect: registration succeeds and the site and
    // address lines are printed with nothing after their labels.
    std::string site = "", address = "";
  };
  const Case cases[] = {
      {R"({"agentId":"a1","SITENAME":"HQ","address":"10.1.0.2/32","more":[1]})", "", "HQ", "10.1.0.2/32"},
      {"null", ""},
      {R"({"agentId":null,"siteName":null})", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type cmd.importResp"},
      {R"({"siteName":5})", "json: cannot unmarshal number into Go struct field cmd.importResp.siteName of type string"},
      {R"({"address":{}})", "json: cannot unmarshal object into Go struct field cmd.importResp.address of type string"},
      // The id is read for its type only.
      {R"({"siteName":"HQ","agentId":7})",
       "json: cannot unmarshal number into Go struct field cmd.importResp.agentId of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc->answers["POST /tunnels/import"] = {200, c.body};
    auto r = Run({"import", f});
    if (c.err.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      // The two lines are looked for together, so a value printed under the wrong label fails.
      EXPECT_NE(r.out.find("  Site:    " + c.site + "\n  VPN IP:  " + c.address + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: decoding daemon response: " + c.err + "\n");
    }
  }
}

TEST_F(ImportTest, RefusesPlainHTTPServer) {
  // Takes the variable over for this test, so that the refusal does not depend on what the
  // surrounding environment has set.
  base::ScopedEnv insecure("QUILLMESH_DEV_INSECURE", "");
  const std::string f = File("http://cp.test");
  auto r = Run({"import", f});
  EXPECT_EQ(r.err, "Error: qmesh file " + f +
                       ": server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): \"http://cp.test\"\n");
}

// Stands in for the control plane in standalone import. Registration always fails, so nothing
// after it needs to work, and the count tells whether it was tried at all.
class CountingAgent : public daemon::AgentClient {
 public:
  Result<daemon::RegisterResp> Register(const base::Context&, const daemon::RegisterToken&,
                                        const daemon::RegisterReq&) override {
    // Counted before failing, so the number means attempts and not successes.
    ++registers;
    return Fail("agentapi: HTTP 500");
  }
  Result<daemon::HeartbeatResp> Heartbeat(const base::Context&, const std::string&,
                                          const daemon::HeartbeatReq&) override {
    return Fail("unused");
  }
  Result<daemon::RotateResp> RotateKey(const base::Context&, const std::string&, const std::string&,
                                       const std::string&, const std::string&) override {
    return Fail("unused");
  }
  int registers = 0;
};

// The enrolment token is single-use: it must not be spent when the record
// it buys cannot be stored.
TEST_F(ImportTest, StandaloneChecksTheTunnelsFolderBeforeRegistering) {
  svc->down = true;
  // Shared, so that the test can still read the count after the import has dropped its own
  // pointer.
  auto agent = std::make_shared<CountingAgent>();
  // Each call hands out the same agent, so the count adds up over both imports. The lambda refers
  // to a local variable and must not be called after the test body ends.
  services.standalone.enrolment.newAgentClient = [&](const std::string&, const std::string&,
                                                     std::chrono::milliseconds) { return daemon::AgentClientPtr(agent); };
  ASSERT_TRUE(base::MkdirAll(dir.File("Quillmesh"), 0700));
  // PROGRAMDATA points at dir, so this is where the records would go. A plain file in the folder's
  // place makes storing impossible whatever rights the test runs with.
  ASSERT_TRUE(base::WriteFile(dir.File("Quillmesh/tunnels"), "not a folder", 0600));
  auto r = Run({"import", File()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot store connections in " + dir.File("Quillmesh/tunnels") + ": "))
      << r.err;
  // Zero attempts means the token in the file is still unspent.
  EXPECT_EQ(agent->registers, 0);

  ASSERT_TRUE(base::RemoveIfExists(dir.File("Quillmesh/tunnels")));
  // With the obstacle gone the same command gets as far as registration, which proves that the
  // folder check was what stopped it before.
  r = Run({"import", File()});
  EXPECT_EQ(agent->registers, 1);
  EXPECT_EQ(r.err, "Error: registration failed: agentapi: HTTP 500\n");
}

using StandaloneBackend = daemon::testing::FakeBackend;

TEST_F(AgentCommandsTest, StandaloneConnectRunsUntilInterrupted) {
  svc->down = true;
  auto rec = [](std::string id, std::string site, std::string addr) {
    config::TunnelConfig t;
    t.AgentID = std::move(id);
    t.SiteName = std::move(site);
    t.Address = std::move(addr);
    t.ServerURL = "https://cp.test";
    return t;
  };
  // Keeps the backends alive past the run, so that their stop counts can be read.
  std::vector<std::shared_ptr<StandaloneBackend>> backends;
  std::vector<std::string> started;
  int waits = 0;
  auto& h = services.standalone;
  // Two records share a name apart from letter case and differ in address, so one name on the
  // command line selects two tunnels.
  h.listTunnels = [&]() -> Result<std::vector<config::TunnelConfig>> {
    return std::vector<config::TunnelConfig>{rec("a1", "Office", "10.0.0.2/32"), rec("a2", "Lab", "10.0.1.2/32"),
                                             rec("a3", "office", "10.0.2.2/32")};
  };
  h.startTunnel = [&](const tunnel::Config& c) -> Result<std::shared_ptr<tunnel::Tunnel>> {
    // Noted before the failure below, so started lists attempts, including the one that fails.
    started.push_back(c.SiteName);
    if (c.Address == "10.0.2.2/32") return Fail("creating TUN device: busy");
    auto b = std::make_shared<StandaloneBackend>(c.Address.substr(0, c.Address.find('/')));
    backends.push_back(b);
    return std::make_shared<tunnel::Tunnel>(b);
  };
  // Returns at once in place of waiting for Ctrl+C, so connect goes straight on to its disconnect
  // step.
  h.waitForInterrupt = [&] { ++waits; };
  // One hour, so the interval does not run out during the test.
  h.heartbeatInterval = std::chrono::milliseconds(3'600'000);

  auto r = Run({"connect", "OFFICE", "lab"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(started, (std::vector<std::string>{"Office", "office"}));  // the first name only
  EXPECT_EQ(r.out,
            "Connecting to Office...\n  Connected on utun (VPN IP: 10.0.0.2)\n"
            "Connecting to office...\n  Failed: creating TUN device: busy\n"
            "\n1 tunnel(s) active. Press Ctrl+C to disconnect.\n\nDisconnecting...\n");
  // There is one wait for the whole command and not one for each tunnel; after it the single
  // tunnel that came up is stopped exactly once.
  EXPECT_EQ(waits, 1);
  ASSERT_EQ(backends.size(), 1u);
  EXPECT_EQ(backends[0]->stops, 1);

  EXPECT_EQ(Run({"connect", "nowhere"}).err, "Error: no connection found for site \"nowhere\"\n");
  h.listTunnels = []() -> Result<std::vector<config::TunnelConfig>> { return std::vector<config::TunnelConfig>{}; };
  EXPECT_EQ(Run({"connect"}).err, "Error: no connections registered. Import a .qmesh file first\n");
}

}  // namespace
}  // namespace qmesh::cmd
