#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <regex>

#include "base/strings.h"
#include "client/internal/clientfw/clientfw.h"
#include "client/internal/clientfw/internal.h"

namespace qmesh::clientfw {

namespace {

// No "-": a filter of interface "wg" must never be taken for one of "wg-1",
// since ownership is a test of the name's prefix up to the next "-".
const std::regex& IfnamePattern() {
  static const std::regex re("^[A-Za-z0-9_.]{1,32}$");
  return re;
}

const std::regex& RuleIDPattern() {
  static const std::regex re("^[A-Za-z0-9:/_.-]{1,128}$");
  return re;
}

struct PrivateBlock {
  uint32_t base;
  uint32_t mask;
};

// Parsed once at start.
const std::array<PrivateBlock, 3>& PrivateBlocks() {
  static const std::array<PrivateBlock, 3> blocks = [] {
    std::array<PrivateBlock, 3> b{};
    const char* texts[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
    for (size_t i = 0; i < 3; ++i) {
      auto c = mustCIDR(texts[i]);
      b[i] = {c.base, c.mask};
    }
    return b;
  }();
  return blocks;
}

bool InBlock(uint32_t a, const PrivateBlock& b) { return (a & b.mask) == b.base; }

bool isRFC1918CIDR(uint32_t base, uint32_t mask) {
  const uint32_t last = base | ~mask;
  for (const auto& b : PrivateBlocks()) {
    if (InBlock(base, b) && InBlock(last, b)) return true;
  }
  return false;
}

std::string Dotted(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

Status validateSourceVpnIP(const std::string& s) {
  if (s.empty()) return Fail("sourceVpnIP is empty");
  const std::string q = base::GoQuote(s);
  if (s.find('/') == std::string::npos) {
    auto ip = parseIP(s);
    if (!ip) return Failf("sourceVpnIP {} is not a valid IP", q);
    if (!ip->v4) return Failf("sourceVpnIP {} is IPv6, only IPv4 supported in v1", q);
    return Ok();
  }
  auto c = parseCIDR(s);
  if (!c) return Fail(Wrapf(c.error(), "sourceVpnIP {} is not a valid IP or CIDR: {}", q, c.error().message()));
  if (!c->v4) return Failf("sourceVpnIP {} is IPv6 CIDR, only IPv4 supported in v1", q);
  if (c->addr != c->base) {
    return Failf("sourceVpnIP {} CIDR has host bits set (not aligned to network base {})", q, Dotted(c->base));
  }
  if (!isRFC1918CIDR(c->base, c->mask)) return Failf("sourceVpnIP {} CIDR is outside RFC 1918 private space", q);
  return Ok();
}

}  // namespace

std::optional<ParsedIP> parseIP(const std::string& s) {
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return ParsedIP{true, ntohl(a4.s_addr)};
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a6.s6_addr, kMapped, 12) == 0) {
      const uint8_t* b = a6.s6_addr + 12;
      return ParsedIP{true, (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]};
    }
    return ParsedIP{false, 0};
  }
  return std::nullopt;
}

Result<ParsedCIDR> parseCIDR(const std::string& s) {
  const auto bad = [&] { return Failf("invalid CIDR address: {}", s); };
  const auto slash = s.find('/');
  if (slash == std::string::npos) return bad();
  const std::string addr = s.substr(0, slash);
  const std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return bad();
  int n = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return bad();
    n = n * 10 + (ch - '0');
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    if (n > 32) return bad();
    const uint32_t a = ntohl(a4.s_addr);
    const uint32_t m = wfp::PrefixLenToMask(n);
    return ParsedCIDR{true, a, a & m, m, n};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1 || n > 128) return bad();
  // The 128-bit form counts as IPv4 when its network lies in the mapped
  // range; the IPv4 prefix is what the mask leaves of the last 32 bits.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  uint8_t base[16];
  for (int i = 0; i < 16; ++i) {
    const int left = std::clamp(n - 8 * i, 0, 8);
    base[i] = static_cast<uint8_t>(a6.s6_addr[i] & (0xFF << (8 - left)));
  }
  if (std::memcmp(base, kMapped, 12) != 0) return ParsedCIDR{false, 0, 0, 0, n};
  const auto v4 = [](const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  const int p4 = n - 96;
  const uint32_t m = wfp::PrefixLenToMask(p4);
  return ParsedCIDR{true, v4(a6.s6_addr + 12), v4(base + 12), m, p4};
}

ParsedCIDR mustCIDR(const std::string& s) {
  auto c = parseCIDR(s);
  if (!c) std::abort();
  return *c;
}

Status validateIfname(const std::string& ifname) {
  if (!std::regex_match(ifname, IfnamePattern())) {
    return Failf("ifname {} is empty, too long (>32), or contains forbidden characters (allowed: [A-Za-z0-9_.])",
                 base::GoQuote(ifname));
  }
  return Ok();
}

Status validateRule(const std::string& ruleID, const std::string& source, const std::string& ifname, int port,
                    const std::string& proto) {
  if (!std::regex_match(ruleID, RuleIDPattern())) {
    return Failf("ruleID {} is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])",
                 base::GoQuote(ruleID));
  }
  if (auto st = validateIfname(ifname); !st) {
    return Fail(Wrapf(st.error(), "wgIface: {}", st.error().message()));
  }
  QM_CHECK(validateSourceVpnIP(source));
  if (proto == "tcp" || proto == "udp") {
    if (port < 1 || port > 65535) return Failf("port {} out of range [1, 65535]", port);
    return Ok();
  }
  if (proto == "icmp") return Ok();
  return Failf("unsupported proto {} (want tcp|udp|icmp)", base::GoQuote(proto));
}

}  // namespace qmesh::clientfw
