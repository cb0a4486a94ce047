// The netsh stand-in: its answers, and its effect on a real interface in a
// namespace of the test's own.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/exec/exec.h"
#include "tests/support/skip.h"

namespace {

namespace exec = qmesh::platform::exec;
using ::testing::HasSubstr;

// When the lookup finds nothing, the bare name is run, and the missing program shows as a failed
// case.
std::string Netsh() { return exec::LookPath("netsh").value_or("netsh"); }

TEST(Netsh, AnswersLikeWindows) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"advfirewall", "firewall", "delete", "rule", "name=Quillmesh-managed-utun-default-drop"},
       1, "\nNo rules match the specified criteria.\n\n"},
      {{"ADVFIREWALL", "Firewall", "delete", "rule", "Name=x"}, 1, "\nNo rules match the specified criteria.\n\n"},
      {{"interface", "teredo", "show"}, 1, "The following command was not found: interface teredo show.\n"},
      {{}, 1, "The following command was not found: .\n"},
      {{"interface", "ip", "set", "address", "utun", "static", "10.0.0.300", "255.255.255.0"}, 1,
       "Invalid address parameter (10.0.0.300).\n"},
      {{"interface", "ip", "set", "address", "utun", "static", "10.0.0.2", "255.0.255.0"}, 1,
       "Invalid mask parameter (255.0.255.0).\n"},
      {{"interface", "ip", "set", "address", "utun", "dhcp"}, 1, "The syntax supplied for this command is not valid.\n"},
      {{"interface", "ipv4", "set", "subinterface", "utun", "mtu=abc", "store=active"}, 1, "The parameter is incorrect.\n\n"},
      {{"interface", "ipv4", "add", "route", "prefix=fd00::/64", "interface=utun", "nexthop=10.0.0.2", "store=active"},
       1, "The parameter is incorrect.\n\n"},
      {{"interface", "ipv4", "add", "route", "prefix=10.0.0.0/24", "interface=qmesh-no-such", "nexthop=10.0.0.2",
        "store=active"},
       1, "Element not found.\n\n"},
  };
  for (const auto& c : cases) {
    const auto out = exec::CombinedOutput(Netsh(), c.args);
    EXPECT_EQ(out.exit_code, c.code) << out.output;
    EXPECT_EQ(out.output, c.output);
  }
}

TEST(Netsh, SetsAddressMtuAndRoutes) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "needs root for a network namespace";
  // The process id keeps test runs at the same time out of each other's namespace.
  const std::string ns = "qmnetsh" + std::to_string(::getpid());
  if (!exec::CombinedOutput("ip", {"netns", "add", ns}).ok()) QMESH_SKIP_MISSING() << "cannot create a network namespace";
  // Runs on each way out, including a failed ASSERT, which returns from the test early. It is set
  // up only once the namespace exists, and deleting that takes the TUN device with it.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { exec::CombinedOutput("ip", {"netns", "del", ns}); }
  } cleanup{ns};
  ASSERT_TRUE(exec::CombinedOutput("ip", {"-n", ns, "tuntap", "add", "dev", "utun", "mode", "tun"}).ok());
  auto in_ns = [&](std::vector<std::string> args) {
    // Netsh is started inside the namespace, and the ip commands it runs inherit that, so the
    // machine's own interfaces stay untouched.
    args.insert(args.begin(), {"netns", "exec", ns, Netsh()});
    return exec::CombinedOutput("ip", args);
  };
  auto show = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", ns});
    return exec::CombinedOutput("ip", args).output;
  };

  auto out = in_ns({"interface", "ip", "set", "address", "utun", "static", "198.18.5.2", "255.255.240.0"});
  ASSERT_TRUE(out.ok()) << out.output;
  // Static replaces the address set before.
  out = in_ns({"interface", "ip", "set", "address", "utun", "static", "198.18.7.2", "255.255.255.0"});
  ASSERT_TRUE(out.ok()) << out.output;
  const std::string addrs = show({"-4", "addr", "show", "dev", "utun"});
  EXPECT_THAT(addrs, HasSubstr("inet 198.18.7.2/24"));
  // Without the flush before the add, Linux would keep both addresses on the interface.
  EXPECT_THAT(addrs, ::testing::Not(HasSubstr("198.18.5.2")));
  // Setting the address must also bring the link up, because the kernel refuses routes through an
  // interface that is down.
  EXPECT_THAT(show({"link", "show", "dev", "utun"}), HasSubstr("UP"));

  out = in_ns({"interface", "ipv4", "set", "subinterface", "utun", "mtu=1420", "store=active"});
  EXPECT_EQ(out.output, "Ok.\n\n");
  EXPECT_THAT(show({"link", "show", "dev", "utun"}), HasSubstr("mtu 1420"));

  for (const char* prefix : {"198.18.7.0/24", "198.19.0.0/16", "198.18.9.77/32", "198.18.12.5/22"}) {
    out = in_ns({"interface", "ipv4", "add", "route", std::string("prefix=") + prefix, "interface=utun",
                 "nexthop=198.18.7.2", "store=active"});
    EXPECT_EQ(out.output, "Ok.\n\n") << prefix;
  }
  const std::string routes = show({"-4", "route", "show", "dev", "utun"});
  for (const char* want : {"198.18.7.0/24", "198.19.0.0/16", "198.18.9.77 ", "198.18.12.0/22"}) {
    EXPECT_THAT(routes, HasSubstr(want));
  }
}

}  // namespace
