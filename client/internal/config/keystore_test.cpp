/*
 * Exercises the sealing of secrets and the files around it by changing one input of the key at a
 * time. The fixture's Keys() carries a machine identity that SetGuid and SetRegFailing alter,
 * while SaveServerSecret alters the device secret, so a test can seal under one pair and try to
 * open under another. Error texts are compared whole or by their prefix, which makes the wording
 * and the order of the checks part of what is held fixed. The tests on paths and on the system
 * keystore do without the fixture and set the environment themselves.
 */
#include "client/internal/config/keystore.h"

#include <unistd.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "client/internal/config/paths.h"
#include "client/internal/config/test_fixture.h"
#include "client/internal/wgkey/wgkey.h"
#include "tests/support/skip.h"

namespace qmesh::config {
namespace {

using KeystoreTest = ConfigFixture;

// Each ScopedEnv lasts for its block, so the later cases start from the outer environment. An
// empty PROGRAMDATA must act like an unset one, or the data would land in a folder named from the
// file system root.
TEST(Paths, DataDirectoryFollowsProgramDataThenHome) {
  {
    base::ScopedEnv pd("PROGRAMDATA", "/srv/pd");
    EXPECT_EQ(Dir(), "/srv/pd/Quillmesh");
    EXPECT_EQ(Path(), "/srv/pd/Quillmesh/config.yaml");
    EXPECT_EQ(TunnelDir(), "/srv/pd/Quillmesh/tunnels");
    EXPECT_EQ(tunnelPath("a1"), "/srv/pd/Quillmesh/tunnels/a1.json");
    EXPECT_EQ(WGDeviceKeyPath(), "/srv/pd/Quillmesh/wg-device.key");
    EXPECT_EQ(MachineIDPath(), "/srv/pd/Quillmesh/machine-id");
    EXPECT_EQ(DeviceSecretPath(), "/srv/pd/Quillmesh/device-secret");
  }
  base::ScopedEnv home("HOME", "/home/u");
  {
    base::ScopedEnv pd("PROGRAMDATA", "");
    EXPECT_EQ(Dir(), "/home/u/.quillmesh");
  }
  base::ScopedEnv pd("PROGRAMDATA", std::nullopt);
  EXPECT_EQ(Dir(), "/home/u/.quillmesh");
  base::ScopedEnv nohome("HOME", std::nullopt);
  EXPECT_EQ(Dir(), ".quillmesh");
}

TEST_F(KeystoreTest, BlobsRoundTripAndHaveTheDocumentedShape) {
  const std::string key = wgkey::Generate()->private_key;
  auto blob = encryptKey(key, Keys());
  ASSERT_TRUE(blob);
  // A 32-byte key is 44 characters of Base64, so the raw blob is 12 + 44 + 16 = 72 bytes, and its
  // own Base64 is 72 / 3 * 4 = 96 characters with no padding.
  EXPECT_EQ(blob->size(), 96u);
  EXPECT_EQ(base::Base64Decode(*blob)->size(), 12u + 44u + 16u);
  EXPECT_EQ(*decryptKey(*blob, Keys()), key);
  // A fresh nonce for every seal.
  EXPECT_NE(*encryptKey(key, Keys()), *blob);
  // An empty plaintext still has a nonce and a tag, so it opens as a successful empty string and
  // not as an error.
  EXPECT_EQ(*decryptKey(*encryptKey("", Keys()), Keys()), "");
}

// One bit is flipped in every byte in turn, which covers the nonce, the sealed text and the tag.
// All of them must fail with the same message, so the error does not tell which part was changed.
TEST_F(KeystoreTest, ChangedBytesFailToOpen) {
  const std::string blob = *encryptKey("secret value", Keys());
  const std::string raw = *base::Base64Decode(blob);
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = decryptKey(base::Base64Encode(bad), Keys());
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), "decryption failed: cipher: message authentication failed");
  }
}

// The lengths sit on the edges of the checks. 11 bytes cannot hold the nonce; 12 pass the length
// check but leave nothing to authenticate; 27 are a nonce and 15 bytes, one short of a tag. The
// last two therefore report a failed authentication and not a short text.
TEST_F(KeystoreTest, OpenErrorsInOrderOfTheChecks) {
  struct Case {
    std::string blob;
    std::string error;
  } cases[] = {
      {"@@@@", "decoding blob: illegal base64 data at input byte 0"},
      {base::Base64Encode(std::string(11, 'x')), "ciphertext too short"},
      {base::Base64Encode(std::string(12, 'x')), "decryption failed: cipher: message authentication failed"},
      {base::Base64Encode(std::string(27, 'x')), "decryption failed: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = decryptKey(c.blob, Keys());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(KeystoreTest, AnotherMachineIdentityCannotOpen) {
  const std::string blob = *encryptKey("k", Keys());
  SetGuid("00000000-0000-0000-0000-000000000001");
  EXPECT_FALSE(decryptKey(blob, Keys()));
  // Going back to the first identity opens the blob again, which shows that the failure came from
  // the key and that the failed open spoiled nothing.
  SetGuid("8f1c1a2e-5b7d-4c3e-9a1b-2c3d4e5f6a7b");
  EXPECT_TRUE(decryptKey(blob, Keys()));
}

// The first blob is sealed with no device secret stored, so it later opens under an explicit "".
// The second needs "s3cret" even after "next" has replaced it on disk; this is what the migration
// of old records relies on.
TEST_F(KeystoreTest, ANewDeviceSecretRetiresOlderBlobs) {
  const std::string before = *encryptKey("k", Keys());
  ASSERT_TRUE(SaveServerSecret("s3cret"));
  EXPECT_EQ(ModeOf(DeviceSecretPath()), 0600u);
  EXPECT_EQ(*base::ReadFile(DeviceSecretPath()), "s3cret");
  EXPECT_FALSE(decryptKey(before, Keys()));
  const std::string after = *encryptKey("k", Keys());
  EXPECT_EQ(*decryptKey(after, Keys()), "k");
  // The key is derived afresh every time: a rewritten secret (with white
  // space around it) takes effect at once.
  ASSERT_TRUE(base::WriteFile(DeviceSecretPath(), " s3cret\n", 0600));
  EXPECT_TRUE(decryptKey(after, Keys()));
  ASSERT_TRUE(SaveServerSecret("next"));
  EXPECT_FALSE(decryptKey(after, Keys()));
  EXPECT_EQ(*decryptKeyWithSecret(after, "s3cret", Keys()), "k");
  EXPECT_EQ(*decryptKeyWithSecret(before, "", Keys()), "k");
}

TEST_F(KeystoreTest, MachineIdentityFromTheRegistryToolOrTheFallbackFile) {
  EXPECT_EQ(*getMachineID(Keys()), "8f1c1a2e-5b7d-4c3e-9a1b-2c3d4e5f6a7b");
  // While the registry query answers, the fallback file must not be created.
  EXPECT_FALSE(base::FileExists(MachineIDPath()));
  SetRegFailing();
  const std::string id = *getMachineID(Keys());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(*base::ReadFile(MachineIDPath()), id);
  EXPECT_EQ(ModeOf(MachineIDPath()), 0600u);
  // The second call has to read the stored id back. A new id on each call would leave every
  // earlier blob unopenable.
  EXPECT_EQ(*getMachineID(Keys()), id);
  const std::string blob = *encryptKey("k", Keys());
  EXPECT_EQ(*decryptKey(blob, Keys()), "k");
}

// Asked of the registry tool once a process: a listing opens two keys a
// tunnel, and a process for each made a loaded machine's answers late.
TEST(MachineID, TheRegistryToolIsAskedOncePerProcess) {
  base::TempDir tmp{"qmesh-machine-id"};
  const std::string file = tmp.path() + "/machine-id";
  ASSERT_TRUE(base::WriteFile(file, "0123456789abcdef0123456789abcdef\n", 0644));
  base::ScopedEnv env("QMESH_MACHINE_ID_FILE", file);
  // The 32 hex digits come back grouped 8-4-4-4-12. This has to be the first query through
  // SystemKeystore in the process, because an earlier answer would be returned in place of this
  // file's.
  ASSERT_EQ(*getMachineID(SystemKeystore()), "01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_TRUE(base::WriteFile(file, "fedcba9876543210fedcba9876543210\n", 0644));
  // The file now holds another id, so getting the old one proves that the tool was not run again.
  EXPECT_EQ(*getMachineID(SystemKeystore()), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST_F(KeystoreTest, RealRegistryStandInAnswers) {
  // The stand-in beside the test binary reads /etc/machine-id.
  const MachineGuidQuery real = [] {
    return platform::exec::Output("reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  };
  if (!base::FileExists("/etc/machine-id")) QMESH_SKIP_MISSING() << "no /etc/machine-id on this machine";
  auto id = getMachineID(Keystore{real, CredentialStore()});
  ASSERT_TRUE(id);
  // Only the shape can be checked, since the id differs per machine: 32 digits and 4 dashes make
  // 36 characters, with the first dash at index 8.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[8], '-');
}

// An id that could not be written would be gone at the next call, and a blob sealed under it could
// never be opened. The seal itself must fail, besides the warning in the log.
TEST_F(KeystoreTest, AnUnwritableMachineIdFailsInsteadOfSealingUnderAOneOffIdentity) {
  SetRegFailing();
  // The data directory's place is taken by a file: machine-id cannot be written.
  ASSERT_TRUE(base::WriteFile(Dir(), "not a folder", 0600));
  base::CapturedLog log;
  auto blob = encryptKey("k", Keys());
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message().rfind("deriving key: could not persist machine-id: ", 0), 0u)
      << blob.error().message();
  EXPECT_TRUE(log.Contains("Warning: could not persist machine-id: "));
}

TEST_F(KeystoreTest, PrivateKeysFromBlobsOrTheLegacyCredentialStore) {
  const std::string key = wgkey::Generate()->private_key;
  const std::string blob = *StorePrivateKey("a1", key, Keys());
  EXPECT_EQ(*LoadPrivateKey("a1", blob, Keys()), key);
  auto none = LoadPrivateKey("a1", "", Keys());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no key found for tunnel a1");
  // The entry is planted under the literal target name, so a change to how that name is built
  // would fail here and not silently lose the keys of older releases.
  ASSERT_TRUE(platform::credman::Plant(CredentialStore(), "com.quillmesh.qmesh:a1", key));
  EXPECT_EQ(*LoadPrivateKey("a1", "", Keys()), key);
  DeletePrivateKey("a1", Keys());
  DeletePrivateKey("a1", Keys());  // a missing entry is fine
  EXPECT_FALSE(LoadPrivateKey("a1", "", Keys()));
  // An entry that exists but is empty counts as no key at all.
  ASSERT_TRUE(platform::credman::Plant(CredentialStore(), "com.quillmesh.qmesh:a2", ""));
  EXPECT_EQ(LoadPrivateKey("a2", "", Keys()).error().message(), "no key found for tunnel a2");
}

TEST_F(KeystoreTest, DeviceKeyIsCreatedOnceAndReused) {
  auto first = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*wgkey::PublicFromPrivate(first->private_key), first->public_key);
  const std::string file = *base::ReadFile(WGDeviceKeyPath());
  // The file is the 96-character blob and a newline. No .tmp file may remain beside it once the
  // key is in place.
  EXPECT_EQ(file.size(), 97u);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(ModeOf(WGDeviceKeyPath()), 0600u);
  EXPECT_FALSE(base::FileExists(WGDeviceKeyPath() + ".tmp"));
  auto again = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, first->private_key);
}

TEST_F(KeystoreTest, BlankDeviceKeyFileIsReplaced) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  ASSERT_TRUE(base::WriteFile(WGDeviceKeyPath(), " \n\t", 0600));
  auto kp = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_TRUE(kp);
  // Loading again must give the same key, which shows that the replacement was written to disk and
  // not just returned.
  EXPECT_EQ(LoadOrCreateWGDeviceKey(Keys())->private_key, kp->private_key);
}

TEST_F(KeystoreTest, DeviceKeyFailuresAreTold) {
  ASSERT_TRUE(LoadOrCreateWGDeviceKey(Keys()));
  const std::string sealed = *base::ReadFile(WGDeviceKeyPath());
  ASSERT_TRUE(SaveServerSecret("rotated"));
  auto r = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeviceKeyDecrypt));
  EXPECT_EQ(r.error().message(),
            "WG device key decrypt failed; requires explicit re-enrol: decryption failed: cipher: message "
            "authentication failed");
  // The sealed file must be left byte for byte as it was: writing a new pair here would silently
  // change the device's identity.
  EXPECT_EQ(*base::ReadFile(WGDeviceKeyPath()), sealed);

  // Opened content that is not a key.
  ASSERT_TRUE(base::WriteFile(WGDeviceKeyPath(), *encryptKey("not a key", Keys()) + "\n", 0600));
  auto corrupt = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_FALSE(corrupt);
  EXPECT_FALSE(corrupt.error().Is(ErrDeviceKeyDecrypt));
  EXPECT_EQ(corrupt.error().message().rfind("device key file is corrupt: ", 0), 0u);

  // An unreadable file (a folder in its place).
  ASSERT_TRUE(WipeWGDeviceKey());
  // The second wipe finds no file and still succeeds.
  ASSERT_TRUE(WipeWGDeviceKey());
  ASSERT_TRUE(base::MkdirAll(WGDeviceKeyPath(), 0700));
  auto unreadable = LoadOrCreateWGDeviceKey(Keys());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("reading device key: ", 0), 0u);
  auto wipe = WipeWGDeviceKey();
  ASSERT_FALSE(wipe);
  EXPECT_EQ(wipe.error().message().rfind("removing device key " + WGDeviceKeyPath() + ": ", 0), 0u);
}

}  // namespace
}  // namespace qmesh::config
