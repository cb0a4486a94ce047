// The engine over a fake adapter and device: what it asks of them, in which
// order, and what it closes when a step fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "client/internal/tunnel/tunnel.h"
#include "client/internal/tunnel/wg_backend.h"

namespace qmesh::tunnel {
namespace {

using ::testing::HasSubstr;
namespace wintun = platform::wintun;

// Makes a key of n equal bytes, so keys can be told apart by their fill. A length other than 32
// yields valid base64 that must still be refused as a key.
std::string KeyB64(uint8_t fill, size_t n = 32) { return base::Base64Encode(std::string(n, static_cast<char>(fill))); }
// The same key bytes in the hex form used by the device's configuration text, so a KeyB64 value
// given to the engine can be found again in what the device received.
std::string KeyHex(uint8_t fill) { return base::HexEncode(std::string(32, static_cast<char>(fill))); }

// What the fakes saw, shared with the test.
struct World {
  // Calls in the order they came, so the tests can compare the sequence and not just the set.
  std::vector<std::string> events;
  // Only the texts that IpcSet accepted. A refused one leaves no entry.
  std::vector<std::string> sets;
  std::string get_text;
  std::string fail;  // "adapter", "name", "device", "set", "up", "get"
  // One entry per command with the program name at index 0, so an argument sits one place further
  // here than in the list given to the runner.
  std::vector<std::vector<std::string>> commands;
  // When not empty, commands whose fourth argument equals this text fail.
  std::string command_fail;
};

class FakeAdapter : public wintun::Adapter {
 public:
  explicit FakeAdapter(World& w) : w_(w) {}
  Result<std::string> Name() const override {
    if (w_.fail == "name") return Fail("no name");
    return std::string("utun");
  }
  int Mtu() const override { return 1420; }
  int Fd() const override { return -1; }
  Result<size_t> ReadPacket(std::span<uint8_t>) override { return Fail("closed"); }
  Status WritePacket(std::span<const uint8_t>) override { return Ok(); }
  // Only leaves a trace of the call, so a second close would show up as a second event.
  void Close() override { w_.events.push_back("adapter close"); }

 private:
  // The world belongs to the fixture and the tunnels to the test bodies, so it outlives the fakes
  // that refer to it.
  World& w_;
};

class FakeDevice : public wg::Device {
 public:
  FakeDevice(World& w, std::unique_ptr<wintun::Adapter> adapter) : w_(w), adapter_(std::move(adapter)) {}
  Status IpcSet(std::string_view config) override {
    // Checked before the text is recorded, so a failed call looks like one that changed nothing.
    if (w_.fail == "set") return Fail("errno=22");
    w_.sets.emplace_back(config);
    return Ok();
  }
  Result<std::string> IpcGet() override {
    if (w_.fail == "get") return Fail("errno=5");
    return w_.get_text;
  }
  Status Up() override {
    if (w_.fail == "up") return Fail("socket busy");
    w_.events.push_back("up");
    return Ok();
  }
  Status Down() override { return Ok(); }
  // Doesn't close the adapter it owns. The "adapter close" event that the tests expect right after
  // this one therefore has to come from the engine calling Close on the adapter while the device
  // still exists.
  void Close() override { w_.events.push_back("device close"); }
  void Wait() override {}

 private:
  World& w_;
  std::unique_ptr<wintun::Adapter> adapter_;  // owned, as the real device owns it
};

class Engine : public ::testing::Test {
 protected:
  World w;
  // What Start is handed: fakes for the adapter, the device and netsh, the
  // system's resolver (every endpoint here is a literal).
  const Platform platform = [this] {
    Platform p = SystemPlatform();
    p.newAdapter = [this](std::string_view name, std::string_view type,
                          int mtu) -> Result<std::unique_ptr<wintun::Adapter>> {
      // Recorded before the failure check, so even a creation that fails appears in the events.
      w.events.push_back(fmt::format("create {} {} {}", name, type, mtu));
      if (w.fail == "adapter") return Fail("wintun.dll not found");
      return std::make_unique<FakeAdapter>(w);
    };
    p.newDevice = [this](std::unique_ptr<wintun::Adapter> adapter,
                         wg::DeviceLogger log) -> Result<std::unique_ptr<wg::Device>> {
      // Speaks through the logger at once, which lets StartBringsEverythingUp see that device
      // messages reach the log with the "[wg/utun]" prefix.
      log("handshake did not complete");
      return std::make_unique<FakeDevice>(w, std::move(adapter));
    };
    p.runCommand = [this](const std::string& name, const std::vector<std::string>& args) -> Status {
      std::vector<std::string> all{name};
      all.insert(all.end(), args.begin(), args.end());
      w.commands.push_back(all);
      // In the address command, args[3] is "address". The size check covers commands with fewer
      // arguments.
      if (!w.command_fail.empty() && args.size() > 3 && args[3] == w.command_fail) return Fail("exit status 1");
      return Ok();
    };
    return p;
  }();

  // A valid configuration that the tests alter as needed. The private key is filled with 9 and the
  // server key with 1, so mixing them up would show in the device text.
  static Config Cfg() {
    Config c;
    c.SiteName = "HQ";
    c.PrivateKey = KeyB64(9);
    c.Address = "10.0.0.2/24";
    c.ServerPubkey = KeyB64(1);
    c.Endpoint = "198.18.0.1:51820";
    c.AllowedIPs = "10.0.0.0/24";
    return c;
  }
};

TEST_F(Engine, StartBringsEverythingUp) {
  base::CapturedLog log;
  auto t = Start(Cfg(), platform);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ((*t)->Name(), "utun");
  EXPECT_EQ((*t)->VpnIP(), "10.0.0.2");
  EXPECT_EQ((*t)->KernelIfname(), (std::pair<std::string, bool>{"utun", true}));
  EXPECT_TRUE((*t)->SupportsStats());
  EXPECT_EQ(w.events, (std::vector<std::string>{"create utun WireGuard 1420", "up"}));
  ASSERT_EQ(w.sets.size(), 1u);
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // text begins with the private key and the server peer. The rest of the text is left open.
  EXPECT_EQ(w.sets[0].rfind("private_key=" + KeyHex(9) + "\nreplace_peers=true\npublic_key=" + KeyHex(1), 0), 0u);
  // One command each for the address and the MTU, and one route for the single allowed range.
  ASSERT_EQ(w.commands.size(), 3u);
  EXPECT_EQ(w.commands[0][4], "address");
  EXPECT_TRUE(log.Contains("[tunnel] Created TUN device: utun"));
  EXPECT_TRUE(log.Contains("[wg/utun] handshake did not complete"));
  EXPECT_TRUE(log.Contains("[tunnel] Quillmesh tunnel up on utun (VPN IP: 10.0.0.2)"));
}

TEST_F(Engine, FailedStepsCloseWhatWasMade) {
  // Each row makes one step fail, either through the fakes or by spoiling the valid configuration,
  // and lists what must have happened by then. A failure before the device exists closes the
  // adapter alone. Later ones close the device first and then the adapter. The address row also
  // contains "up", because the interface is configured after the device has been started.
  struct Case {
    std::string fail;
    // The configuration text has one setting per line, so a newline inside an endpoint could add a
    // setting of its own. That row expects the endpoint to be refused.
    std::function<void(Config&)> change;
    std::string error;
    std::vector<std::string> events;
  } cases[] = {
      {"adapter", nullptr, "creating TUN device: wintun.dll not found", {"create utun WireGuard 1420"}},
      {"name", nullptr, "getting TUN name: no name", {"create utun WireGuard 1420", "adapter close"}},
      {"", [](Config& c) { c.ServerPubkey = KeyB64(1, 31); },
       "building IPC config: invalid public key: key must be 32 bytes, got 31",
       {"create utun WireGuard 1420", "device close", "adapter close"}},
      {"", [](Config& c) { c.Endpoint = "198.18.0.1:51820\nallowed_ip=0.0.0.0/0"; },
       "building IPC config: resolving endpoint \"198.18.0.1:51820\\nallowed_ip=0.0.0.0/0\": invalid character \"\\n\" in endpoint",
       {"create utun WireGuard 1420", "device close", "adapter close"}},
      {"set", nullptr, "configuring WireGuard: errno=22", {"create utun WireGuard 1420", "device close", "adapter close"}},
      {"up", nullptr, "bringing up WireGuard: socket busy", {"create utun WireGuard 1420", "device close", "adapter close"}},
      {"address", nullptr, "configuring interface: setting interface address: exit status 1",
       {"create utun WireGuard 1420", "up", "device close", "adapter close"}},
  };
  for (const auto& c : cases) {
    // Assigns into the same object, so the platform's functions, which reach it through the
    // fixture, see the fresh state.
    w = World{};
    // This step fails in a netsh command and not in a fake object, so it is switched on through
    // the other field.
    if (c.fail == "address") {
      w.command_fail = "address";
    } else {
      w.fail = c.fail;
    }
    Config cfg = Cfg();
    // Rows with nullptr hold an empty function, which tests as false and must not be called.
    if (c.change) c.change(cfg);
    auto t = Start(cfg, platform);
    ASSERT_FALSE(t.has_value()) << c.error;
    EXPECT_EQ(t.error().message(), c.error);
    EXPECT_EQ(w.events, c.events) << c.error;
  }
}

TEST_F(Engine, ApplyPeersReplacesThePeerSetOnly) {
  auto t = Start(Cfg(), platform);
  ASSERT_TRUE(t.has_value());
  // Drops the commands that Start issued, so the check for none below speaks of ApplyPeers alone.
  w.commands.clear();
  base::CapturedLog log;
  ASSERT_TRUE((*t)->ApplyPeers(KeyB64(1), "198.18.0.1:51821", "10.0.0.0/24,10.5.0.0/16",
                               {{KeyB64(2), "198.18.0.2:1000", "10.0.0.7", 0}}));
  // The first text came from Start, the second from ApplyPeers.
  ASSERT_EQ(w.sets.size(), 2u);
  EXPECT_EQ(w.sets[1], "replace_peers=true\npublic_key=" + KeyHex(1) +
                           "\nreplace_allowed_ips=true\nendpoint=198.18.0.1:51821\npersistent_keepalive_interval=25\n"
                           "allowed_ip=10.0.0.0/24\nallowed_ip=10.5.0.0/16\npublic_key=" +
                           KeyHex(2) + "\nreplace_allowed_ips=true\nendpoint=198.18.0.2:1000\nallowed_ip=10.0.0.7/32\n");
  EXPECT_TRUE(w.commands.empty());  // no routes or address changes
  EXPECT_TRUE(log.Contains("[tunnel] Applied peer set to utun: 1 server + 1 direct"));

  // In the second row peer 0 is valid and peer 1 is not. The call has to fail as a whole before
  // the device is told anything, and the message counts peers from zero.
  struct Case {
    std::string server_key;
    std::vector<Peer> peers;
    std::string error;
  } cases[] = {
      {"x", {}, "server peer: invalid public key: illegal base64 data at input byte 1"},
      {KeyB64(1), {{KeyB64(2), "", "", 0}, {KeyB64(3), "h:1=2", "", 0}},
       "peer[1]: resolving endpoint \"h:1=2\": invalid character \"=\" in endpoint"},
  };
  for (const auto& c : cases) {
    auto st = (*t)->ApplyPeers(c.server_key, "", "", c.peers);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(w.sets.size(), 2u);  // nothing half-written
  // Now the peers are valid and the device refuses them, which is reported with a prefix of its
  // own.
  w.fail = "set";
  EXPECT_EQ((*t)->ApplyPeers(KeyB64(1), "", "", {}).error().message(), "IpcSet (peers): errno=22");
}

TEST_F(Engine, RekeySetsOnlyTheKey) {
  auto t = Start(Cfg(), platform);
  ASSERT_TRUE(t.has_value());
  base::CapturedLog log;
  ASSERT_TRUE((*t)->Rekey(KeyB64(7)));
  // Without a replace_peers line the device's peers are left as they are, so a new key needs no
  // reconnect.
  EXPECT_EQ(w.sets.back(), "private_key=" + KeyHex(7) + "\n");
  EXPECT_TRUE(log.Contains("[tunnel] Rekeyed utun in-place (no reconnect)"));
  // The new key must not turn up in the log.
  EXPECT_FALSE(log.Contains(KeyHex(7)));
  EXPECT_EQ((*t)->Rekey(KeyB64(7, 31)).error().message(), "invalid private key: key must be 32 bytes, got 31");
  w.fail = "set";
  EXPECT_EQ((*t)->Rekey(KeyB64(8)).error().message(), "IPC set failed: errno=22");
}

TEST_F(Engine, StatsAndStop) {
  auto t = Start(Cfg(), platform);
  ASSERT_TRUE(t.has_value());
  // The device reports its own private key ahead of the peers. The expected result holds one peer
  // and no trace of that line, with the peer's key turned back from hex to base64.
  w.get_text = "private_key=" + KeyHex(9) + "\npublic_key=" + KeyHex(1) +
               "\nendpoint=198.18.0.1:51820\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=30\n";
  auto stats = (*t)->Stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (std::vector<PeerStats>{{KeyB64(1), 10, 20, 30, "198.18.0.1:51820"}}));
  w.fail = "get";
  EXPECT_EQ((*t)->Stats().error().message(), "IpcGet: errno=5");
  // Lets the device answer again, so the errors after Stop can't stem from the fake.
  w.fail.clear();

  base::CapturedLog log;
  w.events.clear();
  (*t)->Stop();
  (*t)->Stop();
  // Two calls to Stop give one pair of closes: the second finds nothing left to close.
  EXPECT_EQ(w.events, (std::vector<std::string>{"device close", "adapter close"}));
  // The first and the last match differ only if the line was logged at least twice, so the second
  // Stop writes it too.
  EXPECT_EQ(log.Text().find("[tunnel] Stopped tunnel utun") != log.Text().rfind("[tunnel] Stopped tunnel utun"), true);
  // The arguments are valid apart from the empty endpoint and ranges, so the error comes from the
  // stopped state.
  for (auto st : {(*t)->Rekey(KeyB64(7)), (*t)->ApplyPeers(KeyB64(1), "", "", {})}) {
    EXPECT_EQ(st.error().message(), "device not running");
  }
  EXPECT_EQ((*t)->Stats().error().message(), "device not running");
  // The name and address stay readable after Stop.
  EXPECT_EQ((*t)->Name(), "utun");
  EXPECT_EQ((*t)->VpnIP(), "10.0.0.2");
}

// A backend without counters.
class CountlessBackend : public TunnelBackend {
 public:
  Status ApplyPeers(const std::string&, const std::string&, const std::string&, const std::vector<Peer>&) override {
    // Wrapping adds words to the message but keeps the error's identity, so callers can test for
    // it with Is.
    return Fail(Wrap(ErrNotSupported, "ApplyPeers"));
  }
  Status Init(const Config&) override { return Ok(); }
  std::pair<std::string, bool> KernelIfname() const override { return {"", false}; }
  std::string Name() const override { return "x"; }
  Status Rekey(const std::string&) override { return Ok(); }
  void Stop() override {}
  std::string VpnIP() const override { return ""; }
  void Wait() override {}
};

// The backend implements no counters at all, so the handle has to notice this by itself and answer
// with an error that still matches ErrNotSupported.
TEST(TunnelHandle, StatsNotSupported) {
  Tunnel t(std::make_shared<CountlessBackend>());
  EXPECT_FALSE(t.SupportsStats());
  auto stats = t.Stats();
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().message(), "Stats: operation not supported by tunnel backend");
  EXPECT_TRUE(stats.error().Is(ErrNotSupported));
  EXPECT_TRUE(t.ApplyPeers("", "", "", {}).error().Is(ErrNotSupported));
}

}  // namespace
}  // namespace qmesh::tunnel
