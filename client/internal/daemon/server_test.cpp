#include "client/internal/daemon/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/log.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/screenshare.h"

namespace qmesh::daemon {
namespace {

http::Handler echoPath() {
  return [](const http::Request& req, http::Response& res) { res.Text(200, "reached " + req.path); };
}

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
  EXPECT_TRUE(log.Contains("[daemon-auth] reject (host): empty Host from 127.0.0.1:40000 on /health"));
  EXPECT_TRUE(log.Contains(
      "[daemon-auth] reject (host): \"evil.test:9877\" not in allowlist (from 127.0.0.1:40000 on /health)"));
}

TEST(AuthGuard, PublicAndWorkerPathsPassOthersNeedTheToken) {
  base::ScopedOverride v(deps().validateToken, [](std::string_view a) -> Status {
    if (a.empty()) return Fail("missing or malformed Authorization header");
    return a == "Bearer good" ? Status{} : Status{Fail("daemon auth token mismatch")};
  });
  auto h = authMiddleware(echoPath());
  for (auto path : {"/health", "/local-interfaces", "/ws", "/screenshare/system-capture", "/screenshare/system-input",
                    "/screenshare/system-mode", "/screenshare-worker/hello", "/tray/screenshare-status",
                    "/screenshare-worker/actions"})
    EXPECT_EQ(call(h, "x", path).status, 200) << path;
  base::CapturedLog log;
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

TEST(RouteTable, EveryRouteIsRegisteredAndLaterOnesAnswer501) {
  Router r;
  registerRoutes(r);
  auto req = [&](std::string method, std::string path) {
    http::Request q;
    q.method = std::move(method);
    q.path = std::move(path);
    http::Response s;
    r.Serve(q, s);
    return s;
  };
  EXPECT_EQ(req("GET", "/nope").body, "404 page not found\n");
  EXPECT_EQ(req("GET", "/sitesx").status, 404);
  for (const auto& route : screenShareRouteNames()) {
    const std::string m = route.methods;
    auto res = req(m.empty() || m.starts_with("GET") ? "GET" : "POST", route.path);
    EXPECT_EQ(res.status, 501) << route.path;
    EXPECT_EQ(res.body, fmt::format("{{\"error\":\"{} is not available in this build\"}}\n", route.path));
    if (!m.empty()) {
      EXPECT_EQ(req("PATCH", route.path).status, 405) << route.path;
    }
  }
  EXPECT_EQ(req("GET", "/ws").status, 400) << "a plain GET is no WebSocket handshake";
  EXPECT_EQ(req("GET", "/local-interfaces").status, 200);
  EXPECT_EQ(req("OPTIONS", "/local-interfaces").status, 204);
  EXPECT_EQ(req("GET", "/tunnels/import").body, "POST only\n");
  EXPECT_EQ(req("GET", "/firewall/decide").body, "POST only\n");
}

TEST(Health, BodyAndCors) {
  SetServiceSettingsForTest("", "0.1.0.\"7\"");
  http::Request q;
  q.method = "GET";
  http::Response res;
  handleHealth(q, res);
  EXPECT_EQ(res.body, R"({"status":"ok","version":"0.1.0."7""})") << "the version goes in unchanged";
  EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), "*");
  q.method = "OPTIONS";
  http::Response pre;
  handleHealth(q, pre);
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
}

class RunFixture : public ::testing::Test {
 protected:
  RunFixture()
      : dir_(fmt::format("/tmp/qmd-run-{}", ::getpid())),
        data_(deps().dataDir, [this] { return dir_; }),
        path_(deps().tokenPath, [this] { return dir_ + "/daemon-auth.token"; }),
        load_(deps().loadOrCreateTokenFile, [](const std::string&) -> Result<std::string> { return "tok"; }),
        helper_(deps().stopTunnelHelper, [this] { ++helper_stops_; }),
        token_(agentDeps().loadRegisterToken,
               []() -> Result<std::optional<RegisterToken>> { return std::optional<RegisterToken>{}; }) {}
  ~RunFixture() override { std::filesystem::remove_all(dir_); }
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
  base::ScopedOverride bad(deps().loadOrCreateTokenFile,
                           [cause](const std::string&) -> Result<std::string> { return Fail(cause); });
  auto st = daemon::Run(base::Context::Background(), 0, true, "", "1.0.0.0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "daemon auth token: daemon auth token file x is empty (corrupt)");
  EXPECT_TRUE(st.error().Is(cause));
  EXPECT_EQ(daemonVersion(), "1.0.0.0");
}

TEST_F(RunFixture, ServesUntilTheContextEnds) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CapturedLog log;
  Status result = Fail("not returned");
  std::jthread runner([&, c = ctx] { result = daemon::Run(c, 0, true, "https://cp.test", "2.0.0.1"); });
  for (int i = 0; i < 200 && !log.Contains("[daemon-auth] token loaded"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log.Contains(fmt::format("[daemon-auth] token loaded from {}/daemon-auth.token (len=3)", dir_)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(daemonServerURL(), "https://cp.test");
  EXPECT_EQ(helper_stops_, 1) << "the external tunnel program is asked to stop at start";
  EXPECT_TRUE(base::FileExists(dir_ + "/cert.pem"));
}

TEST(ScreenShareHooks, Capabilities) {
  auto caps = agentCapabilities();
  ASSERT_FALSE(caps.empty());
  EXPECT_EQ(caps.back(), "os:windows");
  auto share = startScreenShare();
  base::ScopedOverride settings(share->hooks.loadSettings, []() -> Result<config::Config> { return config::Config{}; });
  share->SetTrayScreenShareStatus(ScreenShareStatus{.Enabled = true});
  caps = agentCapabilities();
  EXPECT_EQ(std::vector<std::string>(caps.end() - 3, caps.end()),
            (std::vector<std::string>{"vnc:enabled", "vnc:auto-allow", "os:windows"}));
  stopScreenShare();
  EXPECT_EQ(screenShare(), nullptr);
  EXPECT_FALSE(ScreenShareStatusNow().Enabled);
}

}  // namespace
}  // namespace qmesh::daemon
