/*
 * Drives the tunnel manager through a FakeWorld, whose hooks record starts, tunnels, pollers, stop
 * signals and helper stops, and compares those records with the live list after each operation. A
 * test stores its agents first, then connects them by ID. The records add up over a test and
 * follow start order, so index 0 belongs to the first connect. Further tests cover the kicker, the
 * throughput texts and the removal of stale temporary files, the last in a real temporary
 * directory.
 */
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "client/internal/daemon/fake_test_support.h"

namespace qmesh::daemon {
namespace {

using testing::FakeWorld;

// The IDs come in list order, so comparing the result checks connect order as well as membership.
std::vector<std::string> liveIds(FakeWorld& w) {
  std::vector<std::string> ids;
  for (const auto& ts : w.backend().Tunnels().ActiveTunnels()) ids.push_back(ts.Config->AgentID);
  return ids;
}

TEST(TunnelManager, ConnectOneStartsTunnelPollerAndTasksInOrder) {
  FakeWorld w;
  w.Store("a1", "Office");
  base::CapturedLog log;
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a1"));
  ASSERT_EQ(liveIds(w), std::vector<std::string>{"a1"});
  ASSERT_EQ(w.starts.size(), 1u);
  EXPECT_EQ(w.starts[0].SiteName, "Office");
  EXPECT_EQ(w.starts[0].Address, "10.0.0.2/24");
  EXPECT_EQ(w.starts[0].Endpoint, "198.18.0.1:51820");
  EXPECT_EQ(w.hb_started, std::vector<std::string>{"a1"});
  EXPECT_TRUE(log.Contains("[tunnel] Office connected on utun (10.0.0.2)"));
  EXPECT_TRUE(w.backend().Tunnels().IsConnected("a1"));
  // Agent IDs are compared exactly, so a change of case names another agent.
  EXPECT_FALSE(w.backend().Tunnels().IsConnected("A1"));
}

TEST(TunnelManager, ConnectSiteAlreadyLiveChangesNothing) {
  FakeWorld w;
  w.Store("a1", "One");
  w.Store("a2", "Two");
  ASSERT_TRUE(w.backend().Tunnels().ConnectAll());
  ASSERT_EQ(liveIds(w), (std::vector<std::string>{"a1", "a2"}));
  // ConnectSite normally leaves one tunnel, but for a live agent it returns before the teardown.
  // So a1 stays up, the starts remain at two and the helper is not asked to stop.
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a2"));
  EXPECT_EQ(liveIds(w), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(w.starts.size(), 2u);
  EXPECT_EQ(w.helper_stops, 0);
}

TEST(TunnelManager, ConnectSiteReplacesEveryLiveTunnelAndGivesStopsOnce) {
  FakeWorld w;
  w.Store("a1", "One");
  w.Store("a2", "Two");
  w.Store("a3", "Three");
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a1"));
  // Connecting a2 takes a1 down first, so the index 0 records below are those of a1.
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a2"));
  EXPECT_EQ(liveIds(w), std::vector<std::string>{"a2"});
  EXPECT_EQ(w.tunnels[0]->stops, 1);
  EXPECT_EQ(w.pollers[0]->stops, 1);
  // Still one after both the teardown and the join, which work on the same task.
  EXPECT_EQ(w.hb_stops[0]->Gives(), 1);
  EXPECT_EQ(w.fw_stops[0]->Gives(), 1);
  EXPECT_EQ(w.dropped, std::vector<std::string>{"a1"});
  // When the next connect fails, no tunnel is live, and the caller hears why.
  w.fail_start["Three"] = "creating TUN device: no adapter";
  auto st = w.backend().Tunnels().ConnectSite("a3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to connect Three: creating TUN device: no adapter");
  // a2 was taken down before the start of a3 was tried, so the failure leaves the list empty, and
  // the signal at index 1, that of a2, has been given.
  EXPECT_TRUE(liveIds(w).empty());
  EXPECT_EQ(w.hb_stops[1]->Gives(), 1);
  EXPECT_EQ(w.tunnels[0]->stops, 1) << "a tunnel already removed is not stopped again";
}

TEST(TunnelManager, ConnectFailuresAreReported) {
  FakeWorld w;
  w.Store("a1", "One");
  base::CapturedLog log;
  // An agent that was not stored fails while its record is loaded, before any live tunnel is
  // touched or any start is tried.
  auto missing = w.backend().Tunnels().ConnectSite("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to load zz: open tunnels/zz.json: no such file or directory");
  EXPECT_TRUE(log.Contains("[tunnel] Failed to load zz: open tunnels/zz.json"));

  w.backend().Tunnels().MarkDeviceKeyDecryptFailed("WG device key decrypt failed; requires explicit re-enrol");
  EXPECT_TRUE(w.backend().Tunnels().IsDeviceKeyUnhealthy());
  // The record loads, so this refusal comes from the key check in connectLocked, ahead of the
  // start hook.
  auto refused = w.backend().Tunnels().ConnectSite("a1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(errDeviceKeyFailClosed));
  EXPECT_TRUE(w.starts.empty()) << "nothing is started while the key is broken";
  EXPECT_TRUE(log.Contains("[tunnel] Refusing to connect One: device key is in fail-closed state (decrypt_failed)."));
  auto [state, text] = w.backend().Tunnels().SnapshotDeviceKeyState();
  EXPECT_EQ(state, "decrypt_failed");
  EXPECT_EQ(text, "WG device key decrypt failed; requires explicit re-enrol");
  w.backend().Tunnels().MarkDeviceKeyOK();
  EXPECT_EQ(w.backend().Tunnels().SnapshotDeviceKeyState(), (std::pair<std::string, std::string>{"ok", ""}));
  // The same manager connects again as soon as the key is reported good; the earlier refusal
  // leaves nothing behind.
  EXPECT_TRUE(w.backend().Tunnels().ConnectSite("a1"));
}

TEST(TunnelManager, ConnectAllSkipsLiveAgentsAndReportsEveryFailure) {
  FakeWorld w;
  w.Store("a1", "One");
  w.Store("a2", "Two");
  w.Store("a3", "Three");
  // a2 is live before ConnectAll, so it must be skipped while the agents on either side of it are
  // tried.
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a2"));
  w.fail_start["One"] = "boom";
  w.fail_start["Three"] = "bang";
  auto st = w.backend().Tunnels().ConnectAll();
  ASSERT_FALSE(st);
  // The first failure does not end the loop, and the texts are joined in the order the tunnels
  // were tried.
  EXPECT_EQ(st.error().message(), "failed to connect One: boom; failed to connect Three: bang");
  EXPECT_EQ(liveIds(w), std::vector<std::string>{"a2"}) << "no second entry for a live agent";
  // One start for a2 and one attempt each for a1 and a3; failed attempts count as well.
  EXPECT_EQ(w.starts.size(), 3u);
}

TEST(TunnelManager, ConnectAllWithNothingStored) {
  FakeWorld w;
  base::CapturedLog log;
  EXPECT_TRUE(w.backend().Tunnels().ConnectAll());
  EXPECT_TRUE(log.Contains("[tunnel] No connections registered"));
  w.list_error = Error("permission denied");
  EXPECT_TRUE(w.backend().Tunnels().ConnectAll()) << "a listing error counts as an empty list";
}

TEST(TunnelManager, DisconnectSiteAndAll) {
  FakeWorld w;
  w.Store("a1", "One");
  w.Store("a2", "Two");
  w.Store("a3", "Three");
  ASSERT_TRUE(w.backend().Tunnels().ConnectAll());
  base::CapturedLog log;
  w.backend().Tunnels().DisconnectSite("a2");
  EXPECT_EQ(liveIds(w), (std::vector<std::string>{"a1", "a3"}));
  EXPECT_TRUE(log.Contains("[tunnel] Two disconnected"));
  EXPECT_EQ(w.helper_stops, 0) << "the external program is asked only when nothing was live";
  // a2 no longer has an entry, so this call falls through to the helper although a1 and a3 are
  // still live.
  w.backend().Tunnels().DisconnectSite("a2");
  EXPECT_EQ(w.helper_stops, 1);
  w.backend().Tunnels().DisconnectAll();
  EXPECT_TRUE(liveIds(w).empty());
  EXPECT_EQ(w.helper_stops, 2);
  for (const auto& s : w.hb_stops) EXPECT_EQ(s->Gives(), 1);
  for (const auto& s : w.fw_stops) EXPECT_EQ(s->Gives(), 1);
  for (const auto& t : w.tunnels) EXPECT_EQ(t->stops, 1);
  // With nothing live, DisconnectAll still asks the helper, which takes the count from 2 to 3, but
  // the signal counts checked above belong to entries already gone.
  w.backend().Tunnels().DisconnectAll();
  EXPECT_EQ(w.helper_stops, 3);
  // a2 went by itself first; the others follow in connect order, and the second DisconnectAll adds
  // no entry.
  EXPECT_EQ(w.dropped, (std::vector<std::string>{"a2", "a1", "a3"}));
}

TEST(TunnelManager, ConcurrentSiteConnectsLeaveOneLiveTunnel) {
  FakeWorld w;
  // Six agents in four rounds make 24 competing connects, with each agent asked for several times.
  for (int i = 0; i < 6; ++i) w.Store("a" + std::to_string(i), "S" + std::to_string(i));
  std::vector<std::jthread> threads;
  for (int round = 0; round < 4; ++round)
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&w, i] { (void)w.backend().Tunnels().ConnectSite("a" + std::to_string(i)); });
  // Destroying a jthread joins it, so the checks below run after the last connect has returned.
  threads.clear();
  // Exactly one, because ConnectSite holds the lifecycle lock over its check, teardown and
  // connect; two calls that interleaved there could leave two entries.
  EXPECT_EQ(w.backend().Tunnels().ActiveTunnels().size(), 1u);
  // At most one and not exactly one: the tunnel that is still live has not had its signal given.
  for (const auto& s : w.hb_stops) EXPECT_LE(s->Gives(), 1);
}

TEST(TunnelManager, Stats) {
  FakeWorld w;
  w.Store("a1", "One");
  // An agent without an entry gets its own error, which the tray label uses to tell idle from
  // broken.
  EXPECT_TRUE(w.backend().Tunnels().GetTunnelStats("a1").error().Is(errTunnelNotFound));
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a1"));
  w.pollers[0]->peers = {PeerSnapshot{.PublicKey = "k", .RxBytes = 5}};
  auto snap = w.backend().Tunnels().GetTunnelStats("a1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 1u);
  // The window is chosen by GetTunnelStats and passed on to the poller's Snapshot.
  EXPECT_EQ(w.pollers[0]->last_window, std::chrono::seconds(60));
}

TEST(Kicker, CoalescesAndUnregisters) {
  Kicker k;
  k.KickAll();  // nobody registered
  auto [q1, un1] = k.Register();
  auto [q2, un2] = k.Register();
  k.KickAll();
  k.KickAll();
  EXPECT_TRUE(q1->TryTake());
  EXPECT_FALSE(q1->TryTake()) << "two kicks before the task wakes are one wake-up";
  // A wait of zero succeeds because the kick is kept in the queue until it is taken, so a kick
  // sent before the wait is not lost.
  EXPECT_TRUE(q2->WaitFor(std::chrono::milliseconds(0)));
  un1();
  // Unregistering twice must do no harm: the count stays at 1, for the second queue.
  un1();
  EXPECT_EQ(k.Registered(), 1u);
  k.KickAll();
  EXPECT_FALSE(q1->TryTake());
  // Kicks from another thread while this one waits. The pause makes it likely that the wait has
  // begun, but the test passes either way, since an early kick stays queued.
  std::jthread waker([&k] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    k.KickAll();
  });
  EXPECT_TRUE(q2->WaitFor(std::chrono::seconds(5)));
  un2();
  EXPECT_EQ(k.Registered(), 0u);
}

TEST(Bandwidth, HumanUnits) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // The values sit at the unit edges: 1023 is still bytes, 1024 turns into KB and 1536 / 1024
  // gives 1.5. The largest 64-bit count shows as 16.0 EB, so the units reach far enough for any
  // input.
  for (auto [n, want] : std::vector<Case>{{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
                                          {1048576, "1.0 MB"}, {UINT64_MAX, "16.0 EB"}})
    EXPECT_EQ(humanBytes(n), want) << n;
  struct BCase {
    double x;
    const char* want;
  };
  // Rates are cut, not rounded, below 1024: 0.9 gives 0 and 1023.9 gives 1023. Negative, NaN and
  // infinite rates show as zero.
  for (auto [x, want] : std::vector<BCase>{{0.9, "0 B/s"}, {-1, "0 B/s"}, {NAN, "0 B/s"}, {INFINITY, "0 B/s"},
                                           {1023.9, "1023 B/s"}, {2048, "2.0 KB/s"}, {5.5 * 1024 * 1024, "5.5 MB/s"}})
    EXPECT_EQ(humanBps(x), want) << x;
  EXPECT_EQ(formatBandwidth(1536, 10, 2048, 100), "↑ 100 B/s   ↓ 2.0 KB/s   (rx 1.5 KB / tx 10 B)");
}

TEST(Bandwidth, TrayLabel) {
  FakeWorld w;
  w.Store("a1", "One");
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", false, true), "");
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", false, false), "-");
  // The caller says connected, but the manager has no entry, so the idle text is shown and not an
  // error.
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", true, false), "-") << "not live";
  ASSERT_TRUE(w.backend().Tunnels().ConnectSite("a1"));
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", true, true), "(no data)");
  // Two peers, to show that the label adds them up: sent rates 1024 + 1024 = 2048 give "2.0 KB/s",
  // received bytes 1024 + 512 = 1536 give "1.5 KB", and sent bytes 0 + 3 give "3 B".
  w.pollers[0]->peers = {PeerSnapshot{.RxBytes = 1024, .TxBytes = 0, .BpsRx = 10, .BpsTx = 1024},
                         PeerSnapshot{.RxBytes = 512, .TxBytes = 3, .BpsRx = 0, .BpsTx = 1024}};
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", true, true),
            "↑ 2.0 KB/s   ↓ 10 B/s   (rx 1.5 KB / tx 3 B)");
  // Wrapped on purpose, so the label has to recognise the cause through Is and not by comparing
  // texts.
  w.pollers[0]->error = Wrapf(ErrNotSupported, "wgstats: {}", ErrNotSupported);
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", true, true), "(not available)");
  w.pollers[0]->error = Error("device not running");
  EXPECT_EQ(w.backend().Tunnels().tunnelBandwidthLabel("a1", true, true), "(error)");
}

// Only the temporary files our own writers leave, and only once no writer
// can still be at work on them.
TEST(StaleTempFiles, OnlyOurPatternsOlderThanAMinuteGo) {
  base::TempDir dir("qmesh-temps");
  struct Case {
    std::string name;
    bool old;
    bool goes;
  } cases[] = {
      {".agent-1.json.a1b2c3d4e5f6.tmp", true, true},
      {".write-test-4242", true, true},
      {".agent-2.json.a1b2c3d4e5f6.tmp", false, false},  // a writer may be at work
      {".write-test-4243", false, false},
      {"agent-1.json", true, false},                       // a record
      {".agent-1.json.XYZ.tmp", true, false},              // not our suffix
      {"notes.tmp", true, false},
      {".write-test-x", true, false},
      {".json.00.tmp", true, false},
  };
  for (const auto& c : cases) {
    const std::string p = dir.path() + "/" + c.name;
    ASSERT_TRUE(base::WriteFile(p, "x", 0600));
    // A file just written is already young enough to stay, so only the old cases are dated back;
    // five minutes is well past the default limit of 60 seconds.
    if (c.old) {
      std::filesystem::last_write_time(
          p, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    }
  }
  // A link with our name is not ours to follow or remove.
  ASSERT_EQ(::symlink("/etc/hostname", (dir.path() + "/.write-test-1").c_str()), 0);
  base::CapturedLog log;
  // The two are the old files whose names fit a pattern; the young ones, the other names and the
  // link are left.
  EXPECT_EQ(removeStaleTempFiles(dir.path()), 2);
  for (const auto& c : cases) EXPECT_EQ(base::FileExists(dir.path() + "/" + c.name), !c.goes) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() + "/.write-test-1"));
  EXPECT_TRUE(log.Contains("[tunnel] removed 2 stale temporary file(s) from " + dir.path()));
  // A directory that can't be opened counts as nothing removed and does not throw.
  EXPECT_EQ(removeStaleTempFiles(dir.path() + "/missing"), 0);
}

}  // namespace
}  // namespace qmesh::daemon
