/*
 * Runs the migration over three records sealed under one device secret after another has taken its
 * place. SetUp builds that state with the ordinary save functions, so the sources are real sealed
 * records. The tests then vary the secret file and the folders, and look at both the per-file
 * results and the files on disk.
 */
#include "client/internal/config/migrate.h"

#include "base/file.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/paths.h"
#include "client/internal/config/test_fixture.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/wgkey/wgkey.h"

namespace qmesh::config {
namespace {

class MigrateTest : public ConfigFixture {
 protected:
  // The order matters: the records must be saved while "old" is the stored secret, and moved out
  // of the tunnels folder before "new" replaces it. The secret file ends in a newline to show that
  // it is trimmed.
  void SetUp() override {
    ConfigFixture::SetUp();
    src_ = root_ + "/src";
    dst_ = root_ + "/dst";
    real_ = root_ + "/real";
    secret_file_ = root_ + "/old-secret";
    // Records sealed under the old secret, then the secret changes.
    ASSERT_TRUE(SaveServerSecret("old"));
    ASSERT_TRUE(base::WriteFile(secret_file_, "old\n", 0600));
    key_ = wgkey::Generate()->private_key;
    for (const char* id : {"a", "b", "c"}) {
      TunnelConfig t;
      t.AgentID = id;
      t.AgentToken = std::string("token-") + id;
      t.PrivateKey = key_;
      t.SiteName = id;
      ASSERT_TRUE(SaveTunnel(t, Keys()));
    }
    // The whole folder moves, so no tunnels folder exists until a test makes one.
    std::filesystem::rename(TunnelDir(), src_);
    ASSERT_TRUE(SaveServerSecret("new"));
  }
  std::string src_, dst_, real_, secret_file_, key_;
};

TEST_F(MigrateTest, StagesPlainOwnerOnlyCopies) {
  ASSERT_TRUE(base::MkdirAll(dst_, 0700));
  ASSERT_TRUE(base::WriteFile(dst_ + "/c.json", "existing", 0600));
  ASSERT_TRUE(base::MkdirAll(real_, 0700));
  {
    // b is healthy in the real folder already.
    TunnelConfig b;
    b.AgentID = "b";
    // These are not real blobs; being non-empty is enough for the record to count as healthy.
    b.PrivateKeyEnc = "x";
    b.AgentTokenEnc = "y";
    ASSERT_TRUE(base::WriteFile(real_ + "/b.json", base::ToJSONIndent(TunnelToJSON(b)), 0600));
  }
  // A file without the .json ending must not appear in the results, which stay at three.
  ASSERT_TRUE(base::WriteFile(src_ + "/note.txt", "", 0600));
  auto r = MigrateTunnelKeystore(src_, secret_file_, dst_, real_, Keys());
  ASSERT_TRUE(r) << r.error().message();
  // Results follow the sorted file names, so index 0 is a, 1 is b and 2 is c.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].File, "a.json");
  EXPECT_TRUE((*r)[0].Migrated) << (*r)[0].Error;
  EXPECT_TRUE((*r)[1].Skipped);
  EXPECT_EQ((*r)[1].Reason, "dst already has healthy encrypted tunnel, preserving dst untouched");
  EXPECT_TRUE((*r)[2].Skipped);
  EXPECT_EQ((*r)[2].Reason, "destination already exists");
  EXPECT_EQ(*base::ReadFile(dst_ + "/c.json"), "existing");

  EXPECT_EQ(ModeOf(dst_ + "/a.json"), 0600u);
  auto staged = TunnelFromJSON(*base::ReadFile(dst_ + "/a.json"));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->PrivateKey, key_);
  EXPECT_EQ(staged->AgentToken, "token-a");
  EXPECT_EQ(staged->PrivateKeyEnc, "");
  EXPECT_EQ(staged->AgentTokenEnc, "");

  // Installed into the tunnels folder, the staged copy is sealed again under
  // the current secret at its first load.
  ASSERT_TRUE(base::MkdirAll(TunnelDir(), 0700));
  std::filesystem::copy_file(dst_ + "/a.json", tunnelPath("a"));
  ASSERT_TRUE(LoadTunnel("a", Keys()));
  // The first load reads the plain copy and seals it; the second has to open what the first one
  // wrote.
  auto again = LoadTunnel("a", Keys());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->AgentToken, "token-a");
  EXPECT_EQ(again->PrivateKey, key_);
}

TEST_F(MigrateTest, NewDestinationFolderIsOwnerOnly) {
  ASSERT_TRUE(MigrateTunnelKeystore(src_, secret_file_, dst_, "", Keys()));
  EXPECT_EQ(ModeOf(dst_), 0700u);
}

TEST_F(MigrateTest, WrongSecretReportsPerFileErrors) {
  ASSERT_TRUE(base::WriteFile(secret_file_, "wrong", 0600));
  auto r = MigrateTunnelKeystore(src_, secret_file_, dst_, "", Keys());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  for (const auto& one : *r) {
    EXPECT_FALSE(one.Migrated);
    // The private key is opened before the token, so its error is the one reported.
    EXPECT_EQ(one.Error.rfind("decrypt private key: decryption failed: ", 0), 0u) << one.Error;
  }
  EXPECT_FALSE(base::FileExists(dst_ + "/a.json"));
}

TEST_F(MigrateTest, MissingSourceAndBadDestination) {
  // A missing source folder means nothing to migrate and is a success with no results.
  auto empty = MigrateTunnelKeystore(root_ + "/none", "", dst_, "", Keys());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(base::WriteFile(root_ + "/file", "", 0600));
  // A folder cannot be made beneath a plain file, so this fails before the source is looked at.
  auto bad = MigrateTunnelKeystore(src_, "", root_ + "/file/dst", "", Keys());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("creating dst dir: ", 0), 0u);
}

}  // namespace
}  // namespace qmesh::config
