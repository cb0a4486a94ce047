/*
 * Keeps the screen-share password as a sealed blob in the config, together with a flag that tells
 * a deliberate choice from a fresh install. A blob means a password; no blob with the flag set
 * means the user opted out; no blob and no flag means one is still to be generated. Each change
 * loads the config, edits it and saves it whole under one mutex.
 */
#include <openssl/evp.h>

#include <cstdlib>
#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "client/internal/config/config.h"
#include "client/internal/config/keystore_internal.h"

namespace qmesh::config {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kPasswordLength = 8;

// Held from Load to Save. Without it two writers could start from the same config, and the later
// save would undo the earlier one.
std::mutex password_mu;

}  // namespace

std::string GenerateScreenSharePassword() {
  std::string out;
  // 248 is the largest multiple of 62 below 256: bytes above it are drawn again.
  while (out.size() < kPasswordLength) {
    auto bytes = base::RandomBytes(16);
    if (!bytes) {
      // Without random bytes there is no password to give, so the process ends here.
      base::Logf("vnc password rng: {}", bytes.error());
      std::exit(1);
    }
    for (unsigned char b : *bytes) {
      // Each character owns exactly four byte values: 0, 62, 124 and 186 all give 'a', and 247 %
      // 62 = 61 gives '9'. Letting 248 to 255 through would favour the first eight letters. Bytes
      // left over after the eighth character are passed by.
      if (b >= 248 || out.size() == kPasswordLength) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
    base::SecureZero(*bytes);
  }
  return out;
}

// Gives the first 4 digest bytes as 8 hex digits, so log lines can be matched without printing the
// password. The word "empty" cannot be mistaken for such a value.
std::string ScreenSharePasswordHashPrefix(const std::string& password) {
  if (password.empty()) return "empty";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(digest, 4);
}

Result<std::string> LoadOrGenerateScreenSharePassword(const Keystore& keys) {
  std::lock_guard lk(password_mu);
  auto cfg = Load();
  if (!cfg) return Fail(Wrap(cfg.error(), "load config"));
  // The opt-out has to be tested first, or the code below would generate a password for a user who
  // turned it off.
  if (cfg->ScreenSharePasswordSet && cfg->ScreenSharePasswordEnc.empty()) {
    base::Logf("[config] LoadOrGenerate: returning empty (path=opt-out, len=0 hash=empty)");
    return std::string();
  }
  if (!cfg->ScreenSharePasswordEnc.empty()) {
    auto plain = decryptKey(cfg->ScreenSharePasswordEnc, keys);
    // A blob that opens to an empty string is treated like one that does not open: a new password
    // replaces it.
    if (plain && !plain->empty()) {
      base::Logf("[config] LoadOrGenerate: returning persisted (path=existing, len={} hash={})", plain->size(),
                 ScreenSharePasswordHashPrefix(*plain));
      return plain;
    }
    base::Logf("[config] LoadOrGenerate: decrypt failed, falling through to regenerate (encLen={}, passwordSet={})",
               cfg->ScreenSharePasswordEnc.size(), cfg->ScreenSharePasswordSet);
  }
  const std::string fresh = GenerateScreenSharePassword();
  auto blob = encryptKey(fresh, keys);
  if (!blob) return Fail(Wrap(blob.error(), "encrypt screen-share password"));
  // The flag is left as it was, since a generated password is not a user's choice.
  cfg->ScreenSharePasswordEnc = *blob;
  if (auto st = Save(*cfg); !st) return Fail(Wrap(st.error(), "save config"));
  base::Logf("[config] LoadOrGenerate: returning fresh (path=generated, len={} hash={})", fresh.size(),
             ScreenSharePasswordHashPrefix(fresh));
  return fresh;
}

Result<std::string> SetScreenSharePassword(const std::string& password, const Keystore& keys) {
  std::lock_guard lk(password_mu);
  auto cfg = Load();
  if (!cfg) return Fail(Wrap(cfg.error(), "load config"));
  const size_t prev_len = cfg->ScreenSharePasswordEnc.size();
  if (password.empty()) {
    cfg->ScreenSharePasswordEnc.clear();
    // The flag is what makes the opt-out last; with the blob cleared and no flag, the next
    // LoadOrGenerateScreenSharePassword would generate a password.
    cfg->ScreenSharePasswordSet = true;
    if (auto st = Save(*cfg); !st) return Fail(Wrap(st.error(), "save config"));
    base::Logf("[config] SetScreenSharePassword: persisted opt-out (prevEncLen={}, newLen=0 hash=empty)", prev_len);
    return std::string();
  }
  auto blob = encryptKey(password, keys);
  if (!blob) return Fail(Wrap(blob.error(), "encrypt screen-share password"));
  cfg->ScreenSharePasswordEnc = *blob;
  cfg->ScreenSharePasswordSet = true;
  if (auto st = Save(*cfg); !st) return Fail(Wrap(st.error(), "save config"));
  base::Logf("[config] SetScreenSharePassword: persisted user-supplied (prevEncLen={}, newLen={} hash={})", prev_len,
             password.size(), ScreenSharePasswordHashPrefix(password));
  return password;
}

Result<std::string> RegenerateScreenSharePassword(const Keystore& keys) {
  std::lock_guard lk(password_mu);
  auto cfg = Load();
  if (!cfg) return Fail(Wrap(cfg.error(), "load config"));
  // The old password is opened only for the log line, so a blob that does not open does not stop
  // the change.
  std::string prev = "empty";
  if (!cfg->ScreenSharePasswordEnc.empty()) {
    auto old = decryptKey(cfg->ScreenSharePasswordEnc, keys);
    prev = old ? ScreenSharePasswordHashPrefix(*old) : "decrypt-fail";
  }
  const std::string fresh = GenerateScreenSharePassword();
  auto blob = encryptKey(fresh, keys);
  if (!blob) return Fail(Wrap(blob.error(), "encrypt screen-share password"));
  cfg->ScreenSharePasswordEnc = *blob;
  cfg->ScreenSharePasswordSet = true;
  if (auto st = Save(*cfg); !st) return Fail(Wrap(st.error(), "save config"));
  base::Logf("[config] Regenerate: persisted fresh password (newLen={} newHash={}, prevHash={})", fresh.size(),
             ScreenSharePasswordHashPrefix(fresh), prev);
  return fresh;
}

// Runs the change under the same mutex as the password functions, so neither overwrites the
// other's edit. The mutex is not recursive: `change` must not call UpdateConfig or a function here
// that loads or sets the password.
Status UpdateConfig(const std::function<Status(Config&)>& change) {
  std::lock_guard lk(password_mu);
  auto cfg = Load();
  if (!cfg) return Fail(Wrap(cfg.error(), "load config"));
  QM_CHECK(change(*cfg));
  return Save(*cfg);
}

bool HasScreenSharePassword() {
  auto cfg = Load();
  // Tests only that a blob is present, not that it opens. A config that fails to load answers
  // false.
  return cfg && !cfg->ScreenSharePasswordEnc.empty();
}

}  // namespace qmesh::config
