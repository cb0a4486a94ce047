// The whole client against the test control plane and a wireguard-go site
// peer, in private network namespaces: `qmesh serve --headless`, then the
// agent commands, traffic through the tunnel, heartbeats, a configuration
// bump, a key rotation, the 401 back-off and its healing, disconnect, a
// restart that connects nothing, and the standalone import and connect.
#include "tests/e2e/fixture.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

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
  // The state file is written before the line is logged: wait for the line.
  EXPECT_TRUE(Eventually([&] { return serve_->Output().find("3 consecutive 401s") != std::string::npos; }))
      << serve_->Output();
  ASSERT_TRUE(Eventually([&] {
    auto f = AuthHealthFile();
    return f.is_object() && f["perAgent"].empty();
  }));
  EXPECT_TRUE(Eventually([&] { return serve_->Output().find("auth recovered after re-import") != std::string::npos; }))
      << serve_->Output();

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

  auto proc = NsProcess::Start("", Trusting({qmesh_, "connect", "head office"}), Env());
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
