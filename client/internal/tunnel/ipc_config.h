// The text the device is configured with (key=value lines of the WireGuard
// configuration protocol) and the reading of its "get" answer. Everything
// from the control plane is checked here before it can become a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::tunnel {

inline constexpr int kServerKeepAlive = 25;

// Standard Base64 of 32 bytes -> 64 lower-case hex digits.
Result<std::string> KeyToHex(std::string_view b64);

// host:port -> the text for the "endpoint=" line: an IP literal unchanged, a
// name resolved (by `lookupHost`) to its first IPv4 address (else its first
// address). The functions below that take a resolver resolve endpoints so.
Result<std::string> ResolveEndpoint(std::string_view endpoint, const HostResolver& lookupHost);

// One allowed-IPs entry as the device wants it: a prefix unchanged, a bare
// address with /32 or /128. Anything else is refused.
Result<std::string> NormalizeAllowedIP(std::string_view entry);

// The lines of one peer, ending with a line feed.
Result<std::string> PeerBlock(std::string_view public_key, std::string_view endpoint, std::string_view allowed_ips,
                              int keep_alive, const HostResolver& lookupHost);

// "replace_peers=true", the server's block and the direct peers' blocks.
Result<std::string> PeersText(std::string_view server_pubkey, std::string_view server_endpoint,
                              std::string_view server_allowed_ips, const std::vector<Peer>& peers,
                              bool wrap_server_error, const HostResolver& lookupHost);

// The whole text for a new device.
Result<std::string> FullConfigText(const Config& cfg, const HostResolver& lookupHost);

// Per-peer counters from a "get" answer; never fails.
std::vector<PeerStats> ParseStats(std::string_view text);

// Comma-separated entries with blanks trimmed and empty ones dropped.
std::vector<std::string> ListEntries(std::string_view list);

}  // namespace qmesh::tunnel
