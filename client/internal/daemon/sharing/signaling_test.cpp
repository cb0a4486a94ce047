// Signalling against the test control plane, with a scripted worker on the
// service's routes; the service's waits run on a fake clock.
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/daemon/sharing/route_test_support.h"
#include "client/internal/daemon/sharing/test_access.h"
#include "client/internal/daemon/sharing/test_support.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/worker_client.h"
#include "tests/support/eventually.h"

namespace qmesh::daemon::sharing {
namespace {

// The controller's own steps, which the tests drive and watch.
using Access = ScreenShareTestAccess;

using tests::FakeControlPlane;
using tests::ScriptedWorker;

// Two kinds of time meet here. The service's timeouts move only when a test advances clock_, while
// the HTTP traffic and Eventually run in real time, so a test first waits for the service to be
// asleep and then advances.
class SignalingTest : public SharingTest {
 protected:
  // The order matters: the control plane must be running before its URL goes into the stored
  // record, and the controller is rebuilt before the HTTP server starts handing requests to it.
  void SetUp() override {
    SharingTest::SetUp();
    auto cp = FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    {
      std::lock_guard lk(svc_.mu);
      config::TunnelConfig rec;
      rec.AgentID = "agent-1";
      rec.AgentToken = "agent-token-1";
      // The URL ends in a slash, yet the tests expect paths such as
      // /api/agent/decide-session-request with one leading slash, so joining must not double it.
      rec.ServerURL = cp_->URL() + "/";
      rec.SiteName = "Head Office";
      svc_.stored["agent-1"] = rec;
      svc_.live = {{"agent-1", "Head Office", rec.ServerURL, "10.10.0.2"}};
    }
    auto services = svc_.services();
    // Set before the controller is built, because the services are handed over at construction.
    services.caFile = cp_->CAFile();
    share_->Stop();  // shuts its clock down: the new one gets a fresh clock
    clock_ = std::make_shared<FakeClock>();
    share_ = std::make_unique<ScreenShare>(services, clock_);
    // The service's routes on a plain loopback listener for the worker.
    auto srv = http::Server::Listen("127.0.0.1", 0, std::nullopt);
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    // The handler looks up share_ on each request, so share_ must not be replaced or reset while
    // this thread is serving.
    serving_ = std::jthread([this] {
      (void)server_->Serve(
          [this](const http::Request& req, http::Response& res) { res = ServeThroughTable(*share_, req); });
    });
  }
  // Callers go before what they call: the worker first, then the controller, then the server and
  // its thread, and the control plane last because the controller polls it. The checks on server_
  // and serving_ cover a SetUp that stopped early at an assertion, since gtest still runs TearDown
  // then.
  void TearDown() override {
    worker_.reset();
    share_->Stop();
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    if (serving_.joinable()) serving_.join();
    cp_.reset();
    SharingTest::TearDown();
  }
  // Left to the tests rather than SetUp, so that a test can run without a worker or bring one in
  // late. The port is read back from the server because it listens on port 0, which lets the
  // system choose.
  void StartWorker() {
    ScriptedWorker::Options o;
    o.baseUrl = "http://127.0.0.1:" + std::to_string(server_->Port());
    o.workerToken = svc_.workerToken;
    worker_ = std::make_unique<ScriptedWorker>(o);
  }
  // Loads the password or creates it on first use, so a test that calls this before signalling
  // starts knows the value an approval will carry.
  std::string Password() {
    auto pw = config::LoadOrGenerateScreenSharePassword();
    EXPECT_TRUE(pw);
    return pw ? *pw : "";
  }
  // Waits (bounded) until `pred` holds.
  template <typename F>
  bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testsupport::Eventually(pred, limit, std::chrono::milliseconds(2));
  }
  // Counts the long-polls the control plane has recorded so far. The count is cumulative, and a
  // request log that can't be read counts as 0.
  size_t Polls() {
    auto r = cp_->Requests();
    size_t n = 0;
    if (r)
      for (const auto& q : *r) n += q.path == "/api/agent/wait-for-session-request" ? 1 : 0;
    return n;
  }
  size_t DecisionCount() {
    auto d = cp_->Decisions();
    return d ? d->size() : 0;
  }
  // Skips the socket and runs the request through the route table on the test's own thread, with a
  // loopback remote address and no token header.
  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.remote_addr = "127.0.0.1:40000";
    return ServeThroughTable(*share_, req);
  }

  std::unique_ptr<FakeControlPlane> cp_;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
  std::unique_ptr<ScriptedWorker> worker_;
};

TEST_F(SignalingTest, AutoApprovedRequestCarriesThePasswordAndTheAgentToken) {
  // Read first, so that the expected body below can be built from the same stored password.
  const std::string pw = Password();
  StartWorker();
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  auto d = cp_->WaitDecision();
  ASSERT_TRUE(d) << d.error().message();
  // The body is compared as one string, so the key order (decision, password, requestId) is
  // checked along with the values.
  EXPECT_EQ(d->body, R"({"decision":"approve","password":")" + pw + R"(","requestId":"r-1"})");
  EXPECT_EQ(d->Header("Authorization"), "Bearer agent-token-1");
  EXPECT_EQ(d->Header("Content-Type"), "application/json");
  EXPECT_EQ(d->path, "/api/agent/decide-session-request");
  EXPECT_TRUE(Access::drainTrayActions(*share_).empty()) << "nobody was asked";
  EXPECT_TRUE(share_->ListPendingRequests().empty());
  // An automatic approval opens the stay window as well, and the listener's source is recorded as
  // the session request, which lets the window's expiry switch it off again.
  EXPECT_TRUE(Access::stayWindowOpen(*share_));
  EXPECT_EQ(Access::screenShareEnableSource(*share_), "sessionRequest");
  auto polls = cp_->Requests();
  ASSERT_TRUE(polls);
  for (const auto& q : *polls)
    if (q.path == "/api/agent/wait-for-session-request") {
      EXPECT_EQ(q.Header("Authorization"), "Bearer agent-token-1");
    }
}

TEST_F(SignalingTest, WithoutWorkerDeniedAfterSixSecondsAndALaterWorkerBringsNothingUp) {
  base::CapturedLog log;
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  // The service must already be in its 100 ms wait before time moves, or the advance could happen
  // before its 6 s limit has begun to count.
  ASSERT_TRUE(clock_->WaitForSleep(100ms)) << "waiting for the listener";
  clock_->Advance(5900ms);
  // Waiting for the next sleep proves that the service looked at the clock at 5.9 s and chose to
  // go on, so the zero count below is a real result and not just an early look. The last 100 ms
  // then make exactly 6 s.
  ASSERT_TRUE(clock_->WaitForSleep(100ms));
  EXPECT_EQ(DecisionCount(), 0u) << "not before 6 s";
  clock_->Advance(100ms);
  auto d = cp_->WaitDecision();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, R"({"decision":"deny","requestId":"r-1"})");
  EXPECT_TRUE(log.Contains("[screenshare-signal] enable failed: tray screen-share host did not confirm within 6s — "
                           "sending deny (screen sharing helper unavailable)"));
  EXPECT_FALSE(Access::screenShareWanted(*share_));
  StartWorker();
  ASSERT_TRUE(worker_->WaitHandled(2)) << worker_->LastError();
  // The enable queued before the denial is still delivered, but the disable follows it in the
  // queue, so the late worker ends with the listener off.
  EXPECT_EQ(worker_->Handled(), (std::vector<std::string>{"screenshare-enable", "screenshare-disable"}));
  EXPECT_FALSE(share_->ScreenShareStatusNow().Enabled);
}

TEST_F(SignalingTest, ApprovalAskedOnceDecidedByTheTrayThenTheWindowLetsTheNextThrough) {
  WriteSettings({.ScreenShareRequireApproval = true});
  const std::string pw = Password();
  StartWorker();
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  ASSERT_TRUE(Eventually([&] { return !share_->ListPendingRequests().empty(); }));
  // Fetching the actions empties the tray's queue, which is why the second GET returns an empty
  // list. The request itself stays pending until somebody decides it.
  auto first = Call("GET", "/tray/actions");
  EXPECT_EQ(first.body,
            R"({"actions":[{"type":"screenshare-approval-request","requestId":"r-1","userEmail":"admin@example.com"}]})"
            "\n");
  EXPECT_EQ(Call("GET", "/tray/actions").body, "{\"actions\":[]}\n");
  auto pending = share_->ListPendingRequests();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].RequestID, "r-1");
  EXPECT_EQ(pending[0].FromAdminEmail, "admin@example.com");
  EXPECT_EQ(DecisionCount(), 0u);

  auto res = Call("POST", "/screen-share/approve-decision", R"({"requestId":"r-1","decision":"approve"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  auto d = cp_->WaitDecision();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, R"({"decision":"approve","password":")" + pw + R"(","requestId":"r-1"})");
  EXPECT_TRUE(share_->ListPendingRequests().empty());

  // The approval of r-1 opened the window and the fake clock has not moved since, so r-2 is
  // approved without a tray action even though approval is required.
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-2", "admin@example.com"));
  auto d2 = cp_->WaitDecision(2);
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->body, R"({"decision":"approve","password":")" + pw + R"(","requestId":"r-2"})");
  EXPECT_TRUE(Access::drainTrayActions(*share_).empty()) << "inside the window nobody is asked";
}

TEST_F(SignalingTest, SilenceDeniesAtThirtySecondsAndALateDecisionIsRefused) {
  base::CapturedLog log;
  WriteSettings({.ScreenShareRequireApproval = true});
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  // The dispatcher's 30 s pause and the user's 30 s.
  ASSERT_TRUE(clock_->WaitForSleep(30s, 10s, 2));
  // 29.9 s leaves the request undecided and still listed; the next 100 ms reach the 30 s limit
  // exactly. Splitting the advance pins the limit from both sides.
  clock_->Advance(29900ms);
  EXPECT_EQ(DecisionCount(), 0u);
  EXPECT_EQ(share_->ListPendingRequests().size(), 1u);
  clock_->Advance(100ms);
  auto d = cp_->WaitDecision();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, R"({"decision":"deny","requestId":"r-1"})");
  EXPECT_TRUE(log.Contains("[screenshare-signal] prompt timed out (id=r-1) — auto-denying"));
  // The timeout has removed the request, so a late approve finds no such id and gets a 400 rather
  // than overturning the denial.
  auto late = Call("POST", "/screen-share/decide", R"({"requestId":"r-1","decision":"approve"})");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, "{\"error\":\"no pending request with id r-1\"}\n");
}

TEST_F(SignalingTest, ARepeatedDeliveryIsDroppedAndOnlyOneDecisionIsPosted) {
  base::CapturedLog log;
  WriteSettings({.ScreenShareRequireApproval = true});
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  ASSERT_TRUE(Eventually([&] { return share_->ListPendingRequests().size() == 1; }));
  // Sent again only once the first delivery is pending, so this one is certain to meet an entry
  // with the same id.
  ASSERT_TRUE(cp_->QueueSessionRequest("agent-token-1", "r-1", "admin@example.com"));
  // A dropped delivery adds neither a pending entry nor a tray action, so the log line is the sign
  // that it has been handled.
  ASSERT_TRUE(Eventually([&] { return log.Contains("request r-1 is already waiting for the user"); }));
  EXPECT_EQ(Access::drainTrayActions(*share_).size(), 1u);
  ASSERT_TRUE(share_->DecidePendingRequest("r-1", "deny"));
  // The first decision stands: a later one is refused even though it says the opposite, and the
  // body posted below remains the denial.
  auto again = share_->DecidePendingRequest("r-1", "approve");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "request r-1 already decided");
  auto d = cp_->WaitDecision();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, R"({"decision":"deny","requestId":"r-1"})");
  ASSERT_TRUE(Eventually([&] { return share_->ListPendingRequests().empty(); }));
  EXPECT_EQ(DecisionCount(), 1u);
}

TEST_F(SignalingTest, EmptyAnswersArePolledAgainAtOnce) {
  // With a zero wait the control plane answers an empty long-poll straight away instead of holding
  // it open.
  ASSERT_TRUE(cp_->SetState({{"session_wait_ms", 0}}));
  const auto t0 = clock_->Now();
  share_->StartScreenShareSignaling();
  EXPECT_TRUE(Eventually([&] { return Polls() >= 10; })) << Polls();
  // Nobody advances the clock in this test, so ten polls could not have happened if the service
  // slept on it between empty answers.
  EXPECT_EQ(clock_->Now(), t0) << "no back-off was needed";
}

TEST_F(SignalingTest, ThreeUnauthorizedAnswersMarkTheAgentBrokenAndPollingStops) {
  base::CapturedLog log;
  // The spaces and newline around the body are there to be trimmed: the log lines below show the
  // bare text.
  ASSERT_TRUE(cp_->Script({{"path", "/api/agent/wait-for-session-request"}, {"status", 401}, {"body", " token revoked \n"}}));
  share_->StartScreenShareSignaling();
  ASSERT_TRUE(clock_->WaitForSleep(1s));
  EXPECT_TRUE(log.Contains("[screenshare-signal] long-poll HTTP 401: token revoked (retrying in 1s)"));
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->WaitForSleep(2s));
  EXPECT_TRUE(log.Contains("[screenshare-signal] long-poll HTTP 401: token revoked (retrying in 2s)"));
  clock_->Advance(2s);
  // The waits double, 1 s, 2 s, 4 s, one after each 401. The third 401 marks the agent as broken,
  // but its own 4 s wait is still served before the 300 s waits begin.
  ASSERT_TRUE(clock_->WaitForSleep(4s));
  EXPECT_TRUE(log.Contains(
      "[screenshare-signal] Head Office: 3 consecutive 401s — connection [Head Office] needs to be re-imported from "
      "the dashboard. Backing off to 5m0s; download a fresh .qmesh and run `qmesh import <file>` to recover."));
  EXPECT_EQ(Polls(), 3u);
  clock_->Advance(4s);
  ASSERT_TRUE(clock_->WaitForSleep(300s));
  clock_->Advance(300s);
  // A second 300 s wait shows that the service woke, found the agent still broken and slept again
  // without polling, so the count stays at 3.
  ASSERT_TRUE(clock_->WaitForSleep(300s));
  EXPECT_EQ(Polls(), 3u) << "no poll while broken";
}

}  // namespace
}  // namespace qmesh::daemon::sharing
