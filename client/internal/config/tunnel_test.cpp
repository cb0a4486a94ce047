/*
 * Exercises tunnel storage on real files, then the JSON decoding on its own. The fixture tests
 * save records through a private keystore and inspect the resulting files, modes, logs and
 * reloaded values. They provoke failures by changing the server secret, cutting off the machine
 * identity or putting folders where files belong. The remaining tests work on strings alone and
 * pin exact decoding errors as well as the round trip of mutated documents.
 */
#include "client/internal/config/tunnel.h"

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/config/config.h"
#include "base/log.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/paths.h"
#include "client/internal/config/qmesh_file.h"
#include "client/internal/config/test_fixture.h"
#include "client/internal/wgkey/wgkey.h"
#include "tests/support/mutate.h"

namespace qmesh::config {
namespace {

class TunnelTest : public ConfigFixture {
 protected:
  // Keys are freshly generated while the other values are fixed, so a test can spell out the
  // expected file. The default empty peer id keeps records from superseding each other.
  TunnelConfig Record(const std::string& id, const std::string& peer = "") {
    TunnelConfig t;
    t.AgentID = id;
    t.AgentToken = "tok-" + id;
    t.PeerID = peer;
    t.ServerURL = "https://cp.example";
    t.SiteName = "Site " + id;
    t.PrivateKey = wgkey::Generate()->private_key;
    t.Address = "10.8.0.2/32";
    t.ServerPubkey = wgkey::Generate()->public_key;
    t.Endpoint = "198.18.0.1:51820";
    t.AllowedIPs = "10.8.0.0/24,10.9.0.0/24";
    t.DNS = "10.8.0.1";
    return t;
  }
  // Dereferences both results unchecked, so it suits only files the test knows to exist and to
  // parse.
  base::Json FileJson(const std::string& id) { return *base::ParseJSON(*base::ReadFile(tunnelPath(id))); }
};

TEST_F(TunnelTest, SavedFileHasTheExactShapeAndRoundTrips) {
  TunnelConfig t = Record("a1", "p1");
  ASSERT_TRUE(SaveTunnel(t, Keys()));
  EXPECT_FALSE(t.PrivateKeyEnc.empty());
  EXPECT_FALSE(t.AgentTokenEnc.empty());
  EXPECT_FALSE(t.PrivateKey.empty());  // the caller keeps its plain values
  const std::string text = *base::ReadFile(tunnelPath("a1"));
  // The plain token and the zero version are absent altogether, whereas privateKey stays as an
  // empty string. Key order and indentation count too, since the whole text is compared.
  const std::string want = "{\n  \"agentId\": \"a1\",\n  \"agentTokenEnc\": \"" + t.AgentTokenEnc +
                           "\",\n  \"peerId\": \"p1\",\n  \"serverUrl\": \"https://cp.example\",\n"
                           "  \"siteName\": \"Site a1\",\n  \"privateKey\": \"\",\n  \"privateKeyEnc\": \"" +
                           t.PrivateKeyEnc +
                           "\",\n  \"address\": \"10.8.0.2/32\",\n  \"serverPubkey\": \"" + t.ServerPubkey +
                           "\",\n  \"endpoint\": \"198.18.0.1:51820\",\n  \"allowedIps\": \"10.8.0.0/24,10.9.0.0/24\",\n"
                           "  \"dns\": \"10.8.0.1\"\n}";
  EXPECT_EQ(text, want);
  EXPECT_EQ(ModeOf(tunnelPath("a1")), 0600u);
  EXPECT_EQ(ModeOf(TunnelDir()), 0700u);
  auto back = LoadTunnel("a1", Keys());
  ASSERT_TRUE(back) << back.error().message();
  // Compares the blobs as well: the save put into `t` the same ones it wrote to the file.
  EXPECT_EQ(*back, t);

  // A non-zero version now has to appear in the file. `t` still holds its plain values, so this
  // save seals them afresh.
  t.ConfigVersion = 7;
  ASSERT_TRUE(SaveTunnel(t, Keys()));
  EXPECT_EQ(FileJson("a1")["configVersion"], 7);
  EXPECT_EQ(LoadTunnel("a1", Keys())->ConfigVersion, 7);
  // One entry after two saves: the second replaced the first and left no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TunnelDir()), {}), 1);
}

TEST_F(TunnelTest, BadAgentIdsTouchNoFile) {
  ASSERT_TRUE(base::MkdirAll(TunnelDir(), 0700));
  // Bait for the id "../x": it must survive the saves and removals below.
  ASSERT_TRUE(base::WriteFile(Dir() + "/x.json", "{}", 0600));
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // after "a". The last two hold a newline and DEL, the control character above the printable
  // range.
  const std::string bad[] = {"", "../x", "a/b", "a\\b", "a..b", "..", std::string("a\0b", 3), "a\nb", "a\x7f"};
  for (const auto& id : bad) {
    TunnelConfig t = Record(id);
    auto save = SaveTunnel(t, Keys());
    ASSERT_FALSE(save) << base::GoQuote(id);
    EXPECT_TRUE(save.error().Is(ErrInvalidAgentID));
    // The wording is the same for each refused id, even the empty one and those with control
    // characters; only the quoted id differs.
    EXPECT_EQ(save.error().message(),
              "invalid agentID " + base::GoQuote(id) + ": contains path separator or parent reference");
    EXPECT_FALSE(LoadTunnel(id, Keys()));
    EXPECT_TRUE(RemoveTunnel(id, Keys()).error().Is(ErrInvalidAgentID));
  }
  EXPECT_TRUE(base::FileExists(Dir() + "/x.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TunnelDir()), {}), 0);
}

TEST_F(TunnelTest, SupersedingRemovesOnlyRecordsOfTheSamePeer) {
  TunnelConfig a = Record("a", "peer-1"), b = Record("b", "peer-1"), c = Record("c", "peer-2"),
               d = Record("d", ""), e = Record("e", "");
  // Saving b already removes a, as both have peer-1, so b, c and d remain after the loop.
  for (auto* t : {&a, &b, &c, &d}) ASSERT_TRUE(SaveTunnel(*t, Keys()));
  TunnelConfig n = Record("n", "peer-1");
  ASSERT_TRUE(SaveTunnel(n, Keys()));
  // Reads the ids from the decoded records, which come in file-name order; no blob is opened for
  // it.
  auto ids = [] {
    std::vector<std::string> out;
    const auto list = ListTunnelMetadata();
    for (const auto& t : *list) out.push_back(t.AgentID);
    return out;
  };
  // Saving n removed b, the last other holder of peer-1. c has another peer and d has none.
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "d", "n"}));
  ASSERT_TRUE(SaveTunnel(e, Keys()));  // an empty peer id supersedes nothing
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "d", "e", "n"}));
}

TEST_F(TunnelTest, SupersedingRemovesByFileNotByTheIdInside) {
  TunnelConfig victim = Record("victim", "peer-9");
  ASSERT_TRUE(SaveTunnel(victim, Keys()));
  // A stray file that claims another agent's id but the same peer.
  ASSERT_TRUE(base::WriteFile(TunnelDir() + "/stray.json", R"({"agentId":"keep","peerId":"peer-1"})", 0600));
  TunnelConfig keep = Record("keep", "peer-3");
  ASSERT_TRUE(SaveTunnel(keep, Keys()));
  // Shares its peer id with the stray file only. Going by the id inside that file would delete
  // "keep", whereas the file name leads to the stray itself.
  TunnelConfig n = Record("n", "peer-1");
  ASSERT_TRUE(SaveTunnel(n, Keys()));
  EXPECT_FALSE(base::FileExists(TunnelDir() + "/stray.json"));
  EXPECT_TRUE(base::FileExists(tunnelPath("keep")));
}

TEST_F(TunnelTest, FailedSaveLeavesEverythingInPlace) {
  TunnelConfig old = Record("old", "peer-1");
  ASSERT_TRUE(SaveTunnel(old, Keys()));
  TunnelConfig n = Record("new", "peer-1");
  // The final rename cannot put a file over a folder, so the save fails at its last step before
  // removals. The folder walk ignores it because it is not a regular file.
  ASSERT_TRUE(base::MkdirAll(tunnelPath("new"), 0700));  // a folder where the record goes
  auto st = SaveTunnel(n, Keys());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("writing tunnel config: ", 0), 0u);
  // "old" was already noted as superseded, but its removal waits for a successful write.
  EXPECT_TRUE(LoadTunnel("old", Keys()));
}

TEST_F(TunnelTest, AnInterruptedRewriteKeepsTheOldRecord) {
  TunnelConfig t = Record("a1");
  ASSERT_TRUE(SaveTunnel(t, Keys()));
  const std::string before = *base::ReadFile(tunnelPath("a1"));
  // Sealing fails (no machine identity can be had): the file is untouched.
  SetRegFailing();
  // A folder in place of the machine id file closes the other way to an identity once the registry
  // query fails.
  ASSERT_TRUE(base::MkdirAll(MachineIDPath(), 0700));
  // A new key makes the record differ, so a write that went through would show in the comparison.
  t.PrivateKey = wgkey::Generate()->private_key;
  EXPECT_FALSE(SaveTunnel(t, Keys()));
  EXPECT_EQ(*base::ReadFile(tunnelPath("a1")), before);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(TunnelDir()), {}), 1);
}

TEST_F(TunnelTest, OlderFormsAreConverted) {
  ASSERT_TRUE(base::MkdirAll(TunnelDir(), 0700));
  const std::string key = wgkey::Generate()->private_key;
  // Written with mode 0644 on purpose: the check for 0600 further down shows that the conversion
  // replaces the file's mode along with its content.
  ASSERT_TRUE(base::WriteFile(tunnelPath("plain"),
                              R"({"agentId":"plain","agentToken":"t0","peerId":"","privateKey":")" + key + R"("})",
                              0644));
  // Capturing starts before the first load, since the conversion message is logged during that
  // call.
  base::CapturedLog log;
  auto t = LoadTunnel("plain", Keys());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PrivateKey, key);
  EXPECT_EQ(t->AgentToken, "t0");
  EXPECT_TRUE(log.Contains("Migrating tunnel plain to encrypted key storage"));
  base::Json disk = FileJson("plain");
  EXPECT_EQ(disk["privateKey"], "");
  EXPECT_FALSE(disk.contains("agentToken"));
  EXPECT_TRUE(disk.contains("privateKeyEnc"));
  EXPECT_EQ(ModeOf(tunnelPath("plain")), 0600u);
  // The file now holds only blobs, so this load has to decrypt the token instead of copying it.
  EXPECT_EQ(LoadTunnel("plain", Keys())->AgentToken, "t0");

  // A key that lies in the credential store of an older release moves into a blob.
  ASSERT_TRUE(platform::credman::Plant(CredentialStore(), "com.quillmesh.qmesh:kr", key));
  // With neither a plain key nor a key blob in the file, the load turns to the credential entry
  // whose name ends in the agent id.
  ASSERT_TRUE(base::WriteFile(tunnelPath("kr"), R"({"agentId":"kr","agentToken":"t1","peerId":"p"})", 0600));
  auto k = LoadTunnel("kr", Keys());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->PrivateKey, key);
  EXPECT_TRUE(log.Contains("Migrated tunnel kr from per-user keyring to machine-scoped file blob"));
  EXPECT_TRUE(FileJson("kr").contains("privateKeyEnc"));
  // This time the file has a key blob, so the load takes the ordinary route and no longer counts
  // as coming from the keyring.
  EXPECT_EQ(LoadTunnel("kr", Keys())->PrivateKey, key);
}

TEST_F(TunnelTest, UnopenableBlobs) {
  TunnelConfig t = Record("a1");
  ASSERT_TRUE(SaveTunnel(t, Keys()));
  // A token blob that does not open loads with an empty token.
  base::Json j = FileJson("a1");
  j["agentTokenEnc"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(base::WriteFile(tunnelPath("a1"), base::ToJSONIndent(j), 0600));
  base::CapturedLog log;
  // The damaged token costs only the token: the load succeeds and the key comes back unchanged.
  auto loaded = LoadTunnel("a1", Keys());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AgentToken, "");
  EXPECT_EQ(loaded->PrivateKey, t.PrivateKey);
  EXPECT_TRUE(log.Contains("Warning: agent token for tunnel a1 did not decrypt ("));
  // After the device secret changes the key no longer opens.
  ASSERT_TRUE(SaveServerSecret("rotated"));
  // The key is opened before the token, so its failure ends the load and supplies the message
  // prefix.
  auto gone = LoadTunnel("a1", Keys());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("decrypting private key: ", 0), 0u);
  auto missing = LoadTunnel("nope", Keys());
  ASSERT_FALSE(missing);
  // The read error passes through unwrapped, which lets callers tell an absent tunnel from one
  // that does not open.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));
}

TEST_F(TunnelTest, ListsSkipWhatDoesNotOpenOrParse) {
  TunnelConfig a = Record("a");
  ASSERT_TRUE(SaveTunnel(a, Keys()));
  // Changing the secret after saving "a" leaves its blobs unopenable, while "b" and "c" are sealed
  // under the new one.
  ASSERT_TRUE(SaveServerSecret("s2"));
  TunnelConfig b = Record("b");
  TunnelConfig c = Record("c");
  // "c" is saved before "b", so finding "b" first in the list proves sorting by name and not by
  // time of saving.
  ASSERT_TRUE(SaveTunnel(c, Keys()));
  ASSERT_TRUE(SaveTunnel(b, Keys()));
  // Only this file passes the walk and fails in parsing. The other three are dropped without a log
  // line: wrong letter case, wrong ending, and a folder.
  ASSERT_TRUE(base::WriteFile(TunnelDir() + "/broken.json", "{not json", 0600));
  ASSERT_TRUE(base::WriteFile(TunnelDir() + "/b2.JSON", "{}", 0600));
  ASSERT_TRUE(base::WriteFile(TunnelDir() + "/c.txt", "{}", 0600));
  ASSERT_TRUE(base::MkdirAll(TunnelDir() + "/d.json", 0700));
  base::CapturedLog log;
  auto list = ListTunnels(Keys());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].AgentID, "b");
  EXPECT_EQ((*list)[1].AgentID, "c");
  EXPECT_EQ((*list)[0].AgentToken, "tok-b");
  EXPECT_TRUE(log.Contains("[tunnel] skipping a: decrypting private key: "));
  EXPECT_TRUE(log.Contains("[tunnel] skipping broken: parsing tunnel config: "));
  EXPECT_TRUE(log.Contains("(file unreadable on this machine — re-import the connection)"));
  // "tok-b" has five characters, hence len=5. The time is matched only by the first two digits of
  // its year, as the rest varies from run to run.
  EXPECT_TRUE(log.Contains("[tunnel-trace] loaded agentID=b site=\"Site b\" tokenPrefix=len=5 hash=" +
                           ScreenSharePasswordHashPrefix("tok-b") + " mtime=20"));
  EXPECT_FALSE(log.Contains("tok-b"));
  auto meta = ListTunnelMetadata();
  ASSERT_TRUE(meta);
  // "a" counts here although its key no longer opens, because decoding does not touch the blobs.
  // "broken" is still left out.
  EXPECT_EQ(meta->size(), 3u);  // a, b and c: nothing opened
  EXPECT_EQ((*meta)[0].PrivateKey, "");
}

TEST_F(TunnelTest, MissingFolderListsEmptyAndRemoveReportsMissingFile) {
  // No save has run yet, so the tunnel folder does not exist.
  EXPECT_TRUE(ListTunnels(Keys())->empty());
  EXPECT_TRUE(ListTunnelMetadata()->empty());
  auto rm = RemoveTunnel("gone", Keys());
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().Is(base::ErrNotExist));
  // Gives the removal a legacy entry to delete besides the file; saving the record does not stand
  // in for it.
  ASSERT_TRUE(platform::credman::Plant(CredentialStore(), "com.quillmesh.qmesh:x", "k"));
  TunnelConfig x = Record("x");
  ASSERT_TRUE(SaveTunnel(x, Keys()));
  ASSERT_TRUE(RemoveTunnel("x", Keys()));
  EXPECT_FALSE(platform::credman::Read(CredentialStore(), "com.quillmesh.qmesh:x"));
  EXPECT_FALSE(base::FileExists(tunnelPath("x")));
}

TEST_F(TunnelTest, EnrolmentFile) {
  const std::string p = root_ + "/site.qmesh";
  // The unknown "extra" key is ignored, and the absent userName reads as an empty string.
  ASSERT_TRUE(base::WriteFile(p, R"({"version":1,"server":"https://cp","token":"tk","siteName":"HQ","extra":true})", 0600));
  auto q = ParseQmeshFile(p);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Version, 1);
  EXPECT_EQ(q->Server, "https://cp");
  EXPECT_EQ(q->Token, "tk");
  EXPECT_EQ(q->SiteName, "HQ");
  EXPECT_EQ(q->UserName, "");
  // Only the start of each message is compared, leaving the parser's own detail open. A version of
  // 0 is treated like an absent one, while a version given as a string is already a decoding
  // error.
  struct Case {
    std::string content;
    std::string prefix;
  } cases[] = {
      {R"({"version":0,"server":"s","token":"t"})", "invalid .qmesh file: missing required fields"},
      {R"({"version":1,"token":"t"})", "invalid .qmesh file: missing required fields"},
      {R"({"version":1,"server":"s"})", "invalid .qmesh file: missing required fields"},
      {"{broken", "parsing .qmesh file: "},
      {R"({"version":"1","server":"s","token":"t"})", "parsing .qmesh file: json: cannot unmarshal string"},
      {"[1]", "parsing .qmesh file: json: cannot unmarshal array"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(p, c.content, 0600));
    auto r = ParseQmeshFile(p);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  auto missing = ParseQmeshFile(root_ + "/none.qmesh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("reading .qmesh file: open ", 0), 0u);
}


// What a stored tunnel record and an enrolment record read as: the record,
// or the exact error.
TEST(TunnelRecord, DecodesAsGoDoes) {
  // Keys match regardless of case, 3.0 passes as an integer and null leaves a field at its
  // default. In the document with two wrong fields, agentId is the one reported although dns comes
  // first in the text.
  struct Case {
    const char* doc;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"agentId":"a","configVersion":3,"unknown":{"x":1}})", ""},
      {R"({"AGENTID":"a","configversion":3.0})", ""},
      {"null", ""},
      {R"({"agentId":null,"configVersion":null})", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type config.TunnelConfig"},
      {R"("x")", "json: cannot unmarshal string into Go value of type config.TunnelConfig"},
      {R"({"agentId":1})", "json: cannot unmarshal number into Go struct field config.TunnelConfig.agentId of type string"},
      {R"({"configVersion":"3"})",
       "json: cannot unmarshal string into Go struct field config.TunnelConfig.configVersion of type int"},
      {R"({"configVersion":1.5})",
       "json: cannot unmarshal number into Go struct field config.TunnelConfig.configVersion of type int"},
      {R"({"dns":[],"agentId":true})",
       "json: cannot unmarshal bool into Go struct field config.TunnelConfig.agentId of type string"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto t = TunnelFromJSON(c.doc);
    if (*c.err == '\0') {
      ASSERT_TRUE(t) << c.doc << ": " << t.error().message();
      // Picks out the two accepted documents that set a version of 3. The null documents carry no
      // values and need only be accepted.
      if (std::string_view(c.doc).find("3") != std::string_view::npos) {
        EXPECT_EQ(t->AgentID, "a") << c.doc;
        EXPECT_EQ(t->ConfigVersion, 3) << c.doc;
      }
    } else {
      ASSERT_FALSE(t) << c.doc;
      EXPECT_EQ(t.error().message(), c.err) << c.doc;
    }
  }
  // The type name passed as second argument is the one that appears in the error, so each caller
  // gets messages about its own request.
  auto q = QmeshFileFromJSON(*base::ParseJSON(R"({"version":1,"token":5})"), "daemon.importRequest");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(),
            "json: cannot unmarshal number into Go struct field daemon.importRequest.token of type string");
  // Accepted without a token: this step only decodes, and the check for required fields shows up
  // in ParseQmeshFile.
  auto ok = QmeshFileFromJSON(*base::ParseJSON(R"({"Version":2,"server":"s","userName":"u"})"), "x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Version, 2);
  EXPECT_EQ(ok->UserName, "u");
}

// Mutated records never crash the decoder; what it accepts writes back to
// a record that reads the same.
TEST(TunnelRecord, RandomDocumentsAreReadOrRefused) {
  const std::string seed =
      R"({"agentId":"a1","agentToken":"t","peerId":"p","serverUrl":"https://cp","siteName":"S","privateKey":"k",)"
      R"("address":"10.8.0.2/32","serverPubkey":"K","endpoint":"198.18.0.1:51820","allowedIps":"10.8.0.0/24",)"
      R"("dns":"10.8.0.1","configVersion":7})";
  // Mostly JSON punctuation, digits and letters of true, false and null, so that many mutants stay
  // close to valid documents and get past the parser.
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul aA";
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(0x1234567);
  for (int round = 0; round < 3000; round++) {
    const std::string s = testsupport::Mutated(rng, seed, alphabet, 4);
    auto t = TunnelFromJSON(s);
    if (!t) {
      EXPECT_FALSE(t.error().message().empty()) << s;
      continue;
    }
    // Compares decoded records and not texts, because encoding drops unknown keys and empty
    // optional fields and restores the usual spelling of the keys.
    auto again = TunnelFromJSON(base::ToJSON(TunnelToJSON(*t)));
    ASSERT_TRUE(again) << s;
    EXPECT_EQ(*again, *t) << s;
  }
}

}  // namespace
}  // namespace qmesh::config
