#include "wireguard/allowed_ips.h"

#include <arpa/inet.h>

#include <charconv>

namespace qmesh::wg {

void MaskAddress(std::array<uint8_t, 16>& addr, int bits) {
  for (int i = 0; i < 16; i++) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    // For /20, byte 2 has keep = 20 - 16 = 4 and mask 0xf0; later bytes get keep <= 0 and become
    // zero.
    addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // The end check refuses trailing text such as "8x", since from_chars stops there without an
  // error.
  if (ec != std::errc() || end != len.data() + len.size() || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  IpPrefix p;
  // IPv4 fills four bytes; the other twelve stay zero, as in Lookup's key.
  if (inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
    p.family = 4;
    if (bits < 0 || bits > 32) return std::nullopt;
  } else if (host.find('%') == std::string::npos && inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
    p.family = 6;
    if (bits < 0 || bits > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.bits = bits;
  MaskAddress(p.addr, bits);
  return p;
}

std::string IpPrefix::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace qmesh::wg
