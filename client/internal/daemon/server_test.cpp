/*
 * Checks the local API from its parts up to whole running services. The host filter, the token
 * guard and the route table are called directly with hand-made requests, where an echo handler or
 * a response body shows how far a request got. The fixture tests run real backends through Serve
 * or Run on a port picked at bind time, with hook tables whose entries are replaced so that
 * tokens, data folders and tunnels stay inside the test. The order there matters: options are
 * complete before the backend is built, and a serving thread is joined before its result is read.
 * The last tests look at the capabilities a backend reports and at the certificate authority its
 * control-plane clients use.
 */
#include "client/internal/daemon/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/log.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/agent_test_support.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/routetable.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/workerauth/workerauth.h"
#include "client/internal/daemon/firewall/test_access.h"
#include "platform/httpclient/httpclient.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/support/eventually.h"

namespace qmesh::daemon {
namespace {

// Stands behind a middleware under test: a 200 with this body means the request was let through,
// so another status must come from the middleware.
http::Handler echoPath() {
  return [](const http::Request& req, http::Response& res) { res.Text(200, "reached " + req.path); };
}

// Runs one handler without a network. The remote address is fixed because the log checks below
// quote it. An empty `auth` leaves the header out altogether, which is the case the guard logs as
// missing or malformed.
http::Response call(const http::Handler& h, std::string host, std::string path, std::string auth = "") {
  http::Request req;
  req.method = "GET";
  req.host = std::move(host);
  req.path = std::move(path);
  req.remote_addr = "127.0.0.1:40000";
  if (!auth.empty()) req.fields.push_back({"authorization", auth});
  http::Response res;
  h(req, res);
  return res;
}

// Each component is built whole: a backend whose tables lack a value it or
// one of its components calls stops at its start, naming the piece, instead
// of failing at some later call.
TEST(BackendDeathTest, MissingPieceStopsTheBuild) {
  const struct {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing; each one removes a
    // single piece from otherwise complete options.
    void (*clear)(Backend::Options&);
  } cases[] = {
      {"backend built without deps.dataDir", [](Backend::Options& o) { o.deps->dataDir = nullptr; }},
      {"backend built without deps.validateToken", [](Backend::Options& o) { o.deps->validateToken = nullptr; }},
      {"backend built without agentDeps.listTunnelMetadata",
       [](Backend::Options& o) { o.agentDeps->listTunnelMetadata = nullptr; }},
      {"backend built without agentDeps", [](Backend::Options& o) { o.agentDeps = nullptr; }},
      {"tunnel manager built without hooks.loadTunnel", [](Backend::Options& o) { o.deps->loadTunnel = nullptr; }},
      {"tunnel manager built without hooks.startTunnel", [](Backend::Options& o) { o.deps->startTunnel = nullptr; }},
      {"tunnel manager built without hooks.stopTunnelHelper",
       [](Backend::Options& o) { o.deps->stopTunnelHelper = nullptr; }},
      {"firewall built without hooks.newDriver", [](Backend::Options& o) { o.firewallHooks.newDriver = nullptr; }},
      {"firewall built without hooks.queueNotifier",
       [](Backend::Options& o) { o.firewallHooks.queueNotifier = nullptr; }},
  };
  for (const auto& c : cases) {
    // Fresh default tables for each case, so that the cleared entry is the one thing missing and
    // the message can name nothing else.
    Backend::Options o;
    o.deps = std::make_shared<Deps>(DefaultDeps());
    o.agentDeps = std::make_shared<AgentDeps>(DefaultAgentDeps());
    c.clear(o);
    // The statement runs in a child process, so the test itself carries on after the abort. The
    // name is matched as a regular expression against the child's stderr; its dots match any
    // character, themselves included.
    EXPECT_DEATH(Backend{std::move(o)}, c.name) << c.name;
  }
  EXPECT_DEATH(AuthHealth(AuthHealth::Services{}), "auth health built without services.storedAgentIDs");
}

// The Host value has to match a whole allowlist entry. Letter case is ignored (LocalHost passes),
// but a missing port, a neighbouring port (9876 for 9877) or text after the port is refused with
// 403.
TEST(HostAllowlist, OnlyLoopbackNamesWithTheBoundPort) {
  auto h = hostAllowlistMiddleware(hostAllowlist(9877), echoPath());
  base::CapturedLog log;
  struct Case {
    const char* host;
    bool pass;
  };
  for (auto [host, pass] : std::vector<Case>{{"127.0.0.1:9877", true},
                                             {"[::1]:9877", true},
                                             {"LocalHost:9877", true},
                                             {"127.0.0.1:9876", false},
                                             {"localhost", false},
                                             {"127.0.0.1", false},
                                             {"evil.test:9877", false},
                                             {"127.0.0.1:9877.evil", false},
                                             {"", false}}) {
    auto res = call(h, host, "/health");
    EXPECT_EQ(res.status, pass ? 200 : 403) << host;
    if (!pass) {
      EXPECT_EQ(res.body, "host not allowed\n");
    }
  }
  // An empty Host has a log line of its own, since there is no name to quote; other refusals quote
  // the value and say it is not in the allowlist.
  EXPECT_TRUE(log.Contains("[daemon-auth] reject (host): empty Host from 127.0.0.1:40000 on /health"));
  EXPECT_TRUE(log.Contains(
      "[daemon-auth] reject (host): \"evil.test:9877\" not in allowlist (from 127.0.0.1:40000 on /health)"));
}

// The guard passes worker paths without a local API token; the worker token is checked further in,
// as TwoBackendsServeSideBySide shows with a 401 on /tray/screenshare-status. A path missing from
// the table needs the token too, so a caller without one gets 401 for /nowhere and does not learn
// that the route is absent.
TEST(AuthGuard, PublicAndWorkerPathsPassOthersNeedTheToken) {
  auto h = authMiddleware([](std::string_view a) { return DefaultDeps().validateToken(a, "good"); }, echoPath());
  for (auto path : {"/health", "/local-interfaces", "/ws", "/screenshare/system-capture", "/screenshare/system-input",
                    "/screenshare/system-mode", "/screenshare-worker/hello", "/tray/screenshare-status",
                    "/screenshare-worker/actions"})
    EXPECT_EQ(call(h, "x", path).status, 200) << path;
  base::CapturedLog log;
  // Near misses of the open paths: /health/ with its trailing slash is not /health, and
  // /tray/actions needs the token although its neighbour /tray/screenshare-status is a worker
  // path.
  for (auto path : {"/health/", "/tray/actions", "/screen-share/status", "/tunnels", "/nowhere"}) {
    auto res = call(h, "x", path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n");
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
  }
  EXPECT_TRUE(log.Contains(
      "[daemon-auth] reject (auth): GET /tunnels from 127.0.0.1:40000: missing or malformed Authorization header"));
  EXPECT_EQ(call(h, "x", "/tunnels", "Bearer bad").status, 401);
  EXPECT_EQ(call(h, "x", "/tunnels", "Bearer good").status, 200);
}

// Every route the local API has, as the service promises it: path, methods
// ("" any) and who may call it.
struct Promised {
  const char* path;
  // Doubles as the start of the 405 body: "GET or POST" here means a refused method is answered
  // with "GET or POST only". Changing the wording changes what callers receive.
  const char* methods;
  Caller caller;
};
constexpr Caller kPub = Caller::kPublic, kTok = Caller::kLocalToken, kWrk = Caller::kWorkerToken;
// A path ending in a slash stands for everything below it, so /sites/ also takes
// /sites/a1/connect, while /sitesx belongs to neither /sites nor /sites/. A new route needs a row
// here as well as in the route table, or the next test fails.
const Promised kPromised[] = {
    {"/ws", "", kPub},
    {"/health", "", kPub},
    {"/local-interfaces", "", kPub},
    {"/tunnels", "", kTok},
    {"/tunnels/connect", "POST", kTok},
    {"/tunnels/disconnect", "POST", kTok},
    {"/tunnels/import", "POST", kTok},
    {"/tunnels/stats", "GET", kTok},
    {"/sites", "", kTok},
    {"/sites/", "POST or DELETE", kTok},
    {"/screen-share/status", "", kTok},
    {"/screen-share/enable", "POST", kTok},
    {"/screen-share/disable", "POST", kTok},
    {"/screen-share/pending", "", kTok},
    {"/screen-share/decide", "POST", kTok},
    {"/screen-share/approve-decision", "POST", kTok},
    {"/screen-share/auto-allow", "", kTok},
    {"/screen-share/config", "GET or POST", kTok},
    {"/screen-share/regenerate-password", "POST", kTok},
    {"/screen-share/set-password", "POST", kTok},
    {"/screen-share/ensure-password", "POST", kTok},
    {"/screen-share/installed", "", kTok},
    {"/tray/actions", "GET", kTok},
    {"/tray/screenshare-status", "POST", kWrk},
    {"/screenshare-worker/actions", "GET", kWrk},
    {"/screenshare-worker/hello", "POST", kWrk},
    {"/screenshare/system-capture", "POST", kWrk},
    {"/screenshare/system-input", "POST", kWrk},
    {"/screenshare/system-mode", "POST", kWrk},
    {"/firewall/state", "GET", kTok},
    {"/firewall/decide", "POST", kTok},
    {"/firewall/killswitch", "POST", kTok},
};

// Compares in both directions: each promised path must be found with its methods and caller, and
// each row of the table must have been promised. A route added, dropped or opened to another
// caller by accident fails here.
TEST(RouteTable, HoldsExactlyThePromisedRoutes) {
  std::set<std::string> promised;
  for (const auto& p : kPromised) {
    promised.insert(p.path);
    const Route* r = FindRoute(p.path);
    ASSERT_NE(r, nullptr) << p.path;
    // FindRoute can answer with a subtree row, so a non-null result alone does not prove that the
    // path has a row of its own.
    EXPECT_EQ(r->path, p.path);
    EXPECT_EQ(r->methods, p.methods) << p.path;
    EXPECT_EQ(r->caller, p.caller) << p.path;
  }
  for (const auto& r : RouteTable()) EXPECT_TRUE(promised.count(std::string(r.path))) << "not promised: " << r.path;
  // The set drops repeats, so once the checks above hold, a larger table can only mean a repeated
  // path: the 32 promised paths are distinct, and a second /health row would give 33 against 32.
  EXPECT_EQ(RouteTable().size(), promised.size()) << "a path twice";
}

// StartScreenShare is not called, so the backend has no controller and the screen-share, worker
// and tray routes have to answer 501 by themselves.
TEST(RouteTable, MethodsAreCheckedAndScreenShareRoutesAnswer501WithoutAController) {
  Backend backend(Backend::Options{});
  // Goes straight to ServeRoute, below the host filter and the token guard, so no Host or
  // Authorization is set. That is why routes needing a token can be reached here without one.
  auto req = [&](std::string method, std::string path) {
    http::Request q;
    q.method = std::move(method);
    q.path = std::move(path);
    http::Response s;
    ServeRoute(backend, q, s);
    return s;
  };
  EXPECT_EQ(req("GET", "/nope").body, "404 page not found\n");
  EXPECT_EQ(req("GET", "/sitesx").status, 404);
  for (const auto& p : kPromised) {
    const std::string path = p.path, m = p.methods;
    // The prefix "/screen" covers /screen-share, /screenshare and /screenshare-worker alike;
    // "/tray" adds both tray routes.
    if (!path.starts_with("/screen") && !path.starts_with("/tray")) continue;
    // Picks a method the route accepts, so that the answer is about the missing controller: "" and
    // "GET or POST" give GET, "POST" gives POST.
    auto res = req(m.empty() || m.starts_with("GET") ? "GET" : "POST", path);
    EXPECT_EQ(res.status, 501) << path;
    EXPECT_EQ(res.body, fmt::format("{{\"error\":\"{} is not available in this build\"}}\n", path));
    if (!m.empty()) {
      // PATCH is in no route's list. Getting 405 here, where an accepted method gets 501, shows
      // that the method is checked before the controller is looked for.
      auto refused = req("PATCH", path);
      EXPECT_EQ(refused.status, 405) << path;
      EXPECT_EQ(refused.body, m + " only\n") << path;
      EXPECT_EQ(refused.Get("Content-Type"), "text/plain; charset=utf-8") << path;
    }
  }
  EXPECT_EQ(req("GET", "/ws").status, 400) << "a plain GET is no WebSocket handshake";
  EXPECT_EQ(req("GET", "/local-interfaces").status, 200);
  EXPECT_EQ(req("OPTIONS", "/local-interfaces").status, 204);
  EXPECT_EQ(req("GET", "/tunnels/import").body, "POST only\n");
  EXPECT_EQ(req("GET", "/firewall/decide").body, "POST only\n");
  // The path has no row of its own; the subtree row /sites/ takes it and supplies the list of
  // methods in the refusal.
  EXPECT_EQ(req("GET", "/sites/a1/connect").body, "POST or DELETE only\n");
}

TEST(Health, BodyAndCors) {
  Backend backend(Backend::Options{.version = "0.1.0.\"7\""});
  http::Request q;
  q.method = "GET";
  http::Response res;
  handleHealth(backend, q, res);
  EXPECT_EQ(res.body, R"({"status":"ok","version":"0.1.0."7""})") << "the version goes in unchanged";
  EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), "*");
  // The same request becomes a preflight. It gets a fresh response, so nothing left over from the
  // GET answer can satisfy the checks below.
  q.method = "OPTIONS";
  http::Response pre;
  handleHealth(backend, q, pre);
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
}

class RunFixture : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time apart. The
  // hooks read `dir_` when they are called, the token is always "tok", and the empty optional
  // means that no register token is stored.
  RunFixture()
      : dir_(fmt::format("/tmp/qmd-run-{}", ::getpid())),
        data_(deps().dataDir, [this] { return dir_; }),
        path_(deps().tokenPath, [this] { return dir_ + "/daemon-auth.token"; }),
        load_(deps().loadOrCreateTokenFile, [](const std::string&) -> Result<std::string> { return "tok"; }),
        helper_(deps().stopTunnelHelper, [this] { ++helper_stops_; }),
        token_(agentDeps().loadRegisterToken,
               []() -> Result<std::optional<RegisterToken>> { return std::optional<RegisterToken>{}; }) {}
  ~RunFixture() override { std::filesystem::remove_all(dir_); }
  // The tables the fixture's services are built with.
  Deps& deps() { return *deps_; }
  AgentDeps& agentDeps() { return *agentDeps_; }
  // Hands out the fixture's own tables by pointer, not copies. A test that changes entries for one
  // backend alone copies the tables first, as the last two fixture tests do.
  Backend::Options Service(const std::string& server_url, const std::string& version) {
    auto o = ServiceOptions(server_url, version);
    o.deps = deps_;
    o.agentDeps = agentDeps_;
    return o;
  }
  // The tables must stay declared above the overrides: members are built in this order and
  // destroyed in reverse, and the overrides refer to entries inside these tables for their whole
  // life.
  std::shared_ptr<Deps> deps_ = std::make_shared<Deps>(DefaultDeps());
  std::shared_ptr<AgentDeps> agentDeps_ = std::make_shared<AgentDeps>(DefaultAgentDeps());
  std::string dir_;
  base::ScopedOverride<decltype(Deps::dataDir)> data_;
  base::ScopedOverride<decltype(Deps::tokenPath)> path_;
  base::ScopedOverride<decltype(Deps::loadOrCreateTokenFile)> load_;
  base::ScopedOverride<decltype(Deps::stopTunnelHelper)> helper_;
  base::ScopedOverride<decltype(AgentDeps::loadRegisterToken)> token_;
  int helper_stops_ = 0;
};

TEST_F(RunFixture, TokenFailureEndsRunWithItsCause) {
  const Error cause("daemon auth token file x is empty (corrupt)");
  // Replaces the entry a second time, over the fixture's own override. It is a local of the test
  // body, so it ends before the fixture's does and the two stay properly nested.
  base::ScopedOverride bad(deps().loadOrCreateTokenFile,
                           [cause](const std::string&) -> Result<std::string> { return Fail(cause); });
  Backend backend(Service("", "1.0.0.0"));
  auto st = Serve(backend, base::Context::Background(), 0, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon auth token: daemon auth token file x is empty (corrupt)");
  // The failure gains the prefix "daemon auth token: " on its way out of Serve, yet it must still
  // be recognisable as the original error and not just as similar text.
  EXPECT_TRUE(st.error().Is(cause));
  EXPECT_EQ(backend.Version(), "1.0.0.0");
}

TEST_F(RunFixture, ServesUntilTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CapturedLog log;
  // Starts as a failure, so a Serve that never stored its result cannot pass for a success. The
  // runner thread writes it, and it is read only after the join.
  Status result = Fail("not returned");
  Backend backend(Service("https://cp.test", "2.0.0.1"));
  std::jthread runner([&, c = ctx] { result = Serve(backend, c, 0, true); });
  // Polls for up to 200 times 10 ms, about two seconds, for the token to be loaded. Running out of
  // tries is not an error here; the expectation after the loop reports it.
  for (int i = 0; i < 200 && !log.Contains("[daemon-auth] token loaded"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains(fmt::format("[daemon-auth] token loaded from {}/daemon-auth.token (len=3)", dir_)));
  // The log line comes from the start-up, so this pause lets Serve go further before the context
  // is cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_TRUE(result) << result.error().message();
  // Ending the context has to bring Serve back promptly, including the stopping of the backend
  // that it does before returning.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(backend.ServerURL(), "https://cp.test");
  EXPECT_EQ(helper_stops_, 1) << "the external tunnel program is asked to stop at start";
  EXPECT_TRUE(base::FileExists(dir_ + "/cert.pem"));
}

// Run builds its backend from the production options as the customiser
// left them: here the fixture's tables and a tray of the test's own, which
// is handed the run's version and serves until it ends the local API.
TEST_F(RunFixture, RunServesWithTheOptionsItsCustomiserLeft) {
  std::string tray_version;
  int tray_port = 0;
  auto st = daemon::Run(base::Context::Background(), 0, /*headless=*/false, "https://cp.test", "3.0.0.1",
                        [&](Backend::Options& o) {
                          EXPECT_EQ(o.version, "3.0.0.1");
                          // A copy, because runWithTray is set on it just below; the fixture's
                          // table keeps its own entry. The copy still carries the fixture's hooks,
                          // which the count of helper stops confirms.
                          o.deps = std::make_shared<Deps>(deps());
                          o.agentDeps = agentDeps_;
                          o.deps->runWithTray = [&](Backend& backend, std::function<void()> serve) {
                            tray_version = backend.Version();
                            // `serve` runs on its own thread while this function plays the tray.
                            // The jthread joins when the function ends, and the context here never
                            // ends, so StopServing has to be called before that or the join would
                            // wait for good.
                            std::jthread serving(serve);
                            tray_port = backend.Port();
                            backend.StopServing();
                          };
                        });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(tray_version, "3.0.0.1");
  EXPECT_NE(tray_port, 0) << "the tray runs while the local API serves";
  EXPECT_EQ(helper_stops_, 1) << "the fixture's hooks reached the run";
  EXPECT_TRUE(base::FileExists(dir_ + "/cert.pem"));
}

// Two services in one process, each with its own data folder, token and
// port: each answers with its own version and its own certificate, and
// takes only its own token; each connects its own stored tunnel, lists only
// that one, and its heartbeat checks in through its own agent interface.
TEST_F(RunFixture, TwoBackendsServeSideBySide) {
  struct One {
    std::string dir, token, version, agent, site;
    // The backend is built later, in the loop, because its hooks capture this element; the
    // initialisers below fill just the five strings and leave the rest at their defaults.
    std::unique_ptr<Backend> backend;
    Status result = Fail("not returned");
    std::shared_ptr<testing::FakeAgent> cp = std::make_shared<testing::FakeAgent>();
    // Guards `engines`, which the backend's start hook fills from another thread than the one that
    // checks it.
    std::mutex mu;
    std::vector<std::shared_ptr<testing::FakeBackend>> engines;
  };
  One ones[2] = {{dir_ + "/a", "token-a", "1.0.0.1", "agent-a", "site-a"},
                 {dir_ + "/b", "token-b", "1.0.0.2", "agent-b", "site-b"}};
  for (auto& o : ones) {
    ASSERT_TRUE(base::MkdirAll(o.dir, 0755));
    Backend::Options opt = ServiceOptions("https://cp.test", o.version);
    config::TunnelConfig rec;
    rec.AgentID = o.agent;
    rec.AgentToken = "tok-" + o.agent;
    rec.SiteName = o.site;
    rec.ServerURL = "https://cp.test";
    rec.Address = o.agent == "agent-a" ? "10.10.0.2/32" : "10.20.0.2/32";
    rec.Endpoint = "198.18.0.1:51820";
    rec.AllowedIPs = "10.10.0.0/24";
    auto stored = std::make_shared<const TunnelConfig>(rec);
    // Each backend gets copies of the tables, so the hooks set below capture this element's data
    // and cannot show through in the other backend.
    opt.deps = std::make_shared<Deps>(deps());
    opt.deps->listTunnels = [stored]() -> Result<std::vector<ConfigPtr>> { return std::vector<ConfigPtr>{stored}; };
    opt.deps->loadTunnel = [stored](const std::string& id) -> Result<ConfigPtr> {
      // An id other than this backend's own is answered like a missing file, so a mix-up between
      // the two backends shows as an error instead of a connected tunnel.
      if (id != stored->AgentID) return Failf("open tunnels/{}.json: no such file or directory", id);
      return ConfigPtr(stored);
    };
    opt.deps->startTunnel = [&o](const TunnelStartConfig& c) -> Result<TunnelPtr> {
      auto engine = std::make_shared<testing::FakeBackend>(c.Address.substr(0, c.Address.find('/')));
      std::lock_guard lk(o.mu);
      o.engines.push_back(engine);
      return std::make_shared<tunnel::Tunnel>(engine);
    };
    opt.deps->newStatsPoller = [](const TunnelPtr&, const std::string&, const std::string&) -> PollerPtr {
      return std::make_shared<testing::FakePoller>();
    };
    opt.agentDeps = std::make_shared<AgentDeps>(agentDeps());
    opt.agentDeps->newAgentClient = [cp = o.cp](const std::string&, const std::string&, std::chrono::milliseconds) {
      return AgentClientPtr(cp);
    };
    opt.agentDeps->loadTunnel = [rec](const std::string& id) -> Result<config::TunnelConfig> {
      if (id != rec.AgentID) return Failf("open tunnels/{}.json: no such file or directory", id);
      return rec;
    };
    // Accepts the record and drops it, so a save during the run writes nothing to disk.
    opt.agentDeps->saveTunnel = [](config::TunnelConfig&) { return Ok(); };
    // Reports the driver as unsupported, so the run installs no packet filter on the machine; the
    // backend must serve all the same.
    opt.firewallHooks.newDriver = []() -> Result<std::unique_ptr<clientfw::Driver>> {
      return Fail(clientfw::ErrDriverNotSupported);
    };
    opt.deps->dataDir = [d = o.dir] { return d; };
    opt.deps->tokenPath = [d = o.dir] { return d + "/daemon-auth.token"; };
    opt.deps->loadOrCreateTokenFile = [t = o.token](const std::string&) -> Result<std::string> { return t; };
    o.backend = std::make_unique<Backend>(std::move(opt));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread runners[2];
  for (int i = 0; i < 2; ++i)
    runners[i] = std::jthread([&o = ones[i], c = ctx] { o.result = Serve(*o.backend, c, 0, true); });
  // Port() is 0 until the listener is bound, and requests need the real number, so both must be up
  // first.
  ASSERT_TRUE(testsupport::Eventually([&] { return ones[0].backend->Port() && ones[1].backend->Port(); }));
  EXPECT_NE(ones[0].backend->Port(), ones[1].backend->Port());

  // Sends a real HTTPS request that trusts the certificate in this backend's own folder, so an
  // answer also proves which certificate was served. A transport failure comes back as status 0
  // with the error text, which a failed comparison then prints.
  auto call = [&](const One& o, const std::string& method, const std::string& path, const std::string& token,
                  std::optional<std::string> body = std::nullopt) {
    platform::httpclient::Client client({.timeout = std::chrono::seconds(10), .ca_file = o.dir + "/cert.pem"});
    platform::httpclient::Request req;
    req.method = method;
    req.url = fmt::format("https://127.0.0.1:{}{}", o.backend->Port(), path);
    req.body = std::move(body);
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto res = client.Do(base::Context::Background(), req);
    return res ? std::pair{res->status, res->body} : std::pair{0, res.error().message()};
  };
  auto get = [&](const One& o, const std::string& path, const std::string& token) {
    return call(o, "GET", path, token);
  };
  // `1 - i` is the other backend: each one's valid token is tried on its neighbour and must get
  // 401 there.
  for (int i = 0; i < 2; ++i) {
    const One &me = ones[i], &other = ones[1 - i];
    EXPECT_EQ(get(me, "/health", ""), std::pair(200, fmt::format(R"({{"status":"ok","version":"{}"}})", me.version)));
    EXPECT_EQ(get(me, "/tunnels", me.token).first, 200);
    EXPECT_EQ(get(me, "/tunnels", other.token), std::pair(401, std::string("{\"error\":\"unauthorized\"}\n")));
  }
  // Each has its own screen-share controller and worker token: the worker's
  // report to one shows there only, and the other refuses its token.
  ones[0].backend->WorkerToken().SetToken("w0rker");
  EXPECT_EQ(call(ones[1], "POST", "/tray/screenshare-status", "w0rker",
                 R"({"enabled":true,"bindIp":"10.20.0.2","port":5900,"activeConnections":1})"),
            std::pair(401, std::string("{\"error\":\"unauthorized\"}\n")));
  EXPECT_EQ(call(ones[0], "POST", "/tray/screenshare-status", "w0rker",
                 R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":1})"),
            std::pair(200, std::string("{\"ok\":true}\n")));
  EXPECT_EQ(get(ones[0], "/screen-share/status", ones[0].token),
            std::pair(200, std::string(R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":1})"
                                       "\n")));
  // The refused report left no trace: this is the status of a controller that has heard nothing,
  // with the unset bindIp and port left out.
  EXPECT_EQ(get(ones[1], "/screen-share/status", ones[1].token),
            std::pair(200, std::string("{\"enabled\":false,\"activeConnections\":0}\n")));
  EXPECT_NE(base::ReadFile(ones[0].dir + "/cert.pem").value(), base::ReadFile(ones[1].dir + "/cert.pem").value());

  // Each connects its own stored tunnel and lists only that one.
  for (auto& o : ones)
    EXPECT_EQ(call(o, "POST", "/tunnels/connect", o.token, ""), std::pair(200, std::string(R"({"ok":true})")));
  EXPECT_EQ(get(ones[0], "/tunnels", ones[0].token),
            std::pair(200, std::string(R"({"tunnels":[{"siteName":"site-a","vpnIP":"10.10.0.2","iface":"utun"}]})"
                                       "\n")));
  EXPECT_EQ(get(ones[1], "/tunnels", ones[1].token),
            std::pair(200, std::string(R"({"tunnels":[{"siteName":"site-b","vpnIP":"10.20.0.2","iface":"utun"}]})"
                                       "\n")));
  // An outside caller reaches each backend's own.
  ASSERT_EQ(ones[0].backend->Tunnels().ActiveTunnels().size(), 1u);
  EXPECT_EQ(ones[0].backend->Tunnels().ActiveTunnels()[0].Config->AgentID, "agent-a");
  // Each heartbeat checks in with its own agent's token through its own
  // backend's agent interface.
  for (auto& o : ones) {
    // Heartbeats arrive on the backend's own schedule, so wait for the first. The fake's mutex is
    // taken for each look, as the backend may be adding to the list at that moment.
    ASSERT_TRUE(testsupport::Eventually([&] {
      std::lock_guard lk(o.cp->mu);
      return !o.cp->heartbeats.empty();
    })) << o.agent;
    std::lock_guard lk(o.cp->mu);
    for (const auto& [token, req] : o.cp->heartbeats) EXPECT_EQ(token, "tok-" + o.agent);
  }
  cancel();
  // Serve stops its backend before it returns, so after these joins the engine counts, the results
  // and the task lists no longer change.
  for (auto& r : runners) r.join();
  for (auto& o : ones) {
    std::lock_guard lk(o.mu);
    ASSERT_EQ(o.engines.size(), 1u) << o.agent;
    // Nobody disconnected the tunnels, so the single stop comes from the backend's shutdown. A
    // count of 2 would mean it was stopped twice, 0 that it was left running.
    EXPECT_EQ(o.engines[0]->stops, 1) << o.agent << ": its backend stopped its own tunnel";
  }
  for (const auto& o : ones) {
    EXPECT_TRUE(o.result) << o.result.error().message();
    // Stopping puts the backend back to its idle state: port 0, no tasks and no screen-share
    // controller.
    EXPECT_EQ(o.backend->Port(), 0);
    EXPECT_EQ(o.backend->Tasks().Size(), 0u) << "every task joined";
    EXPECT_EQ(o.backend->ScreenShare(), nullptr);
  }
}

TEST(ScreenShareHooks, Capabilities) {
  auto options = ServiceOptions("", "");
  // Its controller reads settings that allow sessions without approval.
  options.newScreenShare = [](Backend& b) {
    auto defaults = []() -> Result<config::Config> { return config::Config{}; };
    return std::make_shared<sharing::ScreenShare>(screenShareServices(b),
                                                  sharing::ScreenShare::Options{.hooks = {.loadSettings = defaults}});
  };
  Backend backend(std::move(options));
  // Without a controller the list must still be usable, with the operating system as its last
  // entry.
  auto caps = agentCapabilities(backend);
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.back(), "os:windows");
  backend.StartScreenShare();
  auto share = backend.ScreenShare();
  ASSERT_NE(share, nullptr);
  share->SetTrayScreenShareStatus(ScreenShareStatus{.Enabled = true});
  caps = agentCapabilities(backend);
  // The reported status brings "vnc:enabled" and the default settings bring "vnc:auto-allow"; both
  // go in ahead of the system entry, which stays last.
  EXPECT_EQ(std::vector<std::string>(caps.end() - 3, caps.end()),
            (std::vector<std::string>{"vnc:enabled", "vnc:auto-allow", "os:windows"}));
  backend.StopScreenShare();
  EXPECT_EQ(backend.ScreenShare(), nullptr);
  // With the controller gone the status must read as disabled, not fail or repeat the last report.
  EXPECT_FALSE(ScreenShareStatusNow(backend).Enabled);
}

// Every control-plane client a backend makes trusts the authority of its
// options alone: with the test control plane's, each call reaches it; with
// none (the system's store, as shipped), none does.
TEST(ControlPlaneAuthority, EveryClientOfTheBackendTrustsItsOption) {
  using namespace std::chrono_literals;
  auto started = tests::FakeControlPlane::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& cp = **started;
  const auto ctx = base::Context::Background();
  struct Client {
    const char* name;
    std::function<bool(Backend&)> call;  // true when an answer came back
  };
  const std::vector<Client> clients{
      {"agent client",
       [&](Backend& b) {
         auto r = b.AgentHooks().newAgentClient(cp.URL(), "test", 5s)->Heartbeat(ctx, "agent-token-1", {});
         // An API error counts as an answer: the control plane was reached and replied, even if it
         // refused the token. Only a failure without a reply, such as a rejected certificate,
         // gives false.
         return r || agentapi::AsAPIError(r.error()) != nullptr;
       }},
      {"peer refresh GET",
       [&](Backend& b) {
         return bool(b.AgentHooks().getWithBearer(cp.URL() + "/api/agent/config", "agent-token-1", 5s));
       }},
      {"firewall sync",
       [&](Backend& b) {
         // The firewall keeps its hooks private, so the test goes through its access class to use
         // the very factory the sync uses.
         const auto& hooks = firewall::FirewallTestAccess::HooksOf(b.Firewall());
         auto r = hooks.newControlPlane(cp.URL(), "0.0.0.1")->GetConfig(ctx, "agent-token-1");
         return r || agentapi::AsAPIError(r.error()) != nullptr;
       }},
  };
  for (const std::string& ca : {cp.CAFile(), std::string()}) {
    Backend::Options o = ServiceOptions(cp.URL(), "0.0.0.1");
    o.controlPlaneCAFile = ca;
    Backend backend(std::move(o));
    for (const auto& c : clients) {
      // Clears the recorded requests before each client, so the count below belongs to that client
      // alone: one when its authority matches, none when the handshake already failed.
      ASSERT_TRUE(cp.Reset());
      EXPECT_EQ(c.call(backend), !ca.empty()) << c.name << " with authority \"" << ca << "\"";
      auto reqs = cp.Requests();
      ASSERT_TRUE(reqs) << reqs.error().message();
      EXPECT_EQ(reqs->size(), ca.empty() ? 0u : 1u) << c.name;
    }
    // The long poll, the decision post and the dashboard's script fetch take
    // it from here.
    EXPECT_EQ(screenShareServices(backend).caFile, ca);
    EXPECT_EQ(backend.Dashboard().ControlPlaneCAFile(), ca);
  }
}

}  // namespace
}  // namespace qmesh::daemon
