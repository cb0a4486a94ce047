// The managed firewall end to end. Namespace A holds the service (a real
// process), the test control plane and echo listeners; namespace B holds a
// wireguard-go peer (10.77.0.1) that connects to the service's tunnel
// address (10.77.0.2). The control plane hands out two rules; the user's
// decisions go through the local API and are enforced by the filters the
// service installs on "utun".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "platform/httpclient/httpclient.h"
#include "platform/wfp/wfp.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;
using testsupport::RunIn;

constexpr int kAllowed = 8022;  // rule "r-ssh"
constexpr int kOther = 8023;    // rule "r-web"
const char* const kPeer = "10.77.0.1";
const char* const kClient = "10.77.0.2";

using testsupport::Eventually;

// Echo listeners on 0.0.0.0 in the calling thread's namespace.
class EchoServer {
 public:
  explicit EchoServer(const std::vector<int>& ports) {
    for (int port : ports) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (const auto& e : p) {
          if (!(e.revents & POLLIN)) continue;
          const int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          char b[16];
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 1000) == 1) {
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n > 0) (void)::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
          }
          ::close(c);
        }
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  size_t Listening() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP exchange from namespace ns to ip:port: true when the echo came back.
bool Reaches(const std::string& ns, const std::string& ip, int port) {
  bool ok = false;
  (void)testsupport::InNetns(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 700) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return;
    }
    const char c = 'q';
    char got = 0;
    pollfd r{fd, POLLIN, 0};
    ok = ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::poll(&r, 1, 1000) == 1 && ::recv(fd, &got, 1, 0) == 1 && got == c;
    ::close(fd);
  });
  return ok;
}

std::string Sh(const std::string& cmd) {
  auto r = RunIn("", {"sh", "-c", cmd});
  return std::string(base::TrimSpace(r.output));
}

class FirewallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    for (const char* tool : {"wireguard-go", "wg", "nft"})
      if (!platform::exec::LookPath(tool) && !base::FileExists(std::string("/usr/sbin/") + tool))
        QMESH_SKIP_MISSING() << "needs " << tool;
    bin_ = platform::exec::ExecutableDir();
    for (const char* b : {"qmesh-fw-serve", "qmesh-test-seed-tunnel", "clientfw_netns_probe"})
      ASSERT_TRUE(base::FileExists(bin_ + "/" + b)) << b << " is built beside the test";
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    char tmpl[] = "/tmp/qmesh-fwe2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    wfp_dir_ = dir_ + "/wfp";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The peer: wireguard-go in B listening on B's veth address.
  void StartPeer() {
    wg_if_ = testsupport::UniqueIfname("qwp");
    const std::string sk = dir_ + "/server.key", ck = dir_ + "/client.key";
    Sh("umask 077; wg genkey > " + sk + "; wg genkey > " + ck);
    server_pub_ = Sh("wg pubkey < " + sk);
    client_key_ = Sh("cat " + ck);
    const std::string client_pub = Sh("wg pubkey < " + ck);
    auto wg = NsProcess::Start(pair_->b(), {"wireguard-go", "-f", wg_if_},
                               {{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}});
    ASSERT_TRUE(wg) << wg.error().message();
    wg_ = std::move(*wg);
    ASSERT_TRUE(Eventually([&] { return RunIn(pair_->b(), {"ip", "link", "show", wg_if_}).ok(); }));
    ASSERT_TRUE(pair_->Must(pair_->b(), {"wg", "set", wg_if_, "private-key", sk, "listen-port", "51820", "peer",
                                         client_pub, "allowed-ips", std::string(kClient) + "/32"}));
    ASSERT_TRUE(pair_->Must(pair_->b(), {"ip", "addr", "add", std::string(kPeer) + "/24", "dev", wg_if_}));
    ASSERT_TRUE(pair_->Must(pair_->b(), {"ip", "link", "set", wg_if_, "up"}));
  }

  // Everything below runs on a thread inside namespace A.
  void Scenario();

  base::Json API(const std::string& method, const std::string& path, const std::string& body = "",
                 int* status = nullptr) {
    platform::httpclient::Request req;
    req.method = method;
    req.url = fmt::format("https://127.0.0.1:{}{}", port_, path);
    req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    if (!body.empty() || method == "POST") req.body = body;
    auto res = api_->Do(base::Context::Background(), req);
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().message());
    if (!res) return nullptr;
    if (status) *status = res->status;
    auto j = base::ParseJSON(res->body);
    return j ? *j : base::Json(nullptr);
  }
  std::map<std::string, std::string> Statuses() {
    std::map<std::string, std::string> out;
    auto st = API("GET", "/firewall/state");
    if (st.is_object())
      for (const auto& r : st["rules"]) out[r["ruleId"].get<std::string>()] = r["status"].get<std::string>();
    return out;
  }
  // Interfaces with filters in the service's filtering store.
  std::set<std::string> FilteredIfaces() {
    base::ScopedEnv env("QMESH_WFP_STATE_DIR", wfp_dir_);
    std::set<std::string> out;
    auto s = platform::wfp::ReadState();
    if (!s) return out;
    for (const auto& f : s->filters) {
      const std::string p = "Quillmesh-managed-";
      if (f.name.rfind(p, 0) != 0) continue;
      out.insert(f.name.substr(p.size(), f.name.find('-', p.size()) - p.size()));
    }
    return out;
  }
  bool PeerReaches(int port) { return Reaches(pair_->b(), kClient, port); }

  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<NsProcess> wg_, svc_;
  std::string bin_, dir_, wfp_dir_, wg_if_, server_pub_, client_key_, token_;
  int port_ = 0;
  std::unique_ptr<platform::httpclient::Client> api_;
};

TEST_F(FirewallE2E, DecisionsKillSwitchHeartbeatAndOrphanCollector) {
  StartPeer();
  if (HasFatalFailure()) return;
  auto st = testsupport::InNetns(pair_->a(), [&] { Scenario(); });
  ASSERT_TRUE(st) << st.error().message();
  if (svc_ && HasFailure()) ADD_FAILURE() << "service output:\n" << svc_->Output();
}

void FirewallE2E::Scenario() {
  auto cp = tests::FakeControlPlane::Start();
  ASSERT_TRUE(cp) << cp.error().message();
  const base::Json rules = base::Json::array(
      {{{"ruleId", "r-ssh"}, {"sourcePeerPubkey", server_pub_}, {"sourcePeerVpnIp", kPeer}, {"port", kAllowed},
        {"proto", "tcp"}, {"action", "allow"}},
       {{"ruleId", "r-web"}, {"sourcePeerPubkey", server_pub_}, {"sourcePeerVpnIp", kPeer}, {"port", kOther},
        {"proto", "tcp"}, {"action", "allow"}}});
  // The WireGuard side it hands out is the peer's, so the heartbeat's peer
  // refresh keeps the tunnel as it is.
  ASSERT_TRUE((*cp)->SetState({{"agent_token", "agent-token"},
                               {"managed_firewall_enabled", true},
                               {"firewall_rules", rules},
                               {"wg_address", std::string(kClient) + "/24"},
                               {"wg_server_pubkey", server_pub_},
                               {"wg_endpoint", pair_->addr_b() + ":51820"},
                               {"wg_allowed_ips", "10.77.0.0/24"}}));

  const std::string env_dir = "PROGRAMDATA=" + dir_;
  auto seeded = RunIn("", {"env", env_dir, "HOME=" + dir_, bin_ + "/qmesh-test-seed-tunnel", "agent-1", "Lab",
                           client_key_, std::string(kClient) + "/24", server_pub_, pair_->addr_b() + ":51820",
                           "10.77.0.0/24", (*cp)->URL()});
  ASSERT_TRUE(seeded.ok()) << seeded.output;

  auto svc = NsProcess::Start("",
                              {bin_ + "/qmesh-fw-serve", "--port", "9876", "--url", (*cp)->URL(), "--ca",
                               (*cp)->CAFile(), "--sync-ms", "400", "--gc-ms", "500", "--heartbeat-ms", "1000"},
                              {{"PROGRAMDATA", dir_}, {"HOME", dir_}, {"QMESH_WFP_STATE_DIR", wfp_dir_}});
  ASSERT_TRUE(svc) << svc.error().message();
  svc_ = std::move(*svc);
  ASSERT_TRUE(Eventually([&] { return svc_->Output().find("Waiting for dashboard connection") != std::string::npos; }))
      << svc_->Output();
  const std::string out = svc_->Output();
  const auto at = out.find("Listening on https://127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  port_ = std::atoi(out.c_str() + at + std::strlen("Listening on https://127.0.0.1:"));
  const std::string data = dir_ + "/Quillmesh";
  token_ = std::string(base::TrimSpace(base::ReadFile(data + "/daemon-auth.token").value_or("")));
  platform::httpclient::Options opts;
  opts.ca_file = data + "/cert.pem";
  // A connect on a loaded machine can take seconds (device, filters, first handshake).
  opts.timeout = 30s;
  api_ = std::make_unique<platform::httpclient::Client>(opts);

  EchoServer echo({kAllowed, kOther});
  ASSERT_EQ(echo.Listening(), 2u);

  // Before any tunnel: nothing to show.
  EXPECT_EQ(API("GET", "/firewall/state"),
            base::ParseJSON(R"({"enabled":false,"killswitch":"on","rules":[]})").value());

  int status = 0;
  API("POST", "/sites/agent-1/connect", "", &status);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(Eventually([&] {
    return Statuses() == std::map<std::string, std::string>{{"r-ssh", "pending"}, {"r-web", "pending"}};
  })) << API("GET", "/firewall/state").dump();
  EXPECT_EQ(API("GET", "/firewall/state")["enabled"], true);
  // The rules show before the first pass has applied them.
  ASSERT_TRUE(Eventually([&] { return FilteredIfaces() == std::set<std::string>{"utun"}; }));
  // The tunnel carries traffic (what the service sends reaches the peer), so
  // a refused connection below is the filters' doing, not a dead tunnel.
  auto peerReceived = [&] {
    auto r = RunIn(pair_->b(), {"wg", "show", wg_if_, "transfer"});
    const auto f = base::Split(base::TrimSpace(r.output), "\t");
    return f.size() >= 3 ? std::strtoull(f[1].c_str(), nullptr, 10) : 0ull;
  };
  const auto received_before = peerReceived();
  ASSERT_TRUE(Eventually([&] {
    (void)RunIn("", {"ping", "-c", "1", "-W", "1", kPeer});
    return peerReceived() > received_before;
  })) << "nothing the service sent came through the tunnel";
  EXPECT_FALSE(PeerReaches(kAllowed)) << "an undecided rule admits nothing";

  // Approve: enforced at once (the decision wakes the sync task).
  API("POST", "/firewall/decide", R"({"ruleId":"r-ssh","decision":"approve"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Eventually([&] { return PeerReaches(kAllowed); }, 8s)) << "the approved rule admits the peer";
  EXPECT_FALSE(PeerReaches(kOther));
  EXPECT_TRUE(Eventually([&] { return Statuses()["r-ssh"] == "approved"; }));

  // The heartbeat carries the statuses of the last reconcile.
  auto sawStatuses = [&] {
    auto reqs = (*cp)->Requests();
    if (!reqs) return false;
    for (const auto& r : *reqs) {
      if (r.path != "/api/agent/heartbeat") continue;
      auto j = base::ParseJSON(r.body);
      if (j && j->contains("firewallRuleStatus") && j->at("firewallRuleStatus").dump().find("\"approved\"") !=
                                                        std::string::npos)
        return true;
    }
    return false;
  };
  // Shortened heartbeat period: the next check-in follows within seconds.
  EXPECT_TRUE(Eventually(sawStatuses, 8s)) << "no heartbeat carried the approved status";

  // Deny: the rule stops admitting the peer.
  API("POST", "/firewall/decide", R"({"ruleId":"r-ssh","decision":"deny"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Eventually([&] { return !PeerReaches(kAllowed); }, 8s)) << "the denied rule still admits the peer";
  EXPECT_TRUE(Eventually([&] { return Statuses()["r-ssh"] == "denied"; }));

  // Kill switch off: nothing of the interface is enforced.
  API("POST", "/firewall/killswitch", R"({"state":"off"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(FilteredIfaces(), std::set<std::string>{}) << "the teardown runs inside the call";
  EXPECT_EQ(Statuses(), (std::map<std::string, std::string>{{"r-ssh", "suppressed-by-killswitch"},
                                                            {"r-web", "suppressed-by-killswitch"}}));
  EXPECT_EQ(API("GET", "/firewall/state")["killswitch"], "off");
  EXPECT_TRUE(Eventually([&] { return PeerReaches(kAllowed) && PeerReaches(kOther); }, 8s));
  // Two more passes of the sync task (each fetches the configuration)
  // keep it suppressed.
  auto configFetches = [&] {
    size_t n = 0;
    if (auto reqs = (*cp)->Requests())
      for (const auto& r : *reqs) n += r.path == "/api/agent/config";
    return n;
  };
  const size_t fetched = configFetches();
  ASSERT_TRUE(Eventually([&] { return configFetches() >= fetched + 2; }));
  EXPECT_EQ(FilteredIfaces(), std::set<std::string>{});

  // On again: the denial is back in force.
  API("POST", "/firewall/killswitch", R"({"state":"on"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Eventually([&] { return FilteredIfaces() == std::set<std::string>{"utun"}; }));
  EXPECT_TRUE(Eventually([&] { return !PeerReaches(kAllowed); }, 8s));

  // Filters of an interface no live tunnel owns are collected; the live
  // tunnel's stay.
  auto added = RunIn("", {"ip", "link", "add", "qorph0", "type", "veth", "peer", "name", "qorph1"});
  ASSERT_TRUE(added.ok()) << added.output;
  auto probe = RunIn("", {"env", "QMESH_WFP_STATE_DIR=" + wfp_dir_, bin_ + "/clientfw_netns_probe", "reconcile",
                          "qorph0", dir_ + "/probe-consent.json", "auto-approve", "r9,10.77.0.9,9999,tcp"});
  ASSERT_TRUE(probe.ok()) << probe.output;
  // The collector's short test period may already have taken them; its log
  // line below shows it found and removed exactly this rule-set.
  EXPECT_TRUE(Eventually([&] { return FilteredIfaces() == std::set<std::string>{"utun"}; }, 5s));
  EXPECT_TRUE(Eventually([&] {
    return svc_->Output().find("[firewall-gc] removed 1 orphan rule-sets (ifnames: qorph0)") != std::string::npos;
  }));

  // Disconnect: the stopped task removes the interface's rule-set.
  API("POST", "/sites/agent-1/disconnect", "", &status);
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(Eventually([&] { return FilteredIfaces().empty(); }));
  EXPECT_EQ(API("GET", "/firewall/state")["rules"], base::Json::array());
  svc_->Stop();
}

}  // namespace
}  // namespace qmesh
