/*
 * Turns the tunnel's address and allowed-IPs list into netsh commands and hands them one by one to
 * the caller's runner. The address is split and checked first, so a bad one stops the setup before
 * any command runs. It is then set ahead of the routes, which name it as their next hop.
 */
#include "client/internal/tunnel/interface.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/netip.h"
#include "base/strings.h"
#include "client/internal/tunnel/ipc_config.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::tunnel {

namespace {

// The entry is the tunnel's own address as a single-host prefix; routing it
// through the tunnel would be pointless. Compared as addresses, so that
// 10.0.0.10/32 is still routed when the address is 10.0.0.1.
bool IsOwnHostRoute(std::string_view entry, std::string_view own) {
  // An entry that doesn't parse counts as not being the own address, so it is not dropped silently
  // but goes on to the loop in SetupInterface.
  const auto prefix = base::ParsePrefix(entry);
  const auto addr = base::ParseAddr(own);
  return prefix && addr && prefix->bits == prefix->addr.BitLen() && prefix->addr == *addr;
}

}  // namespace

Result<std::pair<std::string, std::string>> AddressAndMask(std::string_view address) {
  const auto slash = address.find('/');
  if (slash == std::string_view::npos) return std::pair{std::string(address), std::string("255.255.255.0")};
  const std::string_view len = address.substr(slash + 1);
  int bits = -1;
  // Parsing must use up the whole rest of the text: "24x" yields 24 but stops early and is
  // refused.
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > 32) {
    return Failf("invalid prefix length {} in address {}", base::GoQuote(len), base::GoQuote(address));
  }
  // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /20 the shift is 12,
  // which leaves 0xfffff000, or 255.255.240.0.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return std::pair{std::string(address.substr(0, slash)),
                   fmt::format("{}.{}.{}.{}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff)};
}

Status SetupInterface(const std::string& ifname, const std::string& address, const std::string& allowed_ips,
                      const CommandRunner& runCommand) {
  QM_TRY(const auto am, AddressAndMask(address));
  const auto& [ip, mask] = am;
  if (auto st = runCommand("netsh", {"interface", "ip", "set", "address", ifname, "static", ip, mask}); !st) {
    return Fail(Wrap(st.error(), "setting interface address"));
  }
  if (auto st = runCommand("netsh", {"interface", "ipv4", "set", "subinterface", ifname,
                                     fmt::format("mtu={}", kTunnelMTU), "store=active"});
      !st) {
    base::Logf("[tunnel] Warning: set MTU={} on {} failed: {}", kTunnelMTU, ifname, st.error());
  }
  for (const auto& entry : ListEntries(allowed_ips)) {
    if (IsOwnHostRoute(entry, ip)) continue;
    Status st;
    // Caught here because such an entry isn't a prefix. The failure is only logged, and the loop
    // goes on with the next entry.
    if (entry.find('/') == std::string::npos) {
      st = Failf("invalid CIDR {}", base::GoQuote(entry));
    } else {
      st = runCommand("netsh", {"interface", "ipv4", "add", "route", "prefix=" + entry, "interface=" + ifname,
                                "nexthop=" + ip, "store=active"});
    }
    if (!st) base::Logf("[tunnel] Warning: add route {} via {} failed: {}", entry, ifname, st.error());
  }
  return Ok();
}

}  // namespace qmesh::tunnel
