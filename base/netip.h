// IP address and prefix text in Go's net/netip forms: dotted IPv4 without
// leading zeros, IPv6 (with an optional zone on a bare address), prefixes as
// address "/" decimal bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmesh::base {

struct IPAddr {
  bool is6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                 // IPv6 only
  int BitLen() const { return is6 ? 128 : 32; }
  bool operator==(const IPAddr&) const = default;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
};

std::optional<IPAddr> ParseAddr(std::string_view s);
// No zone; bits 0..32 or 0..128 without sign or leading zero.
std::optional<IPPrefix> ParsePrefix(std::string_view s);
// The dotted or RFC 5952 text (zone appended after "%").
std::string FormatAddr(const IPAddr& a);

}  // namespace qmesh::base
