/*
 * Drives the screen-share, tray and worker routes through the real route table, with a fake clock
 * and a fake desktop in place of the platform. The fixture builds one controller per test and Call
 * sends it a request, so state left by one request is seen by the next. The large table test
 * depends on that: its cases run in order and later ones check what earlier ones stored. Separate
 * tests cover captured pixels, a service without desktops, random bodies and the body decoder on
 * its own.
 */
#include <random>

#include "base/encoding.h"
#include "base/log.h"
#include "client/internal/daemon/sharing/fake_desktop.h"
#include "client/internal/daemon/sharing/routes.h"
#include "client/internal/daemon/sharing/route_test_support.h"
#include "client/internal/daemon/sharing/test_access.h"
#include "client/internal/daemon/sharing/test_support.h"

namespace qmesh::daemon::sharing {
namespace {

// The controller's own steps, which the tests drive and watch.
using Access = ScreenShareTestAccess;

// Replaces the controller made by SharingTest with one that has a desktop, and keeps a pointer to
// that desktop so tests can look at what reached it.
class RoutesTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    share_->Stop();  // shuts its clock down: the new one gets a fresh clock
    clock_ = std::make_shared<FakeClock>();
    desktop_ = std::make_shared<FakeDesktop>(1920, 1080);
    // The assignment destroys the controller that was stopped above. The desktop is shared with
    // the new one, so `desktop_->sent` shows its input records directly.
    share_ = std::make_unique<ScreenShare>(svc_.services(), clock_, desktop_);
  }
  // `auth` picks the header: "worker" sends the right token, "service" a token that the worker
  // check must refuse, and anything else sends no header at all.
  http::Response Call(const std::string& method, const std::string& path, const std::string& auth,
                      const std::string& body) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    // Fixed, because the expected log lines quote this address and port.
    req.remote_addr = "127.0.0.1:40000";
    if (auth == "worker") req.fields.push_back({"Authorization", "Bearer " + svc_.workerToken});
    if (auth == "service") req.fields.push_back({"Authorization", "Bearer service-token"});
    // Each call gets a new Backend, but around the same `share_`, so settings, queues and status
    // carry over between calls.
    return ServeThroughTable(*share_, req);
  }
  // A Winlogon body with n key events, a comma before each but the first. An event is 38 bytes, so
  // 257 of them make a body of 10056 bytes, well below the route's 65536: the refusal must come
  // from the count and not from a cut body.
  static std::string Events(size_t n) {
    std::string s = R"({"desktop":"Winlogon","events":[)";
    for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"type":"key","keysym":97,"down":true})";
    return s + "]}";
  }

  std::shared_ptr<FakeDesktop> desktop_;
};

// The screen-share, tray and worker routes the service promises.
const std::vector<std::string> kPaths = {
    "/screen-share/status",        "/screen-share/enable",          "/screen-share/disable",
    "/screen-share/pending",       "/screen-share/decide",          "/screen-share/approve-decision",
    "/screen-share/auto-allow",    "/screen-share/config",          "/screen-share/regenerate-password",
    "/screen-share/set-password",  "/screen-share/ensure-password", "/screen-share/installed",
    "/tray/actions",               "/tray/screenshare-status",      "/screenshare-worker/actions",
    "/screenshare-worker/hello",   "/screenshare/system-capture",   "/screenshare/system-input",
    "/screenshare/system-mode",
};

// Any status but 404 proves that a path is known, so a 400 or 405 is fine here. The made-up path
// at the end shows that 404 does occur and that the loop can fail.
TEST_F(RoutesTest, NineteenPathsRegistered) {
  EXPECT_EQ(kPaths.size(), 19u);
  for (const auto& path : kPaths)
    for (const char* method : {"GET", "POST"}) EXPECT_NE(Call(method, path, "worker", "").status, 404) << path;
  EXPECT_EQ(Call("GET", "/screen-share/nope", "worker", "").status, 404);
}

// The cases form one story on one controller. autoStart set by one POST is still true in later
// reads, for example, and the password set in one case shows as passwordSet in the next config
// answer. A case that is moved, added or removed can change what its followers should expect.
TEST_F(RoutesTest, Table) {
  struct Case {
    // Optional step run just before the request, for state that no earlier case leaves behind.
    std::function<void()> setup;
    std::string method, path, auth, body;
    int status;
    std::string want;  // exact body, "*" skips
    // Text that must appear somewhere in the log of this request; empty means the log is not
    // checked.
    std::string log = "";
    // Comes after `log`, so the 405 cases must give an empty log text before they can name the
    // plain-text type.
    std::string content_type = "application/json";
  };
  const std::string j = "application/json", text = "text/plain; charset=utf-8";
  const Case cases[] = {
      // Status and switching.
      {nullptr, "GET", "/screen-share/status", "", "", 200, "{\"enabled\":false,\"activeConnections\":0}\n"},
      {[&] { share_->SetTrayScreenShareStatus({true, "10.10.0.2", 5900, 1, "a<b>&c"}); }, "DELETE",
       "/screen-share/status", "", "", 200,
       R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":1,"password":"a\u003cb\u003e\u0026c"})"
       "\n"},
      {[&] { share_->SetTrayScreenShareStatus({}); }, "POST", "/screen-share/enable", "", "", 200, "*"},
      {nullptr, "POST", "/screen-share/enable", "", "{}", 200, "*"},
      {nullptr, "POST", "/screen-share/enable", "", R"({"display":":0","xauthority":"/x","pipewire_socket":"p"})",
       200, "{\"enabled\":false,\"activeConnections\":0}\n"},
      {nullptr, "POST", "/screen-share/enable", "", "{", 400, "{\"error\":\"invalid JSON body: unexpected EOF\"}\n"},
      {nullptr, "POST", "/screen-share/enable", "", "nope", 400,
       "{\"error\":\"invalid JSON body: invalid character 'o' in literal null (expecting 'u')\"}\n"},
      {nullptr, "POST", "/screen-share/enable", "", R"({"display":")" + std::string(5000, 'x') + "\"}", 400,
       "{\"error\":\"invalid JSON body: unexpected EOF\"}\n"},
      {nullptr, "POST", "/screen-share/enable", "", R"({"display":7})", 400, "*"},
      {nullptr, "GET", "/screen-share/enable", "", "", 405, "POST only\n", "", text},
      {nullptr, "POST", "/screen-share/disable", "", "ignored", 200, "*"},
      {nullptr, "GET", "/screen-share/disable", "", "", 405, "POST only\n", "", text},
      // Approvals.
      {nullptr, "GET", "/screen-share/pending", "", "", 200, "{\"pending\":[]}\n"},
      {nullptr, "POST", "/screen-share/decide", "", "{", 400, "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "POST", "/screen-share/decide", "", R"({"requestId":"r-9","decision":"deny"})", 400,
       "{\"error\":\"no pending request with id r-9\"}\n"},
      {nullptr, "POST", "/screen-share/decide", "", R"({"requestId":"r-9","decision":"Approve"})", 400,
       "{\"error\":\"decision must be 'approve' or 'deny'\"}\n"},
      {nullptr, "POST", "/screen-share/approve-decision", "", R"({"requestId":"r-9","decision":"approve"})", 400,
       "*", "[daemon] approve-decision (from tray): id=r-9 decision=approve"},
      {nullptr, "GET", "/screen-share/decide", "", "", 405, "POST only\n", "", text},
      // Settings.
      {nullptr, "PUT", "/screen-share/auto-allow", "", "", 200, "{\"enabled\":true}\n"},
      {nullptr, "POST", "/screen-share/auto-allow", "", R"({"enabled":false})", 200, "{\"enabled\":false}\n"},
      {nullptr, "GET", "/screen-share/auto-allow", "", "", 200, "{\"enabled\":false}\n"},
      {nullptr, "POST", "/screen-share/auto-allow", "", R"({"enabled":"yes"})", 400, "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "POST", "/screen-share/config", "", R"({"autoStart":true})", 200,
       "{\"autoStart\":true,\"passwordSet\":false,\"requireApproval\":true}\n"},
      {nullptr, "POST", "/screen-share/config", "", R"({"requireApproval":false})", 200,
       "{\"autoStart\":true,\"passwordSet\":false,\"requireApproval\":false}\n"},
      {nullptr, "GET", "/screen-share/config", "", "", 200,
       "{\"autoStart\":true,\"passwordSet\":false,\"requireApproval\":false}\n"},
      {nullptr, "POST", "/screen-share/config", "", "[1]", 400, "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "PUT", "/screen-share/config", "", "", 405, "GET or POST only\n", "", text},
      // Password.
      {nullptr, "POST", "/screen-share/set-password", "", "{}", 400,
       "{\"error\":\"password field required (use empty string to disable auth)\"}\n"},
      {nullptr, "POST", "/screen-share/set-password", "", R"({"password":null})", 400, "*"},
      {[&] { Access::drainWorkerActions(*share_); }, "POST", "/screen-share/set-password", "", R"({"password":""})",
       200,
       "{\"password\":\"\",\"passwordSet\":false}\n",
       "[daemon] set-password: incomingLen=0 → persistedLen=0 hash=empty [explicit opt-out, listener will advertise "
       "None]"},
      {nullptr, "POST", "/screen-share/ensure-password", "", "", 200, "{\"password\":\"\"}\n",
       "[daemon] ensure-password: returning (len=0 hash=empty)"},
      {nullptr, "POST", "/screen-share/set-password", "", R"({"password":"s3cret"})", 200,
       "{\"password\":\"s3cret\",\"passwordSet\":true}\n",
       "[daemon] set-password: incomingLen=6 → persistedLen=6 hash=" + config::ScreenSharePasswordHashPrefix("s3cret") +
           " [listener will advertise VncAuth]"},
      {nullptr, "GET", "/screen-share/config", "", "", 200,
       "{\"autoStart\":true,\"passwordSet\":true,\"requireApproval\":false}\n"},
      {nullptr, "POST", "/screen-share/regenerate-password", "", "", 200, "*",
       "notifying live listener via HotSwap"},
      {nullptr, "GET", "/screen-share/regenerate-password", "", "", 405, "POST only\n", "", text},
      {nullptr, "GET", "/screen-share/installed", "", "", 200, "{\"installed\":false}\n"},
      // Queues.
      {[&] {
         // Earlier cases may have queued actions of their own; they are drained first so that the
         // exact body below holds this one alone.
         Access::drainTrayActions(*share_);
         Access::appendTrayAction(*share_, "screenshare-approval-request", "r-1", "admin@example.com");
       },
       "GET", "/tray/actions", "", "", 200,
       R"({"actions":[{"type":"screenshare-approval-request","requestId":"r-1","userEmail":"admin@example.com"}]})"
       "\n"},
      {nullptr, "GET", "/tray/actions", "", "", 200, "{\"actions\":[]}\n"},
      {nullptr, "POST", "/tray/actions", "", "", 405, "GET only\n", "", text},
      {nullptr, "GET", "/screenshare-worker/actions", "service", "", 401, "{\"error\":\"unauthorized\"}\n",
       "[screenshare-worker] reject: bad/missing auth from 127.0.0.1:40000 on /screenshare-worker/actions: worker "
       "auth token mismatch"},
      {nullptr, "GET", "/screenshare-worker/actions", "worker", "", 200, "*"},
      {nullptr, "GET", "/screenshare-worker/actions", "worker", "", 200, "{\"actions\":[]}\n"},
      {nullptr, "POST", "/tray/screenshare-status", "service", R"({"enabled":true,"password":"forged"})", 401,
       "{\"error\":\"unauthorized\"}\n"},
      {nullptr, "POST", "/tray/screenshare-status", "", R"({"enabled":true})", 401, "*"},
      {nullptr, "POST", "/tray/screenshare-status", "worker", R"({"enabled":"x"})", 400,
       "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "POST", "/tray/screenshare-status", "worker",
       R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":0,"password":"pw"})", 200,
       "{\"ok\":true}\n"},
      {nullptr, "GET", "/screen-share/status", "", "", 200,
       R"({"enabled":true,"bindIp":"10.10.0.2","port":5900,"activeConnections":0,"password":"pw"})"
       "\n"},
      // Worker hello.
      {nullptr, "POST", "/screenshare-worker/hello", "service", "{}", 401, "{\"error\":\"unauthorized\"}\n",
       "[screenshare-worker-hello] reject: bad/missing auth from 127.0.0.1:40000: worker auth token mismatch"},
      {nullptr, "POST", "/screenshare-worker/hello", "worker", "x", 200, "{\"ok\":true}\n",
       "[screenshare-worker-hello] body decode failed (continuing): invalid character 'x' looking for beginning of "
       "value"},
      {nullptr, "POST", "/screenshare-worker/hello", "worker", R"({"pid":42,"sessionId":1})", 200, "{\"ok\":true}\n",
       "[screenshare-worker-hello] pid=42 sessionId=1"},
      {nullptr, "POST", "/screenshare-worker/hello", "worker",
       R"({"pid":42,"pad":")" + std::string(1100, 'x') + R"(","sessionId":1})", 200, "{\"ok\":true}\n",
       "[screenshare-worker-hello] pid=0 sessionId=0"},
      {nullptr, "GET", "/screen-share/status", "", "", 200, "{\"enabled\":false,\"activeConnections\":0}\n"},
      {nullptr, "GET", "/screenshare-worker/hello", "worker", "", 405, "POST only\n", "", text},
      // Secure desktop.
      {nullptr, "POST", "/screenshare/system-capture", "service", R"({"desktop":"Winlogon"})", 401, "*",
       "[system-helper] reject: bad/missing auth from 127.0.0.1:40000 on /screenshare/system-capture: worker auth "
       "token mismatch"},
      {nullptr, "POST", "/screenshare/system-capture", "worker", R"({"desktop":"winlogon"})", 400,
       "{\"error\":\"invalid desktop name (allowed: Default, Winlogon)\"}\n",
       "[system-helper] reject: invalid desktop=\"winlogon\" (allowed: Default, Winlogon)"},
      {nullptr, "POST", "/screenshare/system-capture", "worker", "{", 400, "{\"error\":\"invalid JSON\"}\n",
       "[system-helper] reject: invalid JSON: unexpected EOF"},
      {nullptr, "POST", "/screenshare/system-input", "worker", Events(257), 413,
       "{\"error\":\"too many input events in one request\"}\n",
       "[system-helper] reject: too many events: count=257 cap=256 desktop=Winlogon"},
      {nullptr, "POST", "/screenshare/system-input", "worker", Events(256), 200, "{\"count\":256,\"ok\":true}\n",
       "[system-helper] input: desktop=Winlogon events=256 took="},
      {nullptr, "POST", "/screenshare/system-input", "worker", R"({"desktop":"Default","events":[{"button":256}]})",
       400, "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "POST", "/screenshare/system-input", "service", Events(1), 401, "*"},
      {nullptr, "POST", "/screenshare/system-mode", "worker", R"({"enabled":true,"desktop":""})", 200,
       "{\"ok\":true}\n", "[system-helper] mode entered: desktop= reason=\"\" from=127.0.0.1:40000"},
      {nullptr, "POST", "/screenshare/system-mode", "worker", R"({"enabled":true,"desktop":"Screen-saver"})", 400,
       "{\"error\":\"invalid desktop name (allowed: Default, Winlogon)\"}\n"},
      {nullptr, "POST", "/screenshare/system-mode", "worker",
       R"({"desktop":"Winlogon","reason":")" + std::string(300, 'r') + "\\n\"}", 200, "{\"ok\":true}\n",
       "[system-helper] mode exited: desktop=Winlogon reason=\"" + std::string(256, 'r') + "\" from="},
      {nullptr, "POST", "/screenshare/system-mode", "worker",
       R"({"desktop":"Winlogon","reason":")" + std::string(1100, 'r') + "\"}", 400, "{\"error\":\"invalid JSON\"}\n"},
      {nullptr, "GET", "/screenshare/system-mode", "worker", "", 405, "POST only\n", "", text},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The index finds a failing case in the long table. The body is cut to 60 characters because
    // some cases send thousands.
    SCOPED_TRACE(testing::Message() << "case " << i++ << ": " << c.method << " " << c.path << " " << c.body.substr(0, 60));
    // Runs before the log capture starts, so lines logged by the setup cannot satisfy the case's
    // log check.
    if (c.setup) c.setup();
    base::CapturedLog log;
    auto res = Call(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.want != "*") {
      EXPECT_EQ(res.body, c.want);
    }
    // Checked for every case, also those that skip the body with "*".
    EXPECT_EQ(res.Get("Content-Type"), c.content_type);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  // The count covers the whole table. The accepted batch gives one record for each of its 256 key
  // events; the batch of 257, the bad button and the request with the wrong token must add none.
  EXPECT_EQ(desktop_->sent.size(), 256u) << "the refused batch sent nothing";
}

// Checks the capture twice: called directly at full size, then through the route at 3 by 2, where
// the JSON fields and the base64 text can be checked down to the last byte.
TEST_F(RoutesTest, CaptureAnswersThePixelsTopRowFirst) {
  auto share = std::make_unique<ScreenShare>(svc_.services(), clock_, std::make_shared<FakeDesktop>(1920, 1080));
  auto cap = Access::systemCapture(*share, "Winlogon");
  ASSERT_TRUE(cap) << cap.error().message();
  // 1920 pixels of 4 bytes make a row of 7680 bytes, and 1080 such rows make 8294400.
  EXPECT_EQ(cap->Stride, 7680);
  EXPECT_EQ(cap->BGRA.size(), 8'294'400u);
  uint32_t p;
  // Reads column 3 of the last row, at byte offset 8286732. The pattern there is 0xFF343703: 1079
  // is 0x437, so G is 0x37 and R is 0x37 ^ 3 = 0x34. With the rows upside down this place would
  // hold row 0, which is 0xFF030003. memcpy avoids an unaligned read from the byte buffer.
  std::memcpy(&p, &cap->BGRA[(1079u * 1920 + 3) * 4], 4);
  EXPECT_EQ(p, FakeDesktop::Pixel(3, 1079));

  auto small = std::make_shared<FakeDesktop>(3, 2);
  // A second controller with its own desktop, so the accesses and threads checked at the end come
  // from the route's capture alone.
  share = std::make_unique<ScreenShare>(svc_.services(), clock_, small);
  http::Request req;
  req.method = "POST";
  req.path = "/screenshare/system-capture";
  req.body = R"({"desktop":"Default"})";
  req.fields.push_back({"Authorization", "Bearer " + svc_.workerToken});
  http::Response res = ServeThroughTable(*share, req);
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = base::ParseJSON(res.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["width"], 3);
  EXPECT_EQ((*j)["height"], 2);
  // 3 pixels of 4 bytes; with two rows the decoded picture must be 24 bytes long.
  EXPECT_EQ((*j)["stride"], 12);
  auto bytes = base::Base64Decode((*j)["bgra"].get<std::string>());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 24u);
  // Offset 20 is the last pixel, (1 * 3 + 2) * 4, at x=2 and y=1, and its value is 0xFF030102.
  std::memcpy(&p, bytes->data() + 20, 4);
  EXPECT_EQ(p, FakeDesktop::Pixel(2, 1));
  // Comparing the whole vector also proves that the desktop was opened exactly once for the
  // request.
  EXPECT_EQ(small->accesses, (std::vector<uint32_t>{0xC1}));
  // An assertion and not an expectation, because the next line indexes the first element.
  ASSERT_EQ(small->threads.size(), 1u);
  EXPECT_NE(small->threads[0], std::this_thread::get_id()) << "the caller's thread never changes desktop";
}

TEST_F(RoutesTest, WithoutDesktopsBothOperationsAnswer501) {
  // The desktop argument is left out, which stands for a platform without desktop support.
  auto share = std::make_unique<ScreenShare>(svc_.services(), clock_);
  // Both bodies are valid, so the request gets past the JSON and name checks and the 501 can only
  // come from the operation itself. The empty event list shows that even a batch with nothing to
  // send is not answered with 200.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/screenshare/system-capture", R"({"desktop":"Default"})"},
           {"/screenshare/system-input", R"({"desktop":"Default","events":[]})"}}) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.fields.push_back({"Authorization", "Bearer " + svc_.workerToken});
    http::Response res = ServeThroughTable(*share, req);
    EXPECT_EQ(res.status, 501) << path;
    EXPECT_EQ(res.body, "{\"error\":\"system helper unsupported on this platform\"}\n");
  }
}

// Random bodies on every route that reads one: never a crash, always an
// answer with a status.
TEST_F(RoutesTest, RandomBodiesAreBounded) {
  // A fixed seed makes each run send the same bodies, so a failure can be repeated. Plain `%` is
  // used because the standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(11);
  // Made of JSON punctuation, digits and the letters of the routes' own words, so that some bodies
  // get past the first character. The string is raw, so the backslash in it is a real one and
  // yields broken escapes.
  const std::string alphabet = R"({}[]":,0123456789 truefalsn-.e\desktopWinlogonDefaulteventstypekeymousebuttonx)";
  int n = 0;
  for (const auto& path : kPaths) {
    for (int i = 0; i < 400; ++i) {
      std::string body;
      // Lengths run from 0 to 79, so empty bodies are tried as well.
      const int len = rng() % 80;
      for (int k = 0; k < len; ++k) body.push_back(alphabet[rng() % alphabet.size()]);
      // The two queue routes take GET only; a POST would be answered 405 and never reach their
      // handlers.
      auto res = Call(path == "/tray/actions" || path == "/screenshare-worker/actions" ? "GET" : "POST", path,
                      "worker", body);
      EXPECT_GE(res.status, 200);
      EXPECT_LT(res.status, 600);
      ++n;
    }
  }
  // 7600 requests in all; the literal 19 makes this fail when a path is added to or dropped from
  // the list.
  EXPECT_EQ(n, 19 * 400);
}

// Pins the decoder's error texts, which routes such as enable pass on to the client word for word.
// The limits are tried on both sides: a 7-byte value with limit 7 decodes, while an 18-byte one
// cut to 10 ends inside its string and is "unexpected EOF".
TEST(DecodeBody, GoDecoderRules) {
  struct Case {
    std::string body;
    size_t limit;
    std::string err;  // "" decodes
  } cases[] = {
      {"", 0, "EOF"},
      {"  \n", 0, "EOF"},
      {"{", 0, "unexpected EOF"},
      {"{} trailing garbage", 0, ""},
      {R"({"a":1}{"b":2})", 0, ""},
      {"x", 0, "invalid character 'x' looking for beginning of value"},
      {R"({"a":"0123456789"})", 10, "unexpected EOF"},
      {R"({"a":1})", 7, ""},
      {"[[[[[[[[", 4, "unexpected EOF"},
      {std::string(20000, '['), 0, "invalid character '[' exceeded max depth"},
      {R"({"enabled":1e99999})", 0, "json: cannot unmarshal number 1e99999 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto r = decodeBody(c.body, c.limit);
    // An unexpected success is compared as "ok" against the wanted text, so the failure message
    // shows both and error() is not asked of a good result.
    if (c.err.empty())
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.err) << c.body;
  }
}

}  // namespace
}  // namespace qmesh::daemon::sharing
