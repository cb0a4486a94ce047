// Tunnel records: one JSON file per agent id in TunnelDir(). On disk the
// private key and the agent token exist only as secret blobs; records handed
// out hold them in plain text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/internal/config/keystore.h"

namespace qmesh::config {

struct TunnelConfig {
  std::string AgentID;
  std::string AgentToken;     // plain, in memory only
  std::string AgentTokenEnc;  // blob
  std::string PeerID;
  std::string ServerURL;
  std::string SiteName;
  std::string PrivateKey;     // plain, in memory only
  std::string PrivateKeyEnc;  // blob
  std::string Address;
  std::string ServerPubkey;
  std::string Endpoint;
  std::string AllowedIPs;
  std::string DNS;
  int64_t ConfigVersion = 0;

  bool operator==(const TunnelConfig&) const = default;
};

// The file's JSON object (keys in order; empty blobs, an empty token and a
// zero version left out) and its reading with Go's decoding rules.
base::Json TunnelToJSON(const TunnelConfig& t);
Result<TunnelConfig> TunnelFromJSON(std::string_view text);

// Refused agent ids: empty, or holding "/", "\", "..", NUL or another control
// character. The error wraps ErrInvalidAgentID.
extern const Error ErrInvalidAgentID;
Status ValidateAgentID(const std::string& agent_id);

// Seals the key and the token into `t` and replaces the agent's file whole
// (temporary file and rename); afterwards removes the records of other agent
// ids with the same non-empty peer id.
Status SaveTunnel(TunnelConfig& t, const Keystore& keys = SystemKeystore());
// Loads and opens one record, converting the forms older releases wrote. A
// file-system read error is returned unchanged (test it for ErrNotExist).
Result<TunnelConfig> LoadTunnel(const std::string& agent_id, const Keystore& keys = SystemKeystore());
// Every readable record as stored, no blob opened. No folder: empty list.
Result<std::vector<TunnelConfig>> ListTunnelMetadata();
// Every record that opens, in file-name order; the others are logged and left out.
Result<std::vector<TunnelConfig>> ListTunnels(const Keystore& keys = SystemKeystore());
// Deletes the agent's legacy credential entry and its file.
Status RemoveTunnel(const std::string& agent_id, const Keystore& keys = SystemKeystore());

}  // namespace qmesh::config
