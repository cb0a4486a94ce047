// Wire records of the control plane's agent interface. Each encodes in its
// declared key order; ToJson/FromJson follow Go's encoding/json rules
// (omitted-when-empty keys as marked, absent keys decode to zero values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::agentapi {

struct RegisterReq {
  std::string Token;
  std::string Pubkey;                     // omitted when empty
  std::string Version;                    // omitted when empty
  std::vector<std::string> Capabilities;  // omitted when empty
};

struct WgConfig {
  std::string PrivateKey, Address, ServerPubkey, Endpoint, AllowedIPs, DNS;
};

struct RegisterResp {
  std::string AgentID, AgentToken, PeerID, SiteName, DeviceSecret;
  ::qmesh::agentapi::WgConfig WgConfig;
};

struct ConfigPeer {
  std::string PublicKey, Endpoint, AllowedIPs;
  int64_t KeepAlive = 0;
};

struct ConfigWg {
  std::string Address, ServerPubkey, Endpoint, AllowedIPs, ServerEndpoint, ServerAllowedIPs;
  std::vector<ConfigPeer> Peers;
  std::string DNS;
};

struct FirewallRule {
  std::string RuleID, SourcePeerPubkey, SourcePeerVpnIP;
  int64_t Port = 0;
  std::string Proto, Action;
};

struct ConfigResp {
  int64_t ConfigVersion = 0;
  std::string SiteName;
  ConfigWg WgConfig;
  std::vector<FirewallRule> FirewallRules;
  bool ManagedFirewallEnabled = false;
};

struct PeerPathReport {
  std::string PeerPubkey, Path;
};

struct PeerThroughputReport {
  std::string PeerPubkey;
  std::string RxBytes, TxBytes;  // decimal byte counts
  int64_t IntervalSec = 0;
};

struct FirewallRuleStatusReport {
  std::string RuleID, Status;
  std::string LastError;  // omitted when empty
};

// Every key is omitted when empty.
struct HeartbeatReq {
  std::string PublicKey, Version;
  std::vector<std::string> Capabilities;
  std::string TunnelStatus;
  int64_t ConfigVersion = 0;
  std::string Endpoint;
  std::vector<PeerPathReport> PeerPaths;
  std::vector<PeerThroughputReport> PeerThroughput;
  std::vector<FirewallRuleStatusReport> FirewallRuleStatus;
  std::string DeviceKeyState, DeviceKeyError;
};

struct HeartbeatResp {
  int64_t ConfigVersion = 0;
  bool RotateKeyRequired = false;
  std::string ActivePublicKey, RotationToken;
  std::string RotationURL;  // relative path for RotateKey
  bool AllowTelemetry = false;
  bool ManagedFirewallEnabled = false;
  std::string EndpointHint;
};

struct RotateReq {
  std::string RotationToken, NewPublicKey;
};

struct RotateResp {
  std::string Status;
};

base::Json ToJson(const RegisterReq& v);
base::Json ToJson(const WgConfig& v);
base::Json ToJson(const RegisterResp& v);
base::Json ToJson(const ConfigPeer& v);
base::Json ToJson(const ConfigWg& v);
base::Json ToJson(const FirewallRule& v);
base::Json ToJson(const ConfigResp& v);
base::Json ToJson(const PeerPathReport& v);
base::Json ToJson(const PeerThroughputReport& v);
base::Json ToJson(const FirewallRuleStatusReport& v);
base::Json ToJson(const HeartbeatReq& v);
base::Json ToJson(const HeartbeatResp& v);
base::Json ToJson(const RotateReq& v);
base::Json ToJson(const RotateResp& v);

// Decoders fill `out` as far as they can and return Go's first decoding error.
Status FromJson(const base::Json& j, RegisterReq& out);
Status FromJson(const base::Json& j, RegisterResp& out);
Status FromJson(const base::Json& j, ConfigResp& out);
Status FromJson(const base::Json& j, HeartbeatReq& out);
Status FromJson(const base::Json& j, HeartbeatResp& out);
Status FromJson(const base::Json& j, RotateReq& out);
Status FromJson(const base::Json& j, RotateResp& out);

}  // namespace qmesh::agentapi
