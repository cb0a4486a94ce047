/*
 * Pins the exact configuration text, the error messages and the counters read back from a device's
 * answer. Keys are one repeated byte, written as Base64 for the input and as hex for the expected
 * lines, so the two sides can be matched by their fill value. The endpoint table uses a resolver
 * backed by a map. The block and full-text tests pass the system's resolver, but their endpoints
 * are literals, empty or malformed, so none of them gets as far as a lookup.
 */
#include "client/internal/tunnel/ipc_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/encoding.h"

namespace qmesh::tunnel {
namespace {

using ::testing::HasSubstr;

// A length other than 32 still gives well-formed Base64, so such a key gets past the decoder and
// fails on its size.
std::string KeyB64(uint8_t fill, size_t n = 32) { return base::Base64Encode(std::string(n, static_cast<char>(fill))); }
// Matches KeyB64 only for the same fill value and its default length of 32.
std::string KeyHex(uint8_t fill) { return base::HexEncode(std::string(32, static_cast<char>(fill))); }

// Answers for host names; anything else is "no such host".
HostResolver FakeDNS(std::map<std::string, std::vector<std::string>> answers) {
  // The closure owns the answers, so the resolver stays usable after FakeDNS has returned.
  return [answers = std::move(answers)](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = answers.find(host);
    if (it == answers.end()) return Failf("lookup {}: no such host", host);
    // A known name may have an empty list. That is a successful lookup without addresses, which
    // ResolveEndpoint reports as "no IPs for" and not as a failed lookup.
    return it->second;
  };
}

// The system's resolver, for cases whose endpoints are all literals.
HostResolver SystemDNS() { return SystemPlatform().lookupHost; }

TEST(KeyToHex, ConvertsAndChecksLength) {
  EXPECT_EQ(KeyToHex(KeyB64(0xab)).value(), KeyHex(0xab));
  EXPECT_EQ(KeyToHex(KeyB64(1, 31)).error().message(), "key must be 32 bytes, got 31");
  // The offset counts from zero: the space after "not" is byte 3 and the first one outside the
  // alphabet.
  EXPECT_EQ(KeyToHex("not base64!").error().message(), "illegal base64 data at input byte 3");
  // Padding is required.
  std::string unpadded = KeyB64(2);
  // 32 bytes encode to 44 characters, the last of which is a single "=", so this removes the
  // padding and no data.
  unpadded.pop_back();
  EXPECT_FALSE(KeyToHex(unpadded).has_value());
}

TEST(ResolveEndpoint, Table) {
  // dual.example lists an IPv6 address first, so taking simply the first answer would fail its
  // case, and its second IPv4 address shows that the earlier one wins. v6only.example covers the
  // fallback to the first address and the brackets it needs.
  const HostResolver dns = FakeDNS({{"dual.example", {"2001:db8::1", "198.18.0.7", "198.18.0.8"}},
                                    {"v6only.example", {"2001:db8::2", "2001:db8::3"}},
                                    {"empty.example", {}}});
  struct Case {
    std::string in;
    std::string want;  // text, or the error when err is set
    bool err;
  } cases[] = {
      {"198.18.0.1:51820", "198.18.0.1:51820", false},
      {"[2001:db8::9]:51820", "[2001:db8::9]:51820", false},
      {"dual.example:51820", "198.18.0.7:51820", false},
      {"v6only.example:443", "[2001:db8::2]:443", false},
      {"missing.example:1", "resolving endpoint \"missing.example:1\": DNS lookup failed for missing.example: lookup missing.example: no such host", true},
      {"empty.example:1", "resolving endpoint \"empty.example:1\": no IPs for empty.example", true},
      {"198.18.0.1", "resolving endpoint \"198.18.0.1\": address 198.18.0.1: missing port in address", true},
      {"2001:db8::1:51820", "resolving endpoint \"2001:db8::1:51820\": address 2001:db8::1:51820: too many colons in address", true},
      {"[2001:db8::1:51820", "resolving endpoint \"[2001:db8::1:51820\": address [2001:db8::1:51820: missing ']' in address", true},
      // Text that would break out of its line or start another key.
      {"198.18.0.1:51820\nprivate_key=00", "resolving endpoint \"198.18.0.1:51820\\nprivate_key=00\": invalid character \"\\n\" in endpoint", true},
      {"198.18.0.1:5182\r", "resolving endpoint \"198.18.0.1:5182\\r\": invalid character \"\\r\" in endpoint", true},
      {"a=b:51820", "resolving endpoint \"a=b:51820\": invalid character \"=\" in endpoint", true},
      {"198.18.0.1:0", "resolving endpoint \"198.18.0.1:0\": invalid port \"0\"", true},
      {"198.18.0.1:65536", "resolving endpoint \"198.18.0.1:65536\": invalid port \"65536\"", true},
      {"198.18.0.1:http", "resolving endpoint \"198.18.0.1:http\": invalid port \"http\"", true},
      {"198.18.0.1:", "resolving endpoint \"198.18.0.1:\": invalid port \"\"", true},
      {":51820", "resolving endpoint \":51820\": missing host", true},
  };
  for (const auto& c : cases) {
    auto got = ResolveEndpoint(c.in, dns);
    if (c.err) {
      // error() is read next and needs a failed result, so an unexpected success ends the test at
      // this case.
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// NormalizeAllowedIP has no character check of its own. The cases with a line feed and a trailing
// "=" show that the address and prefix parsers refuse such text, which keeps it from becoming a
// line of its own.
TEST(NormalizeAllowedIP, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.1.2.3", "10.1.2.3/32"}, {"fd00::1", "fd00::1/128"},  {"10.0.0.0/24", "10.0.0.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},  {"10.0.0.5/24", "10.0.0.5/24"}, {"fd00::/64", "fd00::/64"},
      {"10.0.0.0/33", nullptr},    {"example.com", nullptr},     {"10.0.0.1\nendpoint=1.2.3.4:5", nullptr},
      {"fe80::1%eth0", nullptr},   {"10.0.0.0/24=", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAllowedIP(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.in;
      // The full message quotes the input, so only the part shared by the refused cases is
      // compared.
      EXPECT_THAT(got.error().message(), HasSubstr("invalid allowed IP")) << c.in;
    } else {
      EXPECT_EQ(got.value(), c.want) << c.in;
    }
  }
}

TEST(PeerBlock, LinesInOrder) {
  // The list has a leading blank, an entry that is only a blank and a trailing comma. Three
  // entries remain, in the order given, and the bare addresses gain /32 and /128.
  EXPECT_EQ(PeerBlock(KeyB64(1), "198.18.0.1:51820", " 10.0.0.0/24, ,10.1.2.3 , fd00::1,", 25, SystemDNS()).value(),
            "public_key=" + KeyHex(1) +
                "\nreplace_allowed_ips=true\nendpoint=198.18.0.1:51820\npersistent_keepalive_interval=25\n"
                "allowed_ip=10.0.0.0/24\nallowed_ip=10.1.2.3/32\nallowed_ip=fd00::1/128\n");
  // No endpoint, no keep-alive, no allowed IPs.
  EXPECT_EQ(PeerBlock(KeyB64(2), "", "", 0, SystemDNS()).value(), "public_key=" + KeyHex(2) + "\nreplace_allowed_ips=true\n");
  // A negative interval counts as none, the same as zero.
  EXPECT_EQ(PeerBlock(KeyB64(2), "", "", -5, SystemDNS()).value(), "public_key=" + KeyHex(2) + "\nreplace_allowed_ips=true\n");
  EXPECT_EQ(PeerBlock(KeyB64(3, 31), "", "", 0, SystemDNS()).error().message(),
            "invalid public key: key must be 32 bytes, got 31");
}

// Everything here is valid, so in the error table the changed field is the sole cause of a
// failure.
Config ServerOnly() {
  Config cfg;
  cfg.PrivateKey = KeyB64(9);
  cfg.ServerPubkey = KeyB64(1);
  cfg.Endpoint = "198.18.0.1:51820";
  cfg.AllowedIPs = "10.0.0.0/24";
  return cfg;
}

TEST(FullConfigText, ServerThenPeers) {
  Config cfg = ServerOnly();
  // The first peer has an endpoint and no keep-alive, the second the reverse, so both optional
  // lines are seen present and absent. The server's interval of 25 comes from kServerKeepAlive, as
  // ServerOnly sets none.
  cfg.Peers = {{KeyB64(2), "198.18.0.2:1000", "10.0.0.5", 0}, {KeyB64(3), "", "10.0.0.6/32", 15}};
  EXPECT_EQ(FullConfigText(cfg, SystemDNS()).value(),
            "private_key=" + KeyHex(9) + "\nreplace_peers=true\n" +                                     //
                "public_key=" + KeyHex(1) + "\nreplace_allowed_ips=true\nendpoint=198.18.0.1:51820\n" +  //
                "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\n" +                           //
                "public_key=" + KeyHex(2) + "\nreplace_allowed_ips=true\nendpoint=198.18.0.2:1000\n" +   //
                "allowed_ip=10.0.0.5/32\n" +                                                             //
                "public_key=" + KeyHex(3) + "\nreplace_allowed_ips=true\npersistent_keepalive_interval=15\n" +
                "allowed_ip=10.0.0.6/32\n");
}

// Errors in the server's fields come out without a "server peer: " prefix, because FullConfigText
// asks PeersText not to add one. Errors in direct peers carry their index.
TEST(FullConfigText, Errors) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"private key", [](Config& c) { c.PrivateKey = KeyB64(1, 31); }, "invalid private key: key must be 32 bytes, got 31"},
      {"server key", [](Config& c) { c.ServerPubkey = "x"; }, "invalid public key: illegal base64 data at input byte 1"},
      {"server endpoint", [](Config& c) { c.Endpoint = "198.18.0.1"; },
       "resolving endpoint \"198.18.0.1\": address 198.18.0.1: missing port in address"},
      {"server allowed ip", [](Config& c) { c.AllowedIPs = "10.0.0.0/24,bogus"; },
       "invalid allowed IP \"bogus\": not an address or prefix"},
      {"second peer", [](Config& c) { c.Peers = {{KeyB64(2), "", "", 0}, {KeyB64(3, 16), "", "", 0}}; },
       "peer[1]: invalid public key: key must be 32 bytes, got 16"},
      {"peer endpoint", [](Config& c) { c.Peers = {{KeyB64(2), "198.18.0.9:1\nlisten_port=1", "", 0}}; },
       "peer[0]: resolving endpoint \"198.18.0.9:1\\nlisten_port=1\": invalid character \"\\n\" in endpoint"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Config cfg = ServerOnly();
    c.change(cfg);
    auto got = FullConfigText(cfg, SystemDNS());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(PeersText, ServerErrorIsNamed) {
  // "bad" is three valid Base64 characters, so the decoder complains at offset 3, where the fourth
  // is missing.
  EXPECT_EQ(PeersText("bad", "", "", {}, true, SystemDNS()).error().message(),
            "server peer: invalid public key: illegal base64 data at input byte 3");
  // The server's keep-alive line is written even when it has no endpoint.
  EXPECT_EQ(PeersText(KeyB64(1), "", "", {}, true, SystemDNS()).value(),
            "replace_peers=true\npublic_key=" + KeyHex(1) + "\nreplace_allowed_ips=true\npersistent_keepalive_interval=25\n");
}

TEST(ParseStats, ReadsPeersInOrder) {
  // Mixes line endings, device-level lines before the first peer, unknown keys and a last line
  // without a line feed. The key "abcd" decodes to two bytes, so its rx_bytes=999 and endpoint
  // must neither form a peer nor overwrite the one before it.
  const std::string text = "private_key=" + KeyHex(9) + "\nlisten_port=51820\r\n" +  //
                           "public_key=" + KeyHex(1) + "\r\nendpoint=198.18.0.1:51820\nrx_bytes=100\ntx_bytes=200\n" +
                           "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\nallowed_ip=10.0.0.0/24\n" +
                           "public_key=abcd\nrx_bytes=999\nendpoint=198.18.0.66:1\n" +  // not 32 bytes: skipped
                           "garbage line\n\n" +                                          //
                           "public_key=" + KeyHex(2) + "\nrx_bytes=-1\ntx_bytes=x\nlast_handshake_time_sec=0\n" +
                           "protocol_version=1\n" +  //
                           "public_key=" + KeyHex(3) + "\nrx_bytes=18446744073709551615\nlast_handshake_time_sec=-7";
  const auto got = ParseStats(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (PeerStats{KeyB64(1), 100, 200, 1700000000, "198.18.0.1:51820"}));
  // "-1" and "x" are not unsigned numbers, so both counters read as zero while the peer itself is
  // kept.
  EXPECT_EQ(got[1], (PeerStats{KeyB64(2), 0, 0, 0, ""}));
  // The largest 64-bit unsigned value must survive whole, and the handshake time is read as
  // signed, so -7 keeps its sign.
  EXPECT_EQ(got[2], (PeerStats{KeyB64(3), 18446744073709551615ull, 0, -7, ""}));
  EXPECT_TRUE(ParseStats("").empty());
}

}  // namespace
}  // namespace qmesh::tunnel
