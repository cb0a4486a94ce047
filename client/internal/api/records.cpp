#include "client/internal/api/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::api {

using base::Json;
using base::JsonFields;

namespace {

Json Opt(const OptStr& v) { return v ? Json(*v) : Json(nullptr); }
Json Opt(const OptInt& v) { return v ? Json(*v) : Json(nullptr); }

// Go's message for a document or list element of the wrong kind.
Status WrongKind(const Json& v, std::string_view go_type) {
  return Failf("json: cannot unmarshal {} into Go value of type {}", base::JsonKindName(v), go_type);
}

template <typename T, typename Fn>
Result<T> DecodeOne(std::string_view body, const char* name, Fn fill) {
  QM_TRY(auto j, base::ParseJSON(body));
  if (!j.is_object() && !j.is_null()) return Fail(WrongKind(j, fmt::format("api.{}", name)).error());
  T out{};
  JsonFields f(j, name);
  fill(f, out);
  QM_CHECK(f.status());
  return out;
}

template <typename T, typename Fn>
Result<std::vector<T>> DecodeList(std::string_view body, const char* name, Fn fill) {
  QM_TRY(auto j, base::ParseJSON(body));
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(WrongKind(j, fmt::format("[]api.{}", name)).error());
  std::optional<Error> first;
  for (const auto& e : j) {
    T item{};
    if (!e.is_null() && !e.is_object()) {
      if (!first) first = WrongKind(e, fmt::format("api.{}", name)).error();
      out.push_back(std::move(item));
      continue;
    }
    JsonFields f(e, name);
    fill(f, item);
    if (!f.ok() && !first) first = f.status().error();
    out.push_back(std::move(item));
  }
  if (first) return Fail(*first);
  return out;
}

void FillSite(JsonFields& f, Site& o) {
  o.ID = f.Str("id");
  o.Name = f.Str("name");
  o.Slug = f.Str("slug");
  o.SubnetCIDR = f.Str("subnet_cidr");
  o.ListenPort = f.Int("listen_port");
  o.CreatedAt = f.Str("created_at");
  const Json* pc = f.Raw("peer_count");
  o.PeerCount = pc ? GoGeneric(*pc) : Json(nullptr);
  o.DisabledAt = f.OptStr("disabled_at");
}

void FillPeer(JsonFields& f, Peer& o) {
  o.ID = f.Str("id");
  o.SiteID = f.Str("site_id");
  o.UserID = f.OptStr("user_id");
  o.DeviceID = f.OptStr("device_id");
  o.Name = f.Str("name");
  o.VpnIP = f.Str("vpn_ip");
  o.WgPubkey = f.Str("wg_pubkey");
  o.CreatedAt = f.Str("created_at");
  o.RevokedAt = f.OptStr("revoked_at");
}

void FillDevice(JsonFields& f, Device& o) {
  o.ID = f.Str("id");
  o.Name = f.Str("name");
  o.SiteID = f.OptStr("site_id");
  o.SiteName = f.OptStr("site_name");
  o.VpnIP = f.OptStr("vpn_ip");
  o.RouterType = f.Str("router_type");
  o.LanIP = f.OptStr("lan_ip");
  o.LanMask = f.Int("lan_mask");
  o.LanCIDR = f.OptStr("lan_cidr");
  o.SSHHost = f.OptStr("ssh_host");
  o.SSHPort = f.OptInt("ssh_port");
  o.SSHUser = f.OptStr("ssh_user");
  o.Notes = f.OptStr("notes");
  o.ConfigDownloadedAt = f.OptStr("config_downloaded_at");
  o.ConfigChangedAt = f.OptStr("config_changed_at");
  o.DisabledAt = f.OptStr("disabled_at");
  o.CreatedAt = f.Str("created_at");
}

void FillUser(JsonFields& f, User& o) {
  o.ID = f.Str("id");
  o.Name = f.Str("name");
  o.Email = f.Str("email");
  o.EmailVerified = f.Bool("email_verified");
  o.CreatedAt = f.Str("created_at");
  o.DisabledAt = f.OptStr("disabled_at");
}

void FillAdmin(JsonFields& f, Admin& o) {
  o.ID = f.Str("id");
  o.Email = f.Str("email");
  o.Role = f.Str("role");
  o.CreatedAt = f.Str("created_at");
  o.LastLoginAt = f.OptStr("last_login_at");
}

void FillIntegration(JsonFields& f, Integration& o) {
  o.ID = f.Str("id");
  o.Name = f.Str("name");
  o.Description = f.OptStr("description");
  o.SourceType = f.Str("source_type");
  o.Enabled = f.Bool("enabled");
  o.CreatedAt = f.Str("created_at");
}

void FillAuditLog(JsonFields& f, AuditLog& o) {
  o.ID = f.Str("id");
  o.Action = f.Str("action");
  o.EntityType = f.Str("entity_type");
  o.EntityID = f.Str("entity_id");
  o.Actor = f.Str("actor");
  const Json* m = f.Object("metadata", "map[string]interface {}");
  o.Metadata = m ? GoGeneric(*m) : Json(nullptr);
  o.CreatedAt = f.Str("created_at");
}

template <typename T, typename Fn>
void Nested(JsonFields& f, const char* key, const char* parent, const char* go_type, T& out, Fn fill) {
  if (const Json* o = f.Object(key, fmt::format("api.{}", go_type))) {
    JsonFields g(*o, fmt::format("{}.{}", parent, key));
    fill(g, out);
    f.Merge(g.status());
  }
}

void FillLimits(JsonFields& f, Limits& o) {
  o.MaxSites = f.OptInt("maxSites");
  o.MaxUsers = f.OptInt("maxUsers");
  o.MaxAdmins = f.OptInt("maxAdmins");
  o.MaxDevices = f.OptInt("maxDevices");
  o.MaxIntegrations = f.OptInt("maxIntegrations");
}

void FillUsage(JsonFields& f, Usage& o) {
  o.Sites = f.Int("sites");
  o.Users = f.Int("users");
  o.Admins = f.Int("admins");
  o.Devices = f.Int("devices");
  o.Integrations = f.Int("integrations");
}

void FillBilling(JsonFields& f, BillingInfo& o) {
  o.SubscriptionStatus = f.Str("subscriptionStatus");
  o.CurrentPeriodEnd = f.OptStr("currentPeriodEnd");
  o.CancelAtPeriodEnd = f.Bool("cancelAtPeriodEnd");
}

void FillStatus(JsonFields& f, StatusResponse& o) {
  o.ID = f.Str("id");
  o.Email = f.Str("email");
  o.Role = f.Str("role");
  o.OrgID = f.Str("orgId");
  o.OrgName = f.Str("orgName");
  o.Plan = f.Str("plan");
  o.MustChangePassword = f.Bool("mustChangePassword");
  o.MfaEnabled = f.Bool("mfaEnabled");
  Nested(f, "limits", "StatusResponse", "Limits", o.Limits, FillLimits);
  Nested(f, "usage", "StatusResponse", "Usage", o.Usage, FillUsage);
  Nested(f, "disabled", "StatusResponse", "Usage", o.Disabled, FillUsage);
  Nested(f, "billing", "StatusResponse", "BillingInfo", o.Billing, FillBilling);
}

// Go's %v of a float64 (%g, shortest digits): the exponent form below 1e-4
// and from 1e6 on ("1e+06").
std::string FormatGoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d[.ddd]e±XX
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    const int aexp = std::abs(exp);
    return fmt::format("{}e{}{}{}", mant, exp < 0 ? '-' : '+', aexp < 10 ? "0" : "", aexp);
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Byte span of the JSON value starting at s[i] (i after leading space);
// returns the index just past it, or npos when it is malformed.
size_t SkipValue(std::string_view s, size_t i);

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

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
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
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
  const std::string want = base::ToLower(key);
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
      found = std::string(text.substr(i, vend - i));
    }
    i = SkipSpace(text, vend);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return found;
}

}  // namespace

Json GoGeneric(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Json(v.get<double>());
    case Json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(GoGeneric(e));
      return a;
    }
    case Json::value_t::object: {
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      Json o = Json::object();
      for (const auto& [k, e] : sorted) o[k] = GoGeneric(*e);
      return o;
    }
    default:
      return v;
  }
}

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

std::string Site::PeerCountStr() const {
  if (PeerCount.is_null()) return "0";
  return FormatGeneric(PeerCount);
}

Json ToJson(const Site& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["slug"] = v.Slug;
  j["subnet_cidr"] = v.SubnetCIDR;
  j["listen_port"] = v.ListenPort;
  j["created_at"] = v.CreatedAt;
  j["peer_count"] = v.PeerCount;
  j["disabled_at"] = Opt(v.DisabledAt);
  return j;
}

Json ToJson(const Peer& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["site_id"] = v.SiteID;
  j["user_id"] = Opt(v.UserID);
  j["device_id"] = Opt(v.DeviceID);
  j["name"] = v.Name;
  j["vpn_ip"] = v.VpnIP;
  j["wg_pubkey"] = v.WgPubkey;
  j["created_at"] = v.CreatedAt;
  j["revoked_at"] = Opt(v.RevokedAt);
  return j;
}

Json ToJson(const Device& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["site_id"] = Opt(v.SiteID);
  j["site_name"] = Opt(v.SiteName);
  j["vpn_ip"] = Opt(v.VpnIP);
  j["router_type"] = v.RouterType;
  j["lan_ip"] = Opt(v.LanIP);
  j["lan_mask"] = v.LanMask;
  j["lan_cidr"] = Opt(v.LanCIDR);
  j["ssh_host"] = Opt(v.SSHHost);
  j["ssh_port"] = Opt(v.SSHPort);
  j["ssh_user"] = Opt(v.SSHUser);
  j["notes"] = Opt(v.Notes);
  j["config_downloaded_at"] = Opt(v.ConfigDownloadedAt);
  j["config_changed_at"] = Opt(v.ConfigChangedAt);
  j["disabled_at"] = Opt(v.DisabledAt);
  j["created_at"] = v.CreatedAt;
  return j;
}

Json ToJson(const User& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["email"] = v.Email;
  j["email_verified"] = v.EmailVerified;
  j["created_at"] = v.CreatedAt;
  j["disabled_at"] = Opt(v.DisabledAt);
  return j;
}

Json ToJson(const Admin& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["role"] = v.Role;
  j["created_at"] = v.CreatedAt;
  j["last_login_at"] = Opt(v.LastLoginAt);
  return j;
}

Json ToJson(const Integration& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["description"] = Opt(v.Description);
  j["source_type"] = v.SourceType;
  j["enabled"] = v.Enabled;
  j["created_at"] = v.CreatedAt;
  return j;
}

Json ToJson(const AuditLog& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["action"] = v.Action;
  j["entity_type"] = v.EntityType;
  j["entity_id"] = v.EntityID;
  j["actor"] = v.Actor;
  j["metadata"] = v.Metadata;
  j["created_at"] = v.CreatedAt;
  return j;
}

Json ToJson(const AuditLogResponse& v) {
  Json j = Json::object();
  j["data"] = ToJson(v.Data);
  j["nextCursor"] = Opt(v.NextCursor);
  return j;
}

Json ToJson(const Limits& v) {
  Json j = Json::object();
  j["maxSites"] = Opt(v.MaxSites);
  j["maxUsers"] = Opt(v.MaxUsers);
  j["maxAdmins"] = Opt(v.MaxAdmins);
  j["maxDevices"] = Opt(v.MaxDevices);
  j["maxIntegrations"] = Opt(v.MaxIntegrations);
  return j;
}

Json ToJson(const Usage& v) {
  Json j = Json::object();
  j["sites"] = v.Sites;
  j["users"] = v.Users;
  j["admins"] = v.Admins;
  j["devices"] = v.Devices;
  j["integrations"] = v.Integrations;
  return j;
}

Json ToJson(const BillingInfo& v) {
  Json j = Json::object();
  j["subscriptionStatus"] = v.SubscriptionStatus;
  j["currentPeriodEnd"] = Opt(v.CurrentPeriodEnd);
  j["cancelAtPeriodEnd"] = v.CancelAtPeriodEnd;
  return j;
}

Json ToJson(const StatusResponse& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["email"] = v.Email;
  j["role"] = v.Role;
  j["orgId"] = v.OrgID;
  j["orgName"] = v.OrgName;
  j["plan"] = v.Plan;
  j["mustChangePassword"] = v.MustChangePassword;
  j["mfaEnabled"] = v.MfaEnabled;
  j["limits"] = ToJson(v.Limits);
  j["usage"] = ToJson(v.Usage);
  j["disabled"] = ToJson(v.Disabled);
  j["billing"] = ToJson(v.Billing);
  return j;
}

Json ToJson(const AgentTokenResponse& v) {
  Json j = Json::object();
  j["agentToken"] = v.AgentToken;
  j["scriptUrl"] = v.ScriptURL;
  return j;
}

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
  if (!v.Interface.empty()) j["interface"] = v.Interface;
  return j;
}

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
  j["exitCode"] = v.ExitCode;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.Probe) j["probe"] = ToJson(*v.Probe);
  return j;
}

Result<Site> DecodeSite(std::string_view b) { return DecodeOne<Site>(b, "Site", FillSite); }
Result<std::vector<Site>> DecodeSites(std::string_view b) { return DecodeList<Site>(b, "Site", FillSite); }
Result<Peer> DecodePeer(std::string_view b) { return DecodeOne<Peer>(b, "Peer", FillPeer); }
Result<std::vector<Peer>> DecodePeers(std::string_view b) { return DecodeList<Peer>(b, "Peer", FillPeer); }
Result<Device> DecodeDevice(std::string_view b) { return DecodeOne<Device>(b, "Device", FillDevice); }
Result<std::vector<Device>> DecodeDevices(std::string_view b) { return DecodeList<Device>(b, "Device", FillDevice); }
Result<User> DecodeUser(std::string_view b) { return DecodeOne<User>(b, "User", FillUser); }
Result<std::vector<User>> DecodeUsers(std::string_view b) { return DecodeList<User>(b, "User", FillUser); }
Result<Admin> DecodeAdmin(std::string_view b) { return DecodeOne<Admin>(b, "Admin", FillAdmin); }
Result<std::vector<Admin>> DecodeAdmins(std::string_view b) { return DecodeList<Admin>(b, "Admin", FillAdmin); }
Result<Integration> DecodeIntegration(std::string_view b) {
  return DecodeOne<Integration>(b, "Integration", FillIntegration);
}
Result<std::vector<Integration>> DecodeIntegrations(std::string_view b) {
  return DecodeList<Integration>(b, "Integration", FillIntegration);
}

Result<AuditLogResponse> DecodeAuditLogResponse(std::string_view body) {
  QM_TRY(auto j, base::ParseJSON(body));
  if (!j.is_object() && !j.is_null()) return Fail(WrongKind(j, "api.AuditLogResponse").error());
  AuditLogResponse out;
  JsonFields f(j, "AuditLogResponse");
  if (const Json* data = f.Array("data", "[]api.AuditLog")) {
    for (const auto& e : *data) {
      AuditLog item;
      if (!e.is_null() && !e.is_object()) {
        f.Merge(Fail(Errorf("json: cannot unmarshal {} into Go struct field AuditLogResponse.data of type api.AuditLog",
                            base::JsonKindName(e))));
      } else {
        JsonFields g(e, "AuditLogResponse.data");
        FillAuditLog(g, item);
        f.Merge(g.status());
      }
      out.Data.push_back(std::move(item));
    }
  }
  out.NextCursor = f.OptStr("nextCursor");
  QM_CHECK(f.status());
  return out;
}

Result<StatusResponse> DecodeStatusResponse(std::string_view b) {
  return DecodeOne<StatusResponse>(b, "StatusResponse", FillStatus);
}

Result<AgentTokenResponse> DecodeAgentTokenResponse(std::string_view b) {
  return DecodeOne<AgentTokenResponse>(b, "AgentTokenResponse", [](JsonFields& f, AgentTokenResponse& o) {
    o.AgentToken = f.Str("agentToken");
    o.ScriptURL = f.Str("scriptUrl");
  });
}

Result<AgentCommand> DecodeAgentCommand(std::string_view text) {
  QM_TRY(auto cmd, DecodeOne<AgentCommand>(text, "AgentCommand", [](JsonFields& f, AgentCommand& o) {
           o.Action = f.Str("action");
           o.DeviceID = f.Str("deviceId");
           o.TargetHost = f.Str("targetHost");
           o.TargetPort = f.Int("targetPort");
           o.SSHUser = f.Str("sshUser");
           o.SSHPass = f.Str("sshPass");
           o.ScriptURL = f.Str("scriptUrl");
           o.Platform = f.Str("platform");
         }));
  cmd.ScriptBody = RawMember(text, "scriptBody");
  return cmd;
}

}  // namespace qmesh::api
