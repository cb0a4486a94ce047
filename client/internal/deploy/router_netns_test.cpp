// Probe and set-up against a real sshd in namespace b, the client in a.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hooks.h"
#include "base/strings.h"
#include "client/internal/deploy/deploy_internal.h"
#include "tests/fakes/controlplane_fixture.h"
#include "tests/fakes/openwrt.h"
#include "tests/fakes/sshrouter.h"
#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh::deploy {
namespace {

using tests::SSHRouter;
using Table = std::map<std::string, SSHRouter::Answer>;
using std::chrono::milliseconds;

Table FullRouter() { return tests::OpenWrtFull(); }

// Iterating opens a descriptor that lists itself; each count includes it, so two counts can still
// be compared.
long OpenFds() { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); }

// Gives each test a fresh pair of network namespaces, an sshd in b and a temporary directory for
// the known-hosts file. The code under test reaches these through Params and machine_, so a test
// changes a limit in machine_.timing before it calls Probe, Run or Connect.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto pair = testsupport::NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message();
    pair_ = std::move(*pair);
    auto router = SSHRouter::Start(pair_->b());
    ASSERT_TRUE(router) << router.error().message();
    router_ = std::move(*router);
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-router-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    known_ = home_ + "/known_hosts";
    // Nothing creates the file here: a test that finds it knows that a host key was recorded.
    machine_.knownHostsPath = [this]() -> Result<std::string> { return known_; };
    // Records the wait and then really waits, so tests can check both the number of pauses and
    // their length.
    machine_.sleepFor = [this](milliseconds d) {
      sleeps_.push_back(d);
      std::this_thread::sleep_for(d);
    };
    machine_.timing.retry_wait = milliseconds(50);
  }
  void TearDown() override {
    // Closes the silent listeners before the router and the namespaces go away.
    overrides_.clear();
    router_.reset();
    // TearDown also runs after SetUp was skipped or failed, when home_ may still be empty.
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // The script URL stays empty, which is enough for Probe; tests of Run fill it in, since Run
  // refuses an empty one.
  SSHParams Params(int port = 22) const { return SSHParams{pair_->addr_b(), port, "root", SSHRouter::kPassword, "", ""}; }

  // Runs fn on a thread inside namespace a.
  template <typename F>
  void InA(F&& fn) {
    // A network namespace belongs to a thread, so fn has to do its socket work on the thread that
    // entered a.
    auto st = testsupport::InNetns(pair_->a(), fn);
    // A failed ASSERT leaves the function it stands in, here InA or the lambda passed to it, and
    // the test body goes on. Callers therefore check their results again after InA returns.
    ASSERT_TRUE(st) << st.error().message();
  }

  // The test control plane, started inside a (its calls too must come from a).
  std::unique_ptr<tests::FakeControlPlane> StartControlPlane() {
    // Stays null when the start fails, so callers assert on the pointer before they use it.
    std::unique_ptr<tests::FakeControlPlane> cp;
    InA([&] {
      auto r = tests::FakeControlPlane::Start();
      ASSERT_TRUE(r) << r.error().message();
      cp = std::move(*r);
    });
    return cp;
  }

  // The first line that both Probe and Run print once the subnet check has passed.
  std::string Connecting(int port = 22) const { return fmt::format("Connecting to root@{}:{}...\n", pair_->addr_b(), port); }

  // A listener in b that the kernel completes connections for and that
  // never says a word (nobody reads or writes it); closed with the test.
  int SilentListener(int port) {
    // The dial to such a port succeeds because the kernel queues the connection without an accept,
    // so the client gets as far as waiting for the SSH handshake. Returns -1 when the listener
    // could not be set up.
    int listener = -1;
    auto st = testsupport::InNetns(pair_->b(), [&] {
      // A socket stays in the namespace it was created in, so the descriptor can be polled and
      // closed later from threads outside b.
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The zeroed address means any address, so the listener also answers on addr_b.
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 8) != 0) {
        ::close(listener);
        listener = -1;
      }
    });
    EXPECT_TRUE(st) << st.error().message();
    // A shared_ptr runs its deleter even for a null pointer, so clearing overrides_ closes the
    // listener. A unique_ptr would skip the call.
    if (listener >= 0)
      overrides_.emplace_back(std::shared_ptr<void>(nullptr, [listener](void*) { ::close(listener); }));
    return listener;
  }

  // Declared before router_, so it is destroyed after it and the sshd does not outlive its
  // namespace.
  std::unique_ptr<testsupport::NetnsPair> pair_;
  std::unique_ptr<SSHRouter> router_;
  std::string home_, known_;
  std::vector<std::shared_ptr<void>> overrides_;
  std::vector<milliseconds> sleeps_;
  // What the flows use of this machine: the test's known-hosts file, its
  // recorded sleeps and short waits.
  Services machine_;
};

// Each case changes the full router's answers and checks what the probe makes of them. All cases
// use one sshd and one known-hosts file, so the first records the host key and the others must
// match it.
TEST_F(RouterTest, ProbeRouters) {
  struct Case {
    std::string name;
    Table table;
    std::function<void(const ProbeResult&)> check;
  };
  Table bare = FullRouter();
  // The command succeeds but prints just a line end, which must not become an interface with an
  // empty name.
  bare[std::string(probecmd::kWANNames)] = {"\n"};
  bare.erase(std::string(probecmd::kWiFiScan));  // iwinfo missing: exits 127
  Table plain = FullRouter();
  // An empty firmware answer sends Probe to the kernel command, which is where the 5.15.137
  // expected below comes from.
  plain[std::string(probecmd::kFirmware)] = {""};  // no /etc/openwrt_release
  plain[std::string(probecmd::kHasWireGuard)] = {"no\n"};
  plain[std::string(probecmd::kWgStatus)] = {""};
  plain[std::string(probecmd::kHasInternet)] = {"no\n"};
  // A command without a table entry fails on the router, in contrast to one that succeeds with an
  // empty answer.
  plain.erase(std::string(probecmd::kModel));
  const Case cases[] = {
      {"full router", FullRouter(),
       [](const ProbeResult& r) {
         EXPECT_EQ(r.Model, "TP-Link Archer C7 v5");
         EXPECT_EQ(r.Firmware, "OpenWrt 23.05.2 r23630-842932a63d");
         EXPECT_EQ(r.LanIP, "192.168.1.1");
         EXPECT_EQ(r.DefaultGW, "100.64.0.1");
         EXPECT_EQ(r.Uptime, "3 days");
         EXPECT_TRUE(r.HasWireGuard);
         EXPECT_EQ(r.WgStatus, "interface: wg0");
         EXPECT_TRUE(r.HasInternet);
         // The values follow WANInfo's own field order, with the address before the metric, while
         // MakeWANInfo takes the metric first.
         EXPECT_EQ(r.WANIfaces, (std::vector<WANInfo>{{"wan", "dhcp", "100.64.0.7", "10", true, true},
                                                     {"wwan", "dhcp", "", "", false, false}}));
         // Names are expected without the quotes of the scan output, and the non-ASCII name must
         // come through byte for byte.
         EXPECT_EQ(r.WiFiNets, (std::vector<WiFiNet>{{"HomeNet", "6", "-45", "WPA2 PSK (CCMP)"},
                                                    {"Café", "11", "-80", "none"}}));
       }},
      {"no WAN and no Wi-Fi", bare,
       [](const ProbeResult& r) {
         EXPECT_EQ(r.Model, "TP-Link Archer C7 v5");
         EXPECT_TRUE(r.WANIfaces.empty());
         EXPECT_TRUE(r.WiFiNets.empty());
       }},
      {"no openwrt_release, WireGuard or internet", plain,
       [](const ProbeResult& r) {
         EXPECT_EQ(r.Model, "");  // the model command failed: its output is dropped
         EXPECT_EQ(r.Firmware, "5.15.137");
         EXPECT_FALSE(r.HasWireGuard);
         EXPECT_EQ(r.WgStatus, "");
         EXPECT_FALSE(r.HasInternet);
         EXPECT_EQ(r.LanIP, "192.168.1.1");
       }},
  };
  // Taken before the first probe, so a descriptor leaked by any case shows in the comparison after
  // the loop.
  const auto fds_before = OpenFds();
  for (const auto& c : cases) {
    ASSERT_TRUE(router_->SetTable(c.table));
    std::ostringstream out;
    // Starts as a failure, so a lambda that did not run cannot pass for a successful probe.
    Result<ProbeResult> r = Fail("not run");
    InA([&] { r = Probe(Params(), out, machine_); });
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The whole output is compared, so a retry line would fail the case even if the probe
    // succeeded in the end.
    EXPECT_EQ(out.str(), Connecting() + "SSH connected. Probing device...\n") << c.name;
    c.check(*r);
  }
  // Shows that PasswordTried does turn true after a login, which gives weight to the tests that
  // expect false.
  EXPECT_TRUE(router_->PasswordTried());
  // Every connection was closed, its socket with it.
  EXPECT_EQ(OpenFds(), fds_before);
}

// Shell code that kills every sshd process between itself and the listener,
// so the connection drops without an exit status.
const std::string kDropConnection =
    "p=$PPID; n=0; while [ \"$p\" != \"$(cat /run/sshd.pid)\" ] && [ \"$p\" -gt 1 ] && [ $n -lt 10 ]; do "
    "q=$(awk '/^PPid/{print $2}' /proc/$p/status); "
    "case \"$(cat /proc/$p/comm)\" in sshd*) kill -KILL $p;; esac; p=$q; n=$((n+1)); done; sleep 5\n";

// Makes three commands misbehave in different ways and checks that the first two cost just their
// own field, while a lost connection empties what comes after it.
TEST_F(RouterTest, ProbeCommandsAreBounded) {
  // Short enough to cut off the 6-second sleep below, yet long enough for the ordinary commands to
  // answer.
  machine_.timing.command = milliseconds(1500);
  Table table = FullRouter();
  // The model is asked first, so the firmware expected below also proves that the connection
  // outlives a command that was cut off.
  table[std::string(probecmd::kModel)].run = "yes probe";          // talks without end
  table[std::string(probecmd::kUptime)].run = "sleep 6";           // answers too late
  // The WAN names come after the internet check and before the Wi-Fi scan, so HasInternet must
  // keep its value while the scan gets no answer.
  table[std::string(probecmd::kWANNames)].run = kDropConnection;   // the router goes away
  ASSERT_TRUE(router_->SetTable(table));
  std::ostringstream out;
  Result<ProbeResult> r = Fail("not run");
  InA([&] { r = Probe(Params(), out, machine_); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Model, "");
  EXPECT_EQ(r->Firmware, "OpenWrt 23.05.2 r23630-842932a63d");
  EXPECT_EQ(r->Uptime, "");
  EXPECT_TRUE(r->HasInternet);
  // Everything after the drop is empty, and the probe still answers.
  EXPECT_TRUE(r->WANIfaces.empty());
  // The table still holds a full scan; the list is empty because the connection was gone when the
  // scan was asked for.
  EXPECT_TRUE(r->WiFiNets.empty());
}

// One script and the way Run must end for it. want_error is compared as a prefix and want_end as a
// suffix, so a case need not spell out the whole message or output.
struct RunCase {
  std::string name;
  std::string script;
  std::string want_error;  // empty: success
  std::vector<std::string> want_lines;  // lines that must be printed, in order
  std::string want_end;                 // the closing text on success
};

// Sends each script through the whole path: fetched from the control plane, run by a shell behind
// a real sshd, printed line by line, and judged by its exit status or the restart line.
TEST_F(RouterTest, RunEndings) {
  // With its line end the pad takes 4081 bytes, so a 4096-byte read holds just 15 bytes of the
  // next line, "Config applied.", and the restart text has to be joined from two chunks.
  const std::string pad(4080, 'x');
  // Death by TERM counts as 143, which is 128 plus signal number 15. The restart cases exit with 2
  // or 1 and must still succeed, because the restart line outweighs the status. One of them prints
  // the line without a line end, so the match may come only when the leftovers are flushed.
  const RunCase cases[] = {
      {"exit 0", "echo one\necho two >&2\nexit 0\n", "", {"one", "[stderr] two"}, "\nSetup completed successfully.\n"},
      {"end of input", "echo done\n", "", {"done"}, "\nSetup completed successfully.\n"},
      {"exit 3", "echo failing\nexit 3\n", "setup failed with exit code 3", {"failing"}, ""},
      {"killed by TERM", "echo bye\nkill -TERM $$\n", "setup failed with exit code 143", {"bye"}, ""},
      {"restart line then exit 2", "echo 'Config applied. Restarting network'\necho 'Config applied. Restarting network'\nexit 2\n",
       "", {"Config applied. Restarting network"},
       "\nSetup completed. Disconnecting (device is changing network config).\n"},
      {"restart line across a 4096-byte read",
       "printf '%s\\nConfig applied. Restarting network\\n' '" + pad + "' > /tmp/qm-out.$$; cat /tmp/qm-out.$$; rm -f /tmp/qm-out.$$; exit 2\n",
       "", {pad, "Config applied. Restarting network"},
       "\nSetup completed. Disconnecting (device is changing network config).\n"},
      {"restart line without its line end", "printf 'Config applied. Restarting network'\nexit 1\n", "",
       {"Config applied. Restarting network"}, "\nSetup completed. Disconnecting (device is changing network config).\n"},
      {"dropped connection", "echo before\n" + kDropConnection, "session error: ", {"before"}, ""},
  };
  // One control plane serves all the cases, so each case has to reset it before scripting its own
  // answer.
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  long fds_before = -1;
  for (const auto& c : cases) {
    std::ostringstream out;
    Status st = Fail("not run");
    std::vector<tests::RecordedRequest> reqs;
    InA([&] {
      // Clears what the previous case left, so the single request expected below belongs to this
      // case.
      ASSERT_TRUE(cp->Reset());
      ASSERT_TRUE(cp->Script(base::Json{{"method", "POST"}, {"path", "/setup.sh"}, {"body", c.script}}));
      SSHParams p = Params();
      // The script URL is on the test server, so the client is given that server's CA file to
      // check its certificate with.
      p.CAFile = cp->CAFile();
      p.ScriptURL = cp->URL() + "/setup.sh";
      p.ScriptBody = R"({"agent_token":"tok"})";
      st = deploy::Run(p, out, machine_);
      reqs = cp->Requests().value_or(std::vector<tests::RecordedRequest>{});
    });
    // Fatal because reqs[0] is read below; it also shows that the script is fetched once per run.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    // The control plane's client keeps its connection; everything else Run
    // opened is closed whichever way it ended.
    if (fds_before < 0) fds_before = OpenFds();
    EXPECT_EQ(OpenFds(), fds_before) << c.name;
    EXPECT_EQ(reqs[0].body, R"({"agent_token":"tok"})");
    const std::string text = out.str();
    // The byte count is that of the fetched script, without the exit line that Run appends before
    // sending it to the shell.
    const std::string head = Connecting() + "Fetching setup script from Quillmesh...\n" +
                             fmt::format("Script fetched ({} bytes)\n", c.script.size()) +
                             "SSH connected. Running setup script...\n\n";
    EXPECT_TRUE(text.starts_with(head)) << c.name << ":\n" << text.substr(0, 400);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message() << "\n" << text;
      EXPECT_TRUE(text.ends_with(c.want_end)) << c.name << ":\n" << text;
    } else {
      ASSERT_FALSE(st) << c.name << "\n" << text;
      // A prefix is enough for the dropped connection, where the text after "session error: "
      // depends on how the loss was noticed.
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << c.name << ": " << st.error().message();
    }
    // Each search starts where the previous match ended, so the lines must appear in the listed
    // order; other text may stand between them.
    size_t at = 0;
    for (const auto& l : c.want_lines) {
      // The line end is required even where the script printed none, because Run ends each printed
      // line itself.
      size_t found = text.find(l + "\n", at);
      EXPECT_NE(found, std::string::npos) << c.name << ": missing " << l.substr(0, 60) << " in\n" << text.substr(0, 400);
      if (found != std::string::npos) at = found + l.size();
    }
  }
}


// Run fetches the script before it dials the router, so a refused fetch must leave the router
// untouched. The test checks this from both sides: the printed text stops at the fetch, and sshd
// has logged no connection.
TEST_F(RouterTest, FetchFailureOpensNoConnection) {
  auto cp = StartControlPlane();
  ASSERT_TRUE(cp);
  std::ostringstream out;
  Status st = Fail("not run");
  InA([&] {
    // The answer's body is scripted as well, since the error message repeats it after the status.
    ASSERT_TRUE(cp->Script(base::Json{{"method", "POST"}, {"path", "/setup.sh"}, {"status", 404}, {"body", "gone"}}));
    SSHParams p = Params();
    p.CAFile = cp->CAFile();
    p.ScriptURL = cp->URL() + "/setup.sh";
    st = deploy::Run(p, out, machine_);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to fetch script: API returned 404: gone");
  EXPECT_EQ(out.str(), Connecting() + "Fetching setup script from Quillmesh...\n");
  // HostKeysTrustedOnFirstUse finds this same text in the log after real connections, so its
  // absence here means that none arrived.
  EXPECT_EQ(router_->Log().find("Connection from"), std::string::npos) << router_->Log();
}

// Dropping the packets in b gives the client silence instead of a refusal, so each dial can end
// only by its own time limit. Run and Probe share Connect, so the three attempts seen here hold
// for both.
TEST_F(RouterTest, DroppedSYNsThreeAttempts) {
  ASSERT_TRUE(pair_->Must(pair_->b(), {"nft", "add", "table", "inet", "qmdrop"}));
  ASSERT_TRUE(pair_->Must(pair_->b(), {"nft", "add", "chain", "inet", "qmdrop", "in",
                                       "{ type filter hook input priority 0 ; }"}));
  ASSERT_TRUE(pair_->Must(pair_->b(), {"nft", "add", "rule", "inet", "qmdrop", "in", "tcp", "dport", "22", "drop"}));
  // Keeps the test to about a second: three dials of 300 ms and two pauses of 50 ms make 1000 ms.
  machine_.timing.dial = milliseconds(300);
  std::ostringstream out;
  Result<ProbeResult> r = Fail("not run");
  InA([&] { r = Probe(Params(), out, machine_); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("SSH connection failed: dial tcp {}:22: i/o timeout", pair_->addr_b()));
  // The wrapped error must keep its identity, so callers can test for a dial timeout without
  // reading the text.
  EXPECT_TRUE(r.error().Is(platform::ssh::ErrDialTimeout));
  // Three attempts give two retry lines; the third failure is returned as the error and not
  // announced.
  EXPECT_EQ(out.str(), Connecting() + "Connection attempt 1 failed, retrying...\nConnection attempt 2 failed, retrying...\n");
  // The pauses lie between attempts, so there are two, each of the fixture's retry_wait.
  EXPECT_EQ(sleeps_, (std::vector<milliseconds>{milliseconds(50), milliseconds(50)}));
  EXPECT_FALSE(router_->PasswordTried());
}

// Here the dial succeeds and the wait is for the SSH greeting, so the handshake limit has to end
// each attempt instead of the dial limit.
TEST_F(RouterTest, SilentTargetFailsEachAttempt) {
  ASSERT_GE(SilentListener(2022), 0);
  machine_.timing.handshake = milliseconds(400);
  std::ostringstream out;
  Result<ProbeResult> r = Fail("not run");
  InA([&] { r = Probe(Params(2022), out, machine_); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("SSH connection failed: ssh: handshake failed: ")) << r.error().message();
  EXPECT_EQ(out.str(), Connecting(2022) + "Connection attempt 1 failed, retrying...\nConnection attempt 2 failed, retrying...\n");
  EXPECT_EQ(sleeps_.size(), 2u);
  // The target sent no host key, so nothing may have been recorded for it.
  EXPECT_FALSE(base::FileExists(known_));
}

TEST_F(RouterTest, OutsideTheSubnetsSendsNothing) {
  // A route exists, so only the check keeps the packet in; a counter on a's
  // output sees whether one left.
  ASSERT_TRUE(pair_->Must(pair_->a(), {"ip", "route", "add", "198.19.0.0/16", "dev", pair_->veth_a()}));
  ASSERT_TRUE(pair_->Must(pair_->a(), {"nft", "add", "table", "inet", "qmcount"}));
  ASSERT_TRUE(pair_->Must(pair_->a(), {"nft", "add", "chain", "inet", "qmcount", "out",
                                       "{ type filter hook output priority 0 ; }"}));
  ASSERT_TRUE(pair_->Must(pair_->a(), {"nft", "add", "rule", "inet", "qmcount", "out", "ip", "daddr", "198.19.0.0/16",
                                       "counter"}));
  std::ostringstream out;
  Status st = Fail("not run");
  Result<ProbeResult> pr = Fail("not run");
  InA([&] {
    // Nothing has to listen at this URL: the subnet check comes before the fetch, so the URL is
    // not used.
    st = deploy::Run(SSHParams{"198.19.7.7", 22, "root", "pw", "https://127.0.0.1:1/x", ""}, out, machine_);
    pr = Probe(SSHParams{"198.19.7.7", 22, "root", "pw", "", ""}, out, machine_);
  });
  const std::string want = fmt::format(
      "no local network interface is in the same subnet as 198.19.7.7\n  Your computer's local IPv4 subnets: "
      "[127.0.0.1/8 {}/24]\n  Set your computer's IP address into the same subnet as 198.19.7.7 before retrying.",
      pair_->addr_a());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), want);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), want);
  // Both calls write to the same stream, and the check must fail before even the "Connecting"
  // line.
  EXPECT_EQ(out.str(), "");
  auto counter = testsupport::RunIn(pair_->a(), {"nft", "list", "table", "inet", "qmcount"});
  EXPECT_NE(counter.output.find("counter packets 0 bytes 0"), std::string::npos) << counter.output;
}

// Walks one known-hosts file through its life: the first key is recorded, the same key passes, a
// changed key is refused, and another port gets an entry of its own. The steps depend on each
// other and on the sshd log, which keeps growing across the restarts, so their order matters.
TEST_F(RouterTest, HostKeysTrustedOnFirstUse) {
  ASSERT_TRUE(router_->SetTable(FullRouter()));
  // Each call is a complete probe with a new connection, so each one checks the host key again.
  auto probe = [&](int port, std::string* printed = nullptr) {
    std::ostringstream out;
    Result<ProbeResult> r = Fail("not run");
    InA([&] { r = Probe(Params(port), out, machine_); });
    if (printed) *printed = out.str();
    return r;
  };
  // First use records the key; the same key passes.
  ASSERT_TRUE(probe(22)) << router_->Log();
  // The first two fields are the key type and the encoded key, which is all that the known-hosts
  // line repeats.
  auto pub = base::Fields(router_->PublicKey());
  ASSERT_GE(pub.size(), 2u);
  const std::string first_line = fmt::format("[{}]:22 {} {}\n", pair_->addr_b(), pub[0], pub[1]);
  EXPECT_EQ(base::ReadFile(known_).value_or(""), first_line);
  ASSERT_TRUE(probe(22));
  // The second probe must not append the key again.
  EXPECT_EQ(base::ReadFile(known_).value_or(""), first_line);

  struct Case {
    std::string name, key_type;
    std::string want_prefix;
  };
  const Case refused[] = {
      {"new key of the same type", "ed25519",
       fmt::format("SSH connection failed: host key for {}:22 changed: recorded SHA256:", pair_->addr_b())},
      {"another key type", "ecdsa", "SSH connection failed: ssh: handshake failed: "},
  };
  for (const auto& c : refused) {
    // The restarted sshd shows a different host key, while the known-hosts file still holds the
    // first one.
    ASSERT_TRUE(router_->Restart({22}, c.key_type, true));
    // sleeps_ grows over the whole test; clearing it makes the count below that of this case
    // alone.
    sleeps_.clear();
    std::string printed;
    auto r = probe(22, &printed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << c.name << ": " << r.error().message();
    // A refused key is retried like a failed dial, so the same two retry lines appear.
    EXPECT_EQ(printed, Connecting() + "Connection attempt 1 failed, retrying...\nConnection attempt 2 failed, retrying...\n")
        << c.name;
    EXPECT_EQ(sleeps_.size(), 2u) << c.name;
    const std::string log = router_->Log();
    // Searching from the last "Server listening" looks only at the newest sshd, so a connection
    // logged before the restart cannot satisfy the check.
    EXPECT_NE(log.find("Connection from", log.rfind("Server listening")), std::string::npos)
        << c.name << ": the attempts never reached sshd";
    // A refusal must not replace or extend the recorded key, or the next probe would accept the
    // new one.
    EXPECT_EQ(base::ReadFile(known_).value_or(""), first_line) << c.name;
  }
  // Nothing but the first two probes offered a password.
  const std::string log = router_->Log();
  size_t accepted = 0;
  for (size_t at = log.find("Accepted password"); at != std::string::npos; at = log.find("Accepted password", at + 1)) {
    ++accepted;
  }
  EXPECT_EQ(accepted, 2u) << log;
  EXPECT_EQ(log.find("Failed password"), std::string::npos);
  // Searching on from the first accepted password skips the start-up line of the original sshd and
  // finds that of the first restart. After that point no password may have been offered to a
  // router whose key was refused.
  const size_t restarts = log.find("Server listening on 0.0.0.0 port 22.", log.find("Accepted password") + 1);
  ASSERT_NE(restarts, std::string::npos);
  EXPECT_EQ(log.find("method password", restarts), std::string::npos) << log.substr(restarts);

  // Another port is its own entry: the changed key is accepted there.
  ASSERT_TRUE(router_->Restart({22, 2222}, "ed25519", false));
  ASSERT_TRUE(probe(2222)) << router_->Log();
  auto now = base::Fields(router_->PublicKey());
  EXPECT_EQ(base::ReadFile(known_).value_or(""),
            first_line + fmt::format("[{}]:2222 {} {}\n", pair_->addr_b(), now[0], now[1]));
  // Accepting the key for port 2222 leaves the entry for port 22 alone, so the same router is
  // still refused there.
  EXPECT_FALSE(probe(22));
}

// Work for a page that has gone is stopped where it waits: a login to a
// router that never answers (under a handshake limit of ten minutes) and a
// shell that sleeps. Neither returns unless the stop reaches it.
TEST_F(RouterTest, StoppingEndsALoginAndAShellWhereTheyWait) {
  const int listener = SilentListener(2023);
  ASSERT_GE(listener, 0);
  // Far longer than the test may take, so a return from the login can be credited to the stop and
  // not to the limit.
  machine_.timing.handshake = std::chrono::minutes(10);
  std::vector<std::string> reports;
  Result<std::unique_ptr<platform::ssh::Connection>> login = Fail("not run");
  InA([&] {
    // The destructor of a jthread requests the stop and then joins, so login and reports can be
    // read without a lock once InA has returned.
    std::jthread attempt([&](std::stop_token stop) {
      login = Connect(Params(2023), [&](const std::string& line) { reports.push_back(line); }, stop, machine_);
    });
    // A listening socket becomes readable when a connection is queued. Waiting for that makes sure
    // the stop meets a login that has dialled, and not one that has yet to begin.
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pending, 1, 30000), 1) << "the login never reached the listener";
  });  // the attempt is stopped and joined here
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().message().starts_with("SSH connection failed: ssh: handshake failed: "))
      << login.error().message();
  EXPECT_TRUE(reports.empty()) << "no attempt after the stop";
  EXPECT_TRUE(sleeps_.empty());

  // There are three outcomes to tell apart: an error, a shell that ended by itself (a value), and
  // a shell that was stopped (an empty optional).
  Result<std::optional<platform::ssh::End>> ran = Fail("not run");
  InA([&] {
    auto conn = Connect(Params(), [](const std::string&) {}, {}, machine_);
    ASSERT_TRUE(conn) << conn.error().message();
    auto shell = (*conn)->StartShell(machine_.timing.handshake);
    ASSERT_TRUE(shell) << shell.error().message();
    std::promise<void> started;
    bool told = false;
    // Declared after the promise, the shell and the connection, so it is stopped and joined before
    // the objects it uses are destroyed.
    std::jthread run([&](std::stop_token stop) {
      ran = (*shell)->Run(
          "echo started\nexec sleep 600\n",
          [&](std::string_view out) {
            // The text may arrive in more than one chunk, and a second set_value would throw, so
            // told lets only the first match through.
            if (!told && out.find("started") != std::string_view::npos) {
              told = true;
              started.set_value();
            }
            return platform::ssh::Flow::kContinue;
          },
          [](std::string_view) { return platform::ssh::Flow::kContinue; }, stop);
    });
    // Holds the stop back until the script is known to be running; otherwise a stop before its
    // start could pass the test.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  });
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(ran->has_value()) << "stopped, not ended";
}

}  // namespace
}  // namespace qmesh::deploy
