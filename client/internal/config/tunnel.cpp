/*
 * Stores each tunnel as a JSON file named after its agent id, with the private key and agent token
 * sealed through the keystore. A save checks the id, notes which records share the peer, seals the
 * secrets, replaces the file and only then removes the noted records. A load opens the blobs again
 * and, when it meets an older form, passes a copy back through the save. Both listings start from
 * the same folder walk, but one merely decodes the files while the other loads them fully and can
 * therefore rewrite them.
 */
#include "client/internal/config/tunnel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/internal/config/config.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/keystore_internal.h"
#include "client/internal/config/paths.h"
#include "client/internal/config/tunnel_internal.h"

namespace qmesh::config {

const Error ErrInvalidAgentID("invalid agentID");

namespace {

constexpr const char* kUnreadable = "(file unreadable on this machine — re-import the connection)";

std::string MtimeText(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "unknown";
  return base::FormatRFC3339UTC(std::chrono::system_clock::from_time_t(st.st_mtime));
}

// Lets a log tell tokens apart without printing them: "tok-b" gives len=5 and a hash prefix.
std::string TokenPrefix(const std::string& token) {
  if (token.empty()) return "empty";
  return fmt::format("len={} hash={}", token.size(), ScreenSharePasswordHashPrefix(token));
}

}  // namespace

namespace {

// Built once, on first use. The order of the entries is the order of keys in the file, and the
// trailing true leaves a key out when its value is empty or zero. privateKey lacks that flag, so
// it is written as an empty string.
const base::JsonTable<TunnelConfig>& tunnelTable() {
  static const auto t = base::JsonTable<TunnelConfig>("config.TunnelConfig")
                            .Str("agentId", &TunnelConfig::AgentID)
                            .Str("agentToken", &TunnelConfig::AgentToken, true)
                            .Str("agentTokenEnc", &TunnelConfig::AgentTokenEnc, true)
                            .Str("peerId", &TunnelConfig::PeerID)
                            .Str("serverUrl", &TunnelConfig::ServerURL)
                            .Str("siteName", &TunnelConfig::SiteName)
                            .Str("privateKey", &TunnelConfig::PrivateKey)
                            .Str("privateKeyEnc", &TunnelConfig::PrivateKeyEnc, true)
                            .Str("address", &TunnelConfig::Address)
                            .Str("serverPubkey", &TunnelConfig::ServerPubkey)
                            .Str("endpoint", &TunnelConfig::Endpoint)
                            .Str("allowedIps", &TunnelConfig::AllowedIPs)
                            .Str("dns", &TunnelConfig::DNS)
                            .Int("configVersion", &TunnelConfig::ConfigVersion, true);
  return t;
}

}  // namespace

base::Json TunnelToJSON(const TunnelConfig& t) { return tunnelTable().Encode(t); }

Result<TunnelConfig> TunnelFromJSON(std::string_view text) {
  QM_TRY(const base::Json j, base::ParseJSON(text));
  return tunnelTable().Read(j);
}

Status ValidateAgentID(const std::string& id) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and ids with
  // UTF-8 letters would count as control characters.
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  // The id becomes part of a file name, so anything that could lead out of the folder is refused.
  // The test for ".." applies anywhere, which also rules out "a..b".
  if (id.empty() || control || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos) {
    return Fail(Error::Wrapping(
        ErrInvalidAgentID,
        fmt::format("invalid agentID {}: contains path separator or parent reference", base::GoQuote(id))));
  }
  return Ok();
}

Result<std::vector<StoredTunnel>> walkTunnelDir() {
  std::vector<StoredTunnel> out;
  const std::string dir = TunnelDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No folder simply means no tunnels; other failures to open it are reported.
    if (errno == ENOENT) return out;
    return Fail(base::PathError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // A file named just ".json" has five characters and would yield an empty id; "a.json" has six
    // and yields "a".
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is skipped just like a folder with a
    // matching name.
    if (::lstat(base::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps lists and logs stable between runs.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    StoredTunnel s;
    s.file_name = name;
    s.agent_id = name.substr(0, name.size() - 5);
    s.path = base::JoinPath(dir, name);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<TunnelConfig>> ListTunnelMetadata() {
  QM_TRY(auto files, walkTunnelDir());
  std::vector<TunnelConfig> out;
  // One bad file does not fail the list: readStoredTunnel has already logged the reason.
  for (const auto& f : files) {
    auto rec = readStoredTunnel(f);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

Result<TunnelConfig> readStoredTunnel(const StoredTunnel& f) {
  auto data = base::ReadFile(f.path);
  if (!data) {
    base::Logf("[tunnel] skipping {}: read error: {} {}", f.file_name, data.error(), kUnreadable);
    return Fail(data.error());
  }
  auto rec = TunnelFromJSON(*data);
  if (!rec) {
    base::Logf("[tunnel] skipping {}: parse error: {} {}", f.file_name, rec.error(), kUnreadable);
    return Fail(rec.error());
  }
  return rec;
}

// Changes `t` only by filling in its blobs; the plain values stay with the caller. An empty plain
// key or token leaves the blob already in `t` as it is.
Status SaveTunnel(TunnelConfig& t, const Keystore& keys) {
  QM_CHECK(ValidateAgentID(t.AgentID));
  if (auto st = base::MkdirAll(TunnelDir(), 0700); !st) return Fail(Wrap(st.error(), "creating tunnel dir"));
  // Records this one supersedes, named by their file so that a record whose
  // content names another agent can never make us remove the wrong file.
  std::vector<std::string> superseded;
  // Records without a peer id are unrelated to each other; comparing them would make each save
  // delete the others.
  if (!t.PeerID.empty()) {
    // A failed walk only means that nothing is superseded; the save itself goes on.
    if (auto files = walkTunnelDir()) {
      for (const auto& f : *files) {
        if (f.agent_id == t.AgentID) continue;
        auto rec = readStoredTunnel(f);
        // The id comes from a file name here, and RemoveTunnel would refuse one such as "a..b", so
        // it is not collected.
        if (rec && rec->PeerID == t.PeerID && ValidateAgentID(f.agent_id)) superseded.push_back(f.agent_id);
      }
    }
  }
  if (!t.PrivateKey.empty()) {
    auto blob = StorePrivateKey(t.AgentID, t.PrivateKey, keys);
    // Sealing failures return before the write, which leaves the stored record as it was.
    if (!blob) return Fail(Wrap(blob.error(), "encrypting private key"));
    t.PrivateKeyEnc = *blob;
  }
  if (!t.AgentToken.empty()) {
    auto blob = encryptKey(t.AgentToken, keys);
    if (!blob) return Fail(Wrap(blob.error(), "encrypting agent token"));
    t.AgentTokenEnc = *blob;
  }
  // The plain values are cleared in a copy, because the caller goes on using those in `t`.
  TunnelConfig disk = t;
  disk.AgentToken.clear();
  disk.PrivateKey.clear();
  const std::string text = base::ToJSONIndent(TunnelToJSON(disk));
  // Replaced by rename: a crash mid-write never leaves a torn record, whose
  // key blob would be the only copy of the tunnel's key.
  if (auto st = base::WriteFileAtomic(tunnelPath(t.AgentID), text, {.mode = 0600, .unique_temp = true}); !st) {
    return Fail(Wrap(st.error(), "writing tunnel config"));
  }
  // Runs after the write, so a stop in between leaves both records rather than neither. The next
  // save for this peer finds the leftover again.
  for (const auto& id : superseded) (void)RemoveTunnel(id, keys);  // the new record is stored; a stale one only lingers
  return Ok();
}

// Takes one of three routes: a plain key in the file is sealed and written back, an absent key
// blob sends the lookup to the legacy credential store, and otherwise the blob is opened.
Result<TunnelConfig> LoadTunnel(const std::string& agent_id, const Keystore& keys) {
  QM_CHECK(ValidateAgentID(agent_id));
  QM_TRY(std::string data, base::ReadFile(tunnelPath(agent_id)));
  auto parsed = TunnelFromJSON(data);
  // Wiped before the parse result is checked, so the error path clears the text too; older files
  // hold the key in it.
  base::SecureZero(data);
  if (!parsed) return Fail(Wrap(parsed.error(), "parsing tunnel config"));
  TunnelConfig t = std::move(*parsed);
  if (!t.PrivateKey.empty()) {
    base::Logf("Migrating tunnel {} to encrypted key storage", agent_id);
    // Saving a copy means `t` is returned as read, whether or not the conversion worked. The new
    // blobs reach only the file.
    TunnelConfig copy = t;
    if (auto st = SaveTunnel(copy, keys); !st) {
      base::Logf("Warning: could not migrate tunnel key: {} (keeping plaintext)", st.error());
    }
    return t;
  }
  const bool from_keyring = t.PrivateKeyEnc.empty();
  auto key = LoadPrivateKey(agent_id, t.PrivateKeyEnc, keys);
  // Without its key the record is useless, so this fails the load. A token that does not open is
  // merely cleared below, since registering again supplies a new one.
  if (!key) return Fail(Wrap(key.error(), "decrypting private key"));
  t.PrivateKey = *key;
  if (!t.AgentTokenEnc.empty()) {
    auto token = decryptKey(t.AgentTokenEnc, keys);
    if (token) {
      t.AgentToken = *token;
    } else {
      base::Logf("Warning: agent token for tunnel {} did not decrypt ({}); clearing — re-register required", agent_id,
                 token.error());
      t.AgentToken.clear();
    }
  }
  if (from_keyring) {
    TunnelConfig copy = t;
    if (auto st = SaveTunnel(copy, keys); st) {
      base::Logf("Migrated tunnel {} from per-user keyring to machine-scoped file blob", agent_id);
      // Adopts the copy so that the returned record also carries the blobs just written.
      t = std::move(copy);
    } else {
      base::Logf("Warning: tunnel {} migration to file blob failed: {}", agent_id, st.error());
    }
  }
  return t;
}

Result<std::vector<TunnelConfig>> ListTunnels(const Keystore& keys) {
  QM_TRY(auto files, walkTunnelDir());
  std::vector<TunnelConfig> out;
  for (const auto& f : files) {
    // Loads by the id from the file name, so a different id inside the file does not redirect the
    // lookup.
    auto rec = LoadTunnel(f.agent_id, keys);
    if (!rec) {
      base::Logf("[tunnel] skipping {}: {} {}", f.agent_id, rec.error(), kUnreadable);
      continue;
    }
    base::Logf("[tunnel-trace] loaded agentID={} site={} tokenPrefix={} mtime={}", f.agent_id,
               base::GoQuote(rec->SiteName), TokenPrefix(rec->AgentToken), MtimeText(f.path));
    out.push_back(std::move(*rec));
  }
  return out;
}

// The legacy entry goes first and its outcome is not checked. An absent file is reported as an
// error, even if an entry was deleted.
Status RemoveTunnel(const std::string& agent_id, const Keystore& keys) {
  QM_CHECK(ValidateAgentID(agent_id));
  DeletePrivateKey(agent_id, keys);
  const std::string path = tunnelPath(agent_id);
  if (::unlink(path.c_str()) != 0) return Fail(base::PathError("remove", path, errno));
  return Ok();
}

}  // namespace qmesh::config
