// Address parsing shared by the validation and the filter specifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qmesh::clientfw {

struct ParsedIP {
  bool v4 = false;    // IPv4, or IPv4-mapped IPv6
  uint32_t addr = 0;  // host order, IPv4 only
};

struct ParsedCIDR {
  bool v4 = false;
  uint32_t addr = 0;  // the address as written
  uint32_t base = 0;  // the network's first address
  uint32_t mask = 0;
  int prefix = 0;  // IPv4 prefix length
};

std::optional<ParsedIP> parseIP(const std::string& s);
// Go's net.ParseCIDR rules; the error reads "invalid CIDR address: <s>".
Result<ParsedCIDR> parseCIDR(const std::string& s);
// For the fixed ranges of the package.
ParsedCIDR mustCIDR(const std::string& s);

}  // namespace qmesh::clientfw
