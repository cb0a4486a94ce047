#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <regex>

#include "base/netip.h"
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

// "^[A-Za-z0-9:/_.-]{1,128}$", checked without a regex: libstdc++'s matcher
// recurses per character, and a rule id may be as long as a request body.
bool RuleIDMatches(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '/' || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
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

namespace {

// An IPv4 address, or an IPv6 one holding an IPv4-mapped address.
std::optional<uint32_t> V4Of(const base::IPAddr& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const uint8_t* b = a.bytes.data();
  if (a.is6) {
    if (std::memcmp(b, kMapped, 12) != 0) return std::nullopt;
    b += 12;
  }
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

std::optional<ParsedIP> parseIP(const std::string& s) {
  auto a = base::ParseAddr(s);
  if (!a || !a->zone.empty()) return std::nullopt;
  const auto v4 = V4Of(*a);
  return ParsedIP{v4.has_value(), v4.value_or(0)};
}

Result<ParsedCIDR> parseCIDR(const std::string& s) {
  auto p = base::ParsePrefix(s);
  if (!p) return Failf("invalid CIDR address: {}", s);
  // The network of the form as written; a 128-bit form counts as IPv4 when
  // its network lies in the mapped range, with the prefix that the mask
  // leaves of the last 32 bits.
  base::IPAddr net = p->addr;
  for (int i = 0; i < (net.is6 ? 16 : 4); ++i) {
    const int left = std::clamp(p->bits - 8 * i, 0, 8);
    net.bytes[i] = static_cast<uint8_t>(net.bytes[i] & (0xFF << (8 - left)));
  }
  const auto base4 = V4Of(net);
  if (!base4) return ParsedCIDR{false, 0, 0, 0, p->bits};
  const int p4 = net.is6 ? p->bits - 96 : p->bits;
  return ParsedCIDR{true, *V4Of(p->addr), *base4, wfp::PrefixLenToMask(p4), p4};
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

Status validateRuleID(const std::string& ruleID) {
  if (!RuleIDMatches(ruleID)) {
    return Failf("ruleID {} is empty, too long (>128), or contains forbidden characters (allowed: [A-Za-z0-9:/_.-])",
                 base::GoQuote(ruleID));
  }
  return Ok();
}

Status validateRule(const std::string& ruleID, const std::string& source, const std::string& ifname, int port,
                    const std::string& proto) {
  QM_CHECK(validateRuleID(ruleID));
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
