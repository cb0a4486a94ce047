// The adapter's IPv4 address, MTU and routes, set with netsh.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::tunnel {

inline constexpr int kTunnelMTU = 1420;

// "10.0.0.2/24" -> {"10.0.0.2", "255.255.255.0"}; without "/" the mask is
// 255.255.255.0. A prefix length outside 0..32 is refused.
Result<std::pair<std::string, std::string>> AddressAndMask(std::string_view address);

// Address (fatal on failure), MTU and one route per allowed-IPs entry (each
// only logged on failure). The tunnel's own /32 is not routed.
Status SetupInterface(const std::string& ifname, const std::string& address, const std::string& allowed_ips,
                      const CommandRunner& runCommand);

}  // namespace qmesh::tunnel
