// The tunnel and site routes through the whole handler chain, against the
// fake engine and store.
#include <gtest/gtest.h>

#include "base/hooks.h"
#include "client/internal/daemon/fake_test_support.h"
#include "client/internal/daemon/server.h"

namespace qmesh::daemon {
namespace {

using testing::FakeWorld;

// The tests send their requests through the chain that LocalAPI builds for port 9876, so the host
// check, the token check and the routing run before a handler does, with no socket involved.
class Routes : public ::testing::Test {
 protected:
  // The chain is built before the token is set. That works because LocalAPI captures the backend
  // by reference and asks it for the token check on each request.
  Routes()
      : chain_(LocalAPI(w_.backend(), 9876)) {
    w_.backend().SetLocalToken("t0k");
  }

  // Host has to match the allow-list for port 9876 and the bearer value has to match the fixture's
  // token. Otherwise the request would end as 403 or 401 and the route under test would not run.
  http::Response Do(std::string method, std::string path) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.host = "127.0.0.1:9876";
    req.remote_addr = "127.0.0.1:5555";
    req.fields.push_back({"Authorization", "Bearer t0k"});
    http::Response res;
    chain_(req, res);
    return res;
  }

  // Stays declared ahead of chain_, whose initialiser uses it. The chain also keeps a reference to
  // the backend, so it must be destroyed first.
  FakeWorld w_;
  http::Handler chain_;
};

TEST_F(Routes, EmptyAnswers) {
  // With no active tunnel this route answers null, while the next two answer an empty array. The
  // exact text is compared so that neither form changes unnoticed for clients.
  EXPECT_EQ(Do("GET", "/tunnels").body, "{\"tunnels\":null}\n");
  EXPECT_EQ(Do("GET", "/tunnels/stats").body, "{\"tunnels\":[]}\n");
  EXPECT_EQ(Do("GET", "/sites").body, "{\"sites\":[]}\n");
  // Connecting with nothing stored is a success. This fixed answer goes out through RawJSON and
  // has no trailing newline, unlike the bodies built by JSON.
  EXPECT_EQ(Do("POST", "/tunnels/connect").body, R"({"ok":true})");
  EXPECT_EQ(Do("GET", "/sites").Get("Content-Type"), "application/json");
}

TEST_F(Routes, SitesListAndConnectLifecycle) {
  w_.Store("a1", "R&D <lab>");
  w_.Store("a2", "Home", "10.1.0.7/32");
  auto res = Do("GET", "/sites");
  EXPECT_EQ(res.body,
            R"({"sites":[{"agentId":"a1","siteName":"R\u0026D \u003clab\u003e","address":"10.0.0.2/24",)"
            R"("allowedIPs":"10.0.0.0/24","serverURL":"https://cp.test","endpoint":"198.18.0.1:51820",)"
            R"("connected":false},{"agentId":"a2","siteName":"Home","address":"10.1.0.7/32",)"
            R"("allowedIPs":"10.0.0.0/24","serverURL":"https://cp.test","endpoint":"198.18.0.1:51820",)"
            R"("connected":false}]})"
            "\n");
  res = Do("POST", "/sites/a2/connect");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  // Searches for the whole a2 entry, because a bare "connected":true would not show which site is
  // live.
  EXPECT_NE(Do("GET", "/sites").body.find(R"("agentId":"a2","siteName":"Home","address":"10.1.0.7/32",)"
                                          R"("allowedIPs":"10.0.0.0/24","serverURL":"https://cp.test",)"
                                          R"("endpoint":"198.18.0.1:51820","connected":true)"),
            std::string::npos);
  EXPECT_EQ(Do("GET", "/tunnels").body, R"({"tunnels":[{"siteName":"Home","vpnIP":"10.1.0.7","iface":"utun"}]})"
                                        "\n");
  // Only a2 is connected, so the first poller is its own. The second peer is all zeros and empty
  // strings: its endpoint must still appear as "", but its empty path must leave the key out.
  w_.pollers[0]->peers = {PeerSnapshot{"pk", 10, 20, 1700000000, "198.18.0.1:51820", 1.5, 0, 2, 60, "relay"},
                          PeerSnapshot{"pk2", 0, 0, 0, "", 0, 0, 0, 0, ""}};
  EXPECT_EQ(Do("GET", "/tunnels/stats").body,
            R"({"tunnels":[{"agentId":"a2","iface":"utun","siteName":"Home","peers":[{"publicKey":"pk",)"
            R"("rxBytes":10,"txBytes":20,"lastHandshakeUnix":1700000000,"endpoint":"198.18.0.1:51820",)"
            R"("bpsRx":1.5,"bpsTx":0,"sampleAgeSec":2,"windowSec":60,"path":"relay"},{"publicKey":"pk2",)"
            R"("rxBytes":0,"txBytes":0,"lastHandshakeUnix":0,"endpoint":"","bpsRx":0,"bpsTx":0,)"
            R"("sampleAgeSec":0,"windowSec":0}]}]})"
            "\n");
  EXPECT_EQ(Do("POST", "/sites/a2/disconnect").body, R"({"ok":true})");
  EXPECT_TRUE(w_.backend().Tunnels().ActiveTunnels().empty());
}

TEST_F(Routes, StatsWithoutBackendStatistics) {
  // Leads to the branch of routeTunnelStats for a tunnel without a statistics source: peers is
  // null and the error text takes the place of the numbers, while the tunnel itself stays listed.
  w_.no_stats = true;
  w_.Store("a1", "One");
  ASSERT_EQ(Do("POST", "/sites/a1/connect").status, 200);
  EXPECT_EQ(Do("GET", "/tunnels/stats").body,
            R"({"tunnels":[{"agentId":"a1","iface":"utun","siteName":"One","peers":null,"error":)"
            R"("wgstats: backend does not implement tunnel.StatsProvider: operation not supported by tunnel backend"}]})"
            "\n");
}

TEST_F(Routes, FailedConnectsAnswer500WithTheError) {
  w_.Store("a1", "One \"quoted\"");
  w_.fail_start["One \"quoted\""] = "creating TUN device: \\\\.\\utun busy";
  auto res = Do("POST", "/sites/a1/connect");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"error":"failed to connect One \"quoted\": creating TUN device: \\\\.\\utun busy"})"
            "\n");
  // Connecting all tunnels reports the failure of the one stored site as 500 too.
  res = Do("POST", "/tunnels/connect");
  EXPECT_EQ(res.status, 500);
  w_.backend().Tunnels().MarkDeviceKeyDecryptFailed("WG device key decrypt failed; requires explicit re-enrol");
  // With the start failure cleared, the next 500 can only come from the device key mark set just
  // above.
  w_.fail_start.clear();
  res = Do("POST", "/sites/a1/connect");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("fail-closed"), std::string::npos);
  EXPECT_TRUE(w_.backend().Tunnels().ActiveTunnels().empty());
  w_.backend().Tunnels().MarkDeviceKeyOK();
}

TEST_F(Routes, SiteActionPaths) {
  w_.Store("a1", "One");
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The rows fix the order of the checks: path shape first, then whether the site is stored, then
  // the action. So zz/bogus gives 404 rather than 400. The ID ends at the first slash, which makes
  // connect/x one unknown action. The 405 rows are refused by the route table before the handler
  // runs.
  const std::vector<Case> cases = {
      {"POST", "/sites/a1", 400, "expected /sites/<agentID>/<action>\n"},
      {"POST", "/sites/a1/", 400, "expected /sites/<agentID>/<action>\n"},
      {"POST", "/sites//connect", 400, "expected /sites/<agentID>/<action>\n"},
      {"POST", "/sites/a1/Connect", 400, "unknown action (want connect|disconnect)\n"},
      {"POST", "/sites/a1/connect/x", 400, "unknown action (want connect|disconnect)\n"},
      {"POST", "/sites/zz/bogus", 404, "unknown agentID\n"},
      {"DELETE", "/sites/a1/connect", 400, "expected /sites/<agentID>\n"},
      {"DELETE", "/sites/", 400, "expected /sites/<agentID>\n"},
      {"DELETE", "/sites/zz", 404, "unknown agentID\n"},
      {"GET", "/sites/a1/connect", 405, "POST or DELETE only\n"},
      {"PUT", "/sites/a1", 405, "POST or DELETE only\n"},
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Routes, DeleteSite) {
  w_.Store("a1", "One");
  w_.Store("a2", "Two");
  ASSERT_EQ(Do("POST", "/sites/a1/connect").status, 200);
  // Makes only the removal fail. The handler disconnects first, so the tunnel is down although the
  // answer is 500, and the site is still stored for the second attempt.
  w_.remove_error = Error("remove tunnels/a1.json: permission \"denied\"");
  auto res = Do("DELETE", "/sites/a1");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"remove tunnels/a1.json: permission \"denied\""})"
                      "\n");
  EXPECT_TRUE(w_.backend().Tunnels().ActiveTunnels().empty()) << "disconnected before the removal";
  w_.remove_error.reset();
  // Slashes around the ID are trimmed for DELETE, so a1/ names the same site as a1. The repeat
  // after it finds nothing stored and gets 404.
  EXPECT_EQ(Do("DELETE", "/sites/a1/").body, R"({"ok":true})");
  EXPECT_EQ(Do("DELETE", "/sites/a1").status, 404);
  EXPECT_EQ(Do("GET", "/sites").body.find("\"a1\""), std::string::npos);
}

}  // namespace
}  // namespace qmesh::daemon
