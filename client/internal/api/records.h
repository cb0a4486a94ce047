// Records of the control plane's admin interface (snake-case keys) and of the
// dashboard bridge. Nullable fields are std::optional: absent or null keys
// decode to nullopt and encode as null. Values typed "any JSON value" keep
// Go's generic form (numbers as float64, object keys sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::api {

using OptStr = std::optional<std::string>;
using OptInt = std::optional<int64_t>;

struct Site {
  std::string ID, Name, Slug, SubnetCIDR;
  int64_t ListenPort = 0;
  std::string CreatedAt;
  base::Json PeerCount;  // any JSON value; null when absent
  OptStr DisabledAt;

  // "0" when absent or null, else the value in Go's default text form.
  std::string PeerCountStr() const;
};

struct Peer {
  std::string ID, SiteID;
  OptStr UserID, DeviceID;
  std::string Name, VpnIP, WgPubkey, CreatedAt;
  OptStr RevokedAt;
};

struct Device {
  std::string ID, Name;
  OptStr SiteID, SiteName, VpnIP;
  std::string RouterType;
  OptStr LanIP;
  int64_t LanMask = 0;
  OptStr LanCIDR, SSHHost;
  OptInt SSHPort;
  OptStr SSHUser, Notes, ConfigDownloadedAt, ConfigChangedAt, DisabledAt;
  std::string CreatedAt;
};

struct User {
  std::string ID, Name, Email;
  bool EmailVerified = false;
  std::string CreatedAt;
  OptStr DisabledAt;
};

struct Admin {
  std::string ID, Email, Role, CreatedAt;
  OptStr LastLoginAt;
};

struct Integration {
  std::string ID, Name;
  OptStr Description;
  std::string SourceType;
  bool Enabled = false;
  std::string CreatedAt;
};

struct AuditLog {
  std::string ID, Action, EntityType, EntityID, Actor;
  base::Json Metadata;  // object of any values; null when absent
  std::string CreatedAt;
};

struct AuditLogResponse {
  std::vector<AuditLog> Data;
  OptStr NextCursor;
};

struct Limits {
  OptInt MaxSites, MaxUsers, MaxAdmins, MaxDevices, MaxIntegrations;  // nullopt: unlimited
};

struct Usage {
  int64_t Sites = 0, Users = 0, Admins = 0, Devices = 0, Integrations = 0;
};

struct BillingInfo {
  std::string SubscriptionStatus;
  OptStr CurrentPeriodEnd;
  bool CancelAtPeriodEnd = false;
};

struct StatusResponse {
  std::string ID, Email, Role, OrgID, OrgName, Plan;
  bool MustChangePassword = false, MfaEnabled = false;
  ::qmesh::api::Limits Limits;
  ::qmesh::api::Usage Usage;
  ::qmesh::api::Usage Disabled;
  BillingInfo Billing;
};

struct AgentTokenResponse {
  std::string AgentToken, ScriptURL;
};

// Dashboard bridge (local WebSocket).
struct AgentCommand {
  std::string Action, DeviceID, TargetHost;
  int64_t TargetPort = 0;
  std::string SSHUser, SSHPass, ScriptURL;
  std::optional<std::string> ScriptBody;  // raw JSON text as given (null included); nullopt when absent
  std::string Platform;
};

struct WANInfo {
  std::string Name, Proto, IP, Gateway, Metric;
  bool Up = false, DefaultRoute = false;
};

struct WiFiNet {
  std::string SSID, BSSID;
  int64_t Channel = 0, Signal = 0;
  std::string Encryption;
  std::string Interface;  // omitted when empty
};

struct ProbeResult {
  std::string Model, Firmware, Arch, LanIP, LanMask, DefaultGw;
  std::vector<WANInfo> WANInterfaces;  // null when empty
  std::vector<WiFiNet> WiFiNetworks;   // null when empty
  std::vector<std::string> Warnings;   // omitted when empty
  bool HasWireguard = false, HasInternet = false;
  std::string WgStatus, Uptime;        // omitted when empty
};

struct OutputMessage {
  std::string Type, Stream, Line;
  int64_t ExitCode = 0;
  std::string Error;
  std::optional<ProbeResult> Probe;
};

base::Json ToJson(const Site& v);
base::Json ToJson(const Peer& v);
base::Json ToJson(const Device& v);
base::Json ToJson(const User& v);
base::Json ToJson(const Admin& v);
base::Json ToJson(const Integration& v);
base::Json ToJson(const AuditLog& v);
base::Json ToJson(const AuditLogResponse& v);
base::Json ToJson(const Limits& v);
base::Json ToJson(const Usage& v);
base::Json ToJson(const BillingInfo& v);
base::Json ToJson(const StatusResponse& v);
base::Json ToJson(const AgentTokenResponse& v);
base::Json ToJson(const WANInfo& v);
base::Json ToJson(const WiFiNet& v);
base::Json ToJson(const ProbeResult& v);
base::Json ToJson(const OutputMessage& v);
template <typename T>
base::Json ToJson(const std::vector<T>& list) {
  if (list.empty()) return nullptr;  // Go's nil slice
  base::Json a = base::Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}

// Decoding from answer text: Go's json.Unmarshal errors, unchanged.
Result<Site> DecodeSite(std::string_view body);
Result<std::vector<Site>> DecodeSites(std::string_view body);
Result<Peer> DecodePeer(std::string_view body);
Result<std::vector<Peer>> DecodePeers(std::string_view body);
Result<Device> DecodeDevice(std::string_view body);
Result<std::vector<Device>> DecodeDevices(std::string_view body);
Result<User> DecodeUser(std::string_view body);
Result<std::vector<User>> DecodeUsers(std::string_view body);
Result<Admin> DecodeAdmin(std::string_view body);
Result<std::vector<Admin>> DecodeAdmins(std::string_view body);
Result<Integration> DecodeIntegration(std::string_view body);
Result<std::vector<Integration>> DecodeIntegrations(std::string_view body);
Result<AuditLogResponse> DecodeAuditLogResponse(std::string_view body);
Result<StatusResponse> DecodeStatusResponse(std::string_view body);
Result<AgentTokenResponse> DecodeAgentTokenResponse(std::string_view body);
// One WebSocket message; unknown keys ignored, missing keys zero.
Result<AgentCommand> DecodeAgentCommand(std::string_view text);

// A JSON value in the form Go's interface{} decoding and re-encoding gives
// it: every number a float64, every object's keys sorted.
base::Json GoGeneric(const base::Json& v);
// Go's %v of a generic JSON value ("5", "2.5", "1e+06", "true", "<nil>").
std::string FormatGeneric(const base::Json& v);

}  // namespace qmesh::api
