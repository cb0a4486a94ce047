// The `qmesh screen-share` commands as processes against a running
// `qmesh serve --headless` in its own namespace: argument checks before any
// request, the exact outputs, the service's refusals in its own words, a
// refused token, no service at all; and the approval road with the test
// control plane's long poll and the scripted worker.
#include <regex>

#include <fmt/ranges.h>

#include "tests/e2e/fixture.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr const char* kAccessRefused =
    "Error: daemon rejected request (HTTP 401): The daemon auth token file is not readable by your user. Try "
    "reinstalling Quillmesh;\nthe installer is responsible for setting the file's group / ACL so the tray and CLI "
    "can\nread it.\n\n";

class ScreenShareCommands : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The dispatcher looks for new tunnels every 300 ms instead of 30 s.
    extra_env_["QMESH_TEST_SS_DISPATCH_MS"] = "300";
  }

  std::string ServiceToken() { return base::TrimSpaceCopy(base::ReadFile(root_ + "/state/daemon-auth.token").value_or("")); }

  std::unique_ptr<tests::ScriptedWorker> StartWorker() {
    tests::ScriptedWorker::Options o;
    o.baseUrl = "https://127.0.0.1:9876";
    o.workerToken = kWorkerToken;
    o.serviceToken = ServiceToken();
    o.caFile = DataDir() + "/cert.pem";
    return std::make_unique<tests::ScriptedWorker>(o);
  }

  // A route of the service asked directly, to see what a command stored.
  base::Json Direct(const std::string& method, const std::string& path) {
    platform::httpclient::Options o;
    o.timeout = 5s;
    o.ca_file = DataDir() + "/cert.pem";
    platform::httpclient::Client http(o);
    platform::httpclient::Request req;
    req.method = method;
    req.url = "https://127.0.0.1:9876" + path;
    req.headers.emplace_back("Authorization", "Bearer " + ServiceToken());
    if (method == "POST") req.body = "{}";
    auto res = http.Do(base::Context::Background(), req);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    auto j = base::ParseJSON(res->body);
    return j ? *j : base::Json(nullptr);
  }

  // How many recorded heartbeats carry the capability.
  size_t HeartbeatsSaying(const std::string& capability) {
    size_t n = 0;
    for (const auto& hb : Seen("POST", "/api/agent/heartbeat")) {
      const auto caps = (*base::ParseJSON(hb.body))["capabilities"];
      n += std::count(caps.begin(), caps.end(), capability) > 0;
    }
    return n;
  }

  std::string File(const std::string& name, const std::string& content) {
    const std::string p = root_ + "/" + name;
    EXPECT_TRUE(base::WriteFile(p, content, 0600));
    return p;
  }

  void ExpectRun(const std::vector<std::string>& args, int status, const std::string& output) {
    auto o = Qmesh(args);
    EXPECT_EQ(o.status, status) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(o.output, output) << fmt::format("{}", fmt::join(args, " "));
  }
};

// Every leaf command, with arguments that pass its checks.
const std::vector<std::vector<std::string>> kEveryCommand = {
    {"screen-share", "on"},
    {"screen-share", "off"},
    {"screen-share", "status"},
    {"screen-share", "pending"},
    {"screen-share", "approve", "r-1"},
    {"screen-share", "deny", "r-1"},
    {"screen-share", "auto-allow", "on"},
    {"screen-share", "auto-allow", "off"},
    {"screen-share", "auto-allow", "status"},
    {"screen-share", "config"},
    {"screen-share", "set", "--auto-start"},
    {"screen-share", "set-password", "pw"},
    {"screen-share", "regenerate-password"},
};

TEST_F(ScreenShareCommands, EdgeCasesAgainstTheService) {
  // No service: every command names the missing service; the checks that
  // come before any request still answer first.
  for (const auto& args : kEveryCommand) {
    auto o = Qmesh(args);
    EXPECT_EQ(o.status, 1) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_TRUE(o.output.starts_with("Error: daemon not reachable: ")) << o.output;
    EXPECT_TRUE(o.output.ends_with(". Is `qmesh serve` running?\n")) << o.output;
  }
  const struct {
    std::vector<std::string> args;
    std::string output;
  } checks[] = {
      {{"screen-share", "approve"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"screen-share", "approve", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"screen-share", "deny"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"screen-share", "set-password", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"screen-share", "set"}, "Error: nothing to update — pass --auto-start and/or --require-approval\n"},
  };
  for (const auto& c : checks) ExpectRun(c.args, 1, c.output);

  StartService();
  for (const auto& c : checks) ExpectRun(c.args, 1, c.output);

  // The settings: the service's line with exactly one line end; `set` sends
  // only the flags given, also when false.
  const std::string off = R"({"autoStart":false,"passwordSet":false,"requireApproval":false})"
                          "\n";
  ExpectRun({"screen-share", "config"}, 0, off);
  ExpectRun({"screen-share", "set", "--auto-start=true"}, 0,
            R"({"autoStart":true,"passwordSet":false,"requireApproval":false})"
            "\n");
  ExpectRun({"screen-share", "set", "--require-approval=true"}, 0,
            R"({"autoStart":true,"passwordSet":false,"requireApproval":true})"
            "\n");
  ExpectRun({"screen-share", "auto-allow", "status"}, 0, "auto-allow: OFF (each request prompts)\n");
  ExpectRun({"screen-share", "set", "--require-approval=false"}, 0,
            R"({"autoStart":true,"passwordSet":false,"requireApproval":false})"
            "\n");
  ExpectRun({"screen-share", "set", "--auto-start=false"}, 0, off);
  ExpectRun({"screen-share", "auto-allow", "status"}, 0, "auto-allow: ON (no prompt — site-gateway / server mode)\n");
  ExpectRun({"screen-share", "auto-allow", "off"}, 0, "auto-allow disabled.\n");
  ExpectRun({"screen-share", "auto-allow", "status"}, 0, "auto-allow: OFF (each request prompts)\n");
  ExpectRun({"screen-share", "auto-allow", "on"}, 0, "auto-allow enabled.\n");
  ExpectRun({"screen-share", "config"}, 0, off);

  // Passwords: the stored one is read back through the route the worker uses.
  const std::string prompt = "New VNC-Auth password (empty to disable auth): \n";
  const std::string updated = "VNC-Auth password updated.\n";
  const std::string disabled = "VNC-Auth disabled — listener advertises None only.\n";
  ExpectRun({"screen-share", "set-password", "first-pw"}, 0, updated);
  EXPECT_EQ(Direct("POST", "/screen-share/ensure-password")["password"], "first-pw");
  ExpectRun({"screen-share", "set-password", "--clear", "ignored"}, 0, disabled);
  EXPECT_EQ(Direct("GET", "/screen-share/config")["passwordSet"], false);
  EXPECT_EQ(Direct("POST", "/screen-share/ensure-password")["password"], "");
  const struct {
    std::string input;
    std::string stored;
  } lines[] = {
      {"", ""},                           // an empty file: authentication off
      {"s3cret\r\n", "s3cret"},           // CR and LF removed
      {"two words\nsecond line\n", "two words"},  // one line only
      {"no line end", "no line end"},
      {"\n", ""},
  };
  for (const auto& l : lines) {
    auto o = QmeshWith({"screen-share", "set-password"}, File("stdin", l.input), {});
    EXPECT_EQ(o.status, 0) << l.input;
    EXPECT_EQ(o.output, prompt + (l.stored.empty() ? disabled : updated)) << l.input;
    EXPECT_EQ(Direct("POST", "/screen-share/ensure-password")["password"], l.stored) << l.input;
  }
  {
    // Longer than a line may be: refused, nothing stored.
    auto o = QmeshWith({"screen-share", "set-password"}, File("stdin", std::string(64 * 1024 + 1, 'x')), {});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.output, prompt + "Error: read password: password line longer than 65536 bytes\n");
    EXPECT_EQ(Direct("POST", "/screen-share/ensure-password")["password"], "");
  }
  auto regen = Qmesh({"screen-share", "regenerate-password"});
  ASSERT_EQ(regen.status, 0) << regen.output;
  ASSERT_TRUE(std::regex_match(regen.output, std::regex("[!-~]{8}\n"))) << regen.output;
  EXPECT_EQ(Direct("POST", "/screen-share/ensure-password")["password"], regen.output.substr(0, 8));
  EXPECT_EQ(Direct("GET", "/screen-share/config")["passwordSet"], true);

  // Requests: none waits; the service's refusal in its own words.
  ExpectRun({"screen-share", "pending"}, 0, "No pending requests.\n");
  ExpectRun({"screen-share", "approve", "r-9"}, 1, "Error: no pending request with id r-9\n");
  ExpectRun({"screen-share", "deny", "r-9"}, 1, "Error: no pending request with id r-9\n");

  // On and off through the scripted worker, which reports the listener up
  // on its next poll: `on` waits for that report.
  ExpectRun({"screen-share", "status"}, 0, "disabled\n");
  {
    auto worker = StartWorker();
    ExpectRun({"screen-share", "on"}, 0, "VNC server listening on 10.10.0.2:5900\n");
    ExpectRun({"screen-share", "status"}, 0, "enabled — listening on 10.10.0.2:5900\n");
    ExpectRun({"screen-share", "on"}, 0, "VNC server listening on 10.10.0.2:5900\n");
    ExpectRun({"screen-share", "off"}, 0, "Screen sharing disabled\n");
    // Off once the worker has reported its listener down.
    EXPECT_TRUE(Eventually([&] { return Qmesh({"screen-share", "status"}).output == "disabled\n"; }, 10s));
    EXPECT_EQ(worker->Handled().back(), "screenshare-disable");
    EXPECT_EQ(worker->LastError(), "");
  }
  // Without a worker nothing confirms: after its wait `on` says so.
  const auto began = std::chrono::steady_clock::now();
  ExpectRun({"screen-share", "on"}, 0, "Screen sharing not active (unexpected — daemon returned enabled=false)\n");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 6s);
  ExpectRun({"screen-share", "off"}, 0, "Screen sharing disabled\n");

  // A token the service does not know: the changing commands and the three
  // readers give the access hint; `config` prints what arrived.
  const std::map<std::string, std::string> wrong{
      {"QUILLMESH_DAEMON_AUTH_TOKEN_PATH", File("wrong.token", "not-the-token\n")}};
  for (const auto& args : kEveryCommand) {
    auto o = QmeshWith(args, std::nullopt, wrong);
    if (args[1] == "config") {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.output, "{\"error\":\"unauthorized\"}\n");
      continue;
    }
    EXPECT_EQ(o.status, 1) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(o.output, kAccessRefused) << fmt::format("{}", fmt::join(args, " "));
  }
  // Nothing of that reached the settings.
  EXPECT_EQ(Direct("GET", "/screen-share/config")["requireApproval"], false);
}

// An administrator's requests through the control plane's long poll, the
// user answering with the commands.
TEST_F(ScreenShareCommands, ApprovalRoad) {
  extra_env_["QMESH_TEST_SS_STAY_MS"] = "15000";
  StartService();
  auto imp = Qmesh({"import", WriteEnrolment("office.qmesh", "reg-token-1")});
  ASSERT_EQ(imp.status, 0) << imp.output;
  SitePeerTrusts(LastRegisteredKey());
  // Under heavy load the request may outlast the command's 10 s while the
  // service still brings the tunnel up.
  const auto conn = Qmesh({"connect"});
  ASSERT_TRUE(Eventually([&] { return TunnelUp(); }, 60s)) << conn.output << serve_->Output();
  auto worker = StartWorker();
  const std::string password = Direct("POST", "/screen-share/ensure-password").value("password", "");
  ASSERT_EQ(password.size(), 8u);
  const std::string approve_body =
      R"({"decision":"approve","password":")" + password + R"(","requestId":")";

  // Default settings: approved without asking, with the stored password.
  const auto queued1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  auto d1 = cp_->WaitDecision(1, 30s);
  ASSERT_TRUE(d1) << d1.error().message() << serve_->Output();
  const auto decided1 = std::chrono::steady_clock::now();
  EXPECT_EQ(d1->body, approve_body + "r-1\"}");
  EXPECT_EQ(d1->Header("Authorization").value_or(""), "Bearer agent-token-1");
  ExpectRun({"screen-share", "status"}, 0, "enabled — listening on 10.10.0.2:5900\n");
  EXPECT_TRUE(Eventually([&] { return HeartbeatsSaying("vnc:enabled") > 0; })) << serve_->Output();
  std::cout << "r-1 queued to decision: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(decided1 - queued1).count() << " ms\n";

  // Approval on: the next request waits for the user (the open window no
  // longer approves it).
  ExpectRun({"screen-share", "auto-allow", "off"}, 0, "auto-allow disabled.\n");
  const std::regex r2("r-2  from admin@example\\.com  \\((\\d+)s ago\\)\n");
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-2", "admin@example.com"));
  std::string listed;
  ASSERT_TRUE(Eventually([&] {
    listed = Qmesh({"screen-share", "pending"}).output;
    return listed != "No pending requests.\n";
  })) << serve_->Output();
  EXPECT_TRUE(std::regex_match(listed, r2)) << listed;
  ExpectRun({"screen-share", "deny", "r-2"}, 0, "Request denied.\n");
  auto d2 = cp_->WaitDecision(2, 10s);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->body, R"({"decision":"deny","requestId":"r-2"})");
  {
    auto again = Qmesh({"screen-share", "approve", "r-2"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.output == "Error: request r-2 already decided\n" ||
                again.output == "Error: no pending request with id r-2\n")
        << again.output;
  }
  auto decisions = cp_->Decisions();
  ASSERT_TRUE(decisions);
  EXPECT_EQ(decisions->size(), 2u);

  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-3", "admin@example.com"));
  ASSERT_TRUE(Eventually([&] { return Qmesh({"screen-share", "pending"}).output.starts_with("r-3  from "); }));
  ExpectRun({"screen-share", "approve", "r-3"}, 0, "Request approved.\n");
  auto d3 = cp_->WaitDecision(3, 10s);
  ASSERT_TRUE(d3) << d3.error().message();
  EXPECT_EQ(d3->body, approve_body + "r-3\"}");

  // An approval opens the stay window, which would approve the next request
  // unasked; with no viewer the listener goes when it ends.
  ASSERT_TRUE(Eventually([&] { return Qmesh({"screen-share", "status"}).output == "disabled\n"; }, 45s))
      << serve_->Output();
  {
    // Heartbeats built after that no longer say "vnc:enabled".
    const size_t seen = Seen("POST", "/api/agent/heartbeat").size();
    ASSERT_TRUE(Eventually([&] { return Seen("POST", "/api/agent/heartbeat").size() >= seen + 2; }));
    const auto caps = (*base::ParseJSON(Seen("POST", "/api/agent/heartbeat").back().body))["capabilities"];
    EXPECT_EQ(std::count(caps.begin(), caps.end(), "vnc:enabled"), 0) << caps.dump();
  }

  // Left alone: denied once the user's 30 s are over, not before.
  const auto queued4 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-4", "admin@example.com"));
  ASSERT_TRUE(Eventually([&] { return Qmesh({"screen-share", "pending"}).output.starts_with("r-4  from "); }))
      << serve_->Output();
  const auto listed4 = std::chrono::steady_clock::now();
  auto d4 = cp_->WaitDecision(4, 45s);
  ASSERT_TRUE(d4) << d4.error().message();
  const auto decided4 = std::chrono::steady_clock::now();
  EXPECT_EQ(d4->body, R"({"decision":"deny","requestId":"r-4"})");
  EXPECT_GE(decided4 - listed4, 25s);  // listed at most a poll after it was handed out
  EXPECT_GE(decided4 - queued4, 29500ms);
  EXPECT_LE(decided4 - queued4, 40s);
  ExpectRun({"screen-share", "pending"}, 0, "No pending requests.\n");

  // A listener switched on by hand outlives the window an approval opens;
  // `off` ends it.
  ExpectRun({"screen-share", "auto-allow", "on"}, 0, "auto-allow enabled.\n");
  ExpectRun({"screen-share", "on"}, 0, "VNC server listening on 10.10.0.2:5900\n");
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-5", "admin@example.com"));
  auto d5 = cp_->WaitDecision(5, 20s);
  ASSERT_TRUE(d5) << d5.error().message();
  EXPECT_EQ(d5->body, approve_body + "r-5\"}");
  ASSERT_TRUE(Eventually([&] {
    return serve_->Output().find("approval window expired but listener was manually enabled") != std::string::npos;
  }, 45s)) << serve_->Output();
  ExpectRun({"screen-share", "status"}, 0, "enabled — listening on 10.10.0.2:5900\n");
  ExpectRun({"screen-share", "off"}, 0, "Screen sharing disabled\n");
  EXPECT_TRUE(Eventually([&] { return Qmesh({"screen-share", "status"}).output == "disabled\n"; }));
  EXPECT_EQ(worker->LastError(), "");
}

}  // namespace
}  // namespace qmesh
