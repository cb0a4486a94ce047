#include "client/internal/agentapi/records.h"

#include <fmt/format.h>

namespace qmesh::agentapi {

using base::Json;
using base::JsonFields;

namespace {

// Go's omitempty: the key is written only when the value is not empty.
void PutStr(Json& j, const char* key, const std::string& v, bool omitempty = false) {
  if (!omitempty || !v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v, bool omitempty = false) {
  if (!omitempty || v != 0) j[key] = v;
}
void PutBool(Json& j, const char* key, bool v, bool omitempty = false) {
  if (!omitempty || v) j[key] = v;
}
void PutStrs(Json& j, const char* key, const std::vector<std::string>& v, bool omitempty = false) {
  if (omitempty && v.empty()) return;
  // Go writes a nil slice as null; our empty list stands for nil.
  j[key] = v.empty() ? Json(nullptr) : Json(v);
}
template <typename T>
void PutList(Json& j, const char* key, const std::vector<T>& v, bool omitempty = false) {
  if (omitempty && v.empty()) return;
  if (v.empty()) {
    j[key] = nullptr;
    return;
  }
  Json arr = Json::array();
  for (const auto& e : v) arr.push_back(ToJson(e));
  j[key] = std::move(arr);
}

// A list of records under `key`; elements that are not objects (or null) are
// Go type mismatches.
template <typename T, typename Fn>
std::vector<T> GetList(JsonFields& f, const std::string& path, const char* key, const char* go_elem, Fn decode) {
  std::vector<T> out;
  const Json* arr = f.Array(key, fmt::format("[]agentapi.{}", go_elem));
  if (arr == nullptr) return out;
  for (const auto& e : *arr) {
    T item{};
    if (!e.is_null() && !e.is_object()) {
      f.Merge(Fail(Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type agentapi.{}",
                          base::JsonKindName(e), path, key, go_elem)));
      return {};
    }
    f.Merge(decode(e, fmt::format("{}.{}", path, key), item));
    out.push_back(std::move(item));
  }
  return out;
}

Status DecodeWgConfig(const Json& j, const std::string& path, WgConfig& o) {
  JsonFields f(j, path);
  o.PrivateKey = f.Str("privateKey");
  o.Address = f.Str("address");
  o.ServerPubkey = f.Str("serverPubkey");
  o.Endpoint = f.Str("endpoint");
  o.AllowedIPs = f.Str("allowedIps");
  o.DNS = f.Str("dns");
  return f.status();
}

Status DecodeConfigPeer(const Json& j, const std::string& path, ConfigPeer& o) {
  JsonFields f(j, path);
  o.PublicKey = f.Str("publicKey");
  o.Endpoint = f.Str("endpoint");
  o.AllowedIPs = f.Str("allowedIps");
  o.KeepAlive = f.Int("keepAlive");
  return f.status();
}

Status DecodeConfigWg(const Json& j, const std::string& path, ConfigWg& o) {
  JsonFields f(j, path);
  o.Address = f.Str("address");
  o.ServerPubkey = f.Str("serverPubkey");
  o.Endpoint = f.Str("endpoint");
  o.AllowedIPs = f.Str("allowedIps");
  o.ServerEndpoint = f.Str("serverEndpoint");
  o.ServerAllowedIPs = f.Str("serverAllowedIps");
  o.Peers = GetList<ConfigPeer>(f, path, "peers", "ConfigPeer", DecodeConfigPeer);
  o.DNS = f.Str("dns");
  return f.status();
}

Status DecodeFirewallRule(const Json& j, const std::string& path, FirewallRule& o) {
  JsonFields f(j, path);
  o.RuleID = f.Str("ruleId");
  o.SourcePeerPubkey = f.Str("sourcePeerPubkey");
  o.SourcePeerVpnIP = f.Str("sourcePeerVpnIp");
  o.Port = f.Int("port");
  o.Proto = f.Str("proto");
  o.Action = f.Str("action");
  return f.status();
}

Status DecodePeerPath(const Json& j, const std::string& path, PeerPathReport& o) {
  JsonFields f(j, path);
  o.PeerPubkey = f.Str("peerPubkey");
  o.Path = f.Str("path");
  return f.status();
}

Status DecodePeerThroughput(const Json& j, const std::string& path, PeerThroughputReport& o) {
  JsonFields f(j, path);
  o.PeerPubkey = f.Str("peerPubkey");
  o.RxBytes = f.Str("rxBytes");
  o.TxBytes = f.Str("txBytes");
  o.IntervalSec = f.Int("intervalSec");
  return f.status();
}

Status DecodeRuleStatus(const Json& j, const std::string& path, FirewallRuleStatusReport& o) {
  JsonFields f(j, path);
  o.RuleID = f.Str("ruleId");
  o.Status = f.Str("status");
  o.LastError = f.Str("lastError");
  return f.status();
}

// A nested record under `key` (absent or null leaves it zero).
template <typename T, typename Fn>
void GetObject(JsonFields& f, const std::string& path, const char* key, const char* go_type, T& out, Fn decode) {
  if (const Json* o = f.Object(key, fmt::format("agentapi.{}", go_type))) {
    f.Merge(decode(*o, fmt::format("{}.{}", path, key), out));
  }
}

// Go's error for a whole document of the wrong kind.
Status CheckObject(const Json& j, const char* go_type) {
  if (j.is_object() || j.is_null()) return Ok();
  return Failf("json: cannot unmarshal {} into Go value of type {}", base::JsonKindName(j), go_type);
}

}  // namespace

Json ToJson(const RegisterReq& v) {
  Json j = Json::object();
  PutStr(j, "token", v.Token);
  PutStr(j, "pubkey", v.Pubkey, true);
  PutStr(j, "version", v.Version, true);
  PutStrs(j, "capabilities", v.Capabilities, true);
  return j;
}

Json ToJson(const WgConfig& v) {
  Json j = Json::object();
  PutStr(j, "privateKey", v.PrivateKey);
  PutStr(j, "address", v.Address);
  PutStr(j, "serverPubkey", v.ServerPubkey);
  PutStr(j, "endpoint", v.Endpoint);
  PutStr(j, "allowedIps", v.AllowedIPs);
  PutStr(j, "dns", v.DNS);
  return j;
}

Json ToJson(const RegisterResp& v) {
  Json j = Json::object();
  PutStr(j, "agentId", v.AgentID);
  PutStr(j, "agentToken", v.AgentToken);
  PutStr(j, "peerId", v.PeerID);
  PutStr(j, "siteName", v.SiteName);
  PutStr(j, "deviceSecret", v.DeviceSecret);
  j["wgConfig"] = ToJson(v.WgConfig);
  return j;
}

Json ToJson(const ConfigPeer& v) {
  Json j = Json::object();
  PutStr(j, "publicKey", v.PublicKey);
  PutStr(j, "endpoint", v.Endpoint);
  PutStr(j, "allowedIps", v.AllowedIPs);
  PutInt(j, "keepAlive", v.KeepAlive);
  return j;
}

Json ToJson(const ConfigWg& v) {
  Json j = Json::object();
  PutStr(j, "address", v.Address);
  PutStr(j, "serverPubkey", v.ServerPubkey);
  PutStr(j, "endpoint", v.Endpoint);
  PutStr(j, "allowedIps", v.AllowedIPs);
  PutStr(j, "serverEndpoint", v.ServerEndpoint);
  PutStr(j, "serverAllowedIps", v.ServerAllowedIPs);
  PutList(j, "peers", v.Peers);
  PutStr(j, "dns", v.DNS);
  return j;
}

Json ToJson(const FirewallRule& v) {
  Json j = Json::object();
  PutStr(j, "ruleId", v.RuleID);
  PutStr(j, "sourcePeerPubkey", v.SourcePeerPubkey);
  PutStr(j, "sourcePeerVpnIp", v.SourcePeerVpnIP);
  PutInt(j, "port", v.Port);
  PutStr(j, "proto", v.Proto);
  PutStr(j, "action", v.Action);
  return j;
}

Json ToJson(const ConfigResp& v) {
  Json j = Json::object();
  PutInt(j, "configVersion", v.ConfigVersion);
  PutStr(j, "siteName", v.SiteName);
  j["wgConfig"] = ToJson(v.WgConfig);
  PutList(j, "firewallRules", v.FirewallRules);
  PutBool(j, "managedFirewallEnabled", v.ManagedFirewallEnabled);
  return j;
}

Json ToJson(const PeerPathReport& v) {
  Json j = Json::object();
  PutStr(j, "peerPubkey", v.PeerPubkey);
  PutStr(j, "path", v.Path);
  return j;
}

Json ToJson(const PeerThroughputReport& v) {
  Json j = Json::object();
  PutStr(j, "peerPubkey", v.PeerPubkey);
  PutStr(j, "rxBytes", v.RxBytes);
  PutStr(j, "txBytes", v.TxBytes);
  PutInt(j, "intervalSec", v.IntervalSec);
  return j;
}

Json ToJson(const FirewallRuleStatusReport& v) {
  Json j = Json::object();
  PutStr(j, "ruleId", v.RuleID);
  PutStr(j, "status", v.Status);
  PutStr(j, "lastError", v.LastError, true);
  return j;
}

Json ToJson(const HeartbeatReq& v) {
  Json j = Json::object();
  PutStr(j, "publicKey", v.PublicKey, true);
  PutStr(j, "version", v.Version, true);
  PutStrs(j, "capabilities", v.Capabilities, true);
  PutStr(j, "tunnelStatus", v.TunnelStatus, true);
  PutInt(j, "configVersion", v.ConfigVersion, true);
  PutStr(j, "endpoint", v.Endpoint, true);
  PutList(j, "peerPaths", v.PeerPaths, true);
  PutList(j, "peerThroughput", v.PeerThroughput, true);
  PutList(j, "firewallRuleStatus", v.FirewallRuleStatus, true);
  PutStr(j, "deviceKeyState", v.DeviceKeyState, true);
  PutStr(j, "deviceKeyError", v.DeviceKeyError, true);
  return j;
}

Json ToJson(const HeartbeatResp& v) {
  Json j = Json::object();
  PutInt(j, "configVersion", v.ConfigVersion);
  PutBool(j, "rotateKeyRequired", v.RotateKeyRequired);
  PutStr(j, "activePublicKey", v.ActivePublicKey);
  PutStr(j, "rotationToken", v.RotationToken);
  PutStr(j, "rotationUrl", v.RotationURL);
  PutBool(j, "allowTelemetry", v.AllowTelemetry);
  PutBool(j, "managedFirewallEnabled", v.ManagedFirewallEnabled);
  PutStr(j, "endpointHint", v.EndpointHint);
  return j;
}

Json ToJson(const RotateReq& v) {
  Json j = Json::object();
  PutStr(j, "rotationToken", v.RotationToken);
  PutStr(j, "newPublicKey", v.NewPublicKey);
  return j;
}

Json ToJson(const RotateResp& v) {
  Json j = Json::object();
  PutStr(j, "status", v.Status);
  return j;
}

Status FromJson(const Json& j, RegisterReq& o) {
  QM_CHECK(CheckObject(j, "agentapi.RegisterReq"));
  JsonFields f(j, "RegisterReq");
  o.Token = f.Str("token");
  o.Pubkey = f.Str("pubkey");
  o.Version = f.Str("version");
  o.Capabilities = f.StrList("capabilities");
  return f.status();
}

Status FromJson(const Json& j, RegisterResp& o) {
  const std::string path = "RegisterResp";
  QM_CHECK(CheckObject(j, "agentapi.RegisterResp"));
  JsonFields f(j, "RegisterResp");
  o.AgentID = f.Str("agentId");
  o.AgentToken = f.Str("agentToken");
  o.PeerID = f.Str("peerId");
  o.SiteName = f.Str("siteName");
  o.DeviceSecret = f.Str("deviceSecret");
  GetObject(f, path, "wgConfig", "WgConfig", o.WgConfig, DecodeWgConfig);
  return f.status();
}

Status FromJson(const Json& j, ConfigResp& o) {
  const std::string path = "ConfigResp";
  QM_CHECK(CheckObject(j, "agentapi.ConfigResp"));
  JsonFields f(j, "ConfigResp");
  o.ConfigVersion = f.Int("configVersion");
  o.SiteName = f.Str("siteName");
  GetObject(f, path, "wgConfig", "ConfigWg", o.WgConfig, DecodeConfigWg);
  o.FirewallRules = GetList<FirewallRule>(f, path, "firewallRules", "FirewallRule", DecodeFirewallRule);
  o.ManagedFirewallEnabled = f.Bool("managedFirewallEnabled");
  return f.status();
}

Status FromJson(const Json& j, HeartbeatReq& o) {
  const std::string path = "HeartbeatReq";
  QM_CHECK(CheckObject(j, "agentapi.HeartbeatReq"));
  JsonFields f(j, "HeartbeatReq");
  o.PublicKey = f.Str("publicKey");
  o.Version = f.Str("version");
  o.Capabilities = f.StrList("capabilities");
  o.TunnelStatus = f.Str("tunnelStatus");
  o.ConfigVersion = f.Int("configVersion");
  o.Endpoint = f.Str("endpoint");
  o.PeerPaths = GetList<PeerPathReport>(f, path, "peerPaths", "PeerPathReport", DecodePeerPath);
  o.PeerThroughput =
      GetList<PeerThroughputReport>(f, path, "peerThroughput", "PeerThroughputReport", DecodePeerThroughput);
  o.FirewallRuleStatus =
      GetList<FirewallRuleStatusReport>(f, path, "firewallRuleStatus", "FirewallRuleStatusReport", DecodeRuleStatus);
  o.DeviceKeyState = f.Str("deviceKeyState");
  o.DeviceKeyError = f.Str("deviceKeyError");
  return f.status();
}

Status FromJson(const Json& j, HeartbeatResp& o) {
  QM_CHECK(CheckObject(j, "agentapi.HeartbeatResp"));
  JsonFields f(j, "HeartbeatResp");
  o.ConfigVersion = f.Int("configVersion");
  o.RotateKeyRequired = f.Bool("rotateKeyRequired");
  o.ActivePublicKey = f.Str("activePublicKey");
  o.RotationToken = f.Str("rotationToken");
  o.RotationURL = f.Str("rotationUrl");
  o.AllowTelemetry = f.Bool("allowTelemetry");
  o.ManagedFirewallEnabled = f.Bool("managedFirewallEnabled");
  o.EndpointHint = f.Str("endpointHint");
  return f.status();
}

Status FromJson(const Json& j, RotateReq& o) {
  QM_CHECK(CheckObject(j, "agentapi.RotateReq"));
  JsonFields f(j, "RotateReq");
  o.RotationToken = f.Str("rotationToken");
  o.NewPublicKey = f.Str("newPublicKey");
  return f.status();
}

Status FromJson(const Json& j, RotateResp& o) {
  QM_CHECK(CheckObject(j, "agentapi.RotateResp"));
  JsonFields f(j, "RotateResp");
  o.Status = f.Str("status");
  return f.status();
}

}  // namespace qmesh::agentapi
