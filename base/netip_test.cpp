/*
 * Feeds tables of address and prefix text to the parsers and checks which rows are accepted and
 * what comes out. An accepted address is formatted again, so parser and formatter are checked as a
 * pair, down to lower case and the shortest IPv6 form.
 */
#include "base/netip.h"

#include <gtest/gtest.h>

namespace qmesh::base {
namespace {

TEST(NetIP, ParseAddr) {
  struct Case {
    const char* in;
    bool ok;
    const char* formatted;
  } cases[] = {
      {"10.0.0.1", true, "10.0.0.1"},     {"fd00::1", true, "fd00::1"},
      {"FD00:0::1", true, "fd00::1"},     {"fe80::1%eth0", true, "fe80::1%eth0"},
      {"10.0.0.01", false, ""},           {"10.0.0", false, ""},
      {"10.0.0.256", false, ""},          {"", false, ""},
      {"example.com", false, ""},         {"fe80::1%", false, ""},
      {"1.2.3.4 ", false, ""},            {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
  };
  for (const auto& c : cases) {
    const auto a = ParseAddr(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    // A row that failed to parse holds no value to format; the expectation above has already
    // reported it if that was wrong.
    if (a) {
      EXPECT_EQ(FormatAddr(*a), c.formatted) << c.in;
    }
  }
}

// Refusals come from range (33, 129), spelling ("024", "+8", nothing after the slash) and
// structure (no slash, two slashes, a zone).
TEST(NetIP, ParsePrefix) {
  struct Case {
    const char* in;
    bool ok;
    int bits;
  } cases[] = {
      {"10.0.0.0/24", true, 24}, {"10.0.0.1/32", true, 32}, {"0.0.0.0/0", true, 0},
      {"fd00::/64", true, 64},   {"::/128", true, 128},     {"10.0.0.0/33", false, 0},
      {"10.0.0.0/024", false, 0}, {"10.0.0.0/", false, 0},  {"10.0.0.0/+8", false, 0},
      {"10.0.0.0", false, 0},    {"fe80::1%eth0/64", false, 0}, {"fd00::/129", false, 0},
      {"10.0.0.0/24/8", false, 0},
  };
  for (const auto& c : cases) {
    const auto p = ParsePrefix(c.in);
    EXPECT_EQ(p.has_value(), c.ok) << c.in;
    if (p) {
      EXPECT_EQ(p->bits, c.bits) << c.in;
    }
  }
}

}  // namespace
}  // namespace qmesh::base
