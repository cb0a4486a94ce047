/*
 * Seals secrets for this device with AES-256-GCM under a key that is derived anew for each
 * operation and wiped afterwards. deriveKey joins the machine's id with the stored server secret
 * and passes both through HKDF, so a blob opens only while these inputs are the same as when it
 * was sealed. Tunnel keys are returned as blobs for the caller to keep, with the old credential
 * store as a read fallback. The device key goes through the same sealing but lives in its own
 * file, created on first use and never replaced when it fails to open.
 */
#include "client/internal/config/keystore.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/config/keystore_internal.h"
#include "client/internal/config/paths.h"
#include "client/internal/wgkey/wgkey.h"
#include "platform/credman/credman.h"

namespace qmesh::config {

// Kept as the wrapped cause in LoadOrCreateWGDeviceKey, so a key that will not open can be told
// from a file that cannot be read.
const Error ErrDeviceKeyDecrypt("WG device key decrypt failed; requires explicit re-enrol");

// Both values come from the build and go into every derived key. A build with other values cannot
// open blobs sealed by this one.
const std::string encryptionSalt = QMESH_ENCRYPTION_SALT;
const std::string keystoreLabel = QMESH_KEYSTORE_LABEL;

// One instance serves the whole process. The lock is held while the query runs, so callers
// arriving together wait for one answer instead of each starting a process.
const Keystore& SystemKeystore() {
  static const Keystore keys{[] {
    // The machine's id does not change while we run: one query instead of a
    // process for every key opened (two a tunnel, on every listing).
    static std::mutex mu;
    static std::optional<platform::exec::Outcome> answered;
    std::lock_guard lk(mu);
    if (answered) return *answered;
    platform::exec::Options opts;
    opts.no_window = true;
    auto out = platform::exec::Output(
        "reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}, opts);
    // Only a successful answer is remembered; after a failure the next call asks again.
    if (out.ok()) answered = out;
    return out;
  }, platform::credman::kStateDir};
  return keys;
}

namespace {

// These sizes fix the blob layout of nonce, ciphertext and tag. Changing either one makes stored
// blobs unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

const Error ErrOpen("cipher: message authentication failed");

// Frees the context on every return path. Creation can fail, so users check p for null before the
// first call.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Turns the input into a 32-byte AES-256 key with HKDF over SHA-256. The same input gives the same
// key, and a wrong input raises no error here: it shows only when the tag check in Open fails.
Result<std::string> Hkdf(const std::string& ikm) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Fail("hkdf: not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped before the
  // context is used.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail("hkdf: not available");
  // The parameter list takes writable pointers and refers to these buffers without copying them,
  // so the local copies must live until the derivation is done.
  std::string salt = encryptionSalt;
  std::string info = keystoreLabel;
  std::string key_material = ikm;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_material.data(), key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  const int ok = EVP_KDF_derive(ctx, U8(out), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  base::SecureZero(key_material);
  if (ok != 1) return Fail("hkdf: derivation failed");
  return out;
}

// Returns base64 of nonce, ciphertext and tag. The nonce is drawn anew each time because GCM loses
// its protection when one repeats under the same key; equal plaintexts therefore give different
// blobs. A 32-byte plaintext becomes 12 + 32 + 16 = 60 bytes, or 80 characters.
Result<std::string> Seal(const std::string& key, const std::string& plaintext) {
  QM_TRY(const std::string nonce, base::RandomBytes(kNonceSize));
  CipherCtx c;
  // The nonce length has to be set after the cipher is chosen and before the nonce is handed over,
  // hence two init calls.
  if (c.p == nullptr || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, U8(key), U8(nonce)) != 1) {
    return Fail("crypto/aes: cipher set-up failed");
  }
  std::string out = nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c.p, U8(out) + kNonceSize, &len, U8(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Fail("crypto/aes: seal failed");
  }
  // GCM pads nothing, so the final call adds no bytes; it completes the tag, which can be read
  // only afterwards.
  int fin = 0;
  if (EVP_EncryptFinal_ex(c.p, U8(out) + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagSize, U8(out) + kNonceSize + plaintext.size()) != 1) {
    return Fail("crypto/aes: seal failed");
  }
  std::string blob = base::Base64Encode(out);
  base::SecureZero(out);
  return blob;
}

// Opens nonce || ciphertext || tag.
Result<std::string> Open(const std::string& key, const std::string& data) {
  if (data.size() < kNonceSize) return Fail("ciphertext too short");
  // Between 12 and 27 bytes there is a nonce but no room for a full tag, which counts as failed
  // authentication. Exactly 28 bytes is a sealed empty string.
  if (data.size() < kNonceSize + kTagSize) return Fail(Wrap(ErrOpen, "decryption failed"));
  const size_t n = data.size() - kNonceSize - kTagSize;
  CipherCtx c;
  std::string nonce = data.substr(0, kNonceSize);
  std::string tag = data.substr(kNonceSize + n);
  std::string plain(n, '\0');
  int len = 0, fin = 0;
  // The tag must be set before the final call, which compares it. The update step has already
  // written plaintext by then, so the buffer must not be used until the whole chain has succeeded.
  const bool ok = c.p != nullptr && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(c.p, nullptr, nullptr, U8(key), U8(nonce)) == 1 &&
                  (n == 0 || EVP_DecryptUpdate(c.p, U8(plain), &len,
                                               reinterpret_cast<const uint8_t*>(data.data()) + kNonceSize,
                                               static_cast<int>(n)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagSize, U8(tag)) == 1 &&
                  EVP_DecryptFinal_ex(c.p, U8(plain) + len, &fin) == 1;
  if (!ok) {
    base::SecureZero(plain);
    return Fail(Wrap(ErrOpen, "decryption failed"));
  }
  return plain;
}

// Without a secret the stored server secret is used; a given one replaces it, even when empty. The
// error prefix tells a malformed blob from a failed derivation.
Result<std::string> OpenBlob(const std::string& blob, const std::optional<std::string>& secret,
                             const Keystore& keys) {
  // Decoding comes first, so a malformed blob neither queries the machine's id nor creates one.
  auto data = base::Base64Decode(blob);
  if (!data) return Fail(Wrap(data.error(), "decoding blob"));
  auto key = deriveKey(keys, secret);
  if (!key) return Fail(Wrap(key.error(), "deriving key"));
  auto plain = Open(*key, *data);
  base::SecureZero(*key);
  return plain;
}

// Writes a new machine id unless another process got there first; either way
// the id on disk afterwards is returned.
Result<std::string> PersistMachineID(const std::string& path, const std::string& id) {
  QM_TRY(const std::string suffix, base::RandomHex(6));
  const std::string tmp = path + "." + suffix + ".new";
  QM_CHECK(base::WriteNewFile(tmp, id, 0600));
  // link() refuses an existing target where rename() would replace it, so the first id stays. The
  // file was written in full beforehand, so readers never see half an id.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink may change errno.
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return id;
  if (err != EEXIST) return Fail(base::PathError("link", path, err));
  // The other process may already have sealed blobs under its id, so that id is adopted and ours
  // is dropped.
  QM_TRY(const std::string existing, base::ReadFile(path));
  return base::TrimSpaceCopy(existing);
}

}  // namespace

Result<std::string> getOrCreateMachineID() {
  const std::string path = MachineIDPath();
  if (auto data = base::ReadFile(path)) return base::TrimSpaceCopy(*data);
  QM_TRY(const std::string id, base::RandomHex(16));
  (void)base::MkdirAll(Dir(), 0700);  // a missing folder fails the write below
  auto stored = PersistMachineID(path, id);
  if (!stored) {
    // An id that is not on disk would seal blobs nothing can open later.
    base::Logf("Warning: could not persist machine-id: {}", stored.error());
    return Fail(Wrap(stored.error(), "could not persist machine-id"));
  }
  return stored;
}

// Prefers the id from the registry and falls back to the one kept in a file. The two differ, so a
// blob sealed under one does not open under the other.
Result<std::string> getMachineID(const Keystore& keys) {
  const auto out = keys.machine_guid();
  if (out.ok()) {
    for (const auto& line : base::Split(out.output, "\n")) {
      if (line.find("MachineGuid") == std::string::npos) continue;
      // The value line of the listing has three fields, name, type and value, and the id is the
      // last. Lines with fewer are passed over.
      const auto fields = base::Fields(line);
      if (fields.size() >= 3) return fields.back();
    }
  }
  return getOrCreateMachineID();
}

// A secret that cannot be read gives an empty string, which deriveKey takes as having none.
std::string loadServerSecret() {
  auto data = base::ReadFile(DeviceSecretPath());
  if (!data) return "";
  std::string s = base::TrimSpaceCopy(*data);
  base::SecureZero(*data);
  return s;
}

// A changed secret changes the derived key, so blobs sealed earlier no longer open with
// decryptKey. decryptKeyWithSecret still opens them when given the earlier secret.
Status SaveServerSecret(const std::string& secret) {
  (void)base::MkdirAll(Dir(), 0700);  // a missing folder fails the write below
  // Replaced whole: a torn write would leave no secret that opens anything.
  return base::WriteFileAtomic(DeviceSecretPath(), secret, {.mode = 0600, .unique_temp = true});
}

Result<std::string> deriveKey(const Keystore& keys, const std::optional<std::string>& secret) {
  QM_TRY(const std::string id, getMachineID(keys));
  const std::string device_secret = secret ? *secret : loadServerSecret();
  // With id "m1" and secret "s" the input is "m1:s"; without a secret it is "m1" alone, which
  // keeps blobs sealed before the first secret reproducible.
  std::string ikm = device_secret.empty() ? id : id + ":" + device_secret;
  auto key = Hkdf(ikm);
  base::SecureZero(ikm);
  return key;
}

Result<std::string> encryptKey(const std::string& plaintext, const Keystore& keys) {
  auto key = deriveKey(keys);
  if (!key) return Fail(Wrap(key.error(), "deriving key"));
  auto blob = Seal(*key, plaintext);
  base::SecureZero(*key);
  return blob;
}

Result<std::string> decryptKey(const std::string& blob, const Keystore& keys) {
  return OpenBlob(blob, std::nullopt, keys);
}

// For blobs sealed under a secret other than the stored one. An empty secret derives from the
// machine's id alone.
Result<std::string> decryptKeyWithSecret(const std::string& blob, const std::string& secret,
                                         const Keystore& keys) {
  return OpenBlob(blob, secret, keys);
}

// Must match the names of entries already in the credential store, or they will be neither found
// nor deleted.
std::string legacyCredentialTarget(const std::string& agent_id) { return "com.quillmesh.qmesh:" + agent_id; }

// Nothing is stored here: the caller has to keep the returned blob and pass it to LoadPrivateKey
// later.
Result<std::string> StorePrivateKey(const std::string& /*agent_id*/, const std::string& private_key,
                                    const Keystore& keys) {
  // The credential store of older releases is never written again.
  return encryptKey(private_key, keys);
}

Result<std::string> LoadPrivateKey(const std::string& agent_id, const std::string& blob,
                                   const Keystore& keys) {
  // A blob that fails to open returns its error; the legacy store is consulted only when there is
  // no blob at all.
  if (!blob.empty()) return decryptKey(blob, keys);
  auto legacy = platform::credman::Read(keys.legacy_credentials, legacyCredentialTarget(agent_id));
  if (!legacy || legacy->empty()) return Failf("no key found for tunnel {}", agent_id);
  return legacy;
}

void DeletePrivateKey(const std::string& agent_id, const Keystore& keys) {
  // Most records never had a legacy entry.
  (void)platform::credman::Delete(keys.legacy_credentials, legacyCredentialTarget(agent_id));
}

// The key is sealed before the disk is touched and returned only once its file is in place, so a
// caller never gets a key that was not stored.
Result<DeviceKey> generateAndPersistDeviceKey(const std::string& path, const Keystore& keys) {
  auto kp = wgkey::Generate();
  if (!kp) return Fail(Wrap(kp.error(), "generating device key"));
  auto blob = encryptKey(kp->private_key, keys);
  if (!blob) return Fail(Wrap(blob.error(), "encrypting device key"));
  if (auto st = base::MkdirAll(base::DirName(path), 0700); !st) return Fail(Wrap(st.error(), "creating config dir"));
  // Receives the step that failed, so a failed rename can be reported apart from a failed write.
  base::AtomicStage stage = base::AtomicStage::kNone;
  if (auto st = base::WriteFileAtomic(path, *blob + "\n", {.mode = 0600, .failed_stage = &stage}); !st) {
    if (stage == base::AtomicStage::kRename) return Fail(Wrap(st.error(), "renaming device key into place"));
    return Fail(Wrap(st.error(), "writing device key"));
  }
  return DeviceKey{kp->private_key, kp->public_key};
}

Result<DeviceKey> LoadOrCreateWGDeviceKey(const Keystore& keys) {
  // Two tasks creating at once would each return a key, but only one can
  // stay on disk as the device's identity.
  static std::mutex create_mu;
  std::lock_guard lk(create_mu);
  const std::string path = WGDeviceKeyPath();
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file leads to a new key. Any other read error is returned, since an existing
    // identity may still be behind it.
    if (data.error().Is(base::ErrNotExist)) return generateAndPersistDeviceKey(path, keys);
    return Fail(Wrap(data.error(), "reading device key"));
  }
  const std::string blob = base::TrimSpaceCopy(*data);
  // A blank file holds no identity that could be lost, so it is treated like a missing one.
  if (blob.empty()) return generateAndPersistDeviceKey(path, keys);
  auto priv = decryptKey(blob, keys);
  if (!priv) {
    // Never replaced silently: the device's identity would change behind the
    // control plane's back.
    return Fail(Error::Wrapping(ErrDeviceKeyDecrypt,
                                fmt::format("{}: {}", ErrDeviceKeyDecrypt.message(), priv.error().message())));
  }
  // Only the private key is stored; the public half is computed on each load.
  auto pub = wgkey::PublicFromPrivate(*priv);
  if (!pub) return Fail(Wrap(pub.error(), "device key file is corrupt"));
  return DeviceKey{*priv, *pub};
}

// The explicit way to give up the device's identity: the next LoadOrCreateWGDeviceKey finds no
// file and makes a new key.
Status WipeWGDeviceKey() {
  const std::string path = WGDeviceKeyPath();
  if (auto st = base::RemoveIfExists(path); !st) return Fail(Wrapf(st.error(), "removing device key {}: {}", path, st.error()));
  return Ok();
}

}  // namespace qmesh::config
