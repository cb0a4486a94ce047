/*
 * Runs the heartbeat functions against an AgentWorld that scripts the control plane's answers and
 * records the requests, saves, config fetches and tunnel starts that follow. A typical case stores
 * a record, connects it, sets an answer and makes single check-ins on its own thread, so no
 * interval has to pass; the last case runs the task loop itself. The state and the stop signal
 * live in the fixture, so what one check-in leaves behind reaches the next. Refusals by the tunnel
 * backend are set before Connect, since they are meant for the backend started there.
 */
#include "client/internal/daemon/heartbeat.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "client/internal/config/config.h"
#include "client/internal/daemon/agent_test_support.h"
#include "client/internal/daemon/firewall/test_access.h"
#include "client/internal/daemon/server.h"

namespace qmesh::daemon {
namespace {

using testing::AgentWorld;

class HeartbeatTest : public ::testing::Test {
 protected:
  AgentWorld w{Backend::Options{.serverURL = "https://cp.test", .version = "1.2.3.4"}};
  Backend& b() { return w.backend(); }
  AgentDeps& agentDeps() { return w.agentDeps(); }
  // Kept across the CheckIn calls of one case, as the task keeps it between check-ins: the retry
  // of an unsaved key depends on that.
  HeartbeatState st;
  StopPtr stop = std::make_shared<StopSignal>();

  // Loads the record anew for each call, so a version or key saved by one check-in is what the
  // next one starts from. A failed ASSERT leaves only this helper, not the calling case.
  void CheckIn(const std::string& id) {
    auto fresh = agentDeps().loadTunnel(id);
    ASSERT_TRUE(fresh);
    checkIn(b().Tunnels(), *w.agent, "https://cp.test", *fresh, st, stop);
  }
  // Needs at least one recorded request, as back() on an empty list is undefined. The copy is made
  // under the lock, since the task can append from its own thread.
  HeartbeatReq LastRequest() {
    std::lock_guard lk(w.agent->mu);
    return w.agent->heartbeats.back().second;
  }
  std::vector<TunnelState> Live() { return b().Tunnels().ActiveTunnels(); }
};

TEST_F(HeartbeatTest, RequestCarriesTheStoredStateAndTelemetryOnlyWhenAllowed) {
  auto rec = w.Store("a1", "Office");
  rec.ConfigVersion = 7;
  // Four peers for the two filters: peerC has no path, peerD a window of zero seconds; the windows
  // of peerA and peerB lie below and above the reported range.
  PeerSnapshot direct{"peerA", 100, 200, 0, "", 0, 0, 0, 0.5, "direct"};
  PeerSnapshot relay{"peerB", 1, 2, 0, "", 0, 0, 0, 7200, "relay"};
  PeerSnapshot pathless{"peerC", 1, 2, 0, "", 0, 0, 0, 30, ""};
  PeerSnapshot zero_window{"peerD", 1, 2, 0, "", 0, 0, 0, 0, "direct"};
  w.poller_peers = {direct, relay, pathless, zero_window};
  w.Connect("a1");
  b().Tunnels().MarkDeviceKeyDecryptFailed("WG device key decrypt failed");
  // The report waits in the backend's own firewall cache for that agent.
  firewall::FirewallTestAccess::StateOf(b().Firewall()).statuses.set("a1", {{"r1", "approved", "a1"}});

  HeartbeatReq req = buildHeartbeatRequest(b().Tunnels(), rec, st);
  EXPECT_EQ(req.PublicKey, *agentDeps().publicFromPrivate(rec.PrivateKey));
  EXPECT_EQ(req.Version, "1.2.3.4");
  EXPECT_EQ(req.TunnelStatus, "connected");
  EXPECT_EQ(req.ConfigVersion, 7);
  // The poller has four peers by now, but without allowTelemetry none of them is reported. The
  // firewall and device key reports below do not depend on that flag.
  EXPECT_TRUE(req.PeerPaths.empty());
  EXPECT_TRUE(req.PeerThroughput.empty());
  ASSERT_EQ(req.FirewallRuleStatus.size(), 1u);
  // The third field of the status is its LastError; holding the agent ID, it shows that the entry
  // cached for a1 was taken.
  EXPECT_EQ(req.FirewallRuleStatus[0].LastError, "a1");
  EXPECT_EQ(req.DeviceKeyState, "decrypt_failed");
  EXPECT_EQ(req.DeviceKeyError, "WG device key decrypt failed");
  ASSERT_FALSE(req.Capabilities.empty());
  EXPECT_EQ(req.Capabilities.back(), "os:windows");

  st.allowTelemetry = true;
  st.endpointHint = "203.0.113.9:51820";
  req = buildHeartbeatRequest(b().Tunnels(), rec, st);
  EXPECT_EQ(req.Endpoint, "203.0.113.9:51820");
  // peerC drops out for want of a path, so peerD moves up to index 2. Its zero window does not
  // matter here.
  ASSERT_EQ(req.PeerPaths.size(), 3u);
  EXPECT_EQ(req.PeerPaths[0].PeerPubkey, "peerA");
  EXPECT_EQ(req.PeerPaths[2].PeerPubkey, "peerD");
  // peerC and peerD are both gone: one has no path, the other no time over which its bytes were
  // counted. The 0.5 s of peerA become 1, and the 7200 s of peerB are cut to 3600.
  ASSERT_EQ(req.PeerThroughput.size(), 2u);
  EXPECT_EQ(req.PeerThroughput[0].IntervalSec, 1);
  EXPECT_EQ(req.PeerThroughput[0].RxBytes, "100");
  EXPECT_EQ(req.PeerThroughput[0].TxBytes, "200");
  EXPECT_EQ(req.PeerThroughput[1].IntervalSec, 3600);

  rec.PrivateKey = "not a key";
  EXPECT_EQ(buildHeartbeatRequest(b().Tunnels(), rec, st).PublicKey, "");
  b().Tunnels().MarkDeviceKeyOK();
}

TEST_F(HeartbeatTest, TokenIsLoggedOnlyAsLengthAndHashPrefix) {
  EXPECT_EQ(describeToken(""), "empty");
  EXPECT_EQ(describeToken("abcde"), "len=5 " + config::ScreenSharePasswordHashPrefix("abcde"));
  w.Store("a1", "Office");
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_TRUE(log.Contains("[heartbeat] Office → https://cp.test/api/agent/heartbeat"));
  EXPECT_TRUE(log.Contains("[heartbeat-trace] sending: agentID=a1 tokenPrefix=len=6 "));
  // The stored token is tok-a1, six characters, hence len=6 above; the token itself must not
  // appear anywhere in the captured text.
  EXPECT_FALSE(log.Contains("tok-a1"));
}

TEST_F(HeartbeatTest, GoDurations) {
  using std::chrono::milliseconds;
  EXPECT_EQ(goDuration(milliseconds(300'000)), "5m0s");
  EXPECT_EQ(goDuration(milliseconds(60'000)), "1m0s");
  EXPECT_EQ(goDuration(milliseconds(3'000)), "3s");
  EXPECT_EQ(goDuration(milliseconds(1'500)), "1.5s");
  // 3,723 s are 1 h (3,600 s) with 123 s left, that is 2m3s. Zero units are kept after a larger
  // one, as in 5m0s, but not written before the first.
  EXPECT_EQ(goDuration(milliseconds(3'723'000)), "1h2m3s");
  EXPECT_EQ(goDuration(milliseconds(0)), "0s");
}

TEST_F(HeartbeatTest, ThreeUnauthorizedAnswersBackOffAndOneSuccessRecovers) {
  w.Store("a1", "Office");
  // One scripted answer serves all four check-ins: the last in the list is repeated.
  w.agent->answers = {Fail(agentapi::APIError{401, "unauthorized", "invalid agent token"}.ToError())};
  std::vector<std::string> logs;
  for (int i = 0; i < 4; ++i) {
    base::CapturedLog log;
    CheckIn("a1");
    logs.push_back(log.Text());
  }
  EXPECT_NE(logs[0].find("[heartbeat] failed: agentapi: HTTP 401: invalid agent token"), std::string::npos);
  EXPECT_NE(logs[1].find("consecutive401s=2"), std::string::npos);
  EXPECT_NE(logs[2].find("[heartbeat] Office: 3 consecutive 401s — connection [Office] needs to be re-imported from "
                         "the dashboard. Backing off to 5m0s; download a fresh .qmesh and run `qmesh connections "
                         "import <file>` to recover."),
            std::string::npos)
      << logs[2];
  // At the third 401 the re-import notice takes the place of the plain failure line; at the fourth
  // neither is logged, only the trace line with the count.
  EXPECT_EQ(logs[2].find("[heartbeat] failed"), std::string::npos);
  EXPECT_NE(logs[3].find("[heartbeat-trace] 401 from server: agentID=a1 tokenPrefix=len=6 "), std::string::npos);
  EXPECT_NE(logs[3].find("consecutive401s=4"), std::string::npos);
  EXPECT_EQ(logs[3].find("[heartbeat] failed"), std::string::npos) << logs[3];
  EXPECT_EQ(logs[3].find("consecutive 401s"), std::string::npos) << logs[3];
  EXPECT_EQ(heartbeatIntervalFor(b().Tunnels(), "a1"), std::chrono::seconds(300));

  w.agent->answers = {HeartbeatResp{}};
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_TRUE(log.Contains("[heartbeat] Office: auth recovered after re-import; resuming normal cadence"));
  EXPECT_EQ(heartbeatIntervalFor(b().Tunnels(), "a1"), std::chrono::seconds(60));
}

TEST_F(HeartbeatTest, OtherFailuresNeverCount) {
  w.Store("a1", "Office");
  w.agent->answers = {Fail(agentapi::APIError{403, "", "forbidden"}.ToError())};
  // Three in a row would break the agent if they were 401s; a 403 leaves the count alone and the
  // interval at 60 s.
  for (int i = 0; i < 3; ++i) CheckIn("a1");
  EXPECT_FALSE(b().Auth().IsUnauthorized("a1"));
  EXPECT_EQ(heartbeatIntervalFor(b().Tunnels(), "a1"), std::chrono::seconds(60));
}

// The service's options carry the switches' intervals to its own tunnel
// manager, in and out of the back-off.
TEST(HeartbeatIntervals, ServiceOptionsTakeTheSwitchesIntervals) {
  struct Case {
    std::optional<std::string> heartbeat, backoff;
    std::chrono::milliseconds want, wantBroken;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::chrono::seconds(60), std::chrono::seconds(300)},
      {"7", "9", std::chrono::seconds(7), std::chrono::seconds(9)},
      {"7", std::nullopt, std::chrono::seconds(7), std::chrono::seconds(300)},
  };
  for (const auto& c : cases) {
    // Both variables are set before ServiceOptions is called, which is where the intervals come
    // from. The last table row sets only one, and the other interval keeps its default.
    base::ScopedEnv hb("QMESH_TEST_HEARTBEAT_SEC", c.heartbeat);
    base::ScopedEnv bo("QMESH_TEST_BACKOFF_SEC", c.backoff);
    Backend b(ServiceOptions("https://cp.test", "1.2.3.4"));
    EXPECT_EQ(heartbeatIntervalFor(b.Tunnels(), "a1"), c.want) << c.heartbeat.value_or("unset");
    for (int i = 0; i < kAuthBrokenThreshold; ++i) b.Auth().MarkUnauthorized("a1");
    EXPECT_EQ(heartbeatIntervalFor(b.Tunnels(), "a1"), c.wantBroken) << c.backoff.value_or("unset");
  }
}

TEST_F(HeartbeatTest, SameOrZeroConfigVersionChangesNothing) {
  w.Store("a1", "Office");  // version 1
  // Version 0 is ignored and 1 is what the record already holds, so neither may cause a save or a
  // fetch.
  for (int64_t v : {0, 1}) {
    HeartbeatResp r;
    r.ConfigVersion = v;
    w.agent->answers = {r};
    CheckIn("a1");
  }
  EXPECT_TRUE(w.saves.empty());
  EXPECT_TRUE(w.fetches.empty());
}

TEST_F(HeartbeatTest, NewConfigVersionIsStoredAndPeersApplyInPlace) {
  w.Store("a1", "Office");
  w.Connect("a1");
  w.fetch_answer = {200, R"({"configVersion":9,"wgConfig":{"serverPubkey":"NEWPUB","endpoint":"198.18.0.1:51820",
    "allowedIps":"10.10.0.0/24","serverEndpoint":"","serverAllowedIps":"10.10.0.0/16",
    "peers":[{"publicKey":"P1","endpoint":"198.18.0.5:51820","allowedIps":"10.10.0.5/32","keepAlive":25}]}})"};
  HeartbeatResp r;
  r.ConfigVersion = 9;
  w.agent->answers = {r};
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_EQ(w.records["a1"].ConfigVersion, 9);
  ASSERT_EQ(w.fetches.size(), 1u);
  EXPECT_EQ(w.fetches[0], "https://cp.test/api/agent/config tok-a1");
  auto b = w.LastBackend();
  ASSERT_EQ(b->applied.size(), 1u);
  EXPECT_EQ(b->applied[0].pub, "NEWPUB");
  EXPECT_EQ(b->applied[0].endpoint, "198.18.0.1:51820");  // falls back to "endpoint"
  // serverAllowedIps is filled and wins over allowedIps (/16, not /24), while the empty
  // serverEndpoint gave way to endpoint above.
  EXPECT_EQ(b->applied[0].allowed, "10.10.0.0/16");
  ASSERT_EQ(b->applied[0].peers.size(), 1u);
  EXPECT_EQ(b->applied[0].peers[0].KeepAlive, 25);
  EXPECT_TRUE(log.Contains("[heartbeat] config version updated to 9 for Office"));
  EXPECT_TRUE(log.Contains("[heartbeat] Office peer set refreshed (1 direct peer(s))"));
  EXPECT_EQ(w.starts.size(), 1u);  // no restart
}

TEST_F(HeartbeatTest, PeersTheTunnelCannotTakeRestartItThroughTheFactory) {
  w.Store("a1", "Office");
  // Wrapped in a further text here, bare in RefreshFailuresAreReported: both forms lead to the
  // restart.
  w.next_apply_error = Wrapf(ErrNotSupported, "wg: {}", ErrNotSupported);
  w.Connect("a1");
  // The signals and the backend are held from before the refresh, because the live entry and
  // LastBackend are replaced by it.
  const StopPtr hb_stop = Live().at(0).stopHeartbeat;
  const StopPtr old_fw = Live().at(0).stopFirewallSync;
  auto old_backend = w.LastBackend();
  w.fetch_answer = {200, R"({"wgConfig":{"serverPubkey":"NEWPUB","serverEndpoint":"198.18.0.9:51820",
    "serverAllowedIps":"10.10.0.0/24","peers":[{"publicKey":"P1","allowedIps":"10.10.0.5/32"}]}})"};
  base::CapturedLog log;
  ASSERT_TRUE(refreshPeers(b().Tunnels(), "https://cp.test", w.records["a1"]));
  EXPECT_TRUE(log.Contains(
      "[heartbeat] ApplyPeers not supported by backend; reconnecting tunnel to install new peers (Office)"));
  EXPECT_TRUE(log.Contains("[heartbeat] Office reconnected with 1 direct peer(s)"));
  ASSERT_EQ(w.starts.size(), 2u);
  EXPECT_EQ(w.starts[1].ServerPubkey, "NEWPUB");
  EXPECT_EQ(w.starts[1].Endpoint, "198.18.0.9:51820");
  ASSERT_EQ(w.starts[1].Peers.size(), 1u);
  EXPECT_EQ(old_backend->stops, 1);
  EXPECT_TRUE(old_fw->Given());
  EXPECT_EQ(w.helper_stops, 1);
  auto live = Live();
  ASSERT_EQ(live.size(), 1u);
  // The refresh runs within that task, so giving this signal would end the check-ins. The firewall
  // task, in contrast, gets a new signal.
  EXPECT_EQ(live[0].stopHeartbeat, hb_stop);  // the same task goes on
  EXPECT_FALSE(live[0].stopFirewallSync->Given());
  EXPECT_FALSE(hb_stop->Given());
}

TEST_F(HeartbeatTest, RefreshFailuresAreReported) {
  w.Store("a1", "Office");
  w.Connect("a1");
  w.fetch_answer = {500, "oops"};
  EXPECT_EQ(refreshPeers(b().Tunnels(), "https://cp.test", w.records["a1"]).error().message(), "config fetch HTTP 500");
  w.fetch_answer = {200, "{"};
  EXPECT_TRUE(refreshPeers(b().Tunnels(), "https://cp.test", w.records["a1"]).error().message().starts_with("decode: "));
  // No agent token: nothing is fetched.
  auto rec = w.records["a1"];
  rec.AgentToken.clear();
  w.fetches.clear();
  EXPECT_TRUE(refreshPeers(b().Tunnels(), "https://cp.test", rec));
  EXPECT_TRUE(w.fetches.empty());
  // A failed restart leaves no live entry and stops the firewall task.
  w.next_apply_error = ErrNotSupported;
  // The tunnel connected above was started without the refusal, so it is taken down and a new one
  // started that has it.
  b().Tunnels().DisconnectAll();
  w.Connect("a1");
  const StopPtr fw = Live().at(0).stopFirewallSync;
  w.fetch_answer = {200, R"({"wgConfig":{}})"};
  // Set after Connect, so that the failure meets the restart and not the first start.
  w.start_failures = 1;
  base::CapturedLog log;
  EXPECT_FALSE(refreshPeers(b().Tunnels(), "https://cp.test", w.records["a1"]));
  EXPECT_TRUE(log.Contains("[heartbeat] reconnect after ApplyPeers fallback failed for Office: creating TUN device"));
  EXPECT_TRUE(Live().empty());
  EXPECT_TRUE(fw->Given());
}

HeartbeatResp rotationAsked(const std::string& token = "rot-1") {
  HeartbeatResp r;
  r.RotateKeyRequired = true;
  r.RotationToken = token;
  r.RotationURL = "/api/agent/rotate-key";
  return r;
}

TEST_F(HeartbeatTest, RotationWithoutTokenOrNotAcceptedKeepsTheKey) {
  const auto rec = w.Store("a1", "Office");
  w.Connect("a1");
  w.agent->answers = {rotationAsked("")};
  CheckIn("a1");
  EXPECT_TRUE(w.agent->rotations.empty());

  w.agent->answers = {rotationAsked()};
  w.agent->rotate_status = "rejected";
  base::CapturedLog log;
  CheckIn("a1");
  // The new public key goes out before the status is known; only the answer decides whether the
  // pair is kept or dropped.
  ASSERT_EQ(w.agent->rotations.size(), 1u);
  EXPECT_EQ(w.records["a1"].PrivateKey, rec.PrivateKey);
  EXPECT_TRUE(log.Contains("[heartbeat] Key rotation requested for Office"));
  EXPECT_FALSE(log.Contains("Rotation accepted"));
  EXPECT_FALSE(log.Contains("Key rotation complete"));
  EXPECT_TRUE(w.LastBackend()->rekeys.empty());
}

TEST_F(HeartbeatTest, AcceptedRotationRekeysInPlace) {
  const auto rec = w.Store("a1", "Office");
  w.Connect("a1");
  w.agent->answers = {rotationAsked()};
  base::CapturedLog log;
  CheckIn("a1");
  ASSERT_EQ(w.agent->rotations.size(), 1u);
  const auto& rot = w.agent->rotations[0];
  EXPECT_EQ(rot.token, "tok-a1");
  EXPECT_EQ(rot.rtoken, "rot-1");
  EXPECT_EQ(rot.url, "/api/agent/rotate-key");
  const std::string stored = w.records["a1"].PrivateKey;
  EXPECT_NE(stored, rec.PrivateKey);
  // The stored private key must belong to the public key that was registered, and the tunnel must
  // get the same one, or the three would disagree about the peer's identity.
  EXPECT_EQ(*agentDeps().publicFromPrivate(stored), rot.pub);
  ASSERT_EQ(w.LastBackend()->rekeys.size(), 1u);
  EXPECT_EQ(w.LastBackend()->rekeys[0], stored);
  EXPECT_TRUE(log.Contains("[heartbeat] Key rotated in-place for Office (no reconnect)"));
  EXPECT_TRUE(log.Contains("[heartbeat] Key rotation complete for Office"));
  EXPECT_EQ(w.starts.size(), 1u);
}

TEST_F(HeartbeatTest, RekeyRefusedRestartsThroughTheFactoryWithTheNewKey) {
  w.Store("a1", "Office");
  w.next_rekey_error = ErrNotSupported;
  w.Connect("a1");
  const StopPtr old_fw = Live().at(0).stopFirewallSync;
  w.agent->answers = {rotationAsked()};
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_TRUE(log.Contains("[heartbeat] In-place rekey not supported (operation not supported by tunnel backend), "
                           "reconnecting"));
  ASSERT_EQ(w.starts.size(), 2u);
  EXPECT_EQ(w.starts[1].PrivateKey, w.records["a1"].PrivateKey);
  EXPECT_TRUE(old_fw->Given());
  auto live = Live();
  ASSERT_EQ(live.size(), 1u);
  // CheckIn handed in the fixture's signal, so the new entry holds this one and not the one the
  // first Connect created.
  EXPECT_EQ(live[0].stopHeartbeat, stop);  // handed on to the replacing entry
}

TEST_F(HeartbeatTest, UnsavedRotatedKeyIsUsedForTheRestartAndSavedLater) {
  const auto rec = w.Store("a1", "Office");
  // An error other than ErrNotSupported also leads to a restart.
  w.next_rekey_error = Error("rekey failed");
  w.Connect("a1");
  w.agent->answers = {rotationAsked(), HeartbeatResp{}};
  // Only the first save fails; the one repeated in the second check-in goes through.
  w.save_failures = 1;
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_TRUE(log.Contains("[heartbeat] Failed to save rotated key: "));
  const std::string new_pub = w.agent->rotations.at(0).pub;
  // The store still holds the old key, the control plane knows only the new one.
  EXPECT_EQ(w.records["a1"].PrivateKey, rec.PrivateKey);
  ASSERT_EQ(w.starts.size(), 2u);
  EXPECT_EQ(*agentDeps().publicFromPrivate(w.starts[1].PrivateKey), new_pub);
  ASSERT_TRUE(st.unsavedKey);

  // The next check-in stores it and presents it.
  CheckIn("a1");
  EXPECT_FALSE(st.unsavedKey);
  EXPECT_EQ(*agentDeps().publicFromPrivate(w.records["a1"].PrivateKey), new_pub);
  // The record was loaded with the old key, since the save came only within checkIn; the request
  // still carries the new one.
  EXPECT_EQ(LastRequest().PublicKey, new_pub);
}

TEST_F(HeartbeatTest, RotationFailuresLeaveTheOldKey) {
  const auto rec = w.Store("a1", "Office");
  w.Connect("a1");
  w.agent->answers = {rotationAsked()};
  w.agent->rotate_error = Error("agentapi: HTTP 409: rotation token mismatch");
  base::CapturedLog log;
  CheckIn("a1");
  EXPECT_TRUE(log.Contains("[heartbeat] Rotation failed: agentapi: HTTP 409: rotation token mismatch"));
  EXPECT_EQ(w.records["a1"].PrivateKey, rec.PrivateKey);
}

// The task itself: a check-in at once, one more after a kick, the log line
// at the stop, and the end when the record goes away.
TEST_F(HeartbeatTest, TaskChecksInAtOnceOnKickAndEndsOnStop) {
  w.Store("a1", "Office");
  auto cfg = std::make_shared<const config::TunnelConfig>(w.records["a1"]);
  auto count = [&] {
    std::lock_guard lk(w.agent->mu);
    return w.agent->heartbeats.size();
  };
  // Polls up to 1000 times with 10 ms between, about 10 s, and returns the count even when it gave
  // up, so that the check shows the number reached.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count();
  };
  base::CapturedLog log;
  std::jthread task([&] { heartbeat(b().Tunnels(), cfg, stop); });
  EXPECT_EQ(waitFor(1), 1u);
  // The task registers before its first check-in; a kick before that would
  // be lost, so the registration is the event waited for.
  for (int i = 0; i < 2000 && b().Tunnels().HeartbeatsRegistered() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(b().Tunnels().HeartbeatsRegistered(), 1u);
  b().Tunnels().KickHeartbeats();
  // With 60 s between check-ins, a second one within the 10 s can only come from the kick.
  EXPECT_EQ(waitFor(2), 2u);
  stop->Give();
  // Joined first, so that the last log line and the deregistration are done before they are
  // checked.
  task.join();
  EXPECT_TRUE(log.Contains("[heartbeat] stopped for Office"));
  EXPECT_EQ(b().Tunnels().HeartbeatsRegistered(), 0u);

  // A record that can no longer be loaded ends the task.
  auto stop2 = std::make_shared<StopSignal>();
  w.records.erase("a1");
  // Run on the test's own thread, with a signal that is not given: the failed load alone has to
  // end it.
  heartbeat(b().Tunnels(), cfg, stop2);
  EXPECT_TRUE(log.Contains("[heartbeat] Config load failed for Office: open tunnels/a1.json"));
}

}  // namespace
}  // namespace qmesh::daemon
