// The settings file config.yaml and the screen-share password kept in it.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "client/internal/config/keystore.h"
#include "client/internal/config/paths.h"

namespace qmesh::config {

// The settings record; the zero record means nothing is configured. Fields in
// the order of the keys in the file.
struct Config {
  std::string URL;                      // url (always written)
  std::string APIKey;                   // api_key
  std::string Session;                  // session
  std::string AdminEmail;               // admin_email
  std::string OrgName;                  // org_name
  bool ScreenShareAutoAllow = false;    // screen_share_auto_allow (read by nothing)
  bool ScreenShareRequireApproval = false;
  bool ScreenShareAutoStart = false;
  std::string ScreenSharePasswordEnc;   // secret blob of the password
  bool ScreenSharePasswordSet = false;  // an explicit choice was made
  bool ScreenShareTraceEnabled = false;

  bool operator==(const Config&) const = default;
};

// Reads config.yaml. A missing file takes over the old per-user settings
// once, or gives the zero record. Errors: "reading config: ...",
// "parsing config: ...". A load never writes config.yaml over a bad one.
Result<Config> Load();
// Replaces config.yaml whole (temporary file, owner-only, rename).
Status Save(const Config& cfg);

// Loads config.yaml, applies `change` and saves it, all under the lock of
// the password operations, so a settings change and a password change never
// undo each other. "load config: %w" when it cannot be read; a failing
// change is returned and nothing is saved; else the save's error.
Status UpdateConfig(const std::function<Status(Config&)>& change);

// The YAML text Save writes.
Result<std::string> Marshal(const Config& cfg);

// 8 characters of [a-zA-Z0-9], drawn uniformly.
std::string GenerateScreenSharePassword();
// The stored password, "" after an opt-out, else a fresh one stored first.
Result<std::string> LoadOrGenerateScreenSharePassword(const Keystore& keys = SystemKeystore());
// Stores a user's choice; "" records the opt-out.
Result<std::string> SetScreenSharePassword(const std::string& password,
                                           const Keystore& keys = SystemKeystore());
// Replaces whatever is stored with a fresh password.
Result<std::string> RegenerateScreenSharePassword(const Keystore& keys = SystemKeystore());
// True when config.yaml loads and holds a password blob.
bool HasScreenSharePassword();
// The only form in which a password (or token) may reach a log line:
// "empty", or the first 4 bytes of its SHA-256 in hex.
std::string ScreenSharePasswordHashPrefix(const std::string& password);

}  // namespace qmesh::config
