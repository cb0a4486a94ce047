/*
 * Checks how addresses become masks and which netsh commands SetupInterface issues, in what order,
 * and which failures it survives. A CommandLog stands in for the runner, so nothing on the system
 * is changed: it keeps each command and can be told to fail some of them. The last test uses the
 * system's own runner with harmless shell commands to check the wording of its errors.
 */
#include "client/internal/tunnel/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::tunnel {
namespace {

using Args = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every command; fails those whose arguments contain `fail_on`.
struct CommandLog {
  // Each entry starts with the program name, so the arguments begin at index 1.
  std::vector<Args> calls;
  // Matched as a part of any argument, so "mtu=" is enough to hit the MTU command. Empty fails
  // nothing.
  std::string fail_on;
  // What SetupInterface is handed.
  const CommandRunner run = [this](const std::string& name, const Args& args) -> Status {
    // Recorded before the failure check, so failed commands are in calls too. The function holds a
    // pointer to its CommandLog, so the log has to stay in place and not be copied.
    Args all{name};
    all.insert(all.end(), args.begin(), args.end());
    calls.push_back(all);
    for (const auto& a : args) {
      if (!fail_on.empty() && a.find(fail_on) != std::string::npos) return Fail("exit status 1");
    }
    return Ok();
  };
  std::vector<std::string> RoutePrefixes() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // For a route, index 4 is "route" and index 5 the prefix. The size check keeps shorter
      // commands from being read past their end.
      if (c.size() > 5 && c[4] == "route") out.push_back(c[5]);
    }
    return out;
  }
};

TEST(AddressAndMask, FromPrefixLength) {
  // The rows /0 and /32 are the ends of the allowed range, and /33 is the first length beyond it.
  // An address without a slash is accepted as /24, but one with a slash and nothing after it is
  // refused.
  struct Case {
    const char* address;
    const char* ip;
    const char* mask;  // nullptr: refused
  } cases[] = {
      {"10.0.0.2/24", "10.0.0.2", "255.255.255.0"}, {"10.0.0.2/32", "10.0.0.2", "255.255.255.255"},
      {"10.0.0.2/16", "10.0.0.2", "255.255.0.0"},   {"10.0.0.2/8", "10.0.0.2", "255.0.0.0"},
      {"10.0.0.2/20", "10.0.0.2", "255.255.240.0"}, {"10.0.0.2/30", "10.0.0.2", "255.255.255.252"},
      {"10.0.0.2/0", "10.0.0.2", "0.0.0.0"},        {"10.0.0.2/1", "10.0.0.2", "128.0.0.0"},
      {"10.0.0.2", "10.0.0.2", "255.255.255.0"},    {"10.0.0.2/33", "", nullptr},
      {"10.0.0.2/128", "", nullptr},                {"10.0.0.2/", "", nullptr},
      {"10.0.0.2/-1", "", nullptr},                 {"10.0.0.2/24x", "", nullptr},
  };
  for (const auto& c : cases) {
    auto got = AddressAndMask(c.address);
    if (c.mask == nullptr) {
      ASSERT_FALSE(got.has_value()) << c.address;
      EXPECT_THAT(got.error().message(), HasSubstr("invalid prefix length")) << c.address;
    } else {
      ASSERT_TRUE(got.has_value()) << c.address;
      EXPECT_EQ(got->first, c.ip) << c.address;
      EXPECT_EQ(got->second, c.mask) << c.address;
    }
  }
}

TEST(SetupInterface, CommandsInOrder) {
  CommandLog log;
  ASSERT_TRUE(
      SetupInterface("utun", "10.0.0.2/24", " 10.0.0.0/24 ,, 10.0.0.2/32 , 10.0.0.25/32,192.168.1.0/24 ", log.run));
  EXPECT_THAT(log.calls,
              ElementsAre(Args{"netsh", "interface", "ip", "set", "address", "utun", "static", "10.0.0.2", "255.255.255.0"},
                          Args{"netsh", "interface", "ipv4", "set", "subinterface", "utun", "mtu=1420", "store=active"},
                          Args{"netsh", "interface", "ipv4", "add", "route", "prefix=10.0.0.0/24", "interface=utun",
                               "nexthop=10.0.0.2", "store=active"},
                          Args{"netsh", "interface", "ipv4", "add", "route", "prefix=10.0.0.25/32", "interface=utun",
                               "nexthop=10.0.0.2", "store=active"},
                          Args{"netsh", "interface", "ipv4", "add", "route", "prefix=192.168.1.0/24", "interface=utun",
                               "nexthop=10.0.0.2", "store=active"}));
}

TEST(SetupInterface, OnlyTheOwnHostRouteIsSkipped) {
  struct Case {
    const char* address;
    const char* allowed;
    std::vector<std::string> routed;
  } cases[] = {
      // A shared text prefix is not the same address.
      {"10.0.0.1", "10.0.0.1/32,10.0.0.10/32,10.0.0.123/32,10.0.0.0/24",
       {"prefix=10.0.0.10/32", "prefix=10.0.0.123/32", "prefix=10.0.0.0/24"}},
      {"10.0.0.1/24", "10.0.0.1/24,10.0.0.1/32", {"prefix=10.0.0.1/24"}},
      // IPv6 goes to the IPv4 command like any other entry (and fails there).
      {"10.0.0.1", "fd00::/64", {"prefix=fd00::/64"}},
      {"10.0.0.1", "", {}},
  };
  for (const auto& c : cases) {
    // A new log for every row, so routes from an earlier row can't slip into the comparison.
    CommandLog log;
    ASSERT_TRUE(SetupInterface("utun", c.address, c.allowed, log.run)) << c.address << " " << c.allowed;
    EXPECT_EQ(log.RoutePrefixes(), c.routed) << c.address << " " << c.allowed;
  }
}

TEST(SetupInterface, OnlyTheAddressFailureIsFatal) {
  {
    CommandLog log;
    // Only the address command has this argument.
    log.fail_on = "static";
    auto st = SetupInterface("utun", "10.0.0.2/24", "10.0.0.0/24", log.run);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "setting interface address: exit status 1");
    // A single call shows that neither the MTU nor the route was tried after the failure.
    EXPECT_EQ(log.calls.size(), 1u);
  }
  {
    CommandLog log;
    base::CapturedLog captured;
    log.fail_on = "mtu=";
    // The MTU command fails and one entry has no slash, yet the setup succeeds. The bad entry is
    // turned down before the runner is called, so it shows up in the log but not among the routes.
    ASSERT_TRUE(SetupInterface("utun", "10.0.0.2/24", "10.0.0.0/24,bad-entry,10.9.0.0/16", log.run));
    EXPECT_TRUE(captured.Contains("[tunnel] Warning: set MTU=1420 on utun failed: exit status 1"));
    EXPECT_TRUE(captured.Contains("[tunnel] Warning: add route bad-entry via utun failed: invalid CIDR \"bad-entry\""));
    // The entry after a failing one is still routed.
    EXPECT_EQ(log.RoutePrefixes(), (std::vector<std::string>{"prefix=10.0.0.0/24", "prefix=10.9.0.0/16"}));
  }
  {
    CommandLog log;
    base::CapturedLog captured;
    log.fail_on = "prefix=10.0.0.0/24";
    ASSERT_TRUE(SetupInterface("utun", "10.0.0.2/24", "10.0.0.0/24,10.9.0.0/16", log.run));
    EXPECT_TRUE(captured.Contains("[tunnel] Warning: add route 10.0.0.0/24 via utun failed: exit status 1"));
    // Both routes are counted, the failed one included, since the log keeps a command before
    // failing it.
    EXPECT_EQ(log.RoutePrefixes().size(), 2u);
  }
  {
    CommandLog log;
    // A length of 40 is refused while the address is being split, so no command runs at all.
    auto st = SetupInterface("utun", "10.0.0.2/40", "10.0.0.0/24", log.run);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(log.calls.empty());
  }
}

TEST(RunCommand, WordsFailuresWithOutputAndStatus) {
  const CommandRunner runCommand = SystemPlatform().runCommand;
  // The error is made of the command line joined by spaces, the output with its outer spaces
  // trimmed, and the exit status.
  auto st = runCommand("sh", {"-c", "echo '  no such thing  '; exit 3"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sh -c echo '  no such thing  '; exit 3: no such thing (exit status 3)");
  EXPECT_TRUE(runCommand("true", {}));
  auto missing = runCommand("qmesh-no-such-program", {"a"});
  ASSERT_FALSE(missing.has_value());
  // A program that can't be started has no output, so nothing stands between the colon and the
  // bracket, which leaves the two spaces.
  EXPECT_THAT(missing.error().message(), HasSubstr("qmesh-no-such-program a:  (exec: \"qmesh-no-such-program\""));
}

}  // namespace
}  // namespace qmesh::tunnel
