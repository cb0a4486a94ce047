// The whole client against the test control plane and a wireguard-go site
// peer, in private network namespaces: `qmesh serve --headless`, then the
// agent commands, traffic through the tunnel, heartbeats, a configuration
// bump, a key rotation, the 401 back-off and its healing, disconnect, a
// restart that connects nothing, and the standalone import and connect.
//
// Test-only environment switches the service reads (never set in
// production): QMESH_TEST_HEARTBEAT_SEC and QMESH_TEST_BACKOFF_SEC shorten
// the heartbeat's two intervals; QMESH_TEST_CA_FILE makes the control-plane
// clients trust the test control plane's throw-away authority.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/internal/tunnel/testing/netns_fixture.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/worker_client.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;

constexpr const char* kSiteAddr = "10.10.0.1";
constexpr int kSitePort = 51820;

struct Outcome {
  int status = -1;
  std::string output;
};

// Polls `cond` every 100 ms for at most `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

constexpr const char* kWorkerToken = "e2e-worker-token-0123456789abcdef";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    hosts_ = tunnel::testing::Hosts::Create(why);
    if (!hosts_) QMESH_SKIP_MISSING() << why;
    hosts_->Enter();  // this thread and everything it starts live in the client namespace
    char tmpl[] = "/tmp/qmesh-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/pd");
    qmesh_ = base::JoinPath(platform::exec::ExecutableDir(), "qmesh");
    ASSERT_TRUE(base::FileExists(qmesh_)) << qmesh_;

    auto cp = tests::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    // The site peer the control plane hands out; its own peer (us) is set
    // once the client's key is known.
    site_ = hosts_->AddPeer(std::string(kSiteAddr) + "/24", kSitePort, tunnel::testing::GenKey().pub,
                            "10.10.0.2/32");
    ASSERT_TRUE(cp_->SetState(base::Json{{"wg_server_pubkey", site_.key.pub},
                                         {"wg_endpoint", hosts_->PeerEndpoint(kSitePort)},
                                         {"wg_address", "10.10.0.2/32"},
                                         {"wg_allowed_ips", "10.10.0.0/24"}}));
  }
  void TearDown() override {
    if (serve_) serve_->Stop(5s);
    serve_.reset();
    cp_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    if (hosts_) hosts_->Leave();
    hosts_.reset();
  }

  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", root_ + "/pd"},
            {"HOME", root_ + "/home"},
            {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", root_ + "/state/daemon-auth.token"},
            {"QMESH_LOG_DIR", root_ + "/logs"},
            {"QMESH_TEST_HEARTBEAT_SEC", "1"},
            {"QMESH_TEST_BACKOFF_SEC", "2"},
            {"QMESH_TEST_CA_FILE", cp_->CAFile()},
            {"QMESH_TEST_WORKER_TOKEN", kWorkerToken}};
  }
  std::string DataDir() const { return root_ + "/pd/Quillmesh"; }

  Outcome Qmesh(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> argv{qmesh_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = NsProcess::Start("", argv, Env());
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    Eventually([&] { return !(*p)->Running(); }, limit);
    Outcome o;
    o.status = (*p)->Stop(1s);
    o.output = (*p)->Output();
    return o;
  }

  void StartService() {
    auto p = NsProcess::Start("", {qmesh_, "serve", "--headless"}, Env());
    ASSERT_TRUE(p);
    serve_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return serve_->Output().find("Listening on https://127.0.0.1:9876") !=
                                        std::string::npos; }))
        << serve_->Output();
  }
  void StopService() {
    ASSERT_TRUE(serve_);
    EXPECT_EQ(serve_->Stop(10s), 0) << serve_->Output();
    serve_.reset();
  }

  std::string WriteEnrolment(const std::string& name, const std::string& token) {
    const std::string p = root_ + "/" + name;
    const base::Json f{{"version", 1}, {"server", cp_->URL()}, {"token", token}, {"siteName", "Office"},
                       {"userName", "ann"}};
    EXPECT_TRUE(base::WriteFile(p, base::ToJSON(f), 0600));
    return p;
  }

  std::vector<tests::RecordedRequest> Seen(const std::string& method, const std::string& path) {
    std::vector<tests::RecordedRequest> out;
    auto all = cp_->Requests();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (auto& r : *all)
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
  }
  std::string LastRegisteredKey() {
    auto regs = Seen("POST", "/api/agent/register");
    if (regs.empty()) return "";
    return (*base::ParseJSON(regs.back().body))["pubkey"].get<std::string>();
  }
  // Our side of the site peer: replace whichever client key it had.
  void SitePeerTrusts(const std::string& client_pub) {
    auto peers = hosts_->InPeer({"wg", "show", site_.ifname, "peers"});
    for (const auto& old : base::Fields(peers.output))
      if (old != client_pub) hosts_->InPeer({"wg", "set", site_.ifname, "peer", old, "remove"});
    hosts_->InPeer({"wg", "set", site_.ifname, "peer", client_pub, "allowed-ips", "10.10.0.2/32"});
  }
  bool Ping(int tries = 10) {
    for (int i = 0; i < tries; ++i)
      if (testsupport::RunIn("", {"ping", "-c", "1", "-W", "1", kSiteAddr}).ok()) return true;
    return false;
  }
  // Sends 256 KiB of random bytes to a listener at the site and compares
  // what arrived with what was sent.
  void CheckedTransfer() {
    const int port = 5201;
    auto sink = hosts_->SpawnInPeer(
        {"python3", "-c",
         "import hashlib,socket;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
         "s.bind(('10.10.0.1',5201));s.listen(1);c,_=s.accept();h=hashlib.sha256();n=0\n"
         "while True:\n d=c.recv(65536)\n if not d: break\n h.update(d);n+=len(d)\n"
         "print(n,h.hexdigest(),flush=True)"});
    ASSERT_TRUE(sink);
    ASSERT_TRUE(hosts_->PeerListening(port));
    auto data = base::RandomBytes(256 * 1024);
    ASSERT_TRUE(data);
    const std::string file = root_ + "/payload";
    ASSERT_TRUE(base::WriteFile(file, *data, 0600));
    auto sent = testsupport::RunIn(
        "", {"python3", "-c",
             "import socket,sys;d=open(sys.argv[1],'rb').read();s=socket.create_connection(('10.10.0.1',5201),10);"
             "s.sendall(d);s.shutdown(socket.SHUT_WR);s.recv(1)",
             file},
        30s);
    ASSERT_TRUE(sent.ok()) << sent.output;
    ASSERT_TRUE(Eventually([&] { return !sink->Running(); }, 10s));
    auto sha = testsupport::RunIn("", {"sha256sum", file});
    const std::string want = fmt::format("{} {}", data->size(), base::Fields(sha.output).at(0));
    EXPECT_EQ(base::TrimSpaceCopy(sink->Output()), want);
  }
  base::Json AuthHealthFile() {
    auto text = base::ReadFile(root_ + "/state/auth-health.json");
    if (!text) return nullptr;
    auto j = base::ParseJSON(*text);
    return j ? *j : base::Json(nullptr);
  }
  bool TunnelUp() { return testsupport::RunIn("", {"ip", "link", "show", "utun"}).ok(); }
  // The service's start-up has run to its end: the screen-share dispatcher,
  // which the unattended registration starts last, is up.
  bool StartupDone() {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(serve_->pid()) + "/task";
    for (const auto& e : std::filesystem::directory_iterator(tasks, ec))
      if (base::TrimSpace(base::ReadFile(e.path().string() + "/comm").value_or("")) == "qm-ss-dispatch") return true;
    return false;
  }

  std::unique_ptr<tunnel::testing::Hosts> hosts_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  tunnel::testing::Hosts::WgPeer site_;
  std::unique_ptr<NsProcess> serve_;
  std::string root_, qmesh_;
};

TEST_F(EndToEnd, ThroughTheService) {
  StartService();
  const std::string office = WriteEnrolment("office.qmesh", "reg-token-1");

  auto imp = Qmesh({"import", office});
  ASSERT_EQ(imp.status, 0) << imp.output;
  EXPECT_NE(imp.output.find("via daemon..."), std::string::npos) << imp.output;
  EXPECT_NE(imp.output.find("  VPN IP:  10.10.0.2/32"), std::string::npos);
  const std::string key1 = LastRegisteredKey();
  ASSERT_FALSE(key1.empty());
  SitePeerTrusts(key1);

  auto list = Qmesh({"connections"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("Head Office"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find(cp_->URL()), std::string::npos);

  auto conn = Qmesh({"connect"});
  ASSERT_EQ(conn.status, 0) << conn.output;
  EXPECT_NE(conn.output.find("Connecting to Head Office via daemon..."), std::string::npos) << conn.output;
  ASSERT_TRUE(Eventually([&] { return TunnelUp(); }));
  ASSERT_TRUE(Ping()) << serve_->Output();
  CheckedTransfer();

  // Heartbeats arrive with the service's body.
  ASSERT_TRUE(Eventually([&] { return Seen("POST", "/api/agent/heartbeat").size() >= 2; }));
  {
    auto hb = Seen("POST", "/api/agent/heartbeat").back();
    EXPECT_EQ(hb.Header("Authorization").value_or(""), "Bearer agent-token-1");
    EXPECT_TRUE(hb.Header("User-Agent").value_or("").starts_with("quillmesh-daemon/"));
    auto body = *base::ParseJSON(hb.body);
    EXPECT_EQ(body["publicKey"], key1);
    EXPECT_EQ(body["tunnelStatus"], "connected");
    EXPECT_EQ(body["capabilities"].back(), "os:windows");
    EXPECT_TRUE(body.contains("version"));
    EXPECT_FALSE(body.contains("peerPaths"));  // telemetry not allowed
  }

  // A configuration bump is applied in place: the record stores the version,
  // the tunnel keeps running.
  const size_t fetches = Seen("GET", "/api/agent/config").size();
  ASSERT_TRUE(cp_->SetState(base::Json{{"config_version", 2}}));
  ASSERT_TRUE(Eventually([&] { return Seen("GET", "/api/agent/config").size() > fetches; }));
  ASSERT_TRUE(Eventually([&] {
    auto text = base::ReadFile(DataDir() + "/tunnels/agent-1.json");
    return text && text->find("\"configVersion\": 2") != std::string::npos;
  })) << base::ReadFile(DataDir() + "/tunnels/agent-1.json").value_or("");
  EXPECT_TRUE(Ping());
  EXPECT_NE(serve_->Output().find("peer set refreshed"), std::string::npos);

  // Key rotation: the control plane learns the new key, the site trusts it,
  // and traffic goes on.
  ASSERT_TRUE(cp_->SetState(base::Json{{"rotate_key_required", true}, {"rotation_token", "rot-1"}}));
  ASSERT_TRUE(Eventually([&] { return !Seen("POST", "/api/agent/rotate-key").empty(); }));
  const std::string key2 =
      (*base::ParseJSON(Seen("POST", "/api/agent/rotate-key").back().body))["newPublicKey"].get<std::string>();
  ASSERT_NE(key2, key1);
  ASSERT_TRUE(Eventually([&] { return serve_->Output().find("Key rotation complete") != std::string::npos; }));
  SitePeerTrusts(key2);
  EXPECT_TRUE(Ping()) << serve_->Output();
  ASSERT_TRUE(Eventually([&] {
    auto hb = Seen("POST", "/api/agent/heartbeat");
    return !hb.empty() && (*base::ParseJSON(hb.back().body))["publicKey"] == key2;
  }));

  // Three 401 answers make the agent broken; one success heals it.
  ASSERT_TRUE(cp_->Script(base::Json{{"method", "POST"},
                                     {"path", "/api/agent/heartbeat"},
                                     {"times", 3},
                                     {"status", 401},
                                     {"json", {{"error", "invalid agent token"}}}}));
  ASSERT_TRUE(Eventually([&] {
    auto f = AuthHealthFile();
    return f.is_object() && f["perAgent"].contains("agent-1") &&
           f["perAgent"]["agent-1"]["consecutiveUnauthorized"] == 3;
  })) << serve_->Output();
  EXPECT_NE(serve_->Output().find("3 consecutive 401s"), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    auto f = AuthHealthFile();
    return f.is_object() && f["perAgent"].empty();
  }));
  EXPECT_NE(serve_->Output().find("auth recovered after re-import"), std::string::npos);

  auto disc = Qmesh({"disconnect"});
  ASSERT_EQ(disc.status, 0) << disc.output;
  EXPECT_NE(disc.output.find("Disconnect requested from daemon."), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !TunnelUp(); }));
  EXPECT_FALSE(Ping(1));

  // A restart keeps every record and connects nothing by itself.
  StopService();
  StartService();
  auto again = Qmesh({"connections"});
  EXPECT_NE(again.output.find("Head Office"), std::string::npos) << again.output;
  ASSERT_TRUE(Eventually([&] { return StartupDone(); })) << serve_->Output();
  EXPECT_FALSE(TunnelUp());
  EXPECT_TRUE(base::FileExists(DataDir() + "/tunnels/agent-1.json"));
}

// Screen sharing through the service: the heartbeat's capabilities, and an
// administrator's request answered through a scripted worker on the real
// local API.
TEST_F(EndToEnd, ScreenShareRequestThroughTheService) {
  StartService();
  auto imp = Qmesh({"import", WriteEnrolment("office.qmesh", "reg-token-1")});
  ASSERT_EQ(imp.status, 0) << imp.output;
  auto conn = Qmesh({"connect"});
  ASSERT_EQ(conn.status, 0) << conn.output;

  std::vector<std::string> want;
  if (base::FileExists(base::JoinPath(platform::exec::ExecutableDir(), "qmesh-screenshare-worker")))
    want.push_back("vnc");
  want.insert(want.end(), {"vnc:auto-allow", "os:windows"});
  ASSERT_TRUE(Eventually([&] { return !Seen("POST", "/api/agent/heartbeat").empty(); }));
  EXPECT_EQ((*base::ParseJSON(Seen("POST", "/api/agent/heartbeat").back().body))["capabilities"], base::Json(want));

  auto token = base::ReadFile(root_ + "/state/daemon-auth.token");
  ASSERT_TRUE(token);
  tests::ScriptedWorker::Options o;
  o.baseUrl = "https://127.0.0.1:9876";
  o.workerToken = kWorkerToken;
  o.serviceToken = base::TrimSpaceCopy(*token);
  o.caFile = DataDir() + "/cert.pem";
  tests::ScriptedWorker worker(o);

  // The dispatcher picks the new tunnel up within its 30 s round.
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  auto d = cp_->WaitDecision(1, 60s);
  ASSERT_TRUE(d) << d.error().message() << serve_->Output();
  ASSERT_TRUE(worker.WaitHandled(1)) << worker.LastError();
  const auto body = base::ParseJSON(d->body);
  ASSERT_TRUE(body) << d->body;
  EXPECT_EQ((*body)["decision"], "approve") << d->body << serve_->Output();
  ASSERT_TRUE(body->contains("password"));
  EXPECT_EQ((*body)["password"].get<std::string>().size(), 8u);
  EXPECT_EQ(d->body, R"({"decision":"approve","password":")" + (*body)["password"].get<std::string>() +
                         R"(","requestId":"r-1"})");
  EXPECT_EQ(d->Header("Authorization").value_or(""), "Bearer agent-token-1");
  EXPECT_EQ(worker.LastError(), "");

  // While the listener is up the heartbeat says so.
  ASSERT_TRUE(Eventually([&] {
    auto hb = Seen("POST", "/api/agent/heartbeat");
    if (hb.empty()) return false;
    auto caps = (*base::ParseJSON(hb.back().body))["capabilities"];
    return std::find(caps.begin(), caps.end(), "vnc:enabled") != caps.end();
  })) << serve_->Output();
}

TEST_F(EndToEnd, StandaloneWithoutService) {
  const std::string office = WriteEnrolment("office.qmesh", "reg-token-1");
  auto imp = Qmesh({"import", office});
  ASSERT_EQ(imp.status, 0) << imp.output;
  EXPECT_NE(imp.output.find("Registering with " + cp_->URL() + " (site: Office, user: ann)...\n"), std::string::npos)
      << imp.output;
  EXPECT_NE(imp.output.find("  Stored:  " + DataDir() + "/tunnels"), std::string::npos);
  SitePeerTrusts(LastRegisteredKey());

  auto proc = NsProcess::Start("", {qmesh_, "connect", "head office"}, Env());
  ASSERT_TRUE(proc);
  ASSERT_TRUE(Eventually([&] { return (*proc)->Output().find("1 tunnel(s) active") != std::string::npos; }))
      << (*proc)->Output();
  EXPECT_TRUE(Ping()) << (*proc)->Output();
  CheckedTransfer();
  // Its own heartbeat: exactly three keys.
  ASSERT_TRUE(Eventually([&] { return !Seen("POST", "/api/agent/heartbeat").empty(); }));
  const auto hb = Seen("POST", "/api/agent/heartbeat").back();
  EXPECT_TRUE(hb.body.starts_with(R"({"capabilities":[],"tunnelStatus":"connected","version":")")) << hb.body;
  EXPECT_EQ(base::ParseJSON(hb.body)->size(), 3u);
  EXPECT_EQ(hb.Header("Authorization").value_or(""), "Bearer agent-token-1");

  EXPECT_EQ((*proc)->Stop(10s), 0);
  EXPECT_NE((*proc)->Output().find("\nDisconnecting..."), std::string::npos);
  EXPECT_FALSE(TunnelUp());
}

}  // namespace
}  // namespace qmesh
