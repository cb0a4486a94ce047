/*
 * Keeps the agent's settings as a YAML file in the data directory. Load reads and parses it; when
 * the file does not exist, it takes over the settings and PEM files of the old per-user folder, or
 * else returns a default Config. Save turns a Config into text and replaces the file in one atomic
 * step. The reader and the writer each spell out the key names, and the reader ignores keys it
 * does not know, so a name changed on one side only loses that setting silently. Load and Save
 * overwrite their text buffer after use because it can hold credentials.
 */
#include "client/internal/config/config.h"

#include <yaml-cpp/yaml.h>

#include "base/env.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_table.h"

namespace qmesh::config {

namespace {

// A scalar is labelled as a string with its text whatever it looks like, so a bad flag value maybe
// reads as "!!str `maybe`".
std::string KindOf(const YAML::Node& n) {
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  return "!!str `" + n.Scalar() + "`";
}

// Go's yaml wording for a value that does not fit its field.
Error Mismatch(const YAML::Node& n, std::string_view into) {
  return Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", n.Mark().line + 1, KindOf(n),
                into);
}

// A null leaves the field at its default. Other scalars are taken as their text, so an unquoted 42
// becomes "42" and is no error.
Status ReadString(const YAML::Node& n, std::string& out) {
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(Mismatch(n, "string"));
  out = n.Scalar();
  return Ok();
}

Status ReadBool(const YAML::Node& n, bool& out) {
  if (n.IsNull()) return Ok();
  // Decoded into a local first, so a value that does not fit leaves the field as it was. yaml-cpp
  // also accepts yes/no and on/off.
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Fail(Mismatch(n, "bool"));
  out = v;
  return Ok();
}

Result<Config> Unmarshal(const std::string& text) {
  Config cfg;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  // An empty file, or one with only comments, counts as a valid default configuration; a list or a
  // bare scalar at the top is an error.
  if (!root || root.IsNull()) return cfg;
  if (!root.IsMap()) return Fail(Mismatch(root, "config.Config"));
  struct StringField {
    const char* key;
    std::string Config::*field;
  };
  // A new string setting needs a row here and a matching str line in Marshal; flags work the same
  // way with the table below.
  static const StringField strings[] = {
      {"url", &Config::URL},
      {"api_key", &Config::APIKey},
      {"session", &Config::Session},
      {"admin_email", &Config::AdminEmail},
      {"org_name", &Config::OrgName},
      {"screen_share_password_enc", &Config::ScreenSharePasswordEnc},
  };
  struct BoolField {
    const char* key;
    bool Config::*field;
  };
  static const BoolField bools[] = {
      {"screen_share_auto_allow", &Config::ScreenShareAutoAllow},
      {"screen_share_require_approval", &Config::ScreenShareRequireApproval},
      {"screen_share_auto_start", &Config::ScreenShareAutoStart},
      {"screen_share_password_set", &Config::ScreenSharePasswordSet},
      {"screen_share_trace_enabled", &Config::ScreenShareTraceEnabled},
  };
  // yaml-cpp can throw while nodes are looked up as well as while parsing, and callers expect an
  // error in the Result, not an exception.
  try {
    for (const auto& f : strings) {
      // A missing key gives a node that tests false, so the field keeps its default.
      if (auto n = root[f.key]) QM_CHECK(ReadString(n, cfg.*f.field));
    }
    for (const auto& f : bools) {
      if (auto n = root[f.key]) QM_CHECK(ReadBool(n, cfg.*f.field));
    }
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.msg);
  }
  return cfg;
}

// The old per-user folder, or nullopt without a home directory.
std::optional<std::string> OldSettingsDir() {
  auto home = base::UserHomeDir();
  if (!home) return std::nullopt;
  return base::JoinPath(*home, ".quillmesh-agent");
}

// Copies a PEM file of the old folder unless the data directory already has
// one: the service's own identity is never replaced by an older copy.
void CopyOldPem(const std::string& from_dir, const char* name) {
  auto data = base::ReadFile(base::JoinPath(from_dir, name));
  if (!data) return;
  (void)base::WriteNewFile(base::JoinPath(Dir(), name), *data, 0600);  // the data directory's own copy wins
  // One of the copied files is the private key, so the buffer is overwritten before it is freed.
  base::SecureZero(*data);
}

// Each obstacle, from a missing home directory to broken JSON, gives nullopt, and Load then falls
// back to defaults instead of failing. The old folder is only read, never changed.
std::optional<Config> TakeOverOldSettings() {
  const auto old_dir = OldSettingsDir();
  if (!old_dir) return std::nullopt;
  auto data = base::ReadFile(base::JoinPath(*old_dir, "config.json"));
  if (!data) return std::nullopt;
  auto json = base::ParseJSON(*data);
  if (!json || !json->is_object()) return std::nullopt;
  // The old program's settings file: the keys it shares with ours.
  static const auto table = base::JsonTable<Config>("config.legacyConfig")
                                .Str("serverUrl", &Config::URL)
                                .Str("session", &Config::Session)
                                .Str("orgName", &Config::OrgName)
                                .Str("adminEmail", &Config::AdminEmail);
  auto read = table.Read(*json);
  // Settings without a server address are not worth taking over, and nothing is saved or copied
  // for them.
  if (!read || read->URL.empty()) return std::nullopt;
  const Config cfg = std::move(*read);
  (void)Save(cfg);  // a failure repeats the takeover at the next load
  CopyOldPem(*old_dir, "cert.pem");
  CopyOldPem(*old_dir, "key.pem");
  return cfg;
}

}  // namespace

// The url key is written even when empty; the others are left out when empty or false. That reads
// back correctly only while those members default to the same empty or false value.
Result<std::string> Marshal(const Config& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "url" << YAML::Value << cfg.URL;
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) out << YAML::Key << key << YAML::Value << v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) out << YAML::Key << key << YAML::Value << true;
  };
  str("api_key", cfg.APIKey);
  str("session", cfg.Session);
  str("admin_email", cfg.AdminEmail);
  str("org_name", cfg.OrgName);
  flag("screen_share_auto_allow", cfg.ScreenShareAutoAllow);
  flag("screen_share_require_approval", cfg.ScreenShareRequireApproval);
  flag("screen_share_auto_start", cfg.ScreenShareAutoStart);
  str("screen_share_password_enc", cfg.ScreenSharePasswordEnc);
  flag("screen_share_password_set", cfg.ScreenSharePasswordSet);
  flag("screen_share_trace_enabled", cfg.ScreenShareTraceEnabled);
  out << YAML::EndMap;
  // The emitter records an error instead of throwing, so one check at the end covers the writes
  // above.
  if (!out.good()) return Fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

Result<Config> Load() {
  auto data = base::ReadFile(Path());
  if (!data) {
    // Only a missing file starts the takeover. With any other read error the file may well exist,
    // and saving the old settings would replace it.
    if (!data.error().Is(base::ErrNotExist)) return Fail(Wrap(data.error(), "reading config"));
    if (auto old = TakeOverOldSettings()) return *old;
    return Config{};
  }
  auto cfg = Unmarshal(*data);
  // Done before the result is checked, so the text is also overwritten when parsing failed.
  base::SecureZero(*data);
  if (!cfg) return Fail(Wrap(cfg.error(), "parsing config"));
  return cfg;
}

Status Save(const Config& cfg) {
  if (auto st = base::MkdirAll(Dir(), 0700); !st) return Fail(Wrap(st.error(), "creating config dir"));
  auto text = Marshal(cfg);
  if (!text) return Fail(Wrap(text.error(), "marshalling config"));
  // Owner-only: the file holds the administrator's API key and session. A
  // temporary file of its own per save, so that two saves (two tasks, or the
  // service and the command line) never write into the same one.
  base::AtomicStage stage = base::AtomicStage::kNone;
  // On failure, stage tells which step went wrong and so selects the message below.
  auto st = base::WriteFileAtomic(Path(), *text, {.mode = 0600, .unique_temp = true, .failed_stage = &stage});
  base::SecureZero(*text);
  if (st) return Ok();
  switch (stage) {
    case base::AtomicStage::kCreate: return Fail(Wrap(st.error(), "creating temp config"));
    case base::AtomicStage::kWrite: return Fail(Wrap(st.error(), "writing temp config"));
    case base::AtomicStage::kClose: return Fail(Wrap(st.error(), "closing temp config"));
    // Takes the rename and any stage not named above, so a failed write cannot end without an
    // error.
    default: return Fail(Wrap(st.error(), "renaming config into place"));
  }
}

}  // namespace qmesh::config
