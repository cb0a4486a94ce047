// `qmesh serve --headless` in namespace a beside the test control plane,
// driven over /ws by tests/fakes/wsclient.py (a WebSocket client of its own),
// probing and setting up the SSH router in namespace b.
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/defaults.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/sshrouter.h"
#include "tests/support/eventually.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"

namespace qmesh {
namespace {

using namespace std::chrono_literals;
using testsupport::NsProcess;
using tests::SSHRouter;
using Json = base::Json;

using testsupport::Eventually;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The log checks use it to prove a line appeared an exact number of times.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the client saw: the handshake status, the messages (parsed), the
// close code from the server (0: none) and whether the stream just ended.
struct Seen {
  // Stays 0 when the client reported no handshake answer at all, which no expected status matches.
  int status = 0;
  std::string body;
  std::vector<Json> messages;
  // Runs parallel to messages and at: WsMany appends to the three together, so one index names the
  // same message in each.
  std::vector<bool> binary;
  std::vector<double> at;  // when each message arrived, in seconds of the client's clock
  int close = 0;
  bool timeout = false;
  bool closed = false;  // the server ended the connection while the client read nothing
  // The client's own output lines for this connection, unparsed. Tests print it when they fail and
  // search it for text that must not reach the page.
  std::string raw;
  // The messages of one type.
  std::vector<Json> Of(const std::string& type) const {
    // A message without a type is treated as having an empty one, so it is skipped for any real
    // type. Arrival order is kept.
    std::vector<Json> out;
    for (const auto& m : messages)
      if (m.value("type", "") == type) out.push_back(m);
    return out;
  }
  // Every "line" or "error" in arrival order.
  std::vector<std::string> Texts() const {
    // Errors get an "error: " prefix so that one list can be compared for both kinds. A message
    // with neither field adds nothing, so positions match those in messages only while each
    // message carries exactly one of the two.
    std::vector<std::string> out;
    for (const auto& m : messages) {
      if (m.contains("line")) out.push_back(m["line"].get<std::string>());
      if (m.contains("error")) out.push_back("error: " + m["error"].get<std::string>());
    }
    return out;
  }
};

// Gives each test a fresh pair of network namespaces, with the control plane and the service in a
// and room for a router in b. The service's files live under a temporary root, so logs,
// certificate and known hosts start empty for each test. Tests talk to the service through Ws or
// WsMany and then compare the answers with its log.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    char tmpl[] = "/tmp/qmesh-dash-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a literal pointer.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/pd");
    qmesh_ = base::JoinPath(platform::exec::ExecutableDir(), "qmesh");
    ASSERT_TRUE(base::FileExists(qmesh_)) << qmesh_;
    // The control plane is started inside namespace a, because its loopback address is reachable
    // only from there. The service and the client run in the same namespace.
    auto st = testsupport::InNetns(pair_->a(), [&] {
      auto cp = tests::FakeControlPlane::Start();
      ASSERT_TRUE(cp) << cp.error().message();
      cp_ = std::move(*cp);
    });
    ASSERT_TRUE(st) << st.error().message();
    // A failed ASSERT inside the lambda leaves only the lambda, so the pointer is checked again
    // here before SetUp uses it.
    ASSERT_TRUE(cp_);
    auto env = testsupport::MachineEnv(root_);
    // Shortens the wait that follows a script's network restart line to 1.5 s; DeploymentEndings
    // relies on it to tell that wait from the script's own 20 s sleep.
    env.insert({{"QMESH_TEST_RESTART_WAIT_MS", "1500"}});
    // SetUp runs after construction, so a derived fixture's override is the one called here.
    for (const auto& kv : ExtraEnv()) env.insert(kv);
    auto p = testsupport::StartServe(pair_->a(), testsupport::TrustingSystemAuthority(cp_->CAFile(), {qmesh_}),
                                     {"--url", cp_->URL()}, env);
    ASSERT_TRUE(p) << p.error().message();
    serve_ = std::move(*p);
  }

  // GoogleTest calls this even when SetUp failed halfway, hence the null checks. The processes and
  // the control plane go first, since they live in the namespaces that pair_.reset() drops, and
  // the files go last, once nothing writes to them.
  void TearDown() override {
    if (serve_) serve_->Stop(5s);
    serve_.reset();
    router_.reset();
    // Destroyed in the namespace it was started in.
    if (cp_) (void)testsupport::InNetns(pair_->a(), [&] { cp_.reset(); });
    pair_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  virtual std::map<std::string, std::string> ExtraEnv() const { return {}; }

  // The certificate the service presents on /ws. The client gets it as its CA, and the browser
  // test derives a key hash from it.
  std::string Cert() const { return root_ + "/pd/Quillmesh/cert.pem"; }

  // The service's log so far.
  std::string Log() const { return base::ReadFile(root_ + "/logs/daemon.log").value_or(""); }

  // Connections one after another, by one client process.
  struct Conn {
    // nullopt leaves the Origin key out of the client's input, while an empty string passes it as
    // empty; the origin test covers both.
    std::optional<std::string> origin;
    Json steps;
  };
  // Runs the client once for a list of connections and sorts its output back into one Seen per
  // connection. The client prints one JSON object per line: a "session" line opens the next
  // connection, and the lines after it describe that connection until another "session" line
  // comes. The limit covers the whole client process, not one connection, so it has to exceed the
  // sum of the steps' time-outs.
  std::vector<Seen> WsMany(const std::vector<Conn>& conns, std::chrono::milliseconds limit = 120s,
                           const std::vector<std::string>& client_args = {}) {
    Json list = Json::array();
    for (const auto& c : conns) {
      Json one{{"steps", c.steps}};
      if (c.origin) one["origin"] = *c.origin;
      list.push_back(one);
    }
    std::vector<std::string> argv = {"python3", QMESH_WSCLIENT_PY, "--sessions", "--url", "wss://127.0.0.1:9876/ws",
                                     "--ca", Cert()};
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    // The list of connections goes last, after any extra options.
    argv.push_back(base::ToJSON(list));
    auto r = testsupport::RunIn(pair_->a(), argv, limit);
    std::vector<Seen> out;
    for (const auto& line : base::Split(r.output, "\n")) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      // Output that is not a JSON object, such as a Python traceback, fails the test but does not
      // stop the parsing, so the remaining lines are still collected.
      if (!j || !j->is_object()) {
        ADD_FAILURE() << "client said: " << line;
        continue;
      }
      if (j->contains("session")) {
        out.emplace_back();
        continue;
      }
      // Lines before the first "session" line belong to no connection and are dropped.
      if (out.empty()) continue;
      Seen& s = out.back();
      s.raw += line + "\n";
      if (j->contains("status")) s.status = (*j)["status"].get<int>();
      if (j->contains("body")) s.body = (*j)["body"].get<std::string>();
      if (j->contains("close")) s.close = (*j)["close"].get<int>();
      if (j->contains("timeout")) s.timeout = true;
      if (j->contains("closed")) s.closed = true;
      if (j->contains("message")) {
        auto m = base::ParseJSON((*j)["message"].get<std::string>());
        EXPECT_TRUE(m) << line;
        // A null stands in for an unparsable message, so that messages, binary and at keep the
        // same length.
        s.messages.push_back(m ? *m : Json());
        s.binary.push_back((*j)["binary"].get<bool>());
        s.at.push_back(j->value("at", 0.0));
      }
    }
    EXPECT_EQ(out.size(), conns.size()) << r.output;
    // Makes the result as long as the input even if the client stopped early. Callers can index it
    // by connection; a missing one shows up as an empty Seen with status 0.
    out.resize(conns.size());
    return out;
  }
  Seen Ws(const Json& steps, std::optional<std::string> origin = std::nullopt) {
    return WsMany({Conn{std::move(origin), steps}})[0];
  }

  // Not part of SetUp, because several tests need no router and CommandCaps puts a listener of its
  // own on port 22 of namespace b.
  void StartRouter() {
    auto r = SSHRouter::Start(pair_->b());
    ASSERT_TRUE(r) << r.error().message();
    router_ = std::move(*r);
  }

  // A command that is valid for both actions: a deployment needs the device id as well as the
  // host, a probe needs just the host. Callers add scriptUrl or erase fields to make the variant
  // they test.
  Json Cmd(const std::string& action) const {
    return Json{{"action", action}, {"targetHost", pair_->addr_b()}, {"sshPass", SSHRouter::kPassword},
                {"deviceId", "dev-1"}};
  }

  // Declared first and so destroyed last, after the processes that run in the namespaces.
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
  // The same steps are given for refused origins too; there the handshake ends the connection and
  // only status and body are reported.
  for (const auto& c : cases)
    conns.push_back({c.origin, Json::array({Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 1}}, Json{{"close", 1000}}})});
  auto seen = WsMany(conns);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& s = seen[i];
    const std::string name = c.origin ? *c.origin : "(no Origin)";
    EXPECT_EQ(s.status, c.status) << name << "\n" << s.raw;
    // The line break closes the searched text, so a longer origin that begins the same way cannot
    // satisfy the check for a shorter one.
    if (c.status == 403) {
      EXPECT_EQ(s.body, "Forbidden\n") << name;
      EXPECT_TRUE(Eventually([&] { return Log().find("Rejected WebSocket from origin: " + *c.origin + "\n") != std::string::npos; }))
          << name << "\n" << Log();
    } else {
      ASSERT_EQ(s.messages.size(), 1u) << name << "\n" << s.raw;
      EXPECT_EQ(s.messages[0]["line"], "pong") << name;
    }
  }
  // Nine is the number of 403 rows above. A new refused case has to raise it; a higher count would
  // mean that an accepted origin was logged as refused.
  EXPECT_EQ(Count(Log(), "WebSocket upgrade failed: websocket: request origin not allowed"), 9u) << Log();
}

// Sends ten messages over one socket and compares the complete answers. The text is compared after
// parsing and writing it again, so field names, values and field order count, but spacing does
// not. Errors carry exitCode 0 too, which means a page must look at the type and not at the exit
// code to spot one.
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
  // The commands are all queued before anything is read, so the answers have to come back in
  // sending order for the index comparison to hold.
  for (const auto& c : cases) steps.push_back(Json{{"send", c.send}, {"binary", c.binary}});
  steps.push_back(Json{{"recv", cases.size()}});
  steps.push_back(Json{{"close", 1000}});
  auto s = Ws(steps);
  ASSERT_EQ(s.messages.size(), cases.size()) << s.raw;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(base::ToJSON(s.messages[i]), cases[i].want) << cases[i].send;
    // Holds for the two commands sent as binary as well: the kind of the request does not carry
    // over to the answer.
    EXPECT_FALSE(s.binary[i]) << "answers are text messages";
  }
  // Reaching a normal close shows that none of the malformed commands made the service drop the
  // socket.
  EXPECT_EQ(s.close, 1000);
}

TEST_F(Dashboard, ClosesAndWhatIsLogged) {
  const Json ping = Json{{"send", R"({"action":"ping"})"}};
  const Json recv = Json{{"recv", 1}};
  // The quiet ones first: their absence is checked once a logged one shows.
  auto quiet = WsMany({{std::nullopt, Json::array({ping, recv, Json{{"close", 1000}}})},
                       {std::nullopt, Json::array({ping, recv, Json{{"close", 1001}}})}});
  // The loop index doubles as the code: connection 0 closes with 1000 and connection 1 with 1001,
  // and each expects its own code echoed.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(quiet[i].messages.size(), 1u) << quiet[i].raw;
    EXPECT_EQ(quiet[i].close, 1000 + i) << "the close is answered";
  }
  // Waiting for both connect lines makes sure that the log is being written before anything is
  // concluded from lines missing in it.
  EXPECT_TRUE(Eventually([&] { return Count(Log(), "Dashboard connected from 127.0.0.1:") == 2; })) << Log();
  struct Case {
    Json last;
    std::string logged;
  };
  // An application code, a named protocol code and a connection cut without a close frame. The
  // last one has no code on the wire; 1006 is what the service reports for it.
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
  // Three lines for three cases, checked after they have all shown up: the two quiet closes at the
  // start must have added none.
  EXPECT_EQ(Count(Log(), "WebSocket error:"), cases.size()) << Log();
  // The two quiet connections plus the three logged ones.
  EXPECT_EQ(Count(Log(), "Dashboard connected from 127.0.0.1:"), 5u);
}

TEST_F(Dashboard, MessageSizeLimit) {
  // Exactly the limit is read (and is no command); one byte more closes with 1009.
  auto s = Ws(Json::array({Json{{"send_size", 1024 * 1024}}, Json{{"recv", 1}, {"timeout", 30}},
                           Json{{"send_size", 1024 * 1024 + 1}}, Json{{"expect_close", true}, {"timeout", 30}}}));
  // 1048576 bytes get an answer and 1048577 bytes do not, so a single message arrives before the
  // close.
  ASSERT_EQ(s.messages.size(), 1u) << s.raw;
  EXPECT_EQ(s.messages[0]["error"], "Invalid command");
  EXPECT_EQ(s.close, 1009) << s.raw;
  // The service goes on.
  auto again = Ws(Json::array({Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 1}}, Json{{"close", 1000}}}));
  // The close applied to the one socket; a new connection is served as usual.
  ASSERT_EQ(again.messages.size(), 1u) << again.raw;
}

TEST_F(Dashboard, CommandCaps) {
  // Probes of a router that takes the connection and never speaks: each
  // holds its place for three handshake time-outs (over a minute), far
  // longer than the sockets below take, however loaded the machine.
  auto silent = NsProcess::Start(
      pair_->b(), {"python3", "-c",
                   "import socket\n"
                   "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('0.0.0.0', 22)); s.listen(256); print('ready', flush=True)\n"
                   "held = []\n"
                   "for _ in range(400): held.append(s.accept())\n"
                   "import time; time.sleep(600)\n"});
  // The listener accepts connections and keeps them in a list, because a socket Python drops would
  // be closed and end the probe early. Its "ready" line, printed after listen, makes sure no probe
  // is refused by a port that is not open yet.
  ASSERT_TRUE(silent) << silent.error().message();
  ASSERT_TRUE(Eventually([&] { return (*silent)->Output().find("ready") != std::string::npos; })) << (*silent)->Output();
  const std::string nobody = pair_->addr_b();
  const Json probe = Json{{"send", base::ToJSON(Json{{"action", "probe"}, {"targetHost", nobody}})}};
  // Nine on one socket: the ninth is refused at once.
  Json steps = Json::array();
  for (int i = 0; i < 9; ++i) steps.push_back(probe);
  // Eight "Connecting" lines and one refusal make the nine messages. The 10 s limit is far below
  // the time a probe holds its place, so the refusal cannot come from a place that was freed
  // meanwhile.
  steps.push_back(Json{{"recv", 9}, {"timeout", 10}});
  steps.push_back(Json{{"close", 1000}});
  auto s = Ws(steps);
  ASSERT_EQ(s.Of("error").size(), 1u) << s.raw;
  EXPECT_EQ(s.Of("error")[0]["error"], "Too many commands in progress");
  // Counted in the raw output, so it confirms that exactly eight probes got as far as dialling.
  EXPECT_EQ(Count(s.raw, fmt::format("Connecting to root@{}:22...", nobody)), 8u) << s.raw;
  // Three more sockets of eight fill the service (their probes go on after
  // the sockets close); a further socket's first command is refused.
  Json fill = Json::array();
  // With the eight probes still running from the first socket, three rounds of eight bring the
  // total to 4 x 8 = 32, the service-wide limit this test pins down.
  for (int i = 0; i < 8; ++i) fill.push_back(probe);
  fill.push_back(Json{{"recv", 8}, {"timeout", 10}});
  fill.push_back(Json{{"close", 1000}});
  auto seen = WsMany({{std::nullopt, fill},
                      {std::nullopt, fill},
                      {std::nullopt, fill},
                      {std::nullopt, Json::array({probe, Json{{"send", R"({"action":"ping"})"}}, Json{{"recv", 2}},
                                                  Json{{"close", 1000}}})}});
  // Eight accepted probes on each of the three sockets; a refusal here would mean the service-wide
  // limit lies below 32, and the next check would prove nothing.
  for (int k = 0; k < 3; ++k) ASSERT_EQ(seen[k].Of("output").size(), 8u) << seen[k].raw;
  const Seen& last = seen[3];
  // This socket has no commands of its own, so its refusal must come from the service-wide limit.
  // The ping after it is answered although no place is free, which shows that a ping does not need
  // one.
  ASSERT_EQ(last.messages.size(), 2u) << last.raw;
  EXPECT_EQ(last.messages[0]["error"], "Too many commands in progress");
  EXPECT_EQ(last.messages[1]["line"], "pong") << "the socket stays usable";
}

using Table = std::map<std::string, SSHRouter::Answer>;

// A router that answers the bridge's probe: no WireGuard, no internet, a
// WireGuard and a "qmesh" interface among its WAN names.
Table ProbeTable() {
  // Two cells with deliberate differences: the second has "Channel: unknown", which must come out
  // as 0, and a signal written as "-80dBm" without a space, which must still parse as -80.
  const std::string scan =
      "Cell 01 - Address: AA:BB:CC:DD:EE:01\n          ESSID: \"HomeNet\"\n          Mode: Master  Channel: 6\n"
      "          Signal: -45 dBm  Quality: 65/70\n          Encryption: WPA2 PSK (CCMP)\n\n"
      "Cell 02 - Address: AA:BB:CC:DD:EE:02\n          ESSID: \"Guest\"\n          Mode: Master  Channel: unknown\n"
      "          Signal: -80dBm  Quality: 20/70\n          Encryption: none\n";
  // Maps each shell command to its output and, where given, an exit status of 1 for a failed one.
  // The keys repeat the probe's commands, so the two must change together. Several answers force a
  // fallback: the empty release line makes the firmware come from uname, and the failing LAN
  // address query makes it come from "ip addr".
  return {
      {"cat /tmp/sysinfo/model 2>/dev/null || uci get system.@system[0].hostname 2>/dev/null || hostname",
       {"TP-Link Archer C7 v5\n"}},
      {"cat /etc/openwrt_release 2>/dev/null | grep DISTRIB_DESCRIPTION | cut -d\"'\" -f2", {"\n"}},
      {"uname -r", {"5.15.137\n"}},
      {"uname -m", {"mips\n"}},
      {"uci get network.lan.ipaddr 2>/dev/null", {"", 1}},
      {"uci get network.lan.netmask 2>/dev/null", {"255.255.255.0\n"}},
      {"ip -4 addr show br-lan 2>/dev/null | grep -oP 'inet \\K[^/]+'", {"192.168.1.1\n"}},
      {"ip route show default 2>/dev/null | head -1 | awk '{print $3}'", {"100.64.0.1\n"}},
      {"uptime | sed 's/.*up //' | sed 's/,.*//'", {"3 days\n"}},
      {"([ -x /usr/bin/wg ] || lsmod 2>/dev/null | grep -q wireguard || [ -d /sys/module/wireguard ]) && echo yes || "
       "echo no",
       {"no\n"}},
      {"wg show qmesh 2>/dev/null | grep 'latest handshake' | awk '{print $3, $4, $5, $6}'", {""}},
      {"ping -c1 -W2 8.8.8.8 >/dev/null 2>&1 && echo yes || echo no", {"no\n"}},
      {"uci show network 2>/dev/null | grep '=interface' | grep -v loopback | grep -v lan | cut -d. -f2 | cut -d= -f1",
       {"wan\nqmesh\n  \nwg0\nwwan\n"}},
      {"uci get network.wan.proto 2>/dev/null", {"dhcp\n"}},
      {"uci get network.wan.metric 2>/dev/null", {"10\n"}},
      {"uci get network.wan.defaultroute 2>/dev/null", {"", 1}},
      {"ifstatus wan 2>/dev/null | jsonfilter -e '@[\"ipv4-address\"][0].address' 2>/dev/null", {"100.64.0.7\n"}},
      {"ifstatus wan 2>/dev/null | jsonfilter -e '@[\"route\"][0].nexthop' 2>/dev/null", {"100.64.0.1\n"}},
      {"ifstatus wan 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", {"true\n"}},
      {"uci get network.wg0.proto 2>/dev/null", {"wireguard\n"}},
      {"uci get network.wwan.proto 2>/dev/null", {"dhcp\n"}},
      {"uci get network.wwan.defaultroute 2>/dev/null", {"0\n"}},
      {"ifstatus wwan 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", {"True\n"}},
      {"iwinfo wlan0 scan 2>/dev/null || iwinfo radio0 scan 2>/dev/null", {scan}},
  };
}

TEST_F(Dashboard, ProbeOfTheRouter) {
  StartRouter();
  ASSERT_TRUE(router_->SetTable(ProbeTable()));
  Json cmd = Cmd("probe");
  // A probe has to work without a device id, unlike a deployment.
  cmd.erase("deviceId");
  auto s = Ws(Json::array({Json{{"send", base::ToJSON(cmd)}}, Json{{"recv_until", "done|error"}, {"timeout", 60}},
                           Json{{"close", 1000}}}));
  // Two progress lines, the result and the closing line. The client stops reading at the first
  // "done" or "error", so a failed probe ends the wait as well.
  ASSERT_EQ(s.messages.size(), 4u) << s.raw;
  EXPECT_EQ(base::ToJSON(s.messages[0]),
            fmt::format(R"({{"type":"output","stream":"stdout","line":"Connecting to root@{}:22...","exitCode":0}})",
                        pair_->addr_b()));
  EXPECT_EQ(base::ToJSON(s.messages[1]),
            R"({"type":"output","stream":"stdout","line":"SSH connected. Probing device...","exitCode":0})");
  // Of the listed names, qmesh, the blank line and wg0 (proto wireguard) are dropped, which leaves
  // wan and wwan. An unset defaultroute counts as true, while "0" makes it false for wwan. wwan
  // answers "True" with a capital and is reported as down, since only "true" counts. The machine
  // name "mips" is reported as "mipsle".
  EXPECT_EQ(base::ToJSON(s.messages[2]),
            R"J({"type":"probe_result","exitCode":0,"probe":{"model":"TP-Link Archer C7 v5","firmware":"5.15.137",)J"
            R"J("arch":"mipsle","lanIp":"192.168.1.1","lanMask":"255.255.255.0","defaultGw":"100.64.0.1",)J"
            R"J("wanInterfaces":[{"name":"wan","proto":"dhcp","ip":"100.64.0.7","gateway":"100.64.0.1","metric":"10",)J"
            R"J("up":true,"defaultRoute":true},{"name":"wwan","proto":"dhcp","ip":"","gateway":"","metric":"",)J"
            R"J("up":false,"defaultRoute":false}],"wifiNetworks":[{"ssid":"HomeNet","bssid":"","channel":6,)J"
            R"J("signal":-45,"encryption":"WPA2 PSK (CCMP)"},{"ssid":"Guest","bssid":"","channel":0,"signal":-80,)J"
            R"J("encryption":"none"}],"warnings":["WireGuard not detected on this device",)J"
            R"J("Device has no internet access"],"hasWireguard":false,"hasInternet":false,"uptime":"3 days"}})J");
  EXPECT_EQ(base::ToJSON(s.messages[3]),
            R"({"type":"done","line":"Probe complete. Found 2 WAN interfaces, 2 WiFi networks.","exitCode":0})");
  // The key it met is kept in the service's data directory.
  EXPECT_NE(base::ReadFile(root_ + "/pd/Quillmesh/known_hosts").value_or("").find(fmt::format("[{}]:22 ", pair_->addr_b())),
            std::string::npos);
  // An empty router: nulls for the lists, both warnings.
  ASSERT_TRUE(router_->SetTable({}));
  // With no table the commands yield nothing useful, yet the probe still ends with a result
  // instead of an error.
  auto e = Ws(Json::array({Json{{"send", base::ToJSON(cmd)}}, Json{{"recv_until", "done|error"}, {"timeout", 60}}}));
  ASSERT_EQ(e.Of("probe_result").size(), 1u) << e.raw;
  const Json probe = e.Of("probe_result")[0]["probe"];
  EXPECT_TRUE(probe["wanInterfaces"].is_null());
  EXPECT_TRUE(probe["wifiNetworks"].is_null());
  // An unknown architecture is left out of the result, whereas the empty lists are present as
  // null; a page has to handle both forms.
  EXPECT_FALSE(probe.contains("arch"));
  EXPECT_EQ(probe["warnings"], Json::array({"WireGuard not detected on this device", "Device has no internet access"}));
  EXPECT_EQ(e.Of("done")[0]["line"], "Probe complete. Found 0 WAN interfaces, 0 WiFi networks.");
}

TEST_F(Dashboard, ProbeFailures) {
  StartRouter();
  ASSERT_TRUE(router_->SetTable(ProbeTable()));
  // The valid command that the two failing ones are copied from, so each differs from it in a
  // single field.
  Json probe = Cmd("probe");
  Json wrong = probe;
  wrong["sshPass"] = "not-the-password";
  Json off_link = probe;
  // An address outside the subnet that namespace a shares with the router.
  off_link["targetHost"] = "198.19.200.1";
  // The good probe comes last on purpose: it shows that the earlier failures do not block the
  // router, and its success means that the router's key is known before the key changes below.
  auto seen = WsMany({{std::nullopt, Json::array({Json{{"send", base::ToJSON(wrong)}},
                                                  Json{{"recv_until", "done|error"}, {"timeout", 90}}})},
                      {std::nullopt, Json::array({Json{{"send", base::ToJSON(off_link)}},
                                                  Json{{"recv_until", "done|error"}, {"timeout", 30}}})},
                      {std::nullopt, Json::array({Json{{"send", base::ToJSON(probe)}},
                                                  Json{{"recv_until", "done|error"}, {"timeout", 60}}})}});
  // A refused password: three attempts, the retries on stderr.
  const auto& w = seen[0];
  ASSERT_EQ(w.Of("error").size(), 1u) << w.raw;
  EXPECT_TRUE(w.Of("error")[0]["error"].get<std::string>().starts_with("SSH connection failed: ")) << w.raw;
  // The prefix must appear once; it would be doubled if both the retry loop and its caller added
  // it.
  EXPECT_FALSE(w.Of("error")[0]["error"].get<std::string>().starts_with("SSH connection failed: SSH connection failed"));
  int retries = 0;
  for (const auto& m : w.Of("output"))
    if (m["line"].get<std::string>().starts_with("Connection attempt")) {
      EXPECT_EQ(m["stream"], "stderr");
      ++retries;
    }
  // Three attempts announce two retries, because the first attempt prints no such line.
  EXPECT_EQ(retries, 2) << w.raw;
  // Off the local networks: the check's message, nothing dialled.
  ASSERT_EQ(seen[1].messages.size(), 1u) << seen[1].raw;
  // The single message is the error itself: not even the "Connecting" line comes first, as the
  // address check precedes it.
  EXPECT_EQ(seen[1].messages[0]["type"], "error");
  EXPECT_NE(seen[1].messages[0]["error"].get<std::string>().find("198.19.200.1"), std::string::npos);
  EXPECT_EQ(seen[2].Of("probe_result").size(), 1u) << seen[2].raw;

  // A changed host key is refused.
  ASSERT_TRUE(router_->Restart({22}, "ed25519", /*new_key=*/true));
  // The new router could answer a probe in full, so the missing probe_result further down is due
  // to the changed key and not to a router without answers.
  ASSERT_TRUE(router_->SetTable(ProbeTable()));
  auto changed = Ws(Json::array({Json{{"send", base::ToJSON(probe)}}, Json{{"recv_until", "done|error"}, {"timeout", 90}}}));
  ASSERT_EQ(changed.Of("error").size(), 1u) << changed.raw;
  EXPECT_NE(changed.Of("error")[0]["error"].get<std::string>().find("host key for"), std::string::npos) << changed.raw;
  EXPECT_TRUE(changed.Of("probe_result").empty());
  // Covers the client's view of the four connections and the service's log, including the attempt
  // that used the right password.
  for (const auto& text : {w.raw, seen[1].raw, seen[2].raw, changed.raw, Log()})
    EXPECT_EQ(text.find(SSHRouter::kPassword), std::string::npos);
}

// One script and how its run must look to the page. A script that fails still ends in "done" with
// its exit code; "error" is left for runs that could not be carried out.
struct DeployCase {
  std::string name;
  std::string script;
  std::vector<std::string> lines;  // "stdout: ..." / "stderr: ...", in order
  std::string final_type, final_text;
  int exit_code;
};

TEST_F(Dashboard, DeploymentEndings) {
  StartRouter();
  const std::string restart = "Config applied. Restarting network";
  // 143 is 128 plus 15, the number of SIGTERM. The two restart cases differ only in what follows
  // the line: an exit status that arrives in time is reported as a failure even after a restart,
  // while silence is taken for the router's network going down and counts as success.
  const std::vector<DeployCase> cases = {
      {"exit 0", "echo one\necho two >&2\nexit 0\n", {"stdout: one", "stderr: two"}, "done",
       "Setup completed successfully.", 0},
      {"exit 2", "echo failing\nexit 2\n", {"stdout: failing"}, "done", "Setup failed with exit code 2", 2},
      {"killed by TERM", "echo bye\nkill -TERM $$\n", {"stdout: bye", "stderr: Terminated"}, "done",
       "Setup failed with exit code 143", 143},
      {"restart line then exit 2", "echo '" + restart + "'\nexit 2\n", {"stdout: " + restart}, "done",
       "Setup failed with exit code 2", 2},
      {"restart line then a silent router", "echo '" + restart + "'\nsleep 20\n", {"stdout: " + restart}, "done",
       "Setup completed. SSH disconnected due to network config change.", 0},
  };
  const std::string url = cp_->URL() + "/setup.sh";
  for (const auto& c : cases) {
    auto st = testsupport::InNetns(pair_->a(), [&] {
      // Starts each case from a reset control plane, so the one request counted at the end belongs
      // to this case.
      ASSERT_TRUE(cp_->Reset());
      ASSERT_TRUE(cp_->Script(base::Json{{"method", "POST"}, {"path", "/setup.sh"}, {"body", c.script}}));
    });
    ASSERT_TRUE(st);
    Json cmd = Cmd("deploy");
    cmd["scriptUrl"] = url;
    // The body as the page wrote it, spacing and number form included.
    std::string text = base::ToJSON(cmd);
    // Inserted as text just before the closing brace. Adding it through Json would rewrite it,
    // losing the space after the comma and turning 1.50 into 1.5, and the check on the forwarded
    // body would have nothing to detect.
    text.insert(text.size() - 1, R"(,"scriptBody":{"agent_token":"tok", "n":1.50})");
    auto s = Ws(Json::array({Json{{"send", text}}, Json{{"recv_until", "done|error"}, {"timeout", 60}}}));
    ASSERT_FALSE(s.messages.empty()) << c.name << s.raw;
    const auto texts = s.Texts();
    // The four progress lines that precede any output of the script. The size is that of the
    // script as served: "echo failing", "exit 2" and their two line ends make 20 bytes.
    const std::vector<std::string> head = {fmt::format("Connecting to root@{}:22...", pair_->addr_b()),
                                           "Fetching setup script from Quillmesh...",
                                           fmt::format("Script fetched ({} bytes)", c.script.size()),
                                           "SSH connected. Running setup script..."};
    // Four head lines and a final one at the least, which keeps the iterators below within range.
    ASSERT_GE(texts.size(), head.size() + 1) << c.name << s.raw;
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4), head) << c.name << s.raw;
    std::vector<std::string> router_lines;
    // From the fifth message up to, but not including, the last, which is the final "done". The
    // stream name is put in front so that one comparison covers both the text and which stream it
    // came from.
    for (size_t i = 4; i + 1 < s.messages.size(); ++i)
      router_lines.push_back(s.messages[i]["stream"].get<std::string>() + ": " + s.messages[i]["line"].get<std::string>());
    EXPECT_EQ(router_lines, c.lines) << c.name << s.raw;
    const Json& last = s.messages.back();
    EXPECT_EQ(last["type"], c.final_type) << c.name;
    EXPECT_EQ(last.value("line", ""), c.final_text) << c.name << s.raw;
    EXPECT_EQ(last["exitCode"], c.exit_code) << c.name;
    if (c.name == "restart line then a silent router") {
      // The router sleeps 20 s after its restart line; the service waits 1.5 s.
      ASSERT_GE(s.at.size(), 2u);
      // Measures the gap between the last two messages by the client's clock. It should be near
      // 1.5 s; 10 s leaves room for a slow machine and is still well under the 20 s that waiting
      // for the script would take.
      EXPECT_LT(s.at.back() - s.at[s.at.size() - 2], 10.0) << "the wait after the restart line is bounded" << s.raw;
    }
    std::vector<tests::RecordedRequest> reqs;
    (void)testsupport::InNetns(pair_->a(), [&] { reqs = cp_->Requests().value_or(reqs); });
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    // Compared byte for byte with the text inserted above.
    EXPECT_EQ(reqs[0].body, R"({"agent_token":"tok", "n":1.50})") << "the body goes as the page wrote it";
    EXPECT_EQ(s.raw.find(c.script), std::string::npos) << "the script is not sent back";
    EXPECT_EQ(s.raw.find(SSHRouter::kPassword), std::string::npos);
  }
  EXPECT_EQ(Log().find(SSHRouter::kPassword), std::string::npos);
}

// Five deployments that must end before the router is contacted, each with the exact lines the
// page sees.
TEST_F(Dashboard, DeploymentRefusalsBeforeTheRouter) {
  StartRouter();
  auto st = testsupport::InNetns(pair_->a(), [&] {
    ASSERT_TRUE(cp_->Script(base::Json{{"method", "POST"}, {"path", "/setup.sh"}, {"status", 404}, {"body", "gone"}}));
  });
  ASSERT_TRUE(st);
  // Builds the steps for one deployment; nullopt leaves scriptUrl out of the command altogether.
  auto with_url = [&](std::optional<std::string> url) {
    Json c = Cmd("deploy");
    if (url) c["scriptUrl"] = *url;
    return Json::array({Json{{"send", base::ToJSON(c)}}, Json{{"recv_until", "done|error"}, {"timeout", 60}}});
  };
  const std::string port = cp_->URL().substr(cp_->URL().rfind(':') + 1);
  // In order: no URL, the control plane's own address answering 404, the same address over plain
  // http, another host, and the name localhost in place of 127.0.0.1. The last reaches the same
  // machine and port, which shows that the address is compared as written and not by where it
  // leads.
  auto seen = WsMany({{std::nullopt, with_url(std::nullopt)},
                      {std::nullopt, with_url(cp_->URL() + "/setup.sh")},
                      {std::nullopt, with_url("http://127.0.0.1:" + port + "/setup.sh")},
                      {std::nullopt, with_url("https://" + pair_->addr_b() + ":22/")},
                      {std::nullopt, with_url("https://localhost:" + port + "/setup.sh")}});
  const std::string connecting = fmt::format("Connecting to root@{}:22...", pair_->addr_b());
  const std::string fetching = "Fetching setup script from Quillmesh...";
  const std::string not_cp = "error: Failed to fetch script: script URL is not an https address of the control plane";
  // The "Connecting" line appears in all five although nothing is dialled yet: it announces the
  // deployment, and the script is fetched before the SSH connection is made.
  const std::vector<std::vector<std::string>> want = {
      {connecting, "error: No script URL provided"},
      {connecting, fetching, "error: Failed to fetch script: API returned 404: gone"},
      {connecting, fetching, not_cp},
      {connecting, fetching, not_cp},
      {connecting, fetching, not_cp},
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(seen[i].Texts(), want[i]) << i << "\n" << seen[i].raw;
  std::vector<tests::RecordedRequest> reqs;
  (void)testsupport::InNetns(pair_->a(), [&] { reqs = cp_->Requests().value_or(reqs); });
  // Out of the five, just the 404 case gets as far as sending a request.
  EXPECT_EQ(reqs.size(), 1u) << "only the control plane's own address is asked";
  EXPECT_EQ(router_->Log().find("Connection from"), std::string::npos) << "no deployment reached the router";
}

// A real browser: a page served from http://localhost pings, probes the
// router and reads the subnets; the same page from another origin gets
// neither the socket nor the subnets.
TEST_F(Dashboard, HeadlessChromium) {
  if (!base::FileExists("/usr/bin/chromium")) QMESH_SKIP_MISSING() << "chromium is not installed (scripts/packages.d/40-router.txt)";
  StartRouter();
  ASSERT_TRUE(router_->SetTable(ProbeTable()));
  // Computes the base64 SHA-256 of the certificate's public key, the form Chromium expects in its
  // list of keys whose certificate errors it ignores. This lets the browser accept the service's
  // certificate without installing it anywhere.
  auto spki = testsupport::RunIn(
      "", {"sh", "-c",
           "openssl x509 -pubkey -noout -in '" + Cert() +
               "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"});
  ASSERT_TRUE(spki.ok()) << spki.output;
  const std::string hash = base::TrimSpaceCopy(spki.output);
  // The page server's output file, read below as one JSON report per line and per visit.
  const std::string reports = root_ + "/reports";
  auto server = NsProcess::Start(pair_->a(), {"python3", QMESH_PAGESERVER_PY, "8765", reports});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(Eventually([&] { return (*server)->Output().find("ready") != std::string::npos; }, 30s))
      << (*server)->Output();

  // Opens the page from the given host in a new browser and returns what it reported, or null on
  // failure. n counts the visits from 1 and picks line n of the reports, so visits must be made in
  // order and none may be skipped. It uses EXPECT and early returns because ASSERT cannot be used
  // in a function that returns a value.
  auto visit = [&](const std::string& host, int n) -> Json {
    // A separate profile for each visit, so that nothing cached by the first can affect the
    // second; Chromium also honours the key list only when a user data directory is given.
    const std::string profile = root_ + "/chromium-" + std::to_string(n);
    std::filesystem::create_directories(profile);
    const std::string url = fmt::format("http://{}:8765/page.html?router={}&pw={}", host, pair_->addr_b(),
                                        SSHRouter::kPassword);
    auto b = NsProcess::Start(pair_->a(), {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                           "--no-first-run", "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync",
                                           "--user-data-dir=" + profile,
                                           "--ignore-certificate-errors-spki-list=" + hash, url});
    EXPECT_TRUE(b) << b.error().message();
    if (!b) return Json();
    // Reads the file again on each call, since the report is written while the test is waiting.
    auto lines = [&] {
      auto text = base::ReadFile(reports).value_or("");
      return base::Split(base::TrimSpace(text), "\n");
    };
    // The size check comes first and guards the index. The check for an empty line covers a report
    // file that is still empty or missing, which could otherwise pass as one line.
    const bool got = Eventually([&] { return lines().size() >= static_cast<size_t>(n) && !lines()[n - 1].empty(); }, 120s);
    (*b)->Stop(5s);
    EXPECT_TRUE(got) << (*b)->Output();
    if (!got) return Json();
    auto j = base::ParseJSON(lines()[n - 1]);
    EXPECT_TRUE(j) << lines()[n - 1];
    return j ? *j : Json();
  };

  const Json local = visit("localhost", 1);
  ASSERT_TRUE(local.is_object());
  EXPECT_EQ(local["origin"], "http://localhost:8765");
  ASSERT_TRUE(local.contains("interfaces")) << local.dump();
  const std::string mine = pair_->addr_a() + "/24";
  bool found = false;
  for (const auto& s : local["interfaces"]["subnets"]) found = found || s == mine;
  EXPECT_TRUE(found) << local.dump();
  ASSERT_TRUE(local.contains("messages")) << local.dump();
  const auto& msgs = local["messages"];
  // At least the pong, the probe result and the closing line; progress lines come on top, so the
  // result is searched for instead of taken by position.
  ASSERT_GE(msgs.size(), 3u) << local.dump();
  EXPECT_EQ(msgs[0]["line"], "pong");
  bool probed = false;
  for (const auto& m : msgs) probed = probed || m["type"] == "probe_result";
  EXPECT_TRUE(probed) << local.dump();
  EXPECT_EQ(msgs[msgs.size() - 1]["line"], "Probe complete. Found 2 WAN interfaces, 2 WiFi networks.");

  // The same page and server, but a host outside the accepted origins. It is still a loopback
  // address, so the refusal rests on the origin and not on where the connection comes from.
  const Json other = visit("127.0.0.2", 2);
  ASSERT_TRUE(other.is_object());
  EXPECT_EQ(other["origin"], "http://127.0.0.2:8765");
  EXPECT_TRUE(other.contains("interfacesError")) << other.dump();
  EXPECT_FALSE(other.contains("interfaces")) << other.dump();
  // No open event was seen, so the socket was refused during the handshake; browsers report that
  // to a page as close code 1006.
  EXPECT_FALSE(other.contains("opened")) << other.dump();
  EXPECT_EQ(other["closeCode"], 1006);
  EXPECT_NE(Log().find("Rejected WebSocket from origin: http://127.0.0.2:8765\n"), std::string::npos) << Log();
  (*server)->Stop();
}

// A service whose socket writes wait 1.5 s at most and that runs one
// command at a time.
class DashboardStalledPage : public Dashboard {
 protected:
  // Handed to the service by SetUp before it starts. With a single place, one running deployment
  // is enough to make any further command fail, so the test can watch the place being taken and
  // freed.
  std::map<std::string, std::string> ExtraEnv() const override {
    return {{"QMESH_TEST_DASHBOARD_WRITE_TIMEOUT_MS", "1500"}, {"QMESH_TEST_DASHBOARD_MAX_COMMANDS", "1"}};
  }
};

// A page that starts a deployment whose router prints without end, then
// stops reading: its socket is closed once a write misses the deadline, the
// deployment ends with it, and its place is free for the next command.
TEST_F(DashboardStalledPage, SocketClosesAndItsCommandEnds) {
  StartRouter();
  // Long lines in an endless loop fill the socket buffers quickly once the page stops reading.
  const std::string filler(200, 'x');
  auto st = testsupport::InNetns(pair_->a(), [&] {
    ASSERT_TRUE(cp_->Script(
        base::Json{{"method", "POST"}, {"path", "/setup.sh"}, {"body", "while :; do echo " + filler + "; done\n"}}));
  });
  ASSERT_TRUE(st);
  Json deploy = Cmd("deploy");
  deploy["scriptUrl"] = cp_->URL() + "/setup.sh";
  // Serves as a cheap question about the place: it is refused as busy while the deployment runs,
  // and otherwise fails at once on the subnet check without dialling.
  const Json off_link = Json{{"action", "probe"}, {"targetHost", "198.19.200.1"}};
  const std::string busy = "Too many commands in progress";
  // The five messages are the four progress lines and the first router output, so the script is
  // known to be running before the second command is sent. The small receive buffer makes the
  // service's writes block soon after the stall begins. The steps may take 60 + 60 + 120 s, which
  // is why the client gets 240 s instead of the default 120.
  auto s = WsMany({{std::nullopt, Json::array({Json{{"send", base::ToJSON(deploy)}}, Json{{"recv", 5}, {"timeout", 60}},
                                               // The deployment holds the one place.
                                               Json{{"send", base::ToJSON(off_link)}},
                                               Json{{"recv_until", "error"}, {"quiet", true}, {"timeout", 60}},
                                               Json{{"stall", true}, {"timeout", 120}}})}},
                  240s, {"--rcvbuf", "4096"})[0];
  // The five messages and the refusal. The raw text is cut for the failure message, as the router
  // prints without end.
  ASSERT_GE(s.messages.size(), 6u) << s.raw.substr(0, 4000);
  EXPECT_EQ(s.messages[3]["line"], "SSH connected. Running setup script...");
  EXPECT_EQ(s.messages[4]["line"], filler) << "the router's output streams";
  ASSERT_EQ(s.Of("error").size(), 1u);
  EXPECT_EQ(s.Of("error")[0]["error"], busy);
  // The stall must end because the service closed the socket; the time-out flag checked next would
  // mean that it ran its full 120 s instead.
  EXPECT_TRUE(s.closed) << "the socket of a page that reads nothing is closed";
  EXPECT_FALSE(s.timeout);

  // The deployment ended with its socket: a new command gets the place.
  std::string answer;
  const Json ask = Json::array({Json{{"send", base::ToJSON(off_link)}}, Json{{"recv", 1}, {"timeout", 30}}});
  EXPECT_TRUE(Eventually(
      [&] {
        // Asks over a new socket on each try, because the deployment may need a moment to end
        // after its socket has closed.
        auto again = Ws(ask);
        answer = again.messages.empty() ? again.raw : again.messages[0].value("error", "");
        // The subnet message shows that the command got past the limit; while the place is still
        // held the answer is the busy text, and the loop tries again.
        return answer.starts_with("no local network interface is in the same subnet as 198.19.200.1");
      },
      60s, 200ms))
      << answer;
}

}  // namespace
}  // namespace qmesh
