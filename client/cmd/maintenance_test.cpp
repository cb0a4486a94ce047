// The local maintenance commands over a private data directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/strings.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"
#include "client/internal/config/config.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/tlsident.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "platform/credman/credman.h"
#include "tests/support/skip.h"

namespace qmesh::cmd {
namespace {

using testing::RunArgs;
using testing::RunResult;

// Runs each command against a private folder: the constructor points the data, home and platform
// state variables into `dir_`, and the keystore's old credentials as well. ScopedEnv ends the
// redirection with the fixture.
class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest()
      : data_("PROGRAMDATA", dir_.File("pd")),
        home_("HOME", dir_.File("home")),
        state_("QMESH_PLATFORM_STATE_DIR", dir_.File("platform")) {
    services_.keystore.legacy_credentials = dir_.File("credman");
  }

  // Passes `services_` on at the time of the call, so a change to it takes effect from the next
  // run.
  RunResult Run(std::vector<std::string> args) { return RunArgs(std::move(args), services_); }

  // What the commands run with; a test changes a member before it runs one.
  Services services_ = SystemServices();

  // A stored tunnel record with sealed key and token.
  config::TunnelConfig AddTunnel(const std::string& id, const std::string& site) {
    // The returned record still holds the plain token and key, which lets a test work out the
    // expected lengths and hash prefixes.
    config::TunnelConfig t;
    t.AgentID = id;
    t.PeerID = "peer-" + id;
    t.SiteName = site;
    t.ServerURL = "https://cp.example.com";
    t.Endpoint = "198.18.0.1:51820";
    t.Address = "10.10.0.2/32";
    // A run of one letter makes a leak easy to find: the tests search the output for "TTTTTTTT".
    t.AgentToken = std::string(64, 'T');
    t.PrivateKey = "cHZloqW8KA3xKOwgxNXpmhC3CK6tXUcbiCKrasL2USW=";
    t.ConfigVersion = 7;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(config::SaveTunnel(t, services_.keystore));
    return t;
  }
  // The same path that the raw view of dump-tunnel builds from an id.
  std::string TunnelFile(const std::string& id) { return config::TunnelDir() + "/" + id + ".json"; }

  // Declared before the ScopedEnv members, which take their paths from it in the constructor.
  testing::TempDir dir_;

 private:
  base::ScopedEnv data_, home_, state_;
};

TEST_F(MaintenanceTest, CertInstall) {
  const std::string cert = config::Dir() + "/cert.pem";
  // Nothing has made a certificate yet, so this run takes the "not found" branch and must print
  // nothing to standard output.
  auto r = Run({"cert", "install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: TLS cert not found at " + cert +
                       " — start the Quillmesh daemon first (it generates the cert on first boot)\n");
  EXPECT_EQ(r.out, "");

  // certutil refusing the file is reported, and the command still succeeds.
  ASSERT_TRUE(base::MkdirAll(config::Dir(), 0700));
  ASSERT_TRUE(base::WriteFile(cert, "not a certificate", 0644));
  ::testing::internal::CaptureStdout();
  // The command writes its notice to the invocation's stream and the installer writes to the
  // process's own standard output, so the two are captured separately.
  r = Run({"cert", "install"});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installing TLS certificate to system trust store...\nYour system may ask for your password.\n");
  EXPECT_NE(printed.find("Certificate install failed: "), std::string::npos) << printed;
  // The marker file must be absent after a refused install; the end of the test expects it after a
  // successful one.
  EXPECT_FALSE(base::FileExists(config::Dir() + "/.trusted"));

  // The part above has run by now for any user; only the real install below needs root.
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the machine's root store needs root";
  // The broken file has to go, so that a real certificate is generated in its place.
  ASSERT_TRUE(base::RemoveIfExists(cert));
  ASSERT_TRUE(daemon::LoadOrGenerateCert());
  ::testing::internal::CaptureStdout();
  r = Run({"cert", "install"});
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(printed.find("Certificate installed successfully.\n"), std::string::npos) << printed;
  EXPECT_EQ(base::ReadFile(config::Dir() + "/.trusted").value_or(""), "trusted");
}

TEST_F(MaintenanceTest, RotateTokenAndLogPath) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the token folder must be root-owned: needs root";
  const std::string token_path = dir_.File("state/daemon-auth.token");
  base::ScopedEnv env("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", token_path);
  // Creates the token that the rotation must replace, and keeps its value for the comparison.
  auto first = daemonauth::LoadOrCreateTokenFile(token_path);
  ASSERT_TRUE(first) << first.error().message();
  auto r = Run({"daemon", "rotate-token"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string now = base::ReadFile(token_path).value_or("");
  EXPECT_NE(base::TrimSpaceCopy(now), *first);
  // The file may end in white space, so the length is taken after trimming.
  EXPECT_EQ(base::TrimSpaceCopy(now).size(), 64u);
  EXPECT_EQ(r.out, "Rotated daemon auth token at " + token_path +
                       "\n\nNext steps:\n  1. Restart the daemon so it picks up the new token.\n"
                       "  2. Restart the Quillmesh tray (if running) so it re-reads.\n"
                       "  3. Re-run any long-lived 'qmesh' invocations.\n");
  // The new token must not appear in the output, only the path of its file.
  EXPECT_EQ(r.out.find(base::TrimSpaceCopy(now)), std::string::npos);

  // A folder the token may not live in: the old token stays.
  base::ScopedEnv bad("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", dir_.File("open/daemon-auth.token"));
  // The mode given to MkdirAll is subject to the umask, so the chmod below sets 0777 explicitly. A
  // folder open to everyone is refused for the token.
  ASSERT_TRUE(base::MkdirAll(dir_.File("open"), 0777));
  ::chmod(dir_.File("open").c_str(), 0777);
  r = Run({"daemon", "rotate-token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: rotate token: rotate daemon auth token ")) << r.err;

  // Several missing levels, which log-path has to create before it prints the path.
  const std::string logs = dir_.File("logs/not/yet");
  base::ScopedEnv log_env("QMESH_LOG_DIR", logs);
  r = Run({"log-path"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, logs + "/daemon.log\n");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
}

TEST_F(MaintenanceTest, ReenrollWipesTheKeyAndAtMostOneRecord) {
  const std::string key = config::WGDeviceKeyPath();
  // The key must exist first, or its absence later would prove nothing.
  ASSERT_TRUE(config::LoadOrCreateWGDeviceKey());
  const auto hq = AddTunnel("11111111-2222-3333-4444-555555555555", "Head Office");
  AddTunnel("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "Lab");

  // A mistyped site, or an id in another case, fails before anything goes.
  for (const std::string arg : {"Head Ofice", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"}) {
    // The first argument misspells the site name and the second is the Lab record's id in
    // capitals; ids are compared exactly, so neither matches.
    auto r = Run({"reenroll", arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no registered connection matches \"" + arg + "\" (use `qmesh connections` to list)\n");
    // The key still being there shows that the look-up comes before the wipe.
    EXPECT_TRUE(base::FileExists(key)) << arg;
  }
  // Too many arguments are refused by their number, before either is looked up as a site.
  EXPECT_EQ(Run({"reenroll", "a", "b"}).err, "Error: accepts at most 1 arg(s), received 2\n");

  // The site name matches in any mix of upper and lower case.
  auto r = Run({"reenroll", "head OFFICE"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(base::FileExists(key));
  EXPECT_FALSE(base::FileExists(TunnelFile(hq.AgentID)));
  // Only the named site's record goes; the other one stays.
  EXPECT_TRUE(base::FileExists(TunnelFile("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")));
  const std::string head = "Wiped device WG keypair: " + key + "\nRemoved tunnel JSON for Head Office (agentID=" +
                           hq.AgentID + ")\n";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  const std::string steps =
      "\nNext steps:\n\n  USER PEER (desktop daemon):\n"
      "    1. Download a fresh .qmesh token from the Quillmesh dashboard.\n"
      "    2. Run: qmesh import <file.qmesh>\n\n"
      "  DEVICE PEER (qmesh-device on OpenWrt):\n"
      "    1. Generate a fresh register token in the dashboard.\n"
      "    2. Drop it into the register-token file and restart qmesh-device.\n\n";
  // The output is checked in three slices: the lines about what was wiped, the fixed steps, and
  // the time, which changes from run to run and is matched by pattern.
  EXPECT_EQ(r.out.substr(head.size(), steps.size()), steps);
  EXPECT_TRUE(std::regex_match(r.out.substr(head.size() + steps.size()),
                               std::regex("Issued at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
      << r.out;

  // By agent id, exactly; and with no argument only the (missing) key.
  r = Run({"reenroll", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(base::FileExists(TunnelFile("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee")));
  // The key has been wiped already, and the command must still succeed without it.
  r = Run({"reenroll"});
  EXPECT_EQ(r.status, 0) << r.err;
  // "Next steps" directly after the key line shows that no record was reported as removed.
  EXPECT_TRUE(r.out.starts_with("Wiped device WG keypair: " + key + "\n\nNext steps:")) << r.out;

  services_.effectiveUserID = [] { return 1000; };
  // Makes a new key, so that the refusal for an ordinary user can be seen to leave it in place.
  ASSERT_TRUE(config::LoadOrCreateWGDeviceKey());
  r = Run({"reenroll"});
  EXPECT_EQ(r.err, "Error: reenroll must run as root (EUID=0); current EUID=1000. Re-run with sudo\n");
  EXPECT_TRUE(base::FileExists(key));
}

TEST_F(MaintenanceTest, DumpTunnel) {
  // Path-shaped input is refused before any file is looked at.
  ASSERT_TRUE(base::MkdirAll(config::TunnelDir(), 0700));
  // A decoy just outside the tunnel folder: if "../x" were ever joined into a path, this is the
  // record it could reach.
  ASSERT_TRUE(base::WriteFile(config::Dir() + "/x.json", R"({"agentId":"outside"})", 0600));
  // A path, an id of 35 characters, and one of 36 with a letter that is no hex digit.
  for (const std::string arg : {"../x", "11111111-2222-3333-4444-55555555555", "g1111111-2222-3333-4444-555555555555"}) {
    auto r = Run({"internal", "dump-tunnel", arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: invalid agentID \"" + arg +
                         "\": must be a 36-char UUID (hex + dashes); refusing path-traversal-shaped input\n");
    EXPECT_EQ(r.out, "");
  }
  // 36 dashes pass the pattern; there is no such record.
  auto r = Run({"internal", "dump-tunnel", "--", std::string(36, '-')});
  // The "--" before the id keeps the dashes from being read as flags. Both views are tried and
  // both fail, which gives the two messages checked here.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("LoadTunnel failed ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: reading " + TunnelFile(std::string(36, '-')) + ": "), std::string::npos) << r.err;

  // The folder exists but holds no record, so this is the "nothing to dump" case and not a failed
  // listing.
  r = Run({"internal", "dump-tunnel"});
  EXPECT_EQ(r.err, "Error: no tunnels found in " + config::TunnelDir() + " — nothing to dump\n");

  const auto t = AddTunnel("11111111-2222-3333-4444-555555555555", "Head Office");
  // Neither this folder nor the text file may count as a record. If one did, the run without an
  // argument would be ambiguous.
  ASSERT_TRUE(base::MkdirAll(config::TunnelDir() + "/folder.json", 0700));
  ASSERT_TRUE(base::WriteFile(config::TunnelDir() + "/notes.txt", "x", 0600));
  r = Run({"internal", "dump-tunnel"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The lengths of the sealed values are read from the stored file instead of being written down
  // here.
  const auto stored = base::ParseJSON(base::ReadFile(TunnelFile(t.AgentID)).value()).value();
  const size_t token_len = stored["agentTokenEnc"].get<std::string>().size();
  const size_t key_len = stored["privateKeyEnc"].get<std::string>().size();
  EXPECT_EQ(r.out, "agentID:        11111111-2222-3333-4444-555555555555\n"
                   "peerID:         peer-11111111-2222-3333-4444-555555555555\n"
                   "siteName:       Head Office\n"
                   "serverUrl:      https://cp.example.com\n"
                   "endpoint:       198.18.0.1:51820\n"
                   "address:        10.10.0.2/32\n"
                   "agentToken:     len=64 hash=" + config::ScreenSharePasswordHashPrefix(t.AgentToken) + "\n"
                   "agentTokenEnc:  present (len=" + std::to_string(token_len) + ")\n"
                   "privateKey:     len=44 hash=" + config::ScreenSharePasswordHashPrefix(t.PrivateKey) + "\n"
                   "privateKeyEnc:  present (len=" + std::to_string(key_len) + ")\n"
                   "configVersion:  7\n");
  // Searched for separately as a direct check that no stretch of the token is printed.
  EXPECT_EQ(r.out.find("TTTTTTTT"), std::string::npos);

  // A record sealed under another device secret: the raw view.
  ASSERT_TRUE(config::SaveServerSecret("another-device-secret"));
  // The changed secret makes LoadTunnel fail, and the command falls back to the file's own content
  // and still ends with status 0.
  r = Run({"internal", "dump-tunnel", t.AgentID});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("LoadTunnel failed (")) << r.err;
  EXPECT_TRUE(r.err.ends_with(") — printing raw on-disk view only\n")) << r.err;
  // The plain fields are empty on disk because the record was stored sealed; only the lengths of
  // the sealed values are shown.
  EXPECT_NE(r.out.find("agentToken:     empty (len=0) (raw on-disk plaintext field)\n"
                       "agentTokenEnc:  present (len=" + std::to_string(token_len) +
                       ") — decrypt failed, see LoadTunnel error above\n"
                       "privateKey:     empty (len=0) (raw on-disk plaintext field)\n"
                       "privateKeyEnc:  present (len=" + std::to_string(key_len) + ")\n"),
            std::string::npos)
      << r.out;

  // With a second record the command can no longer choose by itself.
  AddTunnel("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "Lab");
  r = Run({"internal", "dump-tunnel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Multiple tunnels — pass one as an argument:\n")) << r.err;
  // Each id is searched for on its own, as the order of folder entries is not fixed.
  EXPECT_NE(r.err.find("  11111111-2222-3333-4444-555555555555\n"), std::string::npos);
  EXPECT_NE(r.err.find("  aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with("Error: ambiguous agentID\n")) << r.err;

  // Any positive id other than root's is refused, before the folder is listed.
  services_.effectiveUserID = [] { return 5; };
  EXPECT_EQ(Run({"internal", "dump-tunnel"}).err,
            "Error: dump-tunnel must run as root (EUID=0); current EUID=5. Re-run with sudo\n");
}

// The raw view reads whatever is on disk: mangled records never crash it.
TEST_F(MaintenanceTest, DumpTunnelSurvivesMangledRecords) {
  const auto t = AddTunnel("11111111-2222-3333-4444-555555555555", "Head Office");
  // Each round starts again from this intact text, so the damage does not add up.
  const std::string good = base::ReadFile(TunnelFile(t.AgentID)).value();
  // A fixed seed repeats the same damage on each run, so a failing record can be reproduced.
  std::mt19937 rng(7);
  // Gives an index from 0 to n - 1; n must not be 0.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Values of other JSON types, a number too large for a double and an escape for half a surrogate
  // pair.
  const char* const swaps[] = {"1", "null", "[]", "{}", "\"x\"", "true", "-1e999", "\"\\ud800\""};
  for (int i = 0; i < 400; ++i) {
    std::string text = good;
    // The rounds take turns: overwritten bytes, a cut-off text, and a replaced value.
    switch (i % 3) {
      case 0:
        // Three positions get a random byte, which may break the syntax, the UTF-8 or just a
        // value.
        for (int k = 0; k < 3; ++k) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      // Keeps from 0 up to all but one of the bytes, so the empty file is covered too.
      case 1: text = text.substr(0, pick(text.size())); break;
      default: {
        // Starts at a random place, so the colon found may also lie inside a value such as the
        // server address. If none follows, the text stays intact.
        const size_t colon = text.find(':', pick(text.size()));
        if (colon != std::string::npos) {
          // The record's closing brace comes after any colon, so this search always finds an end.
          const size_t end = text.find_first_of(",}", colon);
          text = text.substr(0, colon + 1) + swaps[pick(std::size(swaps))] + text.substr(end);
        }
      }
    }
    ASSERT_TRUE(base::WriteFile(TunnelFile(t.AgentID), text, 0600));
    auto r = Run({"internal", "dump-tunnel", t.AgentID});
    // Either status will do: 0 if a view could be printed, 1 if the text can't be parsed. What
    // must not happen is a crash or, below, a visible token.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << text;
    EXPECT_EQ(r.out.find("TTTTTTTT"), std::string::npos);
  }
}

TEST_F(MaintenanceTest, MaskSecret) {
  EXPECT_EQ(maskSecret(""), "empty (len=0)");
  EXPECT_EQ(maskSecret("a"), "len=1 (too short to safely prefix)");
  // The limit lies between 8 and 9 characters: 8 give only the length, 9 also the hash prefix.
  EXPECT_EQ(maskSecret("12345678"), "len=8 (too short to safely prefix)");
  EXPECT_EQ(maskSecret("123456789"), "len=9 hash=" + config::ScreenSharePasswordHashPrefix("123456789"));
  // The prefix is 8 hex digits long, however long the secret is.
  EXPECT_TRUE(std::regex_match(maskSecret(std::string(64, 'k')), std::regex("len=64 hash=[0-9a-f]{8}")));
}

TEST_F(MaintenanceTest, MigrateKeystore) {
  // An empty `err` marks a caller that must be let through. Ids 0 and -1 pass without sudo
  // variables, while 1000 needs both of them and a matching SUDO_UID.
  struct Case {
    int euid;
    std::string sudo_user, sudo_uid, err;
  } cases[] = {
      {0, "", "", ""},
      {-1, "", "", ""},
      {1000, "bob", "1000", ""},
      {1000, "", "1000",
       "migrate-tunnel-keystore must run as root or via `sudo -u <user>` (EUID=1000, SUDO_USER=\"\", SUDO_UID=\"1000\"): "
       "re-run via the installer"},
      {1000, "bob", "",
       "migrate-tunnel-keystore must run as root or via `sudo -u <user>` (EUID=1000, SUDO_USER=\"bob\", SUDO_UID=\"\"): "
       "re-run via the installer"},
      {1000, "bob", "10x0",
       "migrate-tunnel-keystore: SUDO_UID=\"10x0\" is not a valid integer (EUID=1000): re-run via the installer"},
      {1000, "bob", "501",
       "migrate-tunnel-keystore: SUDO_UID=501 does not match EUID=1000 (stale env from a previous sudo invocation?): "
       "re-run via the installer"},
  };
  const std::string src = dir_.File("src"), dst = dir_.File("dst");
  ASSERT_TRUE(base::MkdirAll(src, 0700));
  // One record that can't be parsed gives each permitted run the same outcome, a single failure.
  ASSERT_TRUE(base::WriteFile(src + "/broken.json", "{not json", 0600));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.euid) + " " + c.sudo_user + " " + c.sudo_uid);
    Services as = services_;
    // Capturing by reference is enough, as `as` and `c` both outlive the run in this round.
    as.effectiveUserID = [&] { return c.euid; };
    as.lookupEnv = [&](const std::string& n) {
      return n == "SUDO_USER" ? c.sudo_user : n == "SUDO_UID" ? c.sudo_uid : "";
    };
    auto r = RunArgs({"internal", "migrate-tunnel-keystore", "--src-dir", src, "--dst-dir", dst}, as);
    if (c.err.empty()) {
      // The status is 0 although the record failed; failures are told by the summary line alone.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.err.starts_with("  failed:   broken.json: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with("\nmigrate-tunnel-keystore: 0 migrated, 0 skipped, 1 failed\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    }
  }
  // Leaving out one of the two folders is refused before any record is read.
  EXPECT_EQ(Run({"internal", "migrate-tunnel-keystore", "--src-dir", src}).err,
            "Error: --src-dir and --dst-dir are required\n");
}

}  // namespace
}  // namespace qmesh::cmd
