// devices probe and devices deploy: the qmesh program and the test control
// plane in namespace a, a router (OpenSSH's sshd) in b.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/cmd/cmd.h"
#include "client/cmd/services.h"
#include "client/cmd/testutil.h"
#include "platform/exec/exec.h"
#include "client/internal/api/api.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/openwrt.h"
#include "tests/fakes/sshrouter.h"
#include "tests/support/netns.h"
#include "tests/support/service.h"
#include "tests/support/skip.h"

namespace qmesh::cmd {
namespace {

using base::Json;
using testing::RunResult;
using testing::TempDir;
using namespace std::chrono_literals;

// Runs the two router commands end to end and compares exit status, exact text, recorded control
// plane requests and the stored host key. A test first shapes the router's command table and the
// device record, then starts a command either as a separate program or inside the test process,
// and last reads back what each side saw. Both ways of running share one home folder and one
// control plane, which is reached from namespace a. The in-process way also uses the fixture's
// services, so a test can replace a hook such as the password reader.
constexpr const char* kDeviceID = "dev-0001-aaaaaaaa";

// The status starts at -1, so a program that never started can't pass for one that exited with 0.
struct ProgramResult {
  int status = -1;
  std::string output;  // standard output and error together
};

class RouterCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    auto router = tests::SSHRouter::Start(pair_->b());
    ASSERT_TRUE(router) << router.error().message();
    router_ = std::move(*router);
    ASSERT_TRUE(router_->SetTable(tests::OpenWrtFull()));
    // A socket belongs to the network namespace it is opened in, so the control plane has to start
    // inside a, where the commands will look for it.
    InA([&] {
      auto cp = tests::FakeControlPlane::Start();
      ASSERT_TRUE(cp) << cp.error().message();
      cp_ = std::move(*cp);
    });
    // An ASSERT inside the lambda leaves only the lambda. This second check stops SetUp itself
    // before cp_ is dereferenced below.
    ASSERT_TRUE(cp_);
    // These reach the commands run in this process; Program passes its own HOME and PROGRAMDATA.
    // The nullopt entries keep settings from the developer's shell out of the results.
    home_.emplace("HOME", home_dir_.path());
    data_.emplace("PROGRAMDATA", data_dir_.path());
    url_env_.emplace("QUILLMESH_URL", std::nullopt);
    key_env_.emplace("QUILLMESH_API_KEY", std::nullopt);
    insecure_.emplace("QUILLMESH_DEV_INSECURE", std::nullopt);
    // Needs the running control plane, since its CA file is what the in-process clients must
    // accept.
    testing::TrustAdminClientsOf(services_, cp_->CAFile());
  }

  // Runs fn in namespace a and returns when it is done, so lambdas may capture locals by
  // reference. A failed ASSERT in fn or here doesn't stop the caller, which carries on with
  // whatever fn had set.
  template <typename F>
  void InA(F&& fn) {
    auto st = testsupport::InNetns(pair_->a(), fn);
    ASSERT_TRUE(st) << st.error().message();
  }

  // The device as the control plane keeps it.
  void AddDevice(Json fields) {
    Json d{{"id", kDeviceID}, {"name", "Branch router"}, {"router_type", "openwrt"},
           {"lan_mask", 24}, {"created_at", "2026-01-02T03:04:05Z"}};
    // Keys in fields win over the defaults above. The defaults hold no ssh_host, ssh_user or
    // lan_ip, so a test that leaves one out exercises the command's fallback.
    d.update(fields);
    InA([&] { ASSERT_TRUE(cp_->SetState(Json{{"collections", {{"devices", Json::array({d})}}}})); });
  }

  // The real program in a, with its own home and data folders.
  ProgramResult Program(std::vector<std::string> args) {
    // The qmesh binary is expected in the same folder as the test binary.
    args.insert(args.begin(), base::DirName(platform::exec::ExecutablePath().value()) + "/qmesh");
    args.push_back("--url=" + cp_->URL());
    args.push_back("--api-key=test-api-key");
    // Changes to services_ can't reach another process, so trust in the test CA is arranged
    // through the command line that is started.
    auto p = testsupport::NsProcess::Start(pair_->a(), testsupport::TrustingSystemAuthority(cp_->CAFile(), args),
                                           {{"HOME", home_dir_.path()},
                                            {"PROGRAMDATA", data_dir_.path()},
                                            {"QMESH_LOG_DIR", data_dir_.File("logs")}});
    // ASSERT can't be used in a function that returns a value, hence EXPECT and an explicit return
    // with status -1.
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    // Waits at most 1200 times 50 ms, which is 60 seconds, so a hung program can't block the suite
    // for good.
    for (int i = 0; i < 1200 && (*p)->Running(); ++i) std::this_thread::sleep_for(50ms);
    ProgramResult r;
    r.status = (*p)->Stop();
    r.output = (*p)->Output();
    return r;
  }

  // The command in this process, inside a.
  RunResult InProcess(std::vector<std::string> args) {
    args.push_back("--url=" + cp_->URL());
    args.push_back("--api-key=test-api-key");
    RunResult r;
    // Standard output and error stay apart here, unlike in Program, and hooks set on services_
    // take effect.
    InA([&] { r = testing::RunArgs(args, services_); });
    return r;
  }

  // Gives one "METHOD path body" string per request in the order received, with no trailing space
  // when the body is empty. If the requests can't be read the list is empty.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    InA([&] {
      auto reqs = cp_->Requests();
      ASSERT_TRUE(reqs) << reqs.error().message();
      for (const auto& r : *reqs) out.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
    });
    return out;
  }

  // A missing file reads as an empty string, so it shows up as a plain mismatch in the comparison.
  std::string KnownHosts() const {
    return base::ReadFile(home_dir_.path() + "/.quillmesh/known_hosts").value_or("");
  }

  // Members are destroyed in reverse order: the environment is restored before its folders go, and
  // the namespaces outlive the router and control plane running in them.
  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<tests::SSHRouter> router_;
  std::unique_ptr<tests::FakeControlPlane> cp_;
  TempDir home_dir_, data_dir_;
  std::optional<base::ScopedEnv> home_, data_, url_env_, key_env_, insecure_;
  // What the in-process commands run with.
  Services services_ = SystemServices();
};

TEST_F(RouterCommandTest, ProbeReport) {
  AddDevice({{"ssh_host", pair_->addr_b()}, {"ssh_port", 0}, {"lan_ip", "192.168.1.50"}});
  // The shortened id is enough to find the device, and the hint repeats it as typed.
  auto r = Program({"devices", "probe", "dev-0001", "--ssh-pass", tests::SSHRouter::kPassword});
  const std::string b = pair_->addr_b();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "Connecting to root@" + b + ":22...\n"
            "SSH connected. Probing device...\n"
            "\n=== Device Info ===\n"
            "  Model:      TP-Link Archer C7 v5\n"
            "  Firmware:   OpenWrt 23.05.2 r23630-842932a63d\n"
            "  Uptime:     3 days\n"
            "  WireGuard:  true\n"
            "  Internet:   true\n"
            "  WG status:  interface: wg0\n"
            "\n=== Network ===\n"
            "  LAN IP:     192.168.1.1\n"
            "  Gateway:    100.64.0.1\n"
            "  WAN interfaces:\n"
            "    wan         proto=dhcp    ip=100.64.0.7       metric=10    gw=true  up\n"
            "    wwan        proto=dhcp    ip=-                metric=-     gw=false  down\n"
            "\n=== WiFi Networks ===\n"
            "  HomeNet                         ch=6    signal=-45       WPA2 PSK (CCMP)\n"
            "  Café                            ch=11   signal=-80       none\n"
            "\nUse these values with 'devices deploy':\n"
            "  qmesh devices deploy dev-0001 --ssh-host " + b + " --lan-ip 192.168.1.1\n");
  // The command line's own store of host keys, in its home folder.
  auto pub = base::Fields(router_->PublicKey());
  // Guards the two indexes below: key type and key data. A trailing comment in the public key
  // isn't stored, and the host is kept in brackets with its port even for 22.
  ASSERT_GE(pub.size(), 2u);
  EXPECT_EQ(KnownHosts(), "[" + b + "]:22 " + pub[0] + " " + pub[1] + "\n");
  EXPECT_EQ(r.output.find(tests::SSHRouter::kPassword), std::string::npos);
}

TEST_F(RouterCommandTest, ProbeOfABareRouterAndTheTargetRules) {
  // No WAN, no Wi-Fi, no WireGuard status; the host comes from lan_ip, which
  // is also the probed LAN address, so there is no --lan-ip hint.
  auto table = tests::OpenWrtFull();
  // Table keys are the exact command text the probe sends. If the probe's command changes, this
  // key must change with it, or the override no longer applies.
  table["uci get network.lan.ipaddr 2>/dev/null || ip -4 addr show br-lan 2>/dev/null | grep -oP 'inet \\K[^/]+'"] = {
      pair_->addr_b() + "\n"};
  table["uci show network 2>/dev/null | grep '=interface' | grep -v loopback | grep -v lan | cut -d. -f2 | cut -d= -f1"] = {""};
  table.erase("iwinfo wlan0 scan 2>/dev/null || iwinfo radio0 scan 2>/dev/null");
  // Empty output with exit status 1 drops the WG status line from the report.
  table["wg show 2>/dev/null | head -1"] = {"", 1};
  ASSERT_TRUE(router_->SetTable(table));
  // The record says admin while the first run passes root, so the "root@" line shows that the flag
  // wins. The later run without the flag falls back to admin.
  AddDevice({{"lan_ip", pair_->addr_b()}, {"ssh_user", "admin"}});
  auto r = Program({"devices", "probe", kDeviceID, "--ssh-pass", tests::SSHRouter::kPassword, "--ssh-user", "root"});
  const std::string b = pair_->addr_b();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.ends_with("  Internet:   true\n"
                                 "\n=== Network ===\n"
                                 "  LAN IP:     " + b + "\n"
                                 "  Gateway:    100.64.0.1\n"
                                 "\nUse these values with 'devices deploy':\n"
                                 "  qmesh devices deploy " + std::string(kDeviceID) + " --ssh-host " + b + "\n"))
      << r.output;
  EXPECT_TRUE(r.output.starts_with("Connecting to root@" + b + ":22...\n")) << r.output;

  // A wrong password fails all three attempts.
  r = Program({"devices", "probe", kDeviceID, "--ssh-pass", "wrong"});
  EXPECT_EQ(r.status, 1);
  // Only attempts 1 and 2 announce a retry; the third ends in the error. The text after the colon
  // is left open.
  EXPECT_NE(r.output.find("Connecting to admin@" + b + ":22...\nConnection attempt 1 failed, retrying...\n"
                          "Connection attempt 2 failed, retrying...\nError: SSH connection failed: "),
            std::string::npos)
      << r.output;
}

TEST_F(RouterCommandTest, DeploySetsUpTheRouter) {
  AddDevice({{"ssh_host", pair_->addr_b()}, {"ssh_port", 0}, {"lan_ip", "192.168.1.1"}});
  InA([&] {
    // The script exits with 4 after announcing the network restart, yet deploy must report
    // success: once that message appears, the exit status no longer counts.
    ASSERT_TRUE(cp_->SetState(Json{{"setup_script", "echo configuring\necho 'Config applied. Restarting network'\nsleep 1\nexit 4\n"}}));
  });
  auto r = Program({"devices", "deploy", kDeviceID, "--ssh-pass", tests::SSHRouter::kPassword, "--lan-ip", "192.168.7.1",
                    "--wifi-ssid", "Uplink", "--root-password", "new-root-pw"});
  const std::string b = pair_->addr_b();
  EXPECT_EQ(r.status, 0) << r.output;
  // Must match the script set above, here 17 + 42 + 8 + 7 = 74 bytes.
  const std::string script_len = std::to_string(std::string("echo configuring\necho 'Config applied. Restarting network'\nsleep 1\nexit 4\n").size());
  EXPECT_EQ(r.output, "Connecting to root@" + b + ":22...\n"
                      "Fetching setup script from Quillmesh...\n"
                      "Script fetched (" + script_len + " bytes)\n"
                      "SSH connected. Running setup script...\n\n"
                      "configuring\n"
                      "Config applied. Restarting network\n"
                      "\nSetup completed. Disconnecting (device is changing network config).\n");
  const std::string path = std::string("/api/devices/") + kDeviceID;
  // The order matters: the token has to be fetched before the script request, whose body carries
  // it. The final PUT records the LAN address alone, not the Wi-Fi name or root password.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "GET /api/devices",
                        "GET " + path,
                        "POST " + path + "/agent-token",
                        "POST " + path + "/setup.sh "
                        R"({"agent_token":"dev-agent-token","networkConfig":{"lanIp":"192.168.7.1","wifiSsid":"Uplink","rootPassword":"new-root-pw"}})",
                        "PUT " + path + R"( {"lan_ip":"192.168.7.1"})",
                    }));
  EXPECT_EQ(r.output.find("dev-agent-token"), std::string::npos);
  EXPECT_EQ(r.output.find(tests::SSHRouter::kPassword), std::string::npos);
}

TEST_F(RouterCommandTest, DeployFailuresStillRecordTheLanAddress) {
  AddDevice({{"ssh_host", pair_->addr_b()}});
  // No restart message this time, so exit status 3 is reported as a failure.
  InA([&] { ASSERT_TRUE(cp_->SetState(Json{{"setup_script", "echo half done\nexit 3\n"}})); });
  auto r = Program({"devices", "deploy", kDeviceID, "--ssh-pass", tests::SSHRouter::kPassword, "--lan-ip", "10.1.1.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with("half done\nError: setup failed with exit code 3\n")) << r.output;
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  // The PUT still comes last, because a script that stopped halfway may already have changed the
  // router's address.
  EXPECT_EQ(sent.back(), std::string("PUT /api/devices/") + kDeviceID + R"( {"lan_ip":"10.1.1.1"})");
  // Flags that weren't given leave no key in networkConfig, rather than an empty value.
  EXPECT_EQ(sent[sent.size() - 2],
            std::string("POST /api/devices/") + kDeviceID + R"(/setup.sh {"agent_token":"dev-agent-token","networkConfig":{"lanIp":"10.1.1.1"}})");

  // A script URL that is not a path on the control plane is refused before
  // anything is fetched or any router contacted.
  const std::string log_before = router_->Log();
  for (const std::string bad : {"@evil.example/setup.sh", ".evil.example/x", "https://evil.example/x", ""}) {
    InA([&] {
      // Starts each round with no recorded requests, so the count below is per URL. The device has
      // to be added again afterwards.
      ASSERT_TRUE(cp_->Reset());
      ASSERT_TRUE(cp_->SetState(Json{{"collections", {{"devices", Json::array({Json{{"id", kDeviceID}, {"name", "r"},
                                                                                     {"ssh_host", pair_->addr_b()}}})}}}}));
      ASSERT_TRUE(cp_->Script(Json{{"method", "POST"}, {"path", std::string("/api/devices/") + kDeviceID + "/agent-token"},
                                   {"json", {{"agentToken", "secret-token"}, {"scriptUrl", bad}}}}));
    });
    r = Program({"devices", "deploy", kDeviceID, "--ssh-pass", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: invalid script URL from server: " + base::GoQuote(bad) + "\n");
    // The three are the device list, the device and the token. There is no script request, and no
    // PUT either, as nothing was run.
    EXPECT_EQ(Sent().size(), 3u) << bad;
  }
  EXPECT_EQ(router_->Log(), log_before);
}

TEST_F(RouterCommandTest, PasswordPrompts) {
  AddDevice({{"ssh_host", pair_->addr_b()}, {"ssh_port", 22}});
  std::vector<std::string> prompts;
  Result<std::string> answer = Fail("not a terminal");
  // Captures answer by reference, so assigning to it later changes what the next read returns. It
  // writes no newline, so any line end after the prompt comes from the command.
  services_.readPassword = [&](std::ostream& out, const std::string& prompt) {
    prompts.push_back(prompt);
    out << prompt;
    return answer;
  };
  // A failed read: probe ends the prompt's line, deploy does not.
  auto r = InProcess({"devices", "probe", kDeviceID});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "SSH password: \n");
  EXPECT_EQ(r.err, "Error: failed to read password: not a terminal\n");
  r = InProcess({"devices", "deploy", kDeviceID});
  EXPECT_EQ(r.status, 1);
  // Deploy names the user and host in its prompt, and the user is root when neither flag nor
  // record gives one.
  EXPECT_EQ(r.out, "SSH password for root@" + pair_->addr_b() + ": ");
  EXPECT_EQ(r.err, "Error: reading password: not a terminal\n");

  // A typed password is used and never shown.
  answer = std::string(tests::SSHRouter::kPassword);
  r = InProcess({"devices", "deploy", kDeviceID, "--ssh-user", "root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("SSH password for root@" + pair_->addr_b() + ": \nConnecting to root@")) << r.out;
  r = InProcess({"devices", "probe", kDeviceID});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("SSH password: \nConnecting to root@")) << r.out;
  EXPECT_EQ(r.out.find(tests::SSHRouter::kPassword), std::string::npos);
  // One prompt for each of the four commands, so a failed read isn't asked again.
  EXPECT_EQ(prompts.size(), 4u);
}

}  // namespace
}  // namespace qmesh::cmd
