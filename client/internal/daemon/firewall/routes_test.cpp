/*
 * Exercises what the user can see and decide about the managed firewall, partly by direct calls
 * and partly through the route table. Each test seeds the rule and status caches or the consent
 * file of an FwWorld, runs one operation, and then checks the answer, the file read back from
 * disk, the pending queue or the wake-up given to the sync tasks. Tables of cases either build a
 * new world per case, so that nothing carries over, or run in order against the fixture's world,
 * where later cases depend on earlier ones. Unreadable consent is produced by writing `{broken`
 * over the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "client/internal/daemon/fake_test_support.h"
#include "client/internal/daemon/firewall/test_support.h"
#include "client/internal/daemon/firewall/firewall.h"
#include "client/internal/daemon/server.h"
#include "tests/support/mutate.h"

namespace qmesh::daemon {
namespace {

using namespace qmesh::daemon::testing;
using namespace ::testing;
namespace consent = clientfw::consent;
// The user's decisions that only the firewall's routes and toggle call.
using Access = firewall::FirewallTestAccess;

class FwUser : public ::testing::Test {
 protected:
  consent::Store& Store() {
    if (!store_) store_ = consent::Store::Load(w.ConsentPath()).value();
    return *store_;
  }
  // Loads the file again on each call, so a check made with it sees what was really saved and not
  // a store somebody already holds in memory.
  std::unique_ptr<consent::Store> Fresh() { return consent::Store::Load(w.ConsentPath()).value(); }
  // Through the route table, as the local API serves the path.
  http::Response Call(const std::string& path, const std::string& method, const std::string& body = "") {
    return Call(w.backend(), path, method, body);
  }
  // Takes the backend as an argument for tests that build a world per case. Going through
  // ServeRoute puts the method check under test too, which calling a handler directly would skip.
  static http::Response Call(Backend& backend, const std::string& path, const std::string& method,
                             const std::string& body = "") {
    http::Request q;
    q.method = method;
    q.path = path;
    q.body = body;
    http::Response res;
    ServeRoute(backend, q, res);
    return res;
  }
  FwWorld w;

 private:
  std::unique_ptr<consent::Store> store_;
};

// The cases are ordered by precedence: kill switch, then apply failure, then the stored decision,
// with pending as the fallback. In the second case the rule is both denied and failed, yet the
// switch wins and the driver's text is not shown; in the third the failure hides an approval and
// its text comes through.
TEST_F(FwUser, ClassificationTakesTheFirstStatusThatApplies) {
  struct Case {
    std::string name;
    std::string killswitch;
    std::optional<std::pair<std::string, std::string>> decision;  // decision, decided by
    std::optional<StatusReport> report;
    std::string want, wantError;
  };
  // Shared by the cases that need a failure. Its rule id must match the cached rule's `r1`,
  // because reports are looked up by rule id.
  const StatusReport failed{"r1", "apply-failed", "driver says no"};
  const std::vector<Case> cases = {
      {"nothing known", "on", std::nullopt, std::nullopt, "pending", ""},
      {"kill switch off beats everything", "off", std::pair{"denied", "user"}, failed, "suppressed-by-killswitch", ""},
      {"apply failure beats the decision", "on", std::pair{"approved", "user"}, failed, "apply-failed",
       "driver says no"},
      {"denied", "on", std::pair{"denied", "user"}, StatusReport{"r1", "denied", ""}, "denied", ""},
      {"approved by the user", "on", std::pair{"approved", "user"}, std::nullopt, "approved", ""},
      {"approved by the policy", "on", std::pair{"approved", "policy"}, std::nullopt, "auto-applied", ""},
      {"another decision word", "on", std::pair{"maybe", "user"}, std::nullopt, "pending", ""},
  };
  for (const auto& c : cases) {
    FwWorld world;
    auto s = consent::Store::Load(world.ConsentPath()).value();
    // The switch and the decision are written through a separate store, so the firewall can learn
    // of them only from the file.
    ASSERT_TRUE(s->SetKillswitch(c.killswitch));
    if (c.decision) {
      ASSERT_TRUE(s->SetDecision("r1", c.decision->first, c.decision->second));
    }
    // Filling the caches directly stands in for a sync pass, so no tunnel or control plane is
    // needed.
    world.State().rules.set("agent-1", {FwRule("r1", "10.77.0.1", 443)});
    if (c.report) world.State().statuses.set("agent-1", {*c.report});
    EXPECT_EQ(world.Fw().TrayRules(),
              (std::vector<TrayRule>{{"r1", "10.77.0.1", 443, "tcp", c.want, c.wantError}}))
        << c.name;
    // The heartbeat takes reports out of this cache to send them, so showing the rules must only
    // look at them. The size counts agents, hence 1 when a report was set.
    EXPECT_EQ(world.State().statuses.latest().size(), c.report ? 1u : 0u) << "the reports stay: " << c.name;
  }
}

// Rules are stored out of order on purpose: agent-2 goes in first and `z` before `a`, yet the
// expected list is a, z, b, sorted by agent and then by rule.
TEST_F(FwUser, ClassificationOrderPeerNameAndUnreadableConsent) {
  w.State().rules.set("agent-2", {FwRule("b", "", 53, "udp")});
  w.State().rules.set("agent-1", {FwRule("z", "10.0.0.9", 1), FwRule("a", "10.0.0.8", 2)});
  w.State().statuses.set("agent-1", {{"a", "apply-failed", "x"}});
  // With no readable decisions the list must still come back: `a` keeps its apply failure, which
  // comes from the status cache, and the other two fall back to pending.
  ASSERT_TRUE(base::WriteFile(w.ConsentPath(), "{broken", 0600));
  base::CapturedLog log;
  const auto got = w.Fw().TrayRules();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (TrayRule{"a", "10.0.0.8", 2, "tcp", "apply-failed", "x"}));
  EXPECT_EQ(got[1], (TrayRule{"z", "10.0.0.9", 1, "tcp", "pending", ""}));
  EXPECT_EQ(got[2], (TrayRule{"b", "unknown", 53, "udp", "pending", ""}));
  EXPECT_TRUE(log.Contains("[firewall-classify] consent load failed: consent: parse "));
  // An unreadable file gives an empty state, unlike a world with no file written, which the state
  // route reports as "on".
  EXPECT_EQ(w.Fw().KillswitchState(), "");
}

// Every operation must do two things, save to the file and wake the sync tasks, and only a direct
// approve or deny also settles the queued prompt. Running the routes' steps and the tray's toggle
// through one table keeps the two entry points in agreement.
TEST_F(FwUser, DecisionsWriteTheFileAndWakeTheSyncTasks) {
  struct Case {
    std::string name;
    std::function<Status(Backend&)> op;
    std::optional<std::pair<std::string, std::string>> before;
    // No value here means the rule must have no entry at all in the file, which is how clearing a
    // decision differs from denying it.
    std::optional<std::pair<std::string, std::string>> after;  // decision, decided by
    bool stillQueued;
  };
  const std::vector<Case> cases = {
      {"approve pending", [](Backend& b) { return Access::DecidePending(b.Firewall(), "r1", "approved"); },
       std::nullopt, std::pair{"approved", "user"}, false},
      {"deny pending", [](Backend& b) { return Access::DecidePending(b.Firewall(), "r1", "denied"); }, std::nullopt,
       std::pair{"denied", "user"}, false},
      {"revoke", [](Backend& b) { return Access::RevokeRule(b.Firewall(), "r1"); }, std::pair{"approved", "user"},
       std::pair{"denied", "user"}, true},
      {"revoke without decision", [](Backend& b) { return Access::RevokeRule(b.Firewall(), "r1"); }, std::nullopt,
       std::pair{"denied", "user"}, true},
      {"un-deny", [](Backend& b) { return Access::ClearDecision(b.Firewall(), "r1"); }, std::pair{"denied", "user"},
       std::nullopt, true},
      {"retry", [](Backend& b) { return b.Firewall().RetryRule("r1"); }, std::pair{"approved", "policy"}, std::nullopt,
       true},
      {"toggle approve", [](Backend& b) { return b.Firewall().ApplyToggle("r1", "approve"); }, std::nullopt,
       std::pair{"approved", "user"}, false},
      {"toggle revoke", [](Backend& b) { return b.Firewall().ApplyToggle("r1", "revoke"); }, std::nullopt,
       std::pair{"denied", "user"}, true},
      {"toggle un-deny", [](Backend& b) { return b.Firewall().ApplyToggle("r1", "un-deny"); },
       std::pair{"denied", "user"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    FwWorld world;
    if (c.before) {
      ASSERT_TRUE(consent::Store::Load(world.ConsentPath()).value()->SetDecision("r1", c.before->first,
                                                                                 c.before->second));
    }
    // One prompt is queued before each operation, so the length afterwards is 0 if the operation
    // removed it and 1 if it did not. For `revoke` it stays at 1.
    world.Queue().Add(base::Context::Background(), {"r1", "10.77.0.1", 22, "tcp"});
    // Registered before the operation runs, so that its wake-up has somewhere to land; TryTake
    // then reports it without blocking.
    auto [kick, unregister] = world.Kicks().Register();
    ASSERT_TRUE(c.op(world.backend())) << c.name;
    EXPECT_TRUE(kick->TryTake()) << c.name;
    unregister();
    // A new load shows that the decision reached the disk, which the service's cached store could
    // not prove.
    auto s = consent::Store::Load(world.ConsentPath()).value();
    const auto all = s->AllDecisions();
    if (c.after) {
      // An ASSERT, because `at` on the next line would throw if the entry were missing.
      ASSERT_EQ(all.count("r1"), 1u) << c.name;
      EXPECT_EQ(all.at("r1").Decision, c.after->first) << c.name;
      EXPECT_EQ(all.at("r1").DecidedBy, c.after->second) << c.name;
    } else {
      EXPECT_EQ(all.count("r1"), 0u) << c.name;
    }
    EXPECT_EQ(world.Queue().Len(), c.stillQueued ? 1u : 0u) << c.name;
  }
}

// A change that could not be saved must not set off a pass. One registration spans all the calls
// below, so the single check at the end covers the four parse failures and the three refused
// toggles together.
TEST_F(FwUser, FailedChangesWakeNothing) {
  ASSERT_TRUE(base::WriteFile(w.ConsentPath(), "{broken", 0600));
  auto [kick, unregister] = w.Kicks().Register();
  Backend& b = w.backend();
  for (auto op : std::vector<std::function<Status()>>{
           [&] { return Access::DecidePending(b.Firewall(), "r1", "approved"); },
           [&] { return Access::RevokeRule(b.Firewall(), "r1"); },
           [&] { return Access::ClearDecision(b.Firewall(), "r1"); },
           [&] { return b.Firewall().SetKillswitch("off"); }}) {
    auto st = op();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("consent: parse "));
  }
  // The toggle has a narrower vocabulary than the decide route: `deny` and `retry` are accepted
  // there but refused here, by an error that quotes the word. The empty action is refused in the
  // same way.
  for (const char* action : {"deny", "retry", ""}) {
    auto st = b.Firewall().ApplyToggle("r1", action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("applyFirewallToggle: unknown decision \"{}\"", action));
  }
  EXPECT_FALSE(kick->TryTake());
  unregister();
}

// Two rule-sets are planted, one on the connected tunnel's interface and one on an interface no
// tunnel owns, to show how far the teardown reaches. The checks follow the call directly, with no
// waiting, because it must return only after enforcement.
TEST_F(FwUser, KillSwitchOffTearsDownLiveInterfacesAndEmptiesTheQueue) {
  FakeWorld tunnels(w.backend());
  tunnels.Store("agent-1", "Lab");
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("agent-1"));
  {
    // The connected tunnel has its own sync task running, so the fake's map is replaced only under
    // its lock.
    std::lock_guard lk(w.fw.mu);
    w.fw.applied = {{"utun", {"r1"}}, {"other", {"r9"}}};
  }
  w.Queue().Add(base::Context::Background(), {"r1", "10.77.0.1", 22, "tcp"});
  w.Queue().Add(base::Context::Background(), {"r2", "10.77.0.2", 22, "tcp"});
  ASSERT_TRUE(w.Fw().SetKillswitch("off"));
  EXPECT_FALSE(w.fw.On("utun").has_value());
  EXPECT_TRUE(w.fw.On("other").has_value()) << "only live interfaces are torn down";
  // Both prompts go, including the one for `r2`, which was never among the applied rules: the
  // switch empties the whole queue.
  EXPECT_EQ(w.Queue().Len(), 0u);
  EXPECT_EQ(w.Fw().KillswitchState(), "off");
  // The two counters match only if each driver made during the test so far has been given back,
  // the teardown's own included.
  EXPECT_EQ(w.fw.drivers, w.fw.released);
  // "on" again: rules queued anew are notified anew.
  ASSERT_TRUE(w.Fw().SetKillswitch("on"));
  EXPECT_EQ(Fresh()->Killswitch(), "on");
  // Disconnects while the fake tunnel world, a local of this test, still exists.
  w.backend().Tunnels().DisconnectAll();
}

TEST_F(FwUser, StateRouteAnswers) {
  struct Case {
    std::string name;
    std::function<void(FwWorld&)> setup;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no rules, default file", [](FwWorld&) {}, R"({"enabled":false,"killswitch":"on","rules":[]})"},
      {"rules of an enabled org",
       [](FwWorld& world) {
         // The enabled flag comes from this cache and not from the presence of rules. Only `r1`
         // has a report, so only its item carries lastError, and the empty peer name of `r2` is
         // shown as "unknown".
         world.State().orgEnabled.set("agent-1", true);
         world.State().rules.set("agent-1", {FwRule("r1", "10.77.0.1", 22), FwRule("r2", "", 53, "udp")});
         world.State().statuses.set("agent-1", {{"r1", "apply-failed", "no <engine>"}});
       },
       R"({"enabled":true,"killswitch":"on","rules":[)"
       R"({"ruleId":"r1","peerName":"10.77.0.1","port":22,"proto":"tcp","status":"apply-failed","lastError":"no \u003cengine\u003e"},)"
       R"({"ruleId":"r2","peerName":"unknown","port":53,"proto":"udp","status":"pending"}]})"},
  };
  for (const auto& c : cases) {
    FwWorld world;
    c.setup(world);
    auto res = Call(world.backend(), "/firewall/state", "GET");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(res.body, c.body + "\n") << c.name;
  }
  // The route table refuses the method before the handler runs, so the body is plain text and not
  // a JSON error.
  auto res = Call("/firewall/state", "POST");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "GET only\n");
}

// The cases share one world and run in order, each accepted request changing the same file. The
// checks after the loop rely on the last accepted decision being a retry and the last switch state
// being "on", so a new case must be placed with that in mind.
TEST_F(FwUser, DecideAndKillswitchRouteAnswers) {
  struct Case {
    std::string path;
    std::string method, body;
    int status;
    std::string answer;
  };
  // Has no newline at its end, unlike the error bodies in the table, because the success answer is
  // sent as raw text.
  const std::string ok = R"({"ok":true})";
  const std::vector<Case> cases = {
      {"/firewall/decide", "GET", "", 405, "POST only\n"},
      {"/firewall/decide", "POST", "", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/firewall/decide", "POST", "[1]", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/firewall/decide", "POST", R"({"ruleId":5})", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/firewall/decide", "POST", R"({"decision":"approve"})", 400, "{\"error\":\"ruleId required\"}\n"},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"allow"})", 400,
       "{\"error\":\"decision must be approve, deny, revoke, un-deny, or retry\"}\n"},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"approve"})", 200, ok},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"deny"})", 200, ok},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"revoke"})", 200, ok},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"un-deny"})", 200, ok},
      {"/firewall/decide", "POST", R"({"ruleId":"r1","decision":"retry"})", 200, ok},
      {"/firewall/killswitch", "PUT", "", 405, "POST only\n"},
      {"/firewall/killswitch", "POST", "{", 400, "{\"error\":\"invalid JSON\"}\n"},
      {"/firewall/killswitch", "POST", R"({"state":"Off"})", 400, "{\"error\":\"state must be on or off\"}\n"},
      {"/firewall/killswitch", "POST", R"({})", 400, "{\"error\":\"state must be on or off\"}\n"},
      {"/firewall/killswitch", "POST", R"({"state":"off"})", 200, ok},
      {"/firewall/killswitch", "POST", R"({"state":"on"})", 200, ok},
  };
  for (const auto& c : cases) {
    auto res = Call(c.path, c.method, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.method << " " << c.body;
    // Refusals by method are plain text, so only answers from the handlers are held to the JSON
    // content type.
    if (c.status != 405) {
      EXPECT_EQ(res.Get("Content-Type"), "application/json") << c.body;
    }
  }
  EXPECT_EQ(Fresh()->Killswitch(), "on");
  EXPECT_EQ(Fresh()->GetDecision("r1").second, false) << "the last decision was a retry";

  base::CapturedLog log;
  // The file is broken after the service has already used it successfully, so the next request
  // must notice the new content. Both routes then answer 500, since the request itself was valid,
  // and log the rule or state they failed on.
  ASSERT_TRUE(base::WriteFile(w.ConsentPath(), "{broken", 0600));
  auto res = Call("/firewall/decide", "POST", R"({"ruleId":"r1","decision":"deny"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, StartsWith("{\"error\":\"consent: parse "));
  EXPECT_TRUE(log.Contains("[firewall-http] decide rule=r1 decision=deny failed: consent: parse "));
  res = Call("/firewall/killswitch", "POST", R"({"state":"off"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(log.Contains("[firewall-http] killswitch state=off failed: consent: parse "));
}


// Mutated bodies: every one is answered as JSON, refused or done, and the
// routes keep answering.
TEST_F(FwUser, RandomBodiesAreAnsweredAndNeverCrash) {
  const std::string seeds[] = {R"({"ruleId":"r1","decision":"approve"})", R"({"state":"off"})"};
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul r";
  // A constant seed makes each run produce the same sequence, so a failing body can be reproduced.
  std::mt19937 rng(0x5eed);
  for (int round = 0; round < 400; round++) {
    const bool decide = rng() % 2 == 0;
    // Mutation starts from a valid body for the chosen route, so some inputs stay close enough to
    // valid to get past the parser and reach the later checks.
    const std::string s = testsupport::Mutated(rng, seeds[decide ? 0 : 1], alphabet, 3);
    auto res = Call(decide ? "/firewall/decide" : "/firewall/killswitch", "POST", s);
    // Either outcome is fine, but a 500 is not: no request body alone may cause a failure to save.
    // The rounds share one world, so whatever decisions get stored pile up along the way.
    EXPECT_TRUE(res.status == 200 || res.status == 400) << s << " -> " << res.status << " " << res.body;
    EXPECT_TRUE(base::ParseJSON(res.body)) << s << " -> " << res.body;
  }
  // A mutated body may have left the switch off. Turning it on again shows that the route still
  // works after all the rounds.
  EXPECT_EQ(Call("/firewall/killswitch", "POST", R"({"state":"on"})").status, 200);
}

}  // namespace
}  // namespace qmesh::daemon
