/*
 * Compares an IPv4 target with the addresses of this machine's interfaces and reports an error
 * when none shares its subnet. Interface addresses come through machine.interfaceAddrs, are
 * reduced to IPv4 by AsIPv4 and are then tested by Contains. The check errs on the side of letting
 * the connection go ahead: when it cannot judge, it returns Ok.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/internal/deploy/deploy.h"

namespace qmesh::deploy {

namespace {

int MaskBits(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      if ((mask[i] >> b) & 1) ++bits;
      else return bits;
    }
  }
  return bits;
}


bool IsMapped(const base::IPAddr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.is6 && std::memcmp(a.bytes.data(), kPrefix, 12) == 0;
}

// The IPv4 form of an address (plain or IPv4-mapped), with its prefix in IPv4
// bits; nullopt for other IPv6 addresses.
std::optional<InterfaceAddr> AsIPv4(const InterfaceAddr& in) {
  if (!in.addr.is6) return in;
  if (!IsMapped(in.addr)) return std::nullopt;
  InterfaceAddr out;
  std::memcpy(out.addr.bytes.data(), in.addr.bytes.data() + 12, 4);
  // The first 96 bits are the mapping prefix, so /120 becomes /24. Anything shorter becomes 0,
  // which Contains treats as matching every host.
  out.prefix = in.prefix >= 96 ? in.prefix - 96 : 0;
  return out;
}

bool Contains(const InterfaceAddr& net, const base::IPAddr& host) {
  uint32_t a = 0, h = 0;
  for (int i = 0; i < 4; ++i) {
    a = (a << 8) | net.addr.bytes[i];
    h = (h << 8) | host.bytes[i];
  }
  int bits = std::clamp(net.prefix, 0, 32);
  // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 gets its mask separately.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (h & mask);
}

std::string Text(const InterfaceAddr& a) { return fmt::format("{}/{}", base::FormatAddr(a.addr), a.prefix); }

}  // namespace

Result<std::vector<InterfaceAddr>> SystemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) < 0) return Fail(SysError("route ip+net: getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces that have no address.
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The address is stored in network byte order, so bytes[0] is the first number of the dotted
      // form, as Contains expects.
      std::memcpy(a.addr.bytes.data(), &sin->sin_addr, 4);
      if (it->ifa_netmask != nullptr) {
        a.prefix = MaskBits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr), 4);
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      a.addr.is6 = true;
      std::memcpy(a.addr.bytes.data(), &sin6->sin6_addr, 16);
      if (it->ifa_netmask != nullptr) {
        a.prefix = MaskBits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr), 16);
      }
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

Status CheckLocalRouteTo(const std::string& host, const Services& machine) {
  auto parsed = base::ParseAddr(host);
  // A host name, or an address with a zone, cannot be compared with the IPv4 subnets.
  if (!parsed || !parsed->zone.empty()) return Ok();
  base::IPAddr target = *parsed;
  if (target.is6) {
    auto v4 = AsIPv4(InterfaceAddr{target, 128});
    if (!v4) return Ok();
    target = v4->addr;
  }
  auto addrs = machine.interfaceAddrs();
  if (!addrs) return Ok();
  std::vector<std::string> seen;
  for (const auto& raw : *addrs) {
    auto a = AsIPv4(raw);
    if (!a) continue;
    if (Contains(*a, target)) return Ok();
    seen.push_back(Text(*a));
  }
  // Without a single IPv4 address there is nothing to compare with or to list in the message.
  if (seen.empty()) return Ok();
  return Failf(
      "no local network interface is in the same subnet as {}\n  Your computer's local IPv4 subnets: [{}]\n  Set your "
      "computer's IP address into the same subnet as {} before retrying.",
      host, fmt::join(seen, " "), host);
}

std::vector<std::string> LocalIPv4Subnets(const Services& machine) {
  std::vector<std::string> out;
  auto addrs = machine.interfaceAddrs();
  // A failed lookup gives an empty list, the same as a machine without IPv4 addresses.
  if (!addrs) return out;
  for (const auto& raw : *addrs) {
    if (auto a = AsIPv4(raw)) out.push_back(Text(*a));
  }
  return out;
}

}  // namespace qmesh::deploy
