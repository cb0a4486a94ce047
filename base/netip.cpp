/*
 * Turns IPv4 and IPv6 addresses and prefixes from text into bytes, and addresses back again,
 * leaving the address syntax to inet_pton and inet_ntop. A colon anywhere selects IPv6, and only
 * there is a zone split off.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <cstring>

namespace qmesh::base {

std::optional<IPAddr> ParseAddr(std::string_view s) {
  IPAddr a;
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    // inet_pton takes only four dotted decimals and refuses leading zeros.
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
    return a;
  }
  a.is6 = true;
  // "fe80::1%eth0" gives the zone "eth0"; a bare trailing "%" is refused.
  if (const auto pct = text.find('%'); pct != std::string::npos) {
    a.zone = text.substr(pct + 1);
    if (a.zone.empty()) return std::nullopt;
    text.resize(pct);
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IPPrefix> ParsePrefix(std::string_view s) {
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  const std::string_view bits = s.substr(slash + 1);
  // Three digits at most keep n below 1000, so it cannot overflow. "/0" passes but "/08" does not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > addr->BitLen()) return std::nullopt;
  return IPPrefix{*addr, n};
}

std::string FormatAddr(const IPAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.is6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!a.zone.empty()) out += "%" + a.zone;
  return out;
}

}  // namespace qmesh::base
