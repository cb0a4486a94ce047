/*
 * Converts the control-plane records to and from JSON by means of one table per record type. A
 * table ties each wire key to the member it fills, and ToJson and FromJson go through the same
 * table, so a key is spelled in one place for both directions. Tables of nested records are handed
 * to the tables that contain them, so encoding or decoding a top-level record covers its whole
 * tree. Each table is built on first use and then shared for the rest of the program.
 */
#include "client/internal/agentapi/records.h"

#include "base/json_table.h"

namespace qmesh::agentapi {

using base::Json;
using base::JsonTable;

namespace {

// One table per record: key, member and omitempty, in the record's key
// order.

const JsonTable<RegisterReq>& registerReqTable() {
  // A function-local static is initialised once, even when several threads call at the same time,
  // and does not depend on the order in which other files' globals are set up. The returned
  // reference stays valid until the program ends. The token has no omit flag, so it is written
  // even when empty: a request with just the token "t" becomes {"token":"t"}.
  static const auto t = JsonTable<RegisterReq>("agentapi.RegisterReq")
                            .Str("token", &RegisterReq::Token)
                            .Str("pubkey", &RegisterReq::Pubkey, true)
                            .Str("version", &RegisterReq::Version, true)
                            .StrList("capabilities", &RegisterReq::Capabilities, true);
  return t;
}

// Serves both the wgConfig object inside a registration answer and the record's own ToJson. No key
// is marked for omission, so empty members are written as empty strings.
const JsonTable<WgConfig>& wgConfigTable() {
  static const auto t = JsonTable<WgConfig>("agentapi.WgConfig")
                            .Str("privateKey", &WgConfig::PrivateKey)
                            .Str("address", &WgConfig::Address)
                            .Str("serverPubkey", &WgConfig::ServerPubkey)
                            .Str("endpoint", &WgConfig::Endpoint)
                            .Str("allowedIps", &WgConfig::AllowedIPs)
                            .Str("dns", &WgConfig::DNS);
  return t;
}

const JsonTable<RegisterResp>& registerRespTable() {
  // Naming wgConfigTable() here builds that table first if needed. Nesting must stay free of
  // cycles: a table that reached itself would re-enter its own static initialisation, which C++
  // leaves undefined.
  static const auto t = JsonTable<RegisterResp>("agentapi.RegisterResp")
                            .Str("agentId", &RegisterResp::AgentID)
                            .Str("agentToken", &RegisterResp::AgentToken)
                            .Str("peerId", &RegisterResp::PeerID)
                            .Str("siteName", &RegisterResp::SiteName)
                            .Str("deviceSecret", &RegisterResp::DeviceSecret)
                            .Object("wgConfig", &RegisterResp::WgConfig, wgConfigTable());
  return t;
}

// allowedIps is a single string on the wire, not a JSON list; splitting it is left to whoever uses
// the record.
const JsonTable<ConfigPeer>& configPeerTable() {
  static const auto t = JsonTable<ConfigPeer>("agentapi.ConfigPeer")
                            .Str("publicKey", &ConfigPeer::PublicKey)
                            .Str("endpoint", &ConfigPeer::Endpoint)
                            .Str("allowedIps", &ConfigPeer::AllowedIPs)
                            .Int("keepAlive", &ConfigPeer::KeepAlive);
  return t;
}

// endpoint and allowedIps exist beside serverEndpoint and serverAllowedIps. Each key fills its own
// member and none stands in for another here, so a choice between the pairs belongs to the reader
// of the record.
const JsonTable<ConfigWg>& configWgTable() {
  static const auto t = JsonTable<ConfigWg>("agentapi.ConfigWg")
                            .Str("address", &ConfigWg::Address)
                            .Str("serverPubkey", &ConfigWg::ServerPubkey)
                            .Str("endpoint", &ConfigWg::Endpoint)
                            .Str("allowedIps", &ConfigWg::AllowedIPs)
                            .Str("serverEndpoint", &ConfigWg::ServerEndpoint)
                            .Str("serverAllowedIps", &ConfigWg::ServerAllowedIPs)
                            .List("peers", &ConfigWg::Peers, configPeerTable())
                            .Str("dns", &ConfigWg::DNS);
  return t;
}

// For example {"ruleId":"r1","port":22,"proto":"tcp"} sets RuleID, Port and Proto. The port is a
// JSON number while everything else is text, and no range or protocol is checked at this level.
const JsonTable<FirewallRule>& firewallRuleTable() {
  static const auto t = JsonTable<FirewallRule>("agentapi.FirewallRule")
                            .Str("ruleId", &FirewallRule::RuleID)
                            .Str("sourcePeerPubkey", &FirewallRule::SourcePeerPubkey)
                            .Str("sourcePeerVpnIp", &FirewallRule::SourcePeerVpnIP)
                            .Int("port", &FirewallRule::Port)
                            .Str("proto", &FirewallRule::Proto)
                            .Str("action", &FirewallRule::Action);
  return t;
}

// The deepest nesting of these records: the configuration holds a wgConfig object, which holds a
// list of peers, with the firewall rules as a second list beside it. A key added to one of the
// inner tables takes effect here without further change.
const JsonTable<ConfigResp>& configRespTable() {
  static const auto t = JsonTable<ConfigResp>("agentapi.ConfigResp")
                            .Int("configVersion", &ConfigResp::ConfigVersion)
                            .Str("siteName", &ConfigResp::SiteName)
                            .Object("wgConfig", &ConfigResp::WgConfig, configWgTable())
                            .List("firewallRules", &ConfigResp::FirewallRules, firewallRuleTable())
                            .Bool("managedFirewallEnabled", &ConfigResp::ManagedFirewallEnabled);
  return t;
}

// Both keys are written for each entry, even when empty. Omission happens one level up, where the
// heartbeat drops the whole list if it has no entries.
const JsonTable<PeerPathReport>& peerPathTable() {
  static const auto t = JsonTable<PeerPathReport>("agentapi.PeerPathReport")
                            .Str("peerPubkey", &PeerPathReport::PeerPubkey)
                            .Str("path", &PeerPathReport::Path);
  return t;
}

// The byte counts travel as strings and only the interval as a number. A JSON reader that keeps
// numbers as doubles, exact up to 2^53, therefore can't round the counts.
const JsonTable<PeerThroughputReport>& peerThroughputTable() {
  static const auto t = JsonTable<PeerThroughputReport>("agentapi.PeerThroughputReport")
                            .Str("peerPubkey", &PeerThroughputReport::PeerPubkey)
                            .Str("rxBytes", &PeerThroughputReport::RxBytes)
                            .Str("txBytes", &PeerThroughputReport::TxBytes)
                            .Int("intervalSec", &PeerThroughputReport::IntervalSec);
  return t;
}

// lastError disappears when empty, so a rule without an error is reported with its ruleId and
// status alone.
const JsonTable<FirewallRuleStatusReport>& ruleStatusTable() {
  static const auto t = JsonTable<FirewallRuleStatusReport>("agentapi.FirewallRuleStatusReport")
                            .Str("ruleId", &FirewallRuleStatusReport::RuleID)
                            .Str("status", &FirewallRuleStatusReport::Status)
                            .Str("lastError", &FirewallRuleStatusReport::LastError, true);
  return t;
}

const JsonTable<HeartbeatReq>& heartbeatReqTable() {
  // A heartbeat with nothing set is sent as {}, and one with a public key and version 1 as
  // {"publicKey":"old-pub","configVersion":1}. The price is that a zero configVersion or an empty
  // list looks the same to the receiver as a value that was not reported.
  constexpr bool omit = true;  // every key
  static const auto t = JsonTable<HeartbeatReq>("agentapi.HeartbeatReq")
                            .Str("publicKey", &HeartbeatReq::PublicKey, omit)
                            .Str("version", &HeartbeatReq::Version, omit)
                            .StrList("capabilities", &HeartbeatReq::Capabilities, omit)
                            .Str("tunnelStatus", &HeartbeatReq::TunnelStatus, omit)
                            .Int("configVersion", &HeartbeatReq::ConfigVersion, omit)
                            .Str("endpoint", &HeartbeatReq::Endpoint, omit)
                            .List("peerPaths", &HeartbeatReq::PeerPaths, peerPathTable(), omit)
                            .List("peerThroughput", &HeartbeatReq::PeerThroughput, peerThroughputTable(), omit)
                            .List("firewallRuleStatus", &HeartbeatReq::FirewallRuleStatus, ruleStatusTable(), omit)
                            .Str("deviceKeyState", &HeartbeatReq::DeviceKeyState, omit)
                            .Str("deviceKeyError", &HeartbeatReq::DeviceKeyError, omit);
  return t;
}

// rotationUrl and rotationToken are the values a caller passes on to Client::RotateKey. They are
// plain text here; that the URL must be a relative path is enforced there, not while decoding.
const JsonTable<HeartbeatResp>& heartbeatRespTable() {
  static const auto t = JsonTable<HeartbeatResp>("agentapi.HeartbeatResp")
                            .Int("configVersion", &HeartbeatResp::ConfigVersion)
                            .Bool("rotateKeyRequired", &HeartbeatResp::RotateKeyRequired)
                            .Str("activePublicKey", &HeartbeatResp::ActivePublicKey)
                            .Str("rotationToken", &HeartbeatResp::RotationToken)
                            .Str("rotationUrl", &HeartbeatResp::RotationURL)
                            .Bool("allowTelemetry", &HeartbeatResp::AllowTelemetry)
                            .Bool("managedFirewallEnabled", &HeartbeatResp::ManagedFirewallEnabled)
                            .Str("endpointHint", &HeartbeatResp::EndpointHint);
  return t;
}

// Neither key is omitted, so an empty rotation token would still go out as "" and be judged by the
// server.
const JsonTable<RotateReq>& rotateReqTable() {
  static const auto t = JsonTable<RotateReq>("agentapi.RotateReq")
                            .Str("rotationToken", &RotateReq::RotationToken)
                            .Str("newPublicKey", &RotateReq::NewPublicKey);
  return t;
}

const JsonTable<RotateResp>& rotateRespTable() {
  static const auto t = JsonTable<RotateResp>("agentapi.RotateResp").Str("status", &RotateResp::Status);
  return t;
}

}  // namespace

// Nested records have an encoder of their own too, although the tables of their parents already
// cover them when a whole record is encoded.
Json ToJson(const RegisterReq& v) { return registerReqTable().Encode(v); }
Json ToJson(const WgConfig& v) { return wgConfigTable().Encode(v); }
Json ToJson(const RegisterResp& v) { return registerRespTable().Encode(v); }
Json ToJson(const ConfigPeer& v) { return configPeerTable().Encode(v); }
Json ToJson(const ConfigWg& v) { return configWgTable().Encode(v); }
Json ToJson(const FirewallRule& v) { return firewallRuleTable().Encode(v); }
Json ToJson(const ConfigResp& v) { return configRespTable().Encode(v); }
Json ToJson(const PeerPathReport& v) { return peerPathTable().Encode(v); }
Json ToJson(const PeerThroughputReport& v) { return peerThroughputTable().Encode(v); }
Json ToJson(const FirewallRuleStatusReport& v) { return ruleStatusTable().Encode(v); }
Json ToJson(const HeartbeatReq& v) { return heartbeatReqTable().Encode(v); }
Json ToJson(const HeartbeatResp& v) { return heartbeatRespTable().Encode(v); }
Json ToJson(const RotateReq& v) { return rotateReqTable().Encode(v); }
Json ToJson(const RotateResp& v) { return rotateRespTable().Encode(v); }

// Decoders exist for the top-level records only; nested ones are filled through their parent's
// table. The name passed to Decode is what a type error shows, as in "HeartbeatResp.configVersion
// of type int", so changing it changes messages that tests compare.
Status FromJson(const Json& j, RegisterReq& o) { return registerReqTable().Decode(j, "RegisterReq", o); }
Status FromJson(const Json& j, RegisterResp& o) { return registerRespTable().Decode(j, "RegisterResp", o); }
// Unknown and absent keys are no error: an answer of {"other":true} decodes successfully. A caller
// that depends on a value has to check the member itself.
Status FromJson(const Json& j, ConfigResp& o) { return configRespTable().Decode(j, "ConfigResp", o); }
Status FromJson(const Json& j, HeartbeatReq& o) { return heartbeatReqTable().Decode(j, "HeartbeatReq", o); }
Status FromJson(const Json& j, HeartbeatResp& o) { return heartbeatRespTable().Decode(j, "HeartbeatResp", o); }
Status FromJson(const Json& j, RotateReq& o) { return rotateReqTable().Decode(j, "RotateReq", o); }
Status FromJson(const Json& j, RotateResp& o) { return rotateRespTable().Decode(j, "RotateResp", o); }

}  // namespace qmesh::agentapi
