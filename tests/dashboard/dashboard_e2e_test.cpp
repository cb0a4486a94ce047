// `qmesh serve --headless` in namespace a beside the test control plane,
// driven over /ws by tests/fakes/wsclient.py (a WebSocket client of its own),
// probing and setting up the SSH router in namespace b.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/defaults.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/sshrouter.h"
#include "tests/support/netns.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;
using tests::SSHRouter;
using Json = base::Json;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the client saw: the handshake status, the messages (parsed), the
// close code from the server (0: none) and whether the stream just ended.
struct Seen {
  int status = 0;
  std::string body;
  std::vector<Json> messages;
  std::vector<bool> binary;
  int close = 0;
  bool timeout = false;
  std::string raw;
  // The messages of one type.
  std::vector<Json> Of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : messages)
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  // Every "line" or "error" in arrival order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.contains("line")) out.push_back(m["line"].get<std::string>());
      if (m.contains("error")) out.push_back("error: " + m["error"].get<std::string>());
    }
    return out;
  }
};

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) GTEST_SKIP() << *why;
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    char tmpl[] = "/tmp/qmesh-dash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/pd");
    qmesh_ = base::JoinPath(platform::exec::ExecutableDir(), "qmesh");
    ASSERT_TRUE(base::FileExists(qmesh_)) << qmesh_;
    auto st = testsupport::InNetns(pair_->a(), [&] {
      auto cp = tests::FakeControlPlane::Start();
      ASSERT_TRUE(cp) << cp.error().message();
      cp_ = std::move(*cp);
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(cp_);
    auto p = NsProcess::Start(pair_->a(), {qmesh_, "serve", "--headless", "--url", cp_->URL()},
                              {{"PROGRAMDATA", root_ + "/pd"},
                               {"HOME", root_ + "/home"},
                               {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", root_ + "/state/daemon-auth.token"},
                               {"QMESH_LOG_DIR", root_ + "/logs"},
                               {"QMESH_TEST_CA_FILE", cp_->CAFile()},
                               {"QMESH_TEST_RESTART_WAIT_MS", "1500"}});
    ASSERT_TRUE(p) << p.error().message();
    serve_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return serve_->Output().find("Listening on https://127.0.0.1:9876") != std::string::npos; }))
        << serve_->Output();
  }

  void TearDown() override {
    if (serve_) serve_->Stop(5s);
    serve_.reset();
    router_.reset();
    if (cp_) (void)testsupport::InNetns(pair_->a(), [&] { cp_.reset(); });
    pair_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::string Cert() const { return root_ + "/pd/Quillmesh/cert.pem"; }

  // The service's log so far.
  std::string Log() const { return base::ReadFile(root_ + "/logs/daemon.log").value_or(""); }

  // Connections one after another, by one client process.
  struct Conn {
    std::optional<std::string> origin;
    Json steps;
  };
  std::vector<Seen> WsMany(const std::vector<Conn>& conns, std::chrono::milliseconds limit = 120s) {
    Json list = Json::array();
    for (const auto& c : conns) {
      Json one{{"steps", c.steps}};
      if (c.origin) one["origin"] = *c.origin;
      list.push_back(one);
    }
    auto r = testsupport::RunIn(pair_->a(), {"python3", QMESH_WSCLIENT_PY, "--sessions", "--url",
                                             "wss://127.0.0.1:9876/ws", "--ca", Cert(), base::ToJSON(list)},
                                limit);
    std::vector<Seen> out;
    for (const auto& line : base::Split(r.output, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      if (!j || !j->is_object()) {
        ADD_FAILURE() << "client said: " << line;
        continue;
      }
      if (j->contains("session")) {
        out.emplace_back();
        continue;
      }
      if (out.empty()) continue;
      Seen& s = out.back();
      s.raw += line + "\n";
      if (j->contains("status")) s.status = (*j)["status"].get<int>();
      if (j->contains("body")) s.body = (*j)["body"].get<std::string>();
      if (j->contains("close")) s.close = (*j)["close"].get<int>();
      if (j->contains("timeout")) s.timeout = true;
      if (j->contains("message")) {
        auto m = base::ParseJSON((*j)["message"].get<std::string>());
        EXPECT_TRUE(m) << line;
        s.messages.push_back(m ? *m : Json());
        s.binary.push_back((*j)["binary"].get<bool>());
      }
    }
    EXPECT_EQ(out.size(), conns.size()) << r.output;
    out.resize(conns.size());
    return out;
  }
  Seen Ws(const Json& steps, std::optional<std::string> origin = std::nullopt) {
    return WsMany({Conn{std::move(origin), steps}})[0];
  }

  void StartRouter() {
    auto r = SSHRouter::Start(pair_->b());
    ASSERT_TRUE(r) << r.error().message();
    router_ = std::move(*r);
  }

  Json Cmd(const std::string& action) const {
    return Json{{"action", action}, {"targetHost", pair_->addr_b()}, {"sshPass", SSHRouter::kPassword},
                {"deviceId", "dev-1"}};
  }

  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  std::unique_ptr<NsProcess> serve_;
  std::unique_ptr<SSHRouter> router_;
  std::string root_, qmesh_;
};

TEST_F(Dashboard, OriginsAcceptedAndRefused) {
  const std::string cp_origin = cp_->URL();  // https://127.0.0.1:<port>
  const std::string cp_port = cp_origin.substr(cp_origin.rfind(':') + 1);
  const std::string domain(base::kDefaultControlPlaneDomain);
  struct Case {
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 101},
      {"", 101},
      {"http://localhost:5173", 101},
      {"http://127.0.0.1:8080", 101},
      {cp_origin, 101},
      {"https://" + domain, 101},
      {"https://team." + domain, 101},
      {"null", 403},
      {"https://localhost", 403},
      {"http://localhost.attacker.test", 403},
      {"http://127.0.0.2:8080", 403},
      {"https://127.0.0.1:" + std::to_string(std::stoi(cp_port) + 1), 403},
      {cp_origin + ".attacker.test", 403},
      {"http://team." + domain, 403},
      {"https://" + domain + ":8443", 403},
      {"not an origin", 403},
  };
  std::vector<Conn> conns;
  for (const auto& c : cases)
    conns.push_back({c.origin, Json::array({Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 1}}, Json{{"close", 1000}}})});
  auto seen = WsMany(conns);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& s = seen[i];
    const std::string name = c.origin ? *c.origin : "(no Origin)";
    EXPECT_EQ(s.status, c.status) << name << "\n" << s.raw;
    if (c.status == 403) {
      EXPECT_EQ(s.body, "Forbidden\n") << name;
      EXPECT_TRUE(Eventually([&] { return Log().find("Rejected WebSocket from origin: " + *c.origin + "\n") != std::string::npos; }))
          << name << "\n" << Log();
    } else {
      ASSERT_EQ(s.messages.size(), 1u) << name << "\n" << s.raw;
      EXPECT_EQ(s.messages[0]["line"], "pong") << name;
    }
  }
  EXPECT_EQ(Count(Log(), "WebSocket upgrade failed: websocket: request origin not allowed"), 9u) << Log();
}

TEST_F(Dashboard, CommandAnswers) {
  struct Case {
    std::string send;
    bool binary;
    std::string want;  // the whole answer as the service writes it
  };
  const std::vector<Case> cases = {
      {R"({"action":"ping"})", false, R"({"type":"output","line":"pong","exitCode":0})"},
      {R"({"action":"ping","extra":[1,2]})", true, R"({"type":"output","line":"pong","exitCode":0})"},
      {"not json", false, R"({"type":"error","exitCode":0,"error":"Invalid command"})"},
      {R"({"action":"ping","targetPort":"x"})", false, R"({"type":"error","exitCode":0,"error":"Invalid command"})"},
      {R"({"action":"probe"})", false, R"({"type":"error","exitCode":0,"error":"Missing targetHost"})"},
      {R"({"action":"deploy","targetHost":"198.18.0.9"})", false,
       R"({"type":"error","exitCode":0,"error":"Missing targetHost or deviceId"})"},
      {R"({"action":"deploy","deviceId":"d"})", true,
       R"({"type":"error","exitCode":0,"error":"Missing targetHost or deviceId"})"},
      {R"({"action":"reboot"})", false, R"({"type":"error","exitCode":0,"error":"Unknown action: reboot"})"},
      {R"({"action":"PING"})", false, R"({"type":"error","exitCode":0,"error":"Unknown action: PING"})"},
      {R"({})", false, R"({"type":"error","exitCode":0,"error":"Unknown action: "})"},
  };
  // One socket: each answer comes before the next message is read.
  Json steps = Json::array();
  for (const auto& c : cases) steps.push_back(Json{{"send", c.send}, {"binary", c.binary}});
  steps.push_back(Json{{"recv", cases.size()}});
  steps.push_back(Json{{"close", 1000}});
  auto s = Ws(steps);
  ASSERT_EQ(s.messages.size(), cases.size()) << s.raw;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(base::ToJSON(s.messages[i]), cases[i].want) << cases[i].send;
    EXPECT_FALSE(s.binary[i]) << "answers are text messages";
  }
  EXPECT_EQ(s.close, 1000);
}

TEST_F(Dashboard, ClosesAndWhatIsLogged) {
  const Json ping = Json{{"send", R"({"action":"ping"})"}};
  const Json recv = Json{{"recv", 1}};
  // The quiet ones first: their absence is checked once a logged one shows.
  auto quiet = WsMany({{std::nullopt, Json::array({ping, recv, Json{{"close", 1000}}})},
                       {std::nullopt, Json::array({ping, recv, Json{{"close", 1001}}})}});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(quiet[i].messages.size(), 1u) << quiet[i].raw;
    EXPECT_EQ(quiet[i].close, 1000 + i) << "the close is answered";
  }
  EXPECT_TRUE(Eventually([&] { return Count(Log(), "Dashboard connected from 127.0.0.1:") == 2; })) << Log();
  struct Case {
    Json last;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {Json{{"close", 4000}}, "WebSocket error: websocket: close 4000\n"},
      {Json{{"close", 1011}}, "WebSocket error: websocket: close 1011 (internal server error)\n"},
      {Json{{"abrupt", true}}, "WebSocket error: websocket: close 1006 (abnormal closure): unexpected EOF\n"},
  };
  std::vector<Conn> conns;
  for (const auto& c : cases) conns.push_back({std::nullopt, Json::array({ping, recv, c.last})});
  auto seen = WsMany(conns);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(seen[i].messages.size(), 1u) << seen[i].raw;
    EXPECT_TRUE(Eventually([&] { return Log().find(c.logged) != std::string::npos; })) << c.logged << Log();
  }
  EXPECT_EQ(Count(Log(), "WebSocket error:"), cases.size()) << Log();
  EXPECT_EQ(Count(Log(), "Dashboard connected from 127.0.0.1:"), 5u);
}

TEST_F(Dashboard, MessageSizeLimit) {
  // Exactly the limit is read (and is no command); one byte more closes with 1009.
  auto s = Ws(Json::array({Json{{"send_size", 1024 * 1024}}, Json{{"recv", 1}, {"timeout", 30}},
                           Json{{"send_size", 1024 * 1024 + 1}}, Json{{"expect_close", true}, {"timeout", 30}}}));
  ASSERT_EQ(s.messages.size(), 1u) << s.raw;
  EXPECT_EQ(s.messages[0]["error"], "Invalid command");
  EXPECT_EQ(s.close, 1009) << s.raw;
  // The service goes on.
  auto again = Ws(Json::array({Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 1}}, Json{{"close", 1000}}}));
  ASSERT_EQ(again.messages.size(), 1u) << again.raw;
}

TEST_F(Dashboard, CommandCaps) {
  // Probes of an address on the link where no one answers: each holds its
  // place for several seconds of failed attempts.
  const std::string nobody = pair_->addr_a().substr(0, pair_->addr_a().rfind('.')) + ".77";
  const Json probe = Json{{"send", base::ToJSON(Json{{"action", "probe"}, {"targetHost", nobody}})}};
  // Nine on one socket: the ninth is refused at once.
  Json steps = Json::array();
  for (int i = 0; i < 9; ++i) steps.push_back(probe);
  steps.push_back(Json{{"recv", 9}, {"timeout", 10}});
  steps.push_back(Json{{"close", 1000}});
  auto s = Ws(steps);
  ASSERT_EQ(s.Of("error").size(), 1u) << s.raw;
  EXPECT_EQ(s.Of("error")[0]["error"], "Too many commands in progress");
  EXPECT_EQ(Count(s.raw, fmt::format("Connecting to root@{}:22...", nobody)), 8u) << s.raw;
  // Three more sockets of eight fill the service (their probes go on after
  // the sockets close); a further socket's first command is refused.
  Json fill = Json::array();
  for (int i = 0; i < 8; ++i) fill.push_back(probe);
  fill.push_back(Json{{"recv", 8}, {"timeout", 10}});
  fill.push_back(Json{{"close", 1000}});
  auto seen = WsMany({{std::nullopt, fill},
                      {std::nullopt, fill},
                      {std::nullopt, fill},
                      {std::nullopt, Json::array({probe, Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 2}},
                                                  Json{{"close", 1000}}})}});
  for (int k = 0; k < 3; ++k) ASSERT_EQ(seen[k].Of("output").size(), 8u) << seen[k].raw;
  const Seen& last = seen[3];
  ASSERT_EQ(last.messages.size(), 2u) << last.raw;
  EXPECT_EQ(last.messages[0]["error"], "Too many commands in progress");
  EXPECT_EQ(last.messages[1]["line"], "pong") << "the socket stays usable";
}

}  // namespace
}  // namespace qmesh
