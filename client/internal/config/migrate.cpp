/*
 * Opens the tunnel records of one folder under an earlier device secret and writes plain copies
 * into another. The source folder is listed and sorted first, then each name goes through the same
 * steps: skip if already staged, open, skip if the real destination has a healthy record, write. A
 * problem with one record is noted in its own result and the loop goes on. Source files are only
 * read.
 */
#include "client/internal/config/migrate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/config/keystore_internal.h"
#include "client/internal/config/tunnel.h"
#include "platform/credman/credman.h"

namespace qmesh::config {

namespace {

// A record with its secrets in plain form. token_opened turns false only when a sealed token did
// not open, and it selects the reason given for a skip.
struct Opened {
  TunnelConfig record;
  bool token_opened = true;
};

// The private key is required and the token is not. The key comes from the plain field, else from
// the older credential store when there is no blob, else from the blob.
Result<Opened> OpenWithSecret(const std::string& path, const std::string& secret,
                              const Keystore& keys) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "read"));
  auto rec = TunnelFromJSON(*data);
  // The text may hold a plain key, so it is wiped before the parse result is checked; both
  // outcomes pass through here.
  base::SecureZero(*data);
  if (!rec) return Fail(Wrap(rec.error(), "parse"));
  Opened o{std::move(*rec)};
  TunnelConfig& t = o.record;
  if (!t.PrivateKey.empty()) return o;  // plain key of an older release, with its plain token
  if (t.PrivateKeyEnc.empty()) {
    auto legacy = platform::credman::Read(keys.legacy_credentials, legacyCredentialTarget(t.AgentID));
    if (!legacy) return Fail(Wrap(legacy.error(), "keyring lookup"));
    if (legacy->empty()) return Fail(Wrap(Error("empty"), "keyring lookup"));
    t.PrivateKey = *legacy;
  } else {
    auto key = decryptKeyWithSecret(t.PrivateKeyEnc, secret, keys);
    if (!key) return Fail(Wrap(key.error(), "decrypt private key"));
    t.PrivateKey = *key;
  }
  if (!t.AgentTokenEnc.empty()) {
    auto token = decryptKeyWithSecret(t.AgentTokenEnc, secret, keys);
    if (token) {
      t.AgentToken = *token;
    } else {
      o.token_opened = false;
      t.AgentToken.clear();
    }
  }
  return o;
}

// Healthy means that both blobs are present. They are not opened, so this does not depend on any
// secret.
bool HealthyRecord(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return false;
  auto rec = TunnelFromJSON(*data);
  return rec && !rec->PrivateKeyEnc.empty() && !rec->AgentTokenEnc.empty();
}

}  // namespace

Result<std::vector<TunnelMigrationResult>> MigrateTunnelKeystore(const std::string& src_dir,
                                                                 const std::string& secret_file,
                                                                 const std::string& dst_dir,
                                                                 const std::string& real_dst_dir,
                                                                 const Keystore& keys) {
  if (auto st = base::MkdirAll(dst_dir, 0700); !st) return Fail(Wrap(st.error(), "creating dst dir"));
  std::vector<TunnelMigrationResult> results;
  std::vector<std::string> names;
  DIR* d = ::opendir(src_dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return results;
    return Fail(Wrap(base::PathError("open", src_dir, errno), "reading src dir"));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st{};
    // lstat does not follow links, so a symbolic link named like a record is left out, as are
    // folders.
    if (!name.ends_with(".json") || ::lstat(base::JoinPath(src_dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting keeps the results the same from run to run.
  std::sort(names.begin(), names.end());

  std::string secret;
  if (!secret_file.empty()) {
    // White space around the secret is dropped, so a file holding "old" and a newline gives "old".
    if (auto data = base::ReadFile(secret_file)) secret = base::TrimSpaceCopy(*data);
  }
  for (const auto& name : names) {
    TunnelMigrationResult r;
    r.File = name;
    const std::string dst = base::JoinPath(dst_dir, name);
    if (base::FileExists(dst)) {
      r.Skipped = true;
      r.Reason = "destination already exists";
      results.push_back(std::move(r));
      continue;
    }
    auto opened = OpenWithSecret(base::JoinPath(src_dir, name), secret, keys);
    if (!opened) {
      r.Error = opened.error().message();
      results.push_back(std::move(r));
      continue;
    }
    // This comes after the open, so a source record that cannot be opened is reported as an error
    // even when the destination is healthy.
    if (!real_dst_dir.empty() && HealthyRecord(base::JoinPath(real_dst_dir, name))) {
      r.Skipped = true;
      r.Reason = opened->token_opened ? "dst already has healthy encrypted tunnel, preserving dst untouched"
                                      : "source token decrypt failed and dst has healthy token, preserving dst untouched";
      results.push_back(std::move(r));
      continue;
    }
    TunnelConfig staged = opened->record;
    // The old blobs are dropped because the current key could not open them; the plain fields
    // carry the secrets from here.
    staged.PrivateKeyEnc.clear();
    staged.AgentTokenEnc.clear();
    std::string text = base::ToJSONIndent(TunnelToJSON(staged));
    // Owner-only, and never written into a file that appeared since the check.
    if (auto st = base::WriteNewFile(dst, text, 0600); !st) {
      r.Error = fmt::format("write: {}", st.error());
    } else {
      r.Migrated = true;
    }
    base::SecureZero(text);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace qmesh::config
