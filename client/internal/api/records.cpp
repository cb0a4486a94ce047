/*
 * Converts between JSON text and the plain structs of the header, following Go's rules for errors,
 * nulls and number text. Each table-backed record has one static JsonTable that pairs keys with
 * members; the Decode functions parse the body and hand the tree to that table, and ToJson runs
 * the same table the other way. Bridge records that are only sent, such as ProbeResult, are
 * encoded by hand because some of their keys disappear when empty. A command's script body takes a
 * separate path: after the normal decode, a small scanner cuts its bytes straight out of the text.
 * The tables are the only shared state, and they are constant once built.
 */
#include "client/internal/api/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/json_table.h"
#include "base/strings.h"

namespace qmesh::api {

using base::Json;

namespace {

// An empty string stays "" here; only nullopt becomes null, so the two remain distinguishable
// after encoding.
Json Opt(const OptStr& v) { return v ? Json(*v) : Json(nullptr); }

// Go's message for a document or list element of the wrong kind.
Status WrongKind(const Json& v, std::string_view go_type) {
  // Callers that return a Result take .error() from this Status and wrap it again with Fail, since
  // the value types differ.
  return Failf("json: cannot unmarshal {} into Go value of type {}", base::JsonKindName(v), go_type);
}

// The name is the bare record name, which becomes the start of the path in field errors, as in
// "User.email_verified"; the table carries its own "api." name.
template <typename T>
Result<T> DecodeOne(std::string_view body, const char* name, const base::JsonTable<T>& table) {
  QM_TRY(auto j, base::ParseJSON(body));
  // Value initialisation matters: members whose keys are missing from the body keep these zeros,
  // empty strings and nullopts.
  T out{};
  QM_CHECK(table.Decode(j, name, out));
  return out;
}

// Decodes a whole array and reports only the first problem, but walks to the end before doing so.
// For [1,"x"] the error speaks of a number, not a string, and no partial list is returned.
template <typename T>
Result<std::vector<T>> DecodeList(std::string_view body, const char* name, const base::JsonTable<T>& table) {
  QM_TRY(auto j, base::ParseJSON(body));
  std::vector<T> out;
  // A null document is a valid empty list, as Go leaves a slice nil; encoding that empty vector
  // gives null again.
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(WrongKind(j, fmt::format("[]api.{}", name)).error());
  std::optional<Error> first;
  for (const auto& e : j) {
    T item{};
    // Null elements pass this test on purpose and go to the table, so only numbers, strings,
    // booleans and nested arrays are rejected here.
    if (!e.is_null() && !e.is_object()) {
      if (!first) first = WrongKind(e, fmt::format("api.{}", name)).error();
      out.push_back(std::move(item));
      continue;
    }
    // DecodeAt runs for each element even after an error, because the call sits in the
    // initialiser; the condition then merely keeps a later error from replacing the first.
    if (auto st = table.DecodeAt(e, name, item); !st && !first) first = st.error();
    out.push_back(std::move(item));
  }
  if (first) return Fail(*first);
  return out;
}

// Go's %v of a float64 (%g, shortest digits): the exponent form below 1e-4
// and from 1e6 on ("1e+06").
std::string FormatGoFloat(double v) {
  // NaN and the infinities have to leave before the exponent is parsed below: their to_chars text
  // has no "e" followed by digits, so std::stoi would throw.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision argument, to_chars writes the shortest digits that read back to the same
  // double, which is also what Go's %v prints.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d[.ddd]e±XX
  const size_t e = sci.find('e');
  // std::stoi accepts the sign and leading zeros, so "1e+06" gives 6 and "2.5e+00" gives 0.
  const int exp = std::stoi(sci.substr(e + 1));
  // The limits are those of the decimal exponent: 123456 has exponent 5 and prints in full,
  // 1000000 has 6 and prints as "1e+06", 0.0001 has -4 and stays "0.0001", while 0.00001 becomes
  // "1e-05".
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    const int aexp = std::abs(exp);
    // Go writes at least two exponent digits, hence the padding zero below 10; the sign is written
    // separately because aexp has lost it.
    return fmt::format("{}e{}{}{}", mant, exp < 0 ? '-' : '+', aexp < 10 ? "0" : "", aexp);
  }
  // Reusing buf is fine since sci holds its own copy. With the exponent now between -4 and 5, the
  // fixed form is short and fits easily.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Byte span of the JSON value starting at s[i] (i after leading space);
// returns the index just past it, or npos when it is malformed.
size_t SkipValue(std::string_view s, size_t i);

// Skips just the four whitespace characters JSON allows. The result may equal s.size(), so callers
// test the bound before indexing.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Expects s[i] to be the opening quote and returns the index after the closing one. The escapes
// are stepped over, not decoded.
size_t SkipString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return std::string_view::npos;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets alike. It does not check that they pair up, which is
    // enough for text that has already been parsed as valid JSON.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are skipped whole so that a brace inside one, as in [1, "}"], cannot change the
        // depth. The continue is needed because i already stands past the closing quote.
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // Depth returns to zero at the bracket matching the first one: in {"b":[1]} it goes 1, 2,
        // 1, 0 and the index after the last brace is returned.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null have no closing mark, so they run up to the next delimiter,
  // whitespace or the end of the text. The characters themselves are not validated.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// The raw text of a top-level key's value, matched as Go matches fields
// (exact or case-insensitive; the last matching key wins). `text` must be a
// valid JSON object.
std::optional<std::string> RawMember(std::string_view text, std::string_view key) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = SkipSpace(text, i + 1);
  std::optional<std::string> found;
  // Lowered once here and compared with each lowered key, which covers both the exact and the
  // case-insensitive match.
  const std::string want = base::ToLower(key);
  // Each pass consumes one key, its colon, its value and an optional comma, and leaves i on the
  // next key or the closing brace. Nested keys are never seen because SkipValue passes over the
  // whole value.
  while (i < text.size() && text[i] != '}') {
    const size_t kend = SkipString(text, i);
    if (kend == std::string_view::npos) return found;
    auto k = base::ParseJSON(text.substr(i, kend - i));
    i = SkipSpace(text, kend);
    if (i >= text.size() || text[i] != ':') return found;
    i = SkipSpace(text, i + 1);
    const size_t vend = SkipValue(text, i);
    if (vend == std::string_view::npos) return found;
    if (k && k->is_string() && base::ToLower(k->get<std::string>()) == want) {
      // Overwrites an earlier match and keeps looping, which is how the last duplicate wins. The
      // slice ends at vend, so spacing inside the value is kept and spacing around it is not.
      found = std::string(text.substr(i, vend - i));
    }
    i = SkipSpace(text, vend);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

}  // namespace

// Rebuilds the value recursively instead of editing it. Integers turn into doubles, so those
// beyond 2^53 can lose their last digits: 9007199254740993 becomes 9007199254740992, just as a Go
// float64 would hold it.
Json GoGeneric(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Json(v.get<double>());
    case Json::value_t::array: {
      // Starting from an explicit array, and likewise an explicit object below, keeps an empty
      // container as [] or {}; a default Json would be null.
      Json a = Json::array();
      for (const auto& e : v) a.push_back(GoGeneric(e));
      return a;
    }
    case Json::value_t::object: {
      // The map orders keys by bytes, like Go's sorted string keys. It holds pointers into v
      // rather than copies, which stay valid because v is not touched during the call.
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      Json o = Json::object();
      // Insertion follows the sorted order, and the JSON type writes keys in the order they were
      // added, so this loop decides the output order.
      for (const auto& [k, e] : sorted) o[k] = GoGeneric(*e);
      return o;
    }
    default:
      return v;
  }
}

// Builds the text by recursion: {"b":1,"a":[true,null]} gives "map[a:[true <nil>] b:1]". Strings
// come out without quotes or escaping, so the result is for display and cannot be parsed back.
std::string FormatGeneric(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return FormatGoFloat(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatGeneric(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Normalising first supplies the sorted keys that Go's map printing uses; the numbers would
      // be converted to double by the recursion anyway.
      const Json g = GoGeneric(v);
      std::string out = "map[";
      bool first = true;
      for (auto it = g.begin(); it != g.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + FormatGeneric(it.value());
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

namespace {

// One table per record: key and member in the record's key order, for both
// directions.

const base::JsonTable<Site>& siteTable() {
  // The static is built on the first call, with thread-safe initialisation by the language, and
  // shared by reference afterwards. The same holds for the tables below. The order of the calls
  // fixes the key order of the encoded record, so moving a line changes the output.
  static const auto t = base::JsonTable<Site>("api.Site")
                            .Str("id", &Site::ID)
                            .Str("name", &Site::Name)
                            .Str("slug", &Site::Slug)
                            .Str("subnet_cidr", &Site::SubnetCIDR)
                            .Int("listen_port", &Site::ListenPort)
                            .Str("created_at", &Site::CreatedAt)
                            .Any("peer_count", &Site::PeerCount, GoGeneric)
                            .OptStr("disabled_at", &Site::DisabledAt);
  return t;
}

// Members registered with OptStr keep null apart from ""; a peer without a user or a revocation
// time therefore encodes those keys as null instead of dropping them.
const base::JsonTable<Peer>& peerTable() {
  static const auto t = base::JsonTable<Peer>("api.Peer")
                            .Str("id", &Peer::ID)
                            .Str("site_id", &Peer::SiteID)
                            .OptStr("user_id", &Peer::UserID)
                            .OptStr("device_id", &Peer::DeviceID)
                            .Str("name", &Peer::Name)
                            .Str("vpn_ip", &Peer::VpnIP)
                            .Str("wg_pubkey", &Peer::WgPubkey)
                            .Str("created_at", &Peer::CreatedAt)
                            .OptStr("revoked_at", &Peer::RevokedAt);
  return t;
}

const base::JsonTable<Device>& deviceTable() {
  // Only lan_mask is a plain integer, so an absent one decodes to 0 and encodes as 0, whereas an
  // absent ssh_port stays null both ways.
  static const auto t = base::JsonTable<Device>("api.Device")
                            .Str("id", &Device::ID)
                            .Str("name", &Device::Name)
                            .OptStr("site_id", &Device::SiteID)
                            .OptStr("site_name", &Device::SiteName)
                            .OptStr("vpn_ip", &Device::VpnIP)
                            .Str("router_type", &Device::RouterType)
                            .OptStr("lan_ip", &Device::LanIP)
                            .Int("lan_mask", &Device::LanMask)
                            .OptStr("lan_cidr", &Device::LanCIDR)
                            .OptStr("ssh_host", &Device::SSHHost)
                            .OptInt("ssh_port", &Device::SSHPort)
                            .OptStr("ssh_user", &Device::SSHUser)
                            .OptStr("notes", &Device::Notes)
                            .OptStr("config_downloaded_at", &Device::ConfigDownloadedAt)
                            .OptStr("config_changed_at", &Device::ConfigChangedAt)
                            .OptStr("disabled_at", &Device::DisabledAt)
                            .Str("created_at", &Device::CreatedAt);
  return t;
}

const base::JsonTable<User>& userTable() {
  static const auto t = base::JsonTable<User>("api.User")
                            .Str("id", &User::ID)
                            .Str("name", &User::Name)
                            .Str("email", &User::Email)
                            .Bool("email_verified", &User::EmailVerified)
                            .Str("created_at", &User::CreatedAt)
                            .OptStr("disabled_at", &User::DisabledAt);
  return t;
}

const base::JsonTable<Admin>& adminTable() {
  static const auto t = base::JsonTable<Admin>("api.Admin")
                            .Str("id", &Admin::ID)
                            .Str("email", &Admin::Email)
                            .Str("role", &Admin::Role)
                            .Str("created_at", &Admin::CreatedAt)
                            .OptStr("last_login_at", &Admin::LastLoginAt);
  return t;
}

const base::JsonTable<Integration>& integrationTable() {
  static const auto t = base::JsonTable<Integration>("api.Integration")
                            .Str("id", &Integration::ID)
                            .Str("name", &Integration::Name)
                            .OptStr("description", &Integration::Description)
                            .Str("source_type", &Integration::SourceType)
                            .Bool("enabled", &Integration::Enabled)
                            .Str("created_at", &Integration::CreatedAt);
  return t;
}

const base::JsonTable<AuditLog>& auditLogTable() {
  // Metadata passes through GoGeneric like a site's peer count, but also gives a Go map type, in
  // line with the header's rule that it is an object or null.
  static const auto t = base::JsonTable<AuditLog>("api.AuditLog")
                            .Str("id", &AuditLog::ID)
                            .Str("action", &AuditLog::Action)
                            .Str("entity_type", &AuditLog::EntityType)
                            .Str("entity_id", &AuditLog::EntityID)
                            .Str("actor", &AuditLog::Actor)
                            .Any("metadata", &AuditLog::Metadata, GoGeneric, "map[string]interface {}")
                            .Str("created_at", &AuditLog::CreatedAt);
  return t;
}

const base::JsonTable<Limits>& limitsTable() {
  // OptInt is essential here: 0 is a real limit while null means unlimited, and a plain Int would
  // merge the two.
  static const auto t = base::JsonTable<Limits>("api.Limits")
                            .OptInt("maxSites", &Limits::MaxSites)
                            .OptInt("maxUsers", &Limits::MaxUsers)
                            .OptInt("maxAdmins", &Limits::MaxAdmins)
                            .OptInt("maxDevices", &Limits::MaxDevices)
                            .OptInt("maxIntegrations", &Limits::MaxIntegrations);
  return t;
}

const base::JsonTable<Usage>& usageTable() {
  static const auto t = base::JsonTable<Usage>("api.Usage")
                            .Int("sites", &Usage::Sites)
                            .Int("users", &Usage::Users)
                            .Int("admins", &Usage::Admins)
                            .Int("devices", &Usage::Devices)
                            .Int("integrations", &Usage::Integrations);
  return t;
}

const base::JsonTable<BillingInfo>& billingInfoTable() {
  static const auto t = base::JsonTable<BillingInfo>("api.BillingInfo")
                            .Str("subscriptionStatus", &BillingInfo::SubscriptionStatus)
                            .OptStr("currentPeriodEnd", &BillingInfo::CurrentPeriodEnd)
                            .Bool("cancelAtPeriodEnd", &BillingInfo::CancelAtPeriodEnd);
  return t;
}

const base::JsonTable<StatusResponse>& statusResponseTable() {
  // The nested tables are fetched while this one is being built, so their statics are complete
  // earlier and, by the language's reverse order, destroyed later. "usage" and "disabled" share
  // one table because both hold the same five counters.
  static const auto t = base::JsonTable<StatusResponse>("api.StatusResponse")
                            .Str("id", &StatusResponse::ID)
                            .Str("email", &StatusResponse::Email)
                            .Str("role", &StatusResponse::Role)
                            .Str("orgId", &StatusResponse::OrgID)
                            .Str("orgName", &StatusResponse::OrgName)
                            .Str("plan", &StatusResponse::Plan)
                            .Bool("mustChangePassword", &StatusResponse::MustChangePassword)
                            .Bool("mfaEnabled", &StatusResponse::MfaEnabled)
                            .Object("limits", &StatusResponse::Limits, limitsTable())
                            .Object("usage", &StatusResponse::Usage, usageTable())
                            .Object("disabled", &StatusResponse::Disabled, usageTable())
                            .Object("billing", &StatusResponse::Billing, billingInfoTable());
  return t;
}

const base::JsonTable<AgentTokenResponse>& agentTokenResponseTable() {
  static const auto t = base::JsonTable<AgentTokenResponse>("api.AgentTokenResponse")
                            .Str("agentToken", &AgentTokenResponse::AgentToken)
                            .Str("scriptUrl", &AgentTokenResponse::ScriptURL);
  return t;
}

// Read only: "scriptBody" is taken raw from the text after decoding.
const base::JsonTable<AgentCommand>& agentCommandTable() {
  static const auto t = base::JsonTable<AgentCommand>("api.AgentCommand")
                            .Str("action", &AgentCommand::Action)
                            .Str("deviceId", &AgentCommand::DeviceID)
                            .Str("targetHost", &AgentCommand::TargetHost)
                            .Int("targetPort", &AgentCommand::TargetPort)
                            .Str("sshUser", &AgentCommand::SSHUser)
                            .Str("sshPass", &AgentCommand::SSHPass)
                            .Str("scriptUrl", &AgentCommand::ScriptURL)
                            .Str("platform", &AgentCommand::Platform);
  return t;
}

}  // namespace

// Null is caught here because FormatGeneric would print it as "<nil>". Other kinds keep their own
// text, so the string "7" gives 7 and the number 1000000 gives 1e+06.
std::string Site::PeerCountStr() const {
  if (PeerCount.is_null()) return "0";
  return FormatGeneric(PeerCount);
}

Json ToJson(const Site& v) { return siteTable().Encode(v); }

Json ToJson(const Peer& v) { return peerTable().Encode(v); }

Json ToJson(const Device& v) { return deviceTable().Encode(v); }

Json ToJson(const User& v) { return userTable().Encode(v); }

Json ToJson(const Admin& v) { return adminTable().Encode(v); }

Json ToJson(const Integration& v) { return integrationTable().Encode(v); }

Json ToJson(const AuditLog& v) { return auditLogTable().Encode(v); }

// An empty Data list becomes null through the vector overload, and nextCursor is written even when
// unset, so both keys are present in the output.
Json ToJson(const AuditLogResponse& v) {
  Json j = Json::object();
  j["data"] = ToJson(v.Data);
  j["nextCursor"] = Opt(v.NextCursor);
  return j;
}

Json ToJson(const Limits& v) { return limitsTable().Encode(v); }

Json ToJson(const Usage& v) { return usageTable().Encode(v); }

Json ToJson(const BillingInfo& v) { return billingInfoTable().Encode(v); }

Json ToJson(const StatusResponse& v) { return statusResponseTable().Encode(v); }

Json ToJson(const AgentTokenResponse& v) { return agentTokenResponseTable().Encode(v); }

// For the hand-written encoders, the order of the assignments is the order of the keys on the
// wire.
Json ToJson(const WANInfo& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["proto"] = v.Proto;
  j["ip"] = v.IP;
  j["gateway"] = v.Gateway;
  j["metric"] = v.Metric;
  j["up"] = v.Up;
  j["defaultRoute"] = v.DefaultRoute;
  return j;
}

Json ToJson(const WiFiNet& v) {
  Json j = Json::object();
  j["ssid"] = v.SSID;
  j["bssid"] = v.BSSID;
  j["channel"] = v.Channel;
  j["signal"] = v.Signal;
  j["encryption"] = v.Encryption;
  // The key is left out, not set to null or "", when no interface is known; the other fields are
  // written even when empty.
  if (!v.Interface.empty()) j["interface"] = v.Interface;
  return j;
}

// Two rules for emptiness meet here: empty interface and network lists are sent as null, while
// empty warnings, arch, wgStatus and uptime are omitted. The lanMask is text in this record,
// unlike the integer lan_mask of a Device.
Json ToJson(const ProbeResult& v) {
  Json j = Json::object();
  j["model"] = v.Model;
  j["firmware"] = v.Firmware;
  if (!v.Arch.empty()) j["arch"] = v.Arch;
  j["lanIp"] = v.LanIP;
  j["lanMask"] = v.LanMask;
  j["defaultGw"] = v.DefaultGw;
  j["wanInterfaces"] = ToJson(v.WANInterfaces);
  j["wifiNetworks"] = ToJson(v.WiFiNetworks);
  if (!v.Warnings.empty()) j["warnings"] = v.Warnings;
  j["hasWireguard"] = v.HasWireguard;
  j["hasInternet"] = v.HasInternet;
  if (!v.WgStatus.empty()) j["wgStatus"] = v.WgStatus;
  if (!v.Uptime.empty()) j["uptime"] = v.Uptime;
  return j;
}

Json ToJson(const OutputMessage& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  if (!v.Stream.empty()) j["stream"] = v.Stream;
  if (!v.Line.empty()) j["line"] = v.Line;
  // Written unconditionally, so a message that has no process behind it still carries exitCode 0.
  j["exitCode"] = v.ExitCode;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.Probe) j["probe"] = ToJson(*v.Probe);
  return j;
}

Result<Site> DecodeSite(std::string_view b) { return DecodeOne<Site>(b, "Site", siteTable()); }
Result<std::vector<Site>> DecodeSites(std::string_view b) { return DecodeList<Site>(b, "Site", siteTable()); }
Result<Peer> DecodePeer(std::string_view b) { return DecodeOne<Peer>(b, "Peer", peerTable()); }
Result<std::vector<Peer>> DecodePeers(std::string_view b) { return DecodeList<Peer>(b, "Peer", peerTable()); }
Result<Device> DecodeDevice(std::string_view b) { return DecodeOne<Device>(b, "Device", deviceTable()); }
Result<std::vector<Device>> DecodeDevices(std::string_view b) { return DecodeList<Device>(b, "Device", deviceTable()); }
Result<User> DecodeUser(std::string_view b) { return DecodeOne<User>(b, "User", userTable()); }
Result<std::vector<User>> DecodeUsers(std::string_view b) { return DecodeList<User>(b, "User", userTable()); }
Result<Admin> DecodeAdmin(std::string_view b) { return DecodeOne<Admin>(b, "Admin", adminTable()); }
Result<std::vector<Admin>> DecodeAdmins(std::string_view b) { return DecodeList<Admin>(b, "Admin", adminTable()); }
Result<Integration> DecodeIntegration(std::string_view b) {
  return DecodeOne<Integration>(b, "Integration", integrationTable());
}
Result<std::vector<Integration>> DecodeIntegrations(std::string_view b) {
  return DecodeList<Integration>(b, "Integration", integrationTable());
}

Result<AuditLogResponse> DecodeAuditLogResponse(std::string_view body) {
  QM_TRY(auto j, base::ParseJSON(body));
  // Null is let through along with objects; other kinds are refused here with the full "api." type
  // name, the same check DecodeList makes before it calls DecodeAt.
  if (!j.is_object() && !j.is_null()) return Fail(WrongKind(j, "api.AuditLogResponse").error());
  // The first error is the answer's, so the list may stop at it.
  static const auto table = base::JsonTable<AuditLogResponse>("api.AuditLogResponse")
                                .List("data", &AuditLogResponse::Data, auditLogTable())
                                .OptStr("nextCursor", &AuditLogResponse::NextCursor);
  AuditLogResponse out;
  QM_CHECK(table.DecodeAt(j, "AuditLogResponse", out));
  return out;
}

Result<StatusResponse> DecodeStatusResponse(std::string_view b) {
  return DecodeOne<StatusResponse>(b, "StatusResponse", statusResponseTable());
}

Result<AgentTokenResponse> DecodeAgentTokenResponse(std::string_view b) {
  return DecodeOne<AgentTokenResponse>(b, "AgentTokenResponse", agentTokenResponseTable());
}

Result<AgentCommand> DecodeAgentCommand(std::string_view text) {
  // Decoding has to come first: it returns early on malformed text, which gives RawMember the
  // valid JSON it relies on.
  QM_TRY(auto cmd, DecodeOne<AgentCommand>(text, "AgentCommand", agentCommandTable()));
  // Works on the original text because the parsed tree no longer has the sender's spacing. An
  // explicit null yields the four characters null, and a missing key yields nullopt.
  cmd.ScriptBody = RawMember(text, "scriptBody");
  return cmd;
}

}  // namespace qmesh::api
