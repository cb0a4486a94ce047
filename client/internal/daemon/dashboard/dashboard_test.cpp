/*
 * Checks the bridge's decisions in-process, with no socket or router: which origins and script
 * URLs pass, how places for commands are counted, how probe answers are mapped and what the
 * interfaces endpoint replies. Most tests walk a table and print the failing input, so a new rule
 * usually needs just a new row. The control-plane URL is passed in directly or through a Bridge,
 * and the machine's addresses come from a stubbed deploy::Services, so results do not depend on
 * the host. The last test feeds generated text to the origin check and judges what passes by rules
 * written out separately.
 */
#include <random>

#include <gtest/gtest.h>

#include "base/defaults.h"
#include "base/hooks.h"
#include "base/log.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/dashboard/dashboard_internal.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::daemon::dashboard {
namespace {

// Taken from the same constant that checkDashboardOrigin and serveLocalInterfaces pass on, so the
// rows built from it follow a change of the default domain.
const std::string kDomain(base::kDefaultControlPlaneDomain);

// Rows with an empty server leave just the loopback and default-domain rules to pass a non-empty
// origin; the others add the match against the control plane's own origin.
TEST(DashboardOrigin, Table) {
  struct Case {
    std::string origin, server;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"http://localhost:5173", "", true},
      {"http://127.0.0.1:8080", "", true},
      {"http://localhost", "", true},
      {"HTTP://LocalHost:3000", "", true},
      {"https://localhost", "", false},
      {"http://localhost.evil.test", "", false},
      {"http://127.0.0.2:8080", "", false},
      {"null", "", false},
      {"localhost:5173", "", false},
      {"http://", "", false},
      {"http://localhost:", "", false},
      {"http://localhost:99999", "", false},
      {"http://localhost/path", "", false},
      {"https://cp.example.test", "https://cp.example.test", true},
      {"https://cp.example.test:443", "https://cp.example.test", true},
      {"https://CP.example.test", "https://cp.example.test/api/", true},
      {"http://cp.example.test", "https://cp.example.test", false},
      {"https://cp.example.test:8443", "https://cp.example.test", false},
      {"https://cp.example.test.evil.test", "https://cp.example.test", false},
      {"https://cp.example.test:8443", "https://cp.example.test:8443", true},
      {"http://10.0.0.5:80", "http://10.0.0.5", true},
      {"https://" + kDomain, "", true},
      {"https://" + kDomain + ":443", "", false},
      {"http://" + kDomain, "", false},
      {"https://acme." + kDomain, "", true},
      {"https://a.b." + kDomain, "", true},
      {"http://acme." + kDomain, "", false},  // in clear on the user's network
      {"https://acme." + kDomain + ":8443", "", false},
      {"https://evil" + kDomain, "", false},
      {"https://" + kDomain + ".evil.test", "", false},
      {"ftp://" + kDomain, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originAllowed(c.origin, c.server, kDomain), c.ok) << c.origin << " with server " << c.server;
}

// "null" is what browsers send for an opaque origin, such as a sandboxed frame; it has no "://"
// and so fails to parse.
TEST(DashboardOrigin, RefusalIsLoggedWithTheHeader) {
  const Bridge bridge;
  base::CapturedLog log;
  http::Request req;
  req.fields = {{"Origin", "null"}};
  EXPECT_FALSE(checkDashboardOrigin(bridge, req));
  EXPECT_TRUE(log.Contains("Rejected WebSocket from origin: null"));
  // With no Origin header at all the value reads as empty, which the check accepts.
  req.fields = {};
  EXPECT_TRUE(checkDashboardOrigin(bridge, req));
}

// Two services in one process: each bridge takes the pages of its own
// control plane only.
TEST(DashboardOrigin, EachBridgeChecksItsOwnServer) {
  const Bridge a("https://cp-a.example.test"), b("https://cp-b.example.test/api/");
  struct Case {
    std::string origin;
    bool a, b;
  };
  // The loopback row passes on both bridges because that rule does not look at the server URL. The
  // path /api/ in the second bridge's URL plays no part in the comparison.
  for (const auto& c : std::vector<Case>{{"https://cp-a.example.test", true, false},
                                         {"https://cp-b.example.test", false, true},
                                         {"http://localhost:5173", true, true},
                                         {"https://evil.test", false, false}}) {
    http::Request req;
    req.fields = {{"Origin", c.origin}};
    EXPECT_EQ(checkDashboardOrigin(a, req), c.a) << c.origin;
    EXPECT_EQ(checkDashboardOrigin(b, req), c.b) << c.origin;
  }
}

// The service-wide cap counts the commands of one bridge: another service's
// bridge in the same process has places of its own.
TEST(DashboardCaps, PerSocketAndPerBridge) {
  // With 2 per socket and 3 in total, the third Acquire on s1 hits the socket's limit. One place
  // for s2 then brings the bridge to 3, so the next is refused although s2 holds just one.
  Bridge a("", Settings{.per_socket = 2, .total = 3}), b("", Settings{.per_socket = 2, .total = 3});
  size_t s1 = 0, s2 = 0, s3 = 0;
  EXPECT_TRUE(a.Acquire(s1));
  EXPECT_TRUE(a.Acquire(s1));
  EXPECT_FALSE(a.Acquire(s1)) << "the socket is full";
  EXPECT_TRUE(a.Acquire(s2));
  EXPECT_FALSE(a.Acquire(s2)) << "the service is full";
  EXPECT_TRUE(b.Acquire(s3)) << "another bridge's commands do not count";
  // Leaves s1 at 1 and the bridge at 2, so s2 can take its second place. The refused calls must
  // not have changed any counter, or the counts checked below would be off.
  a.Release(s1);
  EXPECT_TRUE(a.Acquire(s2)) << "a released place is free again";
  EXPECT_EQ(s1, 1u);
  EXPECT_EQ(s2, 2u);
  std::stop_source never;
  b.Release(s3);
  b.WaitIdle(s3, never.get_token());  // returns at once: nothing under way
  std::stop_source ended;
  ended.request_stop();
  // s1 still holds one place here, so the requested stop alone ends the wait; without it this call
  // would block the test.
  a.WaitIdle(s1, ended.get_token());  // returns at once: the socket ended
}

TEST(DashboardScriptURL, OnlyHttpsOnTheControlPlane) {
  struct Case {
    std::string url, server;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://cp.example.test/api/v1/setup-script", "https://cp.example.test", true},
      {"https://cp.example.test:443/x?y=1", "https://cp.example.test", true},
      {"http://cp.example.test/x", "http://cp.example.test", false},
      {"https://127.0.0.1:8443/x", "", false},
      {"https://localhost/x", "", false},
      {"https://192.168.1.1/cgi-bin/luci", "https://cp.example.test", false},
      {"https://acme." + kDomain + "/s", "", true},
      {"https://" + kDomain + "/s", "", true},
      {"https://127.0.0.1:9000/s", "https://127.0.0.1:9000", true},
      {"not a url", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptURLAllowed(c.url, c.server, kDomain), c.ok) << c.url;
}

TEST(DashboardProbe, ArchAndIntegers) {
  // Names outside the mapping come back unchanged, as riscv64 and the empty string show.
  const std::vector<std::pair<std::string, std::string>> arch = {
      {"aarch64", "arm64"}, {"arm64", "arm64"}, {"armv7l", "arm"}, {"armhf", "arm"}, {"x86_64", "amd64"},
      {"amd64", "amd64"},   {"mips", "mipsle"}, {"mipsel", "mipsle"}, {"riscv64", "riscv64"}, {"", ""}};
  for (const auto& [in, out] : arch) EXPECT_EQ(MapArch(in), out) << in;
  // Parsing stops at the first character that is not a digit, so "11," gives 11 and "36(5GHz)"
  // gives 36. A sign without digits gives 0.
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"6", 6}, {"-67", -67}, {"+3", 3}, {"11,", 11}, {"dBm", 0}, {"", 0}, {"-", 0}, {"36(5GHz)", 36}};
  for (const auto& [in, out] : ints) EXPECT_EQ(LeadingInt(in), out) << in;
}

TEST(LocalInterfaces, MethodsCorsAndBody) {
  const Bridge bridge("https://cp.example.test");
  // An empty but successful listing, so the body is fixed and the table can concentrate on methods
  // and headers.
  const deploy::Services machine{.interfaceAddrs = []() -> Result<std::vector<deploy::InterfaceAddr>> {
    return std::vector<deploy::InterfaceAddr>{};
  }};
  struct Case {
    std::string method, origin;
    int status;
    std::string body, allow_origin;
  };
  // A refused origin still gets 200 and the body; what it lacks is Access-Control-Allow-Origin,
  // without which a browser withholds the answer from the page. The other CORS headers are
  // expected on each row, the 405 included.
  const std::vector<Case> cases = {
      {"GET", "", 200, "{\"subnets\":[]}\n", ""},
      {"GET", "http://localhost:5173", 200, "{\"subnets\":[]}\n", "http://localhost:5173"},
      {"GET", "https://cp.example.test", 200, "{\"subnets\":[]}\n", "https://cp.example.test"},
      {"GET", "https://evil.test", 200, "{\"subnets\":[]}\n", ""},
      {"GET", "null", 200, "{\"subnets\":[]}\n", ""},
      {"OPTIONS", "http://127.0.0.1:3000", 204, "", "http://127.0.0.1:3000"},
      {"POST", "", 405, "GET only\n", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    // An empty origin in the table means the header is left out, not sent empty.
    if (!c.origin.empty()) req.fields = {{"Origin", c.origin}};
    http::Response res;
    serveLocalInterfaces(bridge, req, res, machine);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.origin;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.origin;
    EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.method << " " << c.origin;
    EXPECT_EQ(res.Get("Vary"), "Origin");
    EXPECT_EQ(res.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
    EXPECT_EQ(res.Get("Access-Control-Allow-Headers"), "Content-Type");
  }
}

TEST(LocalInterfaces, ListsAddressesWithPrefix) {
  const deploy::Services machine{.interfaceAddrs = []() -> Result<std::vector<deploy::InterfaceAddr>> {
    return std::vector<deploy::InterfaceAddr>{{*base::ParseAddr("198.18.0.1"), 24},
                                              {*base::ParseAddr("198.19.5.7"), 16}};
  }};
  http::Request req;
  req.method = "GET";
  http::Response res;
  serveLocalInterfaces(Bridge(), req, res, machine);
  EXPECT_EQ(res.body, "{\"subnets\":[\"198.18.0.1/24\",\"198.19.5.7/16\"]}\n");
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
}

// Origin headers and script URLs come from any page: random ones built of
// the pieces that matter never crash the check, and whatever passes is one
// of the allowed kinds.
TEST(DashboardOrigin, RandomInput) {
  // A fixed seed makes each run generate the same inputs, so a failure can be repeated.
  std::mt19937 rng(20261216);
  const std::vector<std::string> pieces = {"http", "https", "HTTPS", "ftp", "://", ":", "//", "/", "[", "]", "::1",
                                           "localhost", "127.0.0.1", "cp.example.test", "." + kDomain, kDomain,
                                           "@", "?", "#", "443", "8080", "99999", "-", "%2e", " ", "\t", "\0",
                                           "\xff", "null", "a"};
  const std::string server = "https://cp.example.test";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 8);
    // Up to seven pieces are joined, so valid origins such as "https" + "://" + "cp.example.test"
    // do turn up among the malformed ones.
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    if (rng() % 16 == 0) text.push_back(static_cast<char>(rng() % 256));
    const bool ok = originAllowed(text, server, kDomain);
    (void)scriptURLAllowed(text, server, kDomain);
    // Empty text is allowed without being parsed, so it has no parts to examine below.
    if (!ok || text.empty()) continue;
    auto o = parseOrigin(text);
    ASSERT_TRUE(o) << text;
    // The three allowed kinds are restated from the parsed parts instead of calling the code under
    // test. A new kind of allowed origin must be added here too.
    const bool local = o->scheme == "http" && (o->host == "localhost" || o->host == "127.0.0.1");
    const bool cp = o->scheme == "https" && o->host == "cp.example.test" && (!o->has_port || o->port == 443);
    const bool hosted = o->scheme == "https" && !o->has_port && (o->host == kDomain || o->host.ends_with("." + kDomain));
    EXPECT_TRUE(local || cp || hosted) << text;
  }
}

}  // namespace
}  // namespace qmesh::daemon::dashboard
