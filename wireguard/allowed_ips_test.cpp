/*
 * Checks prefix parsing and the table with plain ints standing for peers. Add feeds parsed
 * prefixes in and Addr builds the raw bytes that Lookup takes, so the table tests also depend on
 * Parse.
 */
#include "wireguard/allowed_ips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qmesh::wg {
namespace {

using Table = BasicAllowedIps<int>;

// The length matters: Lookup takes 4 bytes as IPv4 and anything else as IPv6.
std::vector<uint8_t> Addr(const char* text) {
  std::vector<uint8_t> b(16);
  if (inet_pton(AF_INET, text, b.data()) == 1) b.resize(4);
  else inet_pton(AF_INET6, text, b.data());
  return b;
}

void Add(Table& t, const char* prefix, int peer) {
  auto p = IpPrefix::Parse(prefix);
  // A failure here returns from Add only; the calling test goes on without the prefix.
  ASSERT_TRUE(p) << prefix;
  t.Insert(*p, peer);
}

TEST(IpPrefix, ParseMasksAndRejects) {
  EXPECT_EQ(IpPrefix::Parse("10.1.2.3/24")->ToString(), "10.1.2.0/24");
  EXPECT_EQ(IpPrefix::Parse("0.0.0.0/0")->ToString(), "0.0.0.0/0");
  EXPECT_EQ(IpPrefix::Parse("fd00::1:2/112")->ToString(), "fd00::1:0/112");
  EXPECT_EQ(IpPrefix::Parse("::/0")->ToString(), "::/0");
  EXPECT_EQ(IpPrefix::Parse("10.0.0.1/32")->ToString(), "10.0.0.1/32");
  // "-1" parses as a number and fails the range check; " 8" fails in from_chars, which skips no
  // whitespace.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "fd00::/129", "10.0.0.1/", "/8", "10.0.0.1/-1", "10.0.0.1/ 8",
                          "10.0.0.1/08", "example/8", "fe80::1%eth0/64", "10.0.0.1/8x", ""})
    EXPECT_FALSE(IpPrefix::Parse(bad)) << bad;
}

TEST(AllowedIps, LongestPrefixWinsPerFamily) {
  Table t;
  Add(t, "0.0.0.0/0", 1);
  Add(t, "10.0.0.0/8", 2);
  Add(t, "10.1.0.0/16", 3);
  Add(t, "10.1.2.3/32", 4);
  Add(t, "fd00::/8", 5);
  Add(t, "fd00:1::/32", 6);
  struct Case {
    const char* addr;
    std::optional<int> peer;
  } cases[] = {{"10.1.2.3", 4},      {"10.1.2.4", 3},  {"10.2.0.1", 2},     {"11.0.0.1", 1},
               {"fd00:1::9", 6},     {"fd00:2::9", 5}, {"fe80::1", std::nullopt}};
  // fd00:2::9 differs from fd00:1::/32 in its second group, so it falls back to the /8. fe80::1
  // finds nothing because the IPv4 default route is in the other family's map.
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(Addr(c.addr)), c.peer) << c.addr;
}

TEST(AllowedIps, PrefixMovesBetweenPeersAndRemoveDropsOnlyOnePeer) {
  Table t;
  Add(t, "10.0.0.0/24", 1);
  Add(t, "10.0.1.0/24", 1);
  Add(t, "10.0.0.0/24", 2);  // taken over by peer 2
  EXPECT_EQ(t.Lookup(Addr("10.0.0.7")), 2);
  ASSERT_EQ(t.PrefixesOf(1).size(), 1u);
  EXPECT_EQ(t.PrefixesOf(1)[0].ToString(), "10.0.1.0/24");
  t.RemoveValue(2);
  EXPECT_EQ(t.Lookup(Addr("10.0.0.7")), std::nullopt);
  EXPECT_EQ(t.Lookup(Addr("10.0.1.7")), 1);
  Add(t, "fd00::/64", 1);
  Add(t, "10.0.0.0/16", 1);
  std::vector<std::string> listed;
  for (const auto& p : t.PrefixesOf(1)) listed.push_back(p.ToString());
  // Sorted by address, so the /16 added last comes first.
  EXPECT_EQ(listed, (std::vector<std::string>{"10.0.0.0/16", "10.0.1.0/24", "fd00::/64"}));
  t.Clear();
  EXPECT_EQ(t.Lookup(Addr("10.0.1.7")), std::nullopt);
}

}  // namespace
}  // namespace qmesh::wg
