/*
 * Drives the control-plane client against a fake server over HTTPS and checks both what the caller
 * gets back and what was really sent. A client test first sets the server's state or scripts its
 * next answer, then makes the call, then reads the recorded requests for path, headers and body.
 * The script has to be in place before the call it is meant for. The URL rule and the
 * register-token files need no server: those tests vary an environment variable and the files in a
 * temporary directory instead.
 */
#include "client/internal/agentapi/agentapi.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/strings.h"
#include "tests/fakes/controlplane_gtest.h"

namespace qmesh::agentapi {
namespace {

using base::Json;
using tests::FakeControlPlane;
using namespace std::chrono_literals;

// Reduces a Result<T> to its Status so that calls with different answer types fit one
// std::function<Status()> column. The value is dropped, but the error passes through whole, so its
// message can still be compared.
template <typename T>
Status Drop(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The base class supplies the control plane. The context here has no deadline, so a slow call is
// ended by the client's own time-out unless a test derives a shorter context.
class AgentClientTest : public tests::ControlPlaneTest {
 protected:
  // A client trusting the test control plane's authority alone.
  Client NewClient(std::chrono::milliseconds timeout = 10s) {
    // The two extra slashes must be trimmed by New: a later test compares ServerURL() with the
    // plain URL, and the recorded paths are expected to start with a single "/".
    return New(cp_->URL() + "//", "quillmesh-daemon/1.2.3.4", timeout, cp_->CAFile());
  }

  base::Context ctx_ = base::Context::Background();
};

// The type match is exact and case-sensitive: "Device" takes the ordinary path just as the empty
// type does, which is why that row carries the ordinary token.
TEST_F(AgentClientTest, RegisterChoosesThePathByTokenType) {
  Client c = New("", "qmesh-cli/1.0", 10s, cp_->CAFile());  // the token's server is used, not the client's
  struct Case {
    const char* type;
    const char* token;
    const char* path;
  } cases[] = {{"device", "dev-token-1", "/api/agent/device-register"},
               {"Device", "reg-token-1", "/api/agent/register"},
               {"", "reg-token-1", "/api/agent/register"}};
  for (const auto& k : cases) {
    // Trailing slashes in the token's server have to go as well; left in place, the recorded path
    // would begin "////api" and miss the expected one.
    RegisterToken tok{cp_->URL() + "///", k.token, k.type, "/x"};
    // The token in the request is a decoy. Register replaces it with the one from the register
    // token, as the body check below shows with "dev-token-1".
    RegisterReq req{"ignored", "pubkey", "1.0", {"screenshare"}};
    auto r = c.Register(ctx_, &tok, req);
    ASSERT_TRUE(r) << k.type << ": " << r.error().message();
    EXPECT_EQ(r->AgentID, "agent-1");
    EXPECT_EQ(r->AgentToken, "agent-token-1");
    EXPECT_EQ(r->DeviceSecret, "device-secret-1");
    EXPECT_EQ(r->WgConfig.Address, "10.10.0.2/32");
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The calls ran one after another, so request i belongs to case i.
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, cases[i].path);
    // The agent token is only handed out in the answer to registration, so there is none to send
    // yet.
    EXPECT_FALSE(reqs[i].Header("Authorization"));
    EXPECT_EQ(reqs[i].Header("User-Agent"), "qmesh-cli/1.0");
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
  }
  // Compared as text, so the key order counts too; it follows the order of the RegisterReq table
  // in records.cpp.
  EXPECT_EQ(reqs[0].body, R"({"token":"dev-token-1","pubkey":"pubkey","version":"1.0","capabilities":["screenshare"]})");

  // A null register token is answered with an error, not dereferenced.
  auto none = c.Register(ctx_, nullptr, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agentapi: register token is required");
}

TEST_F(AgentClientTest, ConfigHeartbeatAndRotation) {
  // The fake's own state uses snake_case names, but the rule inside it is already in wire form,
  // with the keys the FirewallRule table decodes.
  ASSERT_TRUE(cp_->SetState({{"config_version", 9},
                             {"rotate_key_required", true},
                             {"rotation_token", "rot-1"},
                             {"rotation_url", "/api/agent/rotate-key"},
                             {"firewall_rules", Json::array({{{"ruleId", "r1"}, {"port", 22}, {"proto", "tcp"}}})}}));
  Client c = NewClient();
  EXPECT_EQ(c.ServerURL(), cp_->URL());

  auto cfg = c.GetConfig(ctx_, "agent-token-1");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ConfigVersion, 9);
  ASSERT_EQ(cfg->FirewallRules.size(), 1u);
  EXPECT_EQ(cfg->FirewallRules[0].Port, 22);

  HeartbeatReq hb;
  hb.PublicKey = "old-pub";
  // Reports version 1 while the server is at 9, so the 9 checked in the answer can't be an echo of
  // the request.
  hb.ConfigVersion = 1;
  auto resp = c.Heartbeat(ctx_, "agent-token-1", hb);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->ConfigVersion, 9);
  EXPECT_TRUE(resp->RotateKeyRequired);
  EXPECT_EQ(resp->RotationToken, "rot-1");

  // The path without its leading "/" gets one.
  auto rot = c.RotateKey(ctx_, "agent-token-1", "api/agent/rotate-key", resp->RotationToken, "new-pub");
  ASSERT_TRUE(rot) << rot.error().message();
  EXPECT_EQ(rot->Status, "accepted");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/agent/config");
  // A GET carries no body, so no content type is announced for one.
  EXPECT_FALSE(reqs[0].Header("Content-Type"));
  EXPECT_EQ(reqs[1].path, "/api/agent/heartbeat");
  // Only the two members that were set appear; the heartbeat table leaves out every empty one.
  EXPECT_EQ(reqs[1].body, R"({"publicKey":"old-pub","configVersion":1})");
  EXPECT_EQ(reqs[2].path, "/api/agent/rotate-key");
  EXPECT_EQ(reqs[2].body, R"({"rotationToken":"rot-1","newPublicKey":"new-pub"})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer agent-token-1");
    EXPECT_EQ(r.Header("User-Agent"), "quillmesh-daemon/1.2.3.4");
  }
}

TEST_F(AgentClientTest, ArgumentChecksComeBeforeAnyRequest) {
  Client c = NewClient();
  // Shares the authority file with the good client, so the empty server URL is what makes its
  // calls fail.
  Client noServer = New("", "", 1s, cp_->CAFile());
  // Each row breaks one argument only. The table therefore doesn't settle which check speaks first
  // when several would fail.
  struct Case {
    std::function<Status()> call;
    const char* want;
  } cases[] = {
      {[&] { return Drop(c.GetConfig(ctx_, "")); }, "agentapi: getconfig requires an agent token"},
      {[&] { return Drop(noServer.GetConfig(ctx_, "t")); }, "agentapi: client has no server URL"},
      {[&] { return Drop(c.Heartbeat(ctx_, "", {})); }, "agentapi: heartbeat requires an agent token"},
      {[&] { return Drop(noServer.Heartbeat(ctx_, "t", {})); },
       "agentapi: client has no server URL"},
      {[&] { return Drop(c.RotateKey(ctx_, "", "/x", "r", "k")); },
       "agentapi: rotate-key requires an agent token"},
      {[&] { return Drop(noServer.RotateKey(ctx_, "t", "/x", "r", "k")); },
       "agentapi: client has no server URL"},
      {[&] { return Drop(c.RotateKey(ctx_, "t", "", "r", "k")); },
       "agentapi: rotation URL is required"},
      {[&] { return Drop(c.RotateKey(ctx_, "t", "https://evil.example/rotate", "r", "k")); },
       "agentapi: rotation URL must be a relative path, got \"https://evil.example/rotate\""},
  };
  for (const auto& k : cases) {
    auto st = k.call();
    ASSERT_FALSE(st) << k.want;
    EXPECT_EQ(st.error().message(), k.want);
  }
  // Proves that the refusals happen locally: no token, not even one meant for a foreign rotation
  // URL, has left the client.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(AgentClientTest, RotationPathStaysOnTheConfiguredServer) {
  Client c = NewClient();
  // The state holds the same rotation token that the call sends, so a mismatch there is not what
  // makes the call fail.
  ASSERT_TRUE(cp_->SetState({{"rotation_token", "rot-1"}}));
  // A protocol-relative path would name another host if it were resolved.
  const std::string other = cp_->OtherURL().substr(std::string("https:").size());  // "//127.0.0.2:port"
  auto rot = c.RotateKey(ctx_, "agent-token-1", other + "/api/agent/rotate-key", "rot-1", "k");
  ASSERT_FALSE(rot);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].listener, "main");
  // The foreign host ends up as plain text inside the path on the main listener. Dropping the two
  // slashes and testing only the end leaves open how many slashes the client sends before it.
  EXPECT_TRUE(reqs[0].path.ends_with(other.substr(2) + "/api/agent/rotate-key")) << reqs[0].path;
}

// The rows fix where the text comes from: "error" wins over "message", "message" stands in when
// "error" is absent, and an empty, non-JSON or mistyped body leaves the status alone. No such body
// turns the failure into a decode error.
TEST_F(AgentClientTest, FailingAnswersBecomeAPIErrors) {
  Client c = NewClient();
  struct Case {
    int status;
    Json script;  // body part of the script
    const char* text;
    const char* code;
  } cases[] = {
      {401, {{"json", {{"error", "token revoked"}, {"code", "revoked"}, {"message", "ignored"}}}},
       "agentapi: HTTP 401: token revoked", "revoked"},
      {401, {{"json", {{"message", "only a message"}}}}, "agentapi: HTTP 401: only a message", ""},
      {401, {{"body", ""}}, "agentapi: HTTP 401", ""},
      {401, {{"body", "<html>denied</html>"}}, "agentapi: HTTP 401", ""},
      {403, {{"json", {{"error", 5}}}}, "agentapi: HTTP 403", ""},
      {500, {{"json", {{"error", "internal"}, {"code", "e500"}}}}, "agentapi: HTTP 500: internal", "e500"},
  };
  for (const auto& k : cases) {
    // Works on a copy because the table row is const and the path, status and count still have to
    // be added.
    Json s = k.script;
    s["path"] = "/api/agent/heartbeat";
    s["status"] = k.status;
    // One use per script, so an answer can't linger and serve the next row.
    s["times"] = 1;
    Script(s);
    auto r = c.Heartbeat(ctx_, "agent-token-1", {});
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().message(), k.text);
    const APIError* e = AsAPIError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, k.status);
    EXPECT_EQ(e->Code, k.code);
  }
  // The built-in 401 of a wrong token, found through a wrap.
  auto r = c.GetConfig(ctx_, "wrong");
  ASSERT_FALSE(r);
  // AsAPIError has to look through causes, since callers add their own context to an error before
  // anyone asks for its status.
  const Error wrapped = Wrap(r.error(), "fetching config");
  ASSERT_NE(AsAPIError(wrapped), nullptr);
  EXPECT_EQ(AsAPIError(wrapped)->StatusCode, 401);
  EXPECT_EQ(r.error().message(), "agentapi: HTTP 401: invalid agent token");
}

TEST_F(AgentClientTest, AnswersAreLimitedTo4MiB) {
  Client c = NewClient();
  // Just under the limit still decodes; just over it is an error, never a partial record.
  Script({{"path", "/api/agent/config"}, {"times", 1}, {"oversize", kMaxResponseBytes}});
  auto fits = c.GetConfig(ctx_, "agent-token-1");
  EXPECT_TRUE(fits) << fits.error().message();
  Script({{"path", "/api/agent/config"}, {"times", 1}, {"oversize", kMaxResponseBytes + 1}});
  // The limit is 4 << 20, which is the 4194304 named in the message.
  auto big = c.GetConfig(ctx_, "agent-token-1");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "decode response: response body exceeds 4194304 bytes");
  // The failure arose while reading the body, not from a failing status, so there is no APIError
  // to find.
  EXPECT_EQ(AsAPIError(big.error()), nullptr);
  // An oversized failing answer keeps its status and says nothing more.
  Script({{"path", "/api/agent/config"}, {"times", 1}, {"status", 500}, {"oversize", 5 << 20}});
  auto bigErr = c.GetConfig(ctx_, "agent-token-1");
  // 5 << 20 is 5242880 bytes, over the limit, yet the caller still learns of the 500 and not of a
  // decoding problem.
  ASSERT_FALSE(bigErr);
  EXPECT_EQ(bigErr.error().message(), "agentapi: HTTP 500");
}

TEST_F(AgentClientTest, BadJSONSlowAnswersAndTransportFailures) {
  Client c = NewClient(700ms);
  Script({{"path", "/api/agent/heartbeat"}, {"times", 1}, {"body", "{not json"}});
  auto bad = c.Heartbeat(ctx_, "agent-token-1", {});
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows is the parser's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("decode response: ")) << bad.error().message();

  // A string where the HeartbeatResp table expects an integer. The message names the record as
  // passed to Decode and the wire key, not the C++ member.
  Script({{"path", "/api/agent/heartbeat"}, {"times", 1}, {"json", {{"configVersion", "x"}}}});
  auto mistyped = c.Heartbeat(ctx_, "agent-token-1", {});
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(),
            "decode response: json: cannot unmarshal string into Go struct field HeartbeatResp.configVersion of type int");

  Script({{"path", "/api/agent/heartbeat"}, {"times", 1}, {"delay_ms", 3000}, {"json", Json::object()}});
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = c.Heartbeat(ctx_, "agent-token-1", {});
  ASSERT_FALSE(slow);
  // The bound lies between the client's 700 ms and the server's 3000 ms delay, so it holds only if
  // the client gave up by itself, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(slow.error().Is(platform::httpclient::ErrClientTimeout)) << slow.error().message();
  EXPECT_TRUE(slow.error().message().starts_with("http request: Post \"" + cp_->URL() + "/api/agent/heartbeat\": "))
      << slow.error().message();

  // The caller's deadline cuts the call short too.
  Script({{"path", "/api/agent/heartbeat"}, {"times", 1}, {"delay_ms", 3000}, {"json", Json::object()}});
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, 300ms);
  // This client allows 10 s, so the 300 ms context is what ends the call, and the error is the
  // context's deadline instead of the client time-out.
  auto cut = New(cp_->URL(), "", 10s, cp_->CAFile()).Heartbeat(short_ctx, "agent-token-1", {});
  // Called after the answer is in; earlier it would turn the expected deadline error into a
  // cancellation.
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrDeadlineExceeded)) << cut.error().message();

  // Certificate checks stay on: a client that does not trust the test authority fails.
  auto untrusted = New(cp_->URL(), "", 5s).GetConfig(ctx_, "agent-token-1");
  // Without an authority file the system's store decides, and the handshake fails before there is
  // any HTTP status. The rest of the message is left open.
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("http request: Get ")) << untrusted.error().message();
}

TEST_F(AgentClientTest, RedirectsNeverCarryTheTokenToAnotherHost) {
  Client c = NewClient();
  Script({{"path", "/api/agent/config"}, {"times", 1}, {"redirect", cp_->OtherURL() + "/api/agent/config"}});
  auto r = c.GetConfig(ctx_, "agent-token-1");
  ASSERT_TRUE(r) << r.error().message();  // the other host answers {"other":true}
  // A redirect on the same origin keeps the token.
  Script({{"path", "/api/agent/config"}, {"times", 1}, {"redirect", "/api/agent/config?again=1"}});
  // The redirect leads back to the same path, so the script must be spent after one use or the
  // second hop would be redirected again.
  auto same = c.GetConfig(ctx_, "agent-token-1");
  ASSERT_TRUE(same) << same.error().message();
  auto reqs = Requests();
  // Two calls of two hops each: entries 0 and 2 are the redirected requests, 1 and 3 the ones that
  // followed.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].listener, "other");
  EXPECT_FALSE(reqs[1].Header("Authorization"));
  EXPECT_EQ(reqs[3].listener, "main");
  EXPECT_EQ(reqs[3].query, "again=1");
  EXPECT_EQ(reqs[3].Header("Authorization"), "Bearer agent-token-1");
}

TEST_F(AgentClientTest, ConnectionsAreReused) {
  Client c = NewClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Heartbeat(ctx_, "agent-token-1", {}));
  Client copy = c;  // copies share the HTTP client and its connections
  ASSERT_TRUE(copy.GetConfig(ctx_, "agent-token-1"));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The same peer port on each request means one TCP connection served them all, including the
  // copy's call.
  for (const auto& r : reqs) EXPECT_EQ(r.peer_port, reqs[0].peer_port);
}

TEST_F(AgentClientTest, ClientIsSharedAcrossThreads) {
  Client c = NewClient();
  std::vector<std::jthread> threads;
  // Atomic because the four threads count into it at once.
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (c.Heartbeat(ctx_, "agent-token-1", {})) ++ok;
      }
    });
  }
  // Destroying a jthread joins it, so this waits for all 4 x 5 calls. Without it the count could
  // be read too early, and ok would go out of scope while threads still used it.
  threads.clear();
  EXPECT_EQ(ok.load(), 20);
}

TEST(ValidateServerURL, HTTPSOnlyUnlessTheDevSwitchIsExactlyOne) {
  struct Case {
    const char* url;
    // nullopt runs the row with the variable unset, which differs from setting it to some other
    // text.
    std::optional<std::string> insecure;
    bool ok;
  } cases[] = {
      {"https://cp.example", std::nullopt, true},   {"  HTTPS://CP.example/ ", std::nullopt, true},
      {"http://cp.example", std::nullopt, false},    {"http://cp.example", "1", true},
      {"http://cp.example", "true", false},          {"http://cp.example", " 1", false},
      {"cp.example", std::nullopt, false},           {"", std::nullopt, false},
  };
  for (const auto& k : cases) {
    // Scoped to one pass of the loop, so no row sees the value of another.
    base::ScopedEnv env("QUILLMESH_DEV_INSECURE", k.insecure);
    auto st = ValidateServerURL(k.url);
    EXPECT_EQ(static_cast<bool>(st), k.ok) << k.url;
    if (!st) {
      EXPECT_EQ(st.error().message(),
                std::string("server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): ") +
                    base::GoQuote(k.url));
    }
  }
}

// Gives each test its own pair of token places under a temporary directory, so the machine's real
// files are never touched. The process ID in the name keeps test processes running side by side
// apart.
class RegisterTokenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qmesh-regtok-" + std::to_string(getpid()));
    // Only the user's directory is made. Neither token file exists until a test writes it, which
    // is the starting point of NoFilesNoTokenNoError.
    std::filesystem::create_directories(dir_ / "home/.quillmesh");
    places_ = {.system = (dir_ / "etc-token").string(), .home = (dir_ / "home").string()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string SysPath() { return (dir_ / "etc-token").string(); }
  std::string HomePath() { return (dir_ / "home/.quillmesh/register-token").string(); }
  // ASSERT_TRUE needs a function returning void, and a failure leaves this helper only, not the
  // calling test.
  void Write(const std::string& path, const std::string& text) { ASSERT_TRUE(base::WriteFile(path, text, 0600)); }

  std::filesystem::path dir_;
  RegisterTokenPlaces places_;
};

TEST_F(RegisterTokenFiles, PathsInOrder) {
  EXPECT_EQ(RegisterTokenPaths(places_), (std::vector<std::string>{SysPath(), HomePath()}));
  places_.home.clear();
  EXPECT_EQ(RegisterTokenPaths(places_), std::vector<std::string>{SysPath()});
  EXPECT_EQ(RegisterTokenPaths(RegisterTokenPlaces{}), std::vector<std::string>{"/etc/quillmesh/register-token"});
}

TEST_F(RegisterTokenFiles, NoFilesNoTokenNoError) {
  auto r = LoadRegisterToken(places_);
  ASSERT_TRUE(r) << r.error().message();
  // Two levels: the Result succeeded, and the optional inside it is empty. A missing file is not a
  // read failure.
  EXPECT_FALSE(*r);
}

TEST_F(RegisterTokenFiles, UnreadableFirstFileFallsThroughToTheSecond) {
  // A directory in the file's place fails to read even for root, which a file without read
  // permission would not.
  std::filesystem::create_directory(SysPath());  // exists but cannot be read as a file
  Write(HomePath(), R"({"server":"https://cp.example","token":"t1","type":"device","extra":true})");
  auto r = LoadRegisterToken(places_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->Server, "https://cp.example");
  EXPECT_EQ((*r)->Token, "t1");
  EXPECT_EQ((*r)->Type, "device");
  EXPECT_EQ((*r)->Path, HomePath());
}

TEST_F(RegisterTokenFiles, OnlyUnusableFilesGiveTheLastReadFailure) {
  std::filesystem::create_directory(SysPath());
  Write(HomePath(), R"({"server":"https://cp.example"})");  // no token: skipped silently
  auto r = LoadRegisterToken(places_);
  ASSERT_FALSE(r);
  // The error names the first place although the second was looked at later: a file without a
  // token is no read failure and doesn't replace the stored one.
  EXPECT_TRUE(r.error().message().starts_with("read " + SysPath() + ": ")) << r.error().message();
}

TEST_F(RegisterTokenFiles, FirstUsableFileMustUseHTTPS) {
  // Unparsable text is skipped, which makes the home file the first usable one and the one whose
  // URL is checked.
  Write(SysPath(), "not json");
  Write(HomePath(), R"({"server":"http://cp.example","token":"t"})");
  base::ScopedEnv env("QUILLMESH_DEV_INSECURE", std::nullopt);
  auto r = LoadRegisterToken(places_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "register token " + HomePath() +
                                     ": server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): "
                                     "\"http://cp.example\"");
}

}  // namespace
}  // namespace qmesh::agentapi
