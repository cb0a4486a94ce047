/*
 * Exercises the deploy package piece by piece: the subnet check, the parsers of router output, the
 * line splitter, the known-hosts file, the script fetch and the early refusals of Run and Probe.
 * Tables pin exact results, while random rounds with fixed seeds check rules that hold for
 * whatever input comes up. Interface listings are handed in through Services, so apart from one
 * loopback check the subnet results don't depend on the machine. The fetch tests talk to a fake
 * control plane started afresh for each test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "client/internal/deploy/deploy_internal.h"
#include "tests/fakes/controlplane_fixture.h"

namespace qmesh::deploy {
namespace {

// A text that does not parse marks the test as failed but still yields a default address, because
// ASSERT cannot be used in a function that returns a value.
InterfaceAddr Addr(const std::string& text, int prefix) {
  auto a = base::ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return InterfaceAddr{a.value_or(base::IPAddr{}), prefix};
}

using Listing = std::function<Result<std::vector<InterfaceAddr>>()>;

// The lambda holds its own copy of the list, so the listing stays valid after the argument is gone
// and gives the same answer on each call.
Listing Fixed(std::vector<InterfaceAddr> addrs) {
  return [addrs]() -> Result<std::vector<InterfaceAddr>> { return addrs; };
}

std::string Outside(const std::string& host, const std::string& list) {
  return "no local network interface is in the same subnet as " + host +
         "\n  Your computer's local IPv4 subnets: " + list + "\n  Set your computer's IP address into the same subnet as " +
         host + " before retrying.";
}

TEST(SubnetCheck, Table) {
  // The IPv6 entry is there to be left out: the expected refusals list only the two IPv4 networks.
  const std::vector<InterfaceAddr> lan{Addr("192.168.1.23", 24), Addr("fe80::1", 64), Addr("127.0.0.1", 8)};
  struct Case {
    std::string name, host;
    Listing listing;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"same subnet", "192.168.1.1", Fixed(lan), ""},
      {"loopback counts", "127.0.0.5", Fixed(lan), ""},
      {"host name", "router.lan", Fixed(lan), ""},
      {"user@ is a host name", "root@10.0.0.1", Fixed(lan), ""},
      {"plain IPv6", "fe80::99", Fixed(lan), ""},
      {"IPv6 outside too", "2001:db8::1", Fixed(lan), ""},
      {"mapped IPv4 is checked", "::ffff:10.0.0.1", Fixed(lan), Outside("::ffff:10.0.0.1", "[192.168.1.23/24 127.0.0.1/8]")},
      {"mapped IPv4 inside", "::ffff:192.168.1.7", Fixed(lan), ""},
      {"outside", "10.0.0.1", Fixed(lan), Outside("10.0.0.1", "[192.168.1.23/24 127.0.0.1/8]")},
      {"listing fails", "10.0.0.1", []() -> Result<std::vector<InterfaceAddr>> { return Fail("no listing"); }, ""},
      {"no IPv4 at all", "10.0.0.1", Fixed({Addr("fe80::1", 64)}), ""},
      {"nothing listed", "10.0.0.1", Fixed({}), ""},
      {"mapped interface address", "10.1.2.3", Fixed({Addr("::ffff:10.1.0.1", 112)}), ""},
      {"/32 holds only itself", "10.1.2.4", Fixed({Addr("10.1.2.3", 32)}), Outside("10.1.2.4", "[10.1.2.3/32]")},
      {"/0 holds everything", "203.0.113.9", Fixed({Addr("10.1.2.3", 0)}), ""},
  };
  for (const auto& c : cases) {
    // Only the listing is replaced; the other services keep their defaults.
    auto st = CheckLocalRouteTo(c.host, {.interfaceAddrs = c.listing});
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a passing status.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(SubnetCheck, LocalIPv4Subnets) {
  // The IPv6 address is dropped and the other two keep their listing order.
  EXPECT_EQ(LocalIPv4Subnets({.interfaceAddrs = Fixed({Addr("192.168.1.23", 24), Addr("fe80::1", 64),
                                                        Addr("127.0.0.1", 8)})}),
            (std::vector<std::string>{"192.168.1.23/24", "127.0.0.1/8"}));
  EXPECT_TRUE(
      LocalIPv4Subnets({.interfaceAddrs = []() -> Result<std::vector<InterfaceAddr>> { return Fail("x"); }}).empty());
  // The machine's own listing has the loopback network.
  auto mine = LocalIPv4Subnets();
  EXPECT_NE(std::find(mine.begin(), mine.end(), "127.0.0.1/8"), mine.end());
}

TEST(WiFiScan, Table) {
  // Five cells of which three must come out. Cell 02 (unknown) and cell 04 (empty name) are
  // dropped, and their channels 11 and 1 must not land on the network before them: HomeNet keeps 6
  // and the Cafe entry has no channel. The Cafe name loses its outer quotes, including both at the
  // end, but keeps the inner one. Office names its channel twice on one line, and the later value,
  // 40, wins.
  const std::string full =
      "Cell 01 - Address: AA:BB:CC:DD:EE:01\n"
      "          ESSID: \"HomeNet\"\n"
      "          Mode: Master  Channel: 6\n"
      "          Signal: -45 dBm  Quality: 65/70\n"
      "          Encryption: WPA2 PSK (CCMP)\n"
      "\n"
      "Cell 02 - Address: AA:BB:CC:DD:EE:02\n"
      "          ESSID: unknown\n"
      "          Mode: Master  Channel: 11\n"
      "Cell 03 - Address: AA:BB:CC:DD:EE:03\n"
      "          ESSID: \"Cafe \"Free\"\"\n"
      "          Encryption: none\n"
      "Cell 04 - Address: AA:BB:CC:DD:EE:04\n"
      "          ESSID:\n"
      "          Mode: Master  Channel: 1\n"
      "Cell 05 - Address: AA:BB:CC:DD:EE:05\n"
      "          ESSID: \"Office\"\n"
      "          Channel: 36 Signal: -70 dBm Channel: 40\n";
  struct Case {
    std::string name, input;
    std::vector<WiFiNet> want;
  };
  // The short inputs sit at the edges of the text: a label as the last bytes, a single character
  // after it, no blank before the value. A field whose label has no value stays empty and does not
  // drop the network.
  const Case cases[] = {
      {"full scan", full,
       {{"HomeNet", "6", "-45", "WPA2 PSK (CCMP)"},
        {"Cafe \"Free", "", "", "none"},
        {"Office", "40", "-70", ""}}},
      {"empty", "", {}},
      {"lines before any ESSID set nothing", "Channel: 3\nSignal: -1 dBm\nEncryption: x\n", {}},
      {"label at the very end", "ESSID:", {}},
      {"label and one character only", "ESSID:x", {}},
      {"no blank after the label", "ESSID:\"ab\"", {{"ab", "", "", ""}}},
      {"label with nothing after it", "Channel: 6\n", {}},
      {"crlf lines", "ESSID: \"N\"\r\nSignal: -50 dBm\r\n", {{"N", "", "-50", ""}}},
      {"label without value", "ESSID: \"N\"\nMode: Master Channel:\n", {{"N", "", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWiFiScan(c.input), c.want) << c.name;
}

TEST(WANParsing, NamesAndFlags) {
  // Names are trimmed of blanks and carriage returns, blank lines give no name, and the last name
  // needs no newline.
  EXPECT_EQ(ParseWANNames(" wan \n\nwwan\r\n  \nwan6"), (std::vector<std::string>{"wan", "wwan", "wan6"}));
  EXPECT_TRUE(ParseWANNames("").empty());
  struct Case {
    std::string defroute, up;
    bool want_default, want_up;
  };
  // The two flags are read in opposite ways. A default route is assumed unless the answer is
  // exactly "0", so an empty answer, "00" and "no" all count as yes. Up needs exactly "true", so
  // "True" and "true " with a trailing blank count as down.
  const Case cases[] = {
      {"", "true", true, true}, {"0", "false", false, false}, {"1", "", true, false},
      {"00", "True", true, false}, {"no", "true ", true, false},
  };
  for (const auto& c : cases) {
    auto w = MakeWANInfo("wan", "dhcp", "10", c.defroute, "203.0.113.5", c.up);
    EXPECT_EQ(w.DefaultRoute, c.want_default) << "defaultroute=" << c.defroute;
    EXPECT_EQ(w.Up, c.want_up) << "up=" << c.up;
    EXPECT_EQ(w.Name, "wan");
    EXPECT_EQ(w.Proto, "dhcp");
    EXPECT_EQ(w.IP, "203.0.113.5");
    EXPECT_EQ(w.Metric, "10");
  }
}

// Runs a whole stream through one splitter, with Finish last so that an unterminated rest is
// included. Each emitted view is copied into a string, so the result does not depend on the
// splitter's buffer.
std::vector<std::string> Split(const std::vector<std::string>& reads, size_t max = LineSplitter::kMaxLine) {
  LineSplitter s(max);
  std::vector<std::string> lines;
  auto emit = [&](std::string_view l) { lines.emplace_back(l); };
  for (const auto& r : reads) s.Feed(r, emit);
  s.Finish(emit);
  return lines;
}

TEST(LineSplitter, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    size_t max;
    std::vector<std::string> want;
  };
  // Longer than the default limit of 65536, so it must come out as two pieces of 65536 and 4464
  // bytes.
  const std::string big(70000, 'x');
  // The limit counts carried bytes too: with a limit of 3, the reads "ab", "cd", "e\nf" give "abc"
  // once the c arrives, then "de" at the newline, then "f" from Finish. A newline right after a
  // full piece, as in "abc\n", must not produce an empty line.
  const Case cases[] = {
      {"lines in one read", {"a\nb\n"}, LineSplitter::kMaxLine, {"a", "b"}},
      {"empty lines dropped", {"\n\na\n\n"}, LineSplitter::kMaxLine, {"a"}},
      {"carriage return stays", {"a\r\n"}, LineSplitter::kMaxLine, {"a\r"}},
      {"line across reads is whole", {"Config app", "lied. Restarting network\nnext"}, LineSplitter::kMaxLine,
       {"Config applied. Restarting network", "next"}},
      {"unterminated rest at the end", {"one\ntwo"}, LineSplitter::kMaxLine, {"one", "two"}},
      {"newline alone ends a carried line", {"abc", "\n"}, LineSplitter::kMaxLine, {"abc"}},
      {"long line cut at the limit", {"abcdefgh\n"}, 3, {"abc", "def", "gh"}},
      {"long line across reads cut at the limit", {"ab", "cd", "e\nf"}, 3, {"abc", "de", "f"}},
      {"exactly the limit", {"abc\n"}, 3, {"abc"}},
      {"64 KiB default", {big + "\n"}, LineSplitter::kMaxLine, {std::string(65536, 'x'), std::string(70000 - 65536, 'x')}},
      {"nothing", {}, LineSplitter::kMaxLine, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.reads, c.max), c.want) << c.name;
}

// Whatever the bytes and however they are cut into reads, the splitter gives
// back every non-newline byte in order, in pieces no longer than the limit.
TEST(LineSplitter, RandomInput) {
  // The fixed seed makes each run see the same inputs, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string data(rng() % 3000, '\0');
    for (auto& ch : data) ch = "ab\n\r"[rng() % 4];
    std::vector<std::string> reads;
    // The step may run past the end on the last read; substr shortens that piece and the loop
    // condition then ends it.
    for (size_t at = 0; at < data.size();) {
      size_t n = 1 + rng() % 200;
      reads.push_back(data.substr(at, n));
      at += n;
    }
    // Between 1 and 50, so never zero, and often smaller than a read of up to 200 bytes, which
    // forces cuts inside reads as well as across them.
    const size_t max = 1 + rng() % 50;
    std::string joined;
    for (const auto& l : Split(reads, max)) {
      ASSERT_FALSE(l.empty());
      ASSERT_LE(l.size(), max);
      ASSERT_EQ(l.find('\n'), std::string::npos);
      joined += l;
    }
    // Carriage returns stay in the expected bytes. Joining the pieces hides where the cuts fell,
    // so the exact cut positions are checked only by the table above.
    std::string want;
    for (char ch : data) {
      if (ch != '\n') want += ch;
    }
    ASSERT_EQ(joined, want);
  }
}

TEST(WiFiScan, RandomInputNeverCrashes) {
  std::mt19937 rng(11);
  // Built from the parser's own labels, quotes and separators, so that random joins often form
  // half-valid lines that plain random bytes would rarely give.
  const std::vector<std::string> words{"ESSID:", "Channel:", "Signal:", "Encryption:", "\"", " ", "\n", "x", "unknown", "\t"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    for (int i = rng() % 40; i > 0; --i) in += words[rng() % words.size()];
    for (const auto& n : ParseWiFiScan(in)) {
      // Holds for whatever the input was: a network without a usable name is never returned.
      EXPECT_FALSE(n.SSID.empty());
      EXPECT_NE(n.SSID, "unknown");
    }
    (void)ParseWANNames(in);
  }
}

// A fresh folder for one test, removed with everything in it when the object goes out of scope,
// also when an ASSERT leaves the test early.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmesh-deploy-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns the same buffer, so it needs a
    // writable string, and the name is copied into path_ before that string goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both keys have the same type and differ only in their base64 part, so telling them apart takes
// more than comparing types.
const platform::ssh::HostKey kEd{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};
const platform::ssh::HostKey kEd2{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIBtnjU9ie3R7wKB8ulJUAiQkgr6PySiIeS4zHvdlPFKN"};

TEST(KnownHostKeys, FirstUseThenSameThenChanged) {
  TempFolder dir;
  // The folder "sub" does not exist yet: Lookup must report no key rather than an error, and the
  // first Check must create the folder.
  const std::string path = dir.path() + "/sub/known_hosts";
  KnownHostKeys keys(path);
  EXPECT_FALSE(keys.Lookup("Router.LAN", 22)->has_value());
  ASSERT_TRUE(keys.Check("Router.LAN", 22, kEd));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The host was given as Router.LAN but is stored in lower case, which is why the lookups of
  // router.lan below find it.
  EXPECT_EQ(*base::ReadFile(path), "[router.lan]:22 " + kEd.type + " " + kEd.base64 + "\n");

  auto found = keys.Lookup("router.lan", 22);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->base64, kEd.base64);
  EXPECT_TRUE(keys.Check("router.lan", 22, kEd));

  auto changed = keys.Check("router.lan", 22, kEd2);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "host key for router.lan:22 changed: recorded " + kEd.Fingerprint() + ", presented " + kEd2.Fingerprint() +
                " (remove its line from " + path + " if the router was reset)");
  EXPECT_TRUE(kEd.Fingerprint().starts_with("SHA256:"));
  EXPECT_NE(kEd.Fingerprint(), kEd2.Fingerprint());

  // Another port is its own entry, and the first line stays.
  EXPECT_TRUE(keys.Check("router.lan", 2222, kEd2));
  // The exact content also shows that repeating the same key added no second line and that the
  // refused key left no trace.
  EXPECT_EQ(*base::ReadFile(path), "[router.lan]:22 " + kEd.type + " " + kEd.base64 + "\n[router.lan]:2222 " + kEd2.type +
                                       " " + kEd2.base64 + "\n");
  // A different type on record is a changed key too.
  EXPECT_FALSE(keys.Check("router.lan", 22, platform::ssh::HostKey{"ssh-rsa", kEd.base64}));
}

TEST(KnownHostKeys, MalformedLinesAreKeptAndSkipped) {
  TempFolder dir;
  const std::string path = dir.path() + "/known_hosts";
  // Two lines carry the right address but too few fields, so neither counts as a record. The last
  // one has no newline, so the new record must first end that line or it would be glued to it.
  ASSERT_TRUE(base::WriteFile(path, "# note\ngarbage\n[a]:22 onlytwo\n[a]:22", 0600));
  KnownHostKeys keys(path);
  EXPECT_FALSE(keys.Lookup("a", 22)->has_value());
  ASSERT_TRUE(keys.Check("a", 22, kEd));
  EXPECT_EQ(*base::ReadFile(path), "# note\ngarbage\n[a]:22 onlytwo\n[a]:22\n[a]:22 " + kEd.type + " " + kEd.base64 + "\n");
}

TEST(KnownHostKeys, RandomFileContentNeverCrashes) {
  TempFolder dir;
  const std::string path = dir.path() + "/known_hosts";
  std::mt19937 rng(5);
  // Includes the address being looked up, a key type and a key text, so some rounds produce a
  // complete record for it.
  const std::vector<std::string> words{"[a]:22", " ", "\n", "ssh-ed25519", "AAAA", "\t", "[", "]", ":", "\r", "#"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = rng() % 30; i > 0; --i) text += words[rng() % words.size()];
    ASSERT_TRUE(base::WriteFile(path, text, 0600));
    KnownHostKeys keys(path);
    auto got = keys.Lookup("a", 22);
    ASSERT_TRUE(got);
    auto st = keys.Check("a", 22, kEd);
    // When the random text already holds a record for the address, it is not kEd, so Check may
    // rightly refuse; only the rounds without a record have a fixed outcome.
    if (!got->has_value()) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(keys.Lookup("a", 22)->has_value());
    }
  }
}

// Many connections at once each record their own address, and none is lost
// to another's replacement of the file.
TEST(KnownHostKeys, ConcurrentRecordsAllSurvive) {
  TempFolder dir;
  const std::string path = dir.path() + "/known_hosts";
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it. Each thread has its own
    // KnownHostKeys, so only the lock on disk keeps the 80 records apart.
    threads.emplace_back([&, t] {
      KnownHostKeys keys(path);
      for (int i = 0; i < 10; ++i) {
        auto st = keys.Check("10.0.0." + std::to_string(t), 1000 + i, kEd);
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  // Destroying a jthread joins it, so all writers are done before the file is read, and path
  // outlives them.
  threads.clear();
  KnownHostKeys keys(path);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(keys.Lookup("10.0.0." + std::to_string(t), 1000 + i)->has_value());
  }
}

TEST(KnownHostKeys, UserPathIsInHome) {
  base::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(*UserKnownHostsPath(), "/home/someone/.quillmesh/known_hosts");
  // Without HOME the call must fail rather than return a path relative to the working directory.
  base::ScopedEnv none("HOME", std::nullopt);
  EXPECT_FALSE(UserKnownHostsPath());
}

// Starts a control plane for each test. It happens in SetUp and not in a constructor because a
// failed ASSERT there keeps the test body from running with a null cp_.
class FetchScript : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cp = tests::FakeControlPlane::Start();
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
  }
  std::unique_ptr<tests::FakeControlPlane> cp_;
};

TEST_F(FetchScript, PostsBodyAndReturnsScript) {
  ASSERT_TRUE(cp_->Script(base::Json{{"method", "POST"}, {"path", "/s.sh"}, {"body", "echo hi\n"}}));
  // The empty body must arrive as "{}", which the recorded request confirms below.
  auto s = fetchScript(cp_->URL() + "/s.sh", "", cp_->CAFile());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "echo hi\n");
  auto reqs = cp_->Requests();
  ASSERT_TRUE(reqs && reqs->size() == 1);
  EXPECT_EQ(reqs->at(0).method, "POST");
  EXPECT_EQ(reqs->at(0).body, "{}");
  EXPECT_EQ(reqs->at(0).Header("Content-Type").value_or(""), "application/json");
}

TEST_F(FetchScript, Failures) {
  // The status and the answer's text both go into the error, so the user sees the server's reason.
  ASSERT_TRUE(cp_->Script(base::Json{{"path", "/missing"}, {"status", 404}, {"body", "no such script"}}));
  auto s = fetchScript(cp_->URL() + "/missing", R"({"agent_token":"t"})", cp_->CAFile());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "API returned 404: no such script");

  // More than 4 MiB is refused rather than run in part.
  ASSERT_TRUE(cp_->Script(base::Json{{"path", "/big"}, {"oversize", kMaxScriptBytes + 10}}));
  s = fetchScript(cp_->URL() + "/big", "{}", cp_->CAFile());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to read response: script is larger than 4194304 bytes");

  // Nothing went out in clear: the plain URL is refused before any request.
  ASSERT_TRUE(cp_->Reset());
  // With the variable unset, a plain http URL is refused by the URL check itself. The value "true"
  // gets the same refusal; only "1" lifts it, and then the error comes from the attempted POST to
  // port 1.
  base::ScopedEnv insecure("QUILLMESH_DEV_INSECURE", std::nullopt);
  s = fetchScript("http://127.0.0.1:1/s.sh", "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "request failed: server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): \"http://127.0.0.1:1/s.sh\"");
  base::ScopedEnv not_one("QUILLMESH_DEV_INSECURE", "true");
  EXPECT_TRUE(fetchScript("http://127.0.0.1:1/s.sh", "{}").error().message().starts_with("request failed: server URL"));
  base::ScopedEnv one("QUILLMESH_DEV_INSECURE", "1");
  s = fetchScript("http://127.0.0.1:1/s.sh", "{}");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("request failed: Post \"http://127.0.0.1:1/s.sh\"")) << s.error().message();
  EXPECT_TRUE(cp_->Requests()->empty());
}

// The body holds the agent token: a redirect that would post it to another
// origin fails the fetch, and that origin hears nothing.
TEST_F(FetchScript, NoRedirectTakesTheBodyElsewhere) {
  // These are the two redirect codes that oblige a client to repeat the POST with its body, so
  // they are the ones that could carry the token along.
  for (int status : {307, 308}) {
    ASSERT_TRUE(cp_->Reset());
    ASSERT_TRUE(cp_->Script(base::Json{{"method", "POST"}, {"path", "/s.sh"}, {"redirect_status", status},
                                       {"redirect", cp_->OtherURL() + "/s.sh"}}));
    auto s = fetchScript(cp_->URL() + "/s.sh", R"({"agent_token":"t"})", cp_->CAFile());
    ASSERT_FALSE(s) << status;
    EXPECT_TRUE(s.error().Is(platform::httpclient::ErrRedirectBodyToOtherOrigin)) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("request failed: Post ")) << s.error().message();
    auto reqs = cp_->Requests();
    ASSERT_TRUE(reqs);
    // One request in total, on the main listener: the original POST arrived and nothing followed
    // it to the other origin.
    ASSERT_EQ(reqs->size(), 1u) << status;
    EXPECT_EQ(reqs->at(0).listener, "main");
  }
}

TEST(Run, NoScriptURLAfterTheConnectingLine) {
  const Services loopbackOnly{.interfaceAddrs = Fixed({Addr("127.0.0.1", 8)})};
  std::ostringstream out;
  auto st = deploy::Run(SSHParams{"127.0.0.1", 22, "root", "pw", "", ""}, out, loopbackOnly);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no script URL provided");
  EXPECT_EQ(out.str(), "Connecting to root@127.0.0.1:22...\n");
}

TEST(Run, OutsideTheSubnetsPrintsNothing) {
  const Services loopbackOnly{.interfaceAddrs = Fixed({Addr("127.0.0.1", 8)})};
  std::ostringstream out;
  // A script URL is given so that the missing-URL error cannot be the one that ends this run. The
  // refusal must come before the connecting line is printed.
  auto st = deploy::Run(SSHParams{"10.9.9.9", 22, "root", "pw", "https://127.0.0.1:1/x", ""}, out, loopbackOnly);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), Outside("10.9.9.9", "[127.0.0.1/8]"));
  EXPECT_EQ(out.str(), "");
  // Probe writes to the same stream, so the last check covers both calls.
  auto pr = Probe(SSHParams{"10.9.9.9", 22, "root", "pw", "", ""}, out, loopbackOnly);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), Outside("10.9.9.9", "[127.0.0.1/8]"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace qmesh::deploy
