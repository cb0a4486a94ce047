/*
 * Turns a tunnel configuration into the key=value text a WireGuard device takes, and turns a
 * device's answer back into per-peer counters. FullConfigText puts the private key line before the
 * result of PeersText, which joins a PeerBlock for the server and then one for each direct peer.
 * Keys, endpoints and allowed IPs each go through a converter that returns either the value to
 * print or an error. The first error abandons the whole text, so a caller gets a complete
 * configuration or none. Nothing is kept between calls, and names are looked up only through the
 * resolver passed in.
 */
#include "client/internal/tunnel/ipc_config.h"

#include <charconv>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/netip.h"
#include "base/strings.h"
#include "base/url.h"

namespace qmesh::tunnel {

namespace {

// A WireGuard endpoint needs a numeric port the socket can use.
Status CheckPort(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so the end pointer is checked too:
  // "80x" would otherwise pass as 80. A leading zero is refused as well, so "080" fails.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
      (port.size() > 1 && port[0] == '0')) {
    return Failf("invalid port {}", base::GoQuote(port));
  }
  return Ok();
}

// Control characters would end the line early and "=" would start another
// key: neither may reach the configuration text.
Status CheckEndpointText(std::string_view ep) {
  for (char c : ep) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused as control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '=') {
      return Failf("invalid character {} in endpoint", base::GoQuote(std::string_view(&c, 1)));
    }
  }
  return Ok();
}

Result<std::string> ResolveEndpointInner(std::string_view endpoint, const HostResolver& lookupHost) {
  // Runs before the split, so a line feed is reported as a bad character and not as a bad port,
  // and the literal returned unchanged below has already been checked.
  QM_CHECK(CheckEndpointText(endpoint));
  QM_TRY(auto hp, base::SplitHostPort(endpoint));
  auto& [host, port] = hp;
  QM_CHECK(CheckPort(port));
  if (host.empty()) return Fail("missing host");
  if (base::ParseAddr(host)) return std::string(endpoint);
  auto ips = lookupHost(host);
  if (!ips) return Fail(Wrapf(ips.error(), "DNS lookup failed for {}: {}", host, ips.error()));
  if (ips->empty()) return Failf("no IPs for {}", host);
  // The first answer is the fallback for a name without IPv4 addresses; the loop stops at the
  // first IPv4 one.
  std::string chosen = ips->front();
  for (const auto& ip : *ips) {
    if (const auto a = base::ParseAddr(ip); a && !a->is6) {
      chosen = ip;
      break;
    }
  }
  // Only an IPv6 address holds a colon, and it needs brackets to stay apart from the port:
  // 2001:db8::2 with port 443 becomes [2001:db8::2]:443.
  if (chosen.find(':') != std::string::npos) return fmt::format("[{}]:{}", chosen, port);
  return fmt::format("{}:{}", chosen, port);
}

}  // namespace

Result<std::string> KeyToHex(std::string_view b64) {
  QM_TRY(std::string raw, base::Base64Decode(b64));
  if (raw.size() != 32) {
    // Read before the wipe, so the message does not depend on what SecureZero leaves of the
    // string.
    const size_t n = raw.size();
    base::SecureZero(raw);
    return Failf("key must be 32 bytes, got {}", n);
  }
  std::string hex = base::HexEncode(raw);
  base::SecureZero(raw);
  return hex;
}

Result<std::string> ResolveEndpoint(std::string_view endpoint, const HostResolver& lookupHost) {
  auto r = ResolveEndpointInner(endpoint, lookupHost);
  if (!r) return Fail(Wrapf(r.error(), "resolving endpoint {}: {}", base::GoQuote(endpoint), r.error()));
  return r;
}

Result<std::string> NormalizeAllowedIP(std::string_view entry) {
  if (base::ParsePrefix(entry)) return std::string(entry);
  if (const auto a = base::ParseAddr(entry); a && a->zone.empty()) {
    return fmt::format("{}/{}", entry, a->BitLen());
  }
  return Failf("invalid allowed IP {}: not an address or prefix", base::GoQuote(entry));
}

std::vector<std::string> ListEntries(std::string_view list) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(list, ",")) {
    const auto e = base::TrimSpace(part);
    if (!e.empty()) out.emplace_back(e);
  }
  return out;
}

Result<std::string> PeerBlock(std::string_view public_key, std::string_view endpoint, std::string_view allowed_ips,
                              int keep_alive, const HostResolver& lookupHost) {
  auto hex = KeyToHex(public_key);
  if (!hex) return Fail(Wrapf(hex.error(), "invalid public key: {}", hex.error()));
  // public_key selects the peer that the following lines apply to, so it leads.
  // replace_allowed_ips makes the allowed_ip lines below the peer's full set and not an addition
  // to an earlier one.
  std::string out = fmt::format("public_key={}\nreplace_allowed_ips=true\n", *hex);
  if (!endpoint.empty()) {
    QM_TRY(const std::string ep, ResolveEndpoint(endpoint, lookupHost));
    out += fmt::format("endpoint={}\n", ep);
  }
  if (keep_alive > 0) out += fmt::format("persistent_keepalive_interval={}\n", keep_alive);
  for (const auto& entry : ListEntries(allowed_ips)) {
    QM_TRY(const std::string ip, NormalizeAllowedIP(entry));
    out += fmt::format("allowed_ip={}\n", ip);
  }
  return out;
}

Result<std::string> PeersText(std::string_view server_pubkey, std::string_view server_endpoint,
                              std::string_view server_allowed_ips, const std::vector<Peer>& peers,
                              bool wrap_server_error, const HostResolver& lookupHost) {
  // Peers already on the device and absent from this text are dropped. This is a device-level
  // line, so it has to precede the first public_key.
  std::string out = "replace_peers=true\n";
  auto server = PeerBlock(server_pubkey, server_endpoint, server_allowed_ips, kServerKeepAlive, lookupHost);
  if (!server) {
    if (wrap_server_error) return Fail(Wrapf(server.error(), "server peer: {}", server.error()));
    return Fail(server.error());
  }
  out += *server;
  for (size_t i = 0; i < peers.size(); ++i) {
    const Peer& p = peers[i];
    auto block = PeerBlock(p.PublicKey, p.Endpoint, p.AllowedIPs, p.KeepAlive, lookupHost);
    // The index counts direct peers from zero and leaves the server out, so the second direct peer
    // is reported as peer[1].
    if (!block) return Fail(Wrapf(block.error(), "peer[{}]: {}", i, block.error()));
    out += *block;
  }
  return out;
}

Result<std::string> FullConfigText(const Config& cfg, const HostResolver& lookupHost) {
  auto key = KeyToHex(cfg.PrivateKey);
  if (!key) return Fail(Wrapf(key.error(), "invalid private key: {}", key.error()));
  auto peers = PeersText(cfg.ServerPubkey, cfg.Endpoint, cfg.AllowedIPs, cfg.Peers, false, lookupHost);
  if (!peers) {
    base::SecureZero(*key);
    return Fail(peers.error());
  }
  std::string out = "private_key=" + *key + "\n" + *peers;
  // The returned text still contains the private key in hex; this clears only the local copy.
  base::SecureZero(*key);
  return out;
}

std::vector<PeerStats> ParseStats(std::string_view text) {
  std::vector<PeerStats> out;
  std::optional<PeerStats> cur;
  auto parse_u64 = [](std::string_view v, uint64_t& dst) {
    uint64_t x = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    // The whole value must be a number in range; "-1" or "x" for rx_bytes gives 0, not a partial
    // result or an error.
    dst = (ec == std::errc() && end == v.data() + v.size() && !v.empty()) ? x : 0;
  };
  auto parse_i64 = [](std::string_view v, int64_t& dst) {
    int64_t x = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    dst = (ec == std::errc() && end == v.data() + v.size() && !v.empty()) ? x : 0;
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      if (cur) out.push_back(std::move(*cur));
      // An optional stays engaged after its value is moved out. Without the reset, a refused key
      // would leave the old peer in place to collect the lines that follow; with it, they are
      // skipped until the next valid public_key.
      cur.reset();
      auto raw = base::HexDecode(value);
      if (raw && raw->size() == 32) {
        cur.emplace();
        cur->PublicKey = base::Base64Encode(*raw);
      }
    } else if (!cur) {
      continue;
    } else if (key == "endpoint") {
      cur->Endpoint = std::string(value);
    } else if (key == "rx_bytes") {
      parse_u64(value, cur->RxBytes);
    } else if (key == "tx_bytes") {
      parse_u64(value, cur->TxBytes);
    } else if (key == "last_handshake_time_sec") {
      parse_i64(value, cur->LastHandshakeUnix);
    }
  }
  // A peer is stored when the next public_key arrives, so the last one has to be stored here.
  if (cur) out.push_back(std::move(*cur));
  return out;
}

}  // namespace qmesh::tunnel
