// netsh for Linux: the interface forms the tunnel engine runs (address with
// mask, subinterface MTU, route with next hop), carried out with iproute2 on
// the named interface, and the legacy firewall rule deletion, which finds no
// rule here because none is ever created. Anything else is refused as netsh
// refuses an unknown command.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "platform/exec/exec.h"

namespace {

using qmesh::base::ToLower;
namespace exec = qmesh::platform::exec;

int Say(int code, const std::string& text) {
  std::fputs(text.c_str(), stdout);  // netsh writes its errors to standard output too
  return code;
}

int NotFound(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  return Say(1, fmt::format("The following command was not found: {}.\n", joined));
}

std::string IpTool() {
  if (auto p = exec::LookPath("ip")) return *p;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (exec::LookPath(p)) return p;
  }
  return "ip";
}

// Runs ip; on failure prints netsh's wording for the common causes.
bool Ip(const std::vector<std::string>& args, int& code) {
  const auto out = exec::CombinedOutput(IpTool(), args);
  if (out.ok()) return true;
  const std::string msg = out.output;
  if (msg.find("File exists") != std::string::npos) {
    code = Say(1, "The object already exists.\n\n");
  } else if (msg.find("Cannot find device") != std::string::npos || msg.find("does not exist") != std::string::npos) {
    code = Say(1, "Element not found.\n\n");
  } else {
    code = Say(1, fmt::format("{}\n", qmesh::base::TrimSpace(msg.empty() ? out.error->message() : msg)));
  }
  return false;
}

bool InterfaceExists(const std::string& name) {
  return exec::CombinedOutput(IpTool(), {"link", "show", "dev", name}).ok();
}

// "key=value" with the key matched case-insensitively, as netsh does.
std::optional<std::string> Param(const std::string& arg, std::string_view key) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos || ToLower(arg.substr(0, eq)) != key) return std::nullopt;
  return arg.substr(eq + 1);
}

std::optional<int> MaskBits(const std::string& mask) {
  const auto a = qmesh::base::ParseAddr(mask);
  if (!a || a->is6) return std::nullopt;
  const uint32_t m = (uint32_t{a->bytes[0]} << 24) | (uint32_t{a->bytes[1]} << 16) | (uint32_t{a->bytes[2]} << 8) |
                     a->bytes[3];
  int bits = 0;
  while (bits < 32 && (m & (uint32_t{1} << (31 - bits)))) ++bits;
  if (bits < 32 && (m << bits) != 0) return std::nullopt;  // not contiguous
  return bits;
}

// interface ip set address <name> static <address> <mask>
int SetAddress(const std::vector<std::string>& rest) {
  if (rest.size() != 4 || ToLower(rest[1]) != "static") return Say(1, "The syntax supplied for this command is not valid.\n");
  const std::string& name = rest[0];
  const auto addr = qmesh::base::ParseAddr(rest[2]);
  if (!addr || addr->is6) return Say(1, fmt::format("Invalid address parameter ({}).\n", rest[2]));
  const auto bits = MaskBits(rest[3]);
  if (!bits) return Say(1, fmt::format("Invalid mask parameter ({}).\n", rest[3]));
  if (!InterfaceExists(name)) return Say(1, "Element not found.\n\n");
  int code = 0;
  // Static replaces whatever IPv4 address the interface had.
  if (!Ip({"-4", "addr", "flush", "dev", name}, code)) return code;
  if (!Ip({"addr", "add", fmt::format("{}/{}", rest[2], *bits), "dev", name}, code)) return code;
  if (!Ip({"link", "set", "dev", name, "up"}, code)) return code;
  return 0;
}

// interface ipv4 set subinterface <name> mtu=<n> store=active
int SetSubinterface(const std::vector<std::string>& rest) {
  if (rest.empty()) return Say(1, "The syntax supplied for this command is not valid.\n");
  const std::string& name = rest[0];
  std::optional<std::string> mtu;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (auto v = Param(rest[i], "mtu")) {
      mtu = v;
    } else if (!Param(rest[i], "store")) {
      return Say(1, "The parameter is incorrect.\n\n");
    }
  }
  if (!mtu || mtu->empty() || mtu->find_first_not_of("0123456789") != std::string::npos || mtu->size() > 6) {
    return Say(1, "The parameter is incorrect.\n\n");
  }
  if (!InterfaceExists(name)) return Say(1, "Element not found.\n\n");
  int code = 0;
  if (!Ip({"link", "set", "dev", name, "mtu", *mtu}, code)) return code;
  return Say(0, "Ok.\n\n");
}

// interface ipv4 add route prefix=<p> interface=<name> nexthop=<addr> store=active
int AddRoute(const std::vector<std::string>& rest) {
  std::optional<std::string> prefix, ifname, nexthop;
  for (const auto& a : rest) {
    if (auto v = Param(a, "prefix")) {
      prefix = v;
    } else if (auto w = Param(a, "interface")) {
      ifname = w;
    } else if (auto n = Param(a, "nexthop")) {
      nexthop = n;
    } else if (!Param(a, "store") && !Param(a, "metric")) {
      return Say(1, "The parameter is incorrect.\n\n");
    }
  }
  if (!prefix || !ifname) return Say(1, "One or more essential parameters were not entered.\nVerify the required parameters, and reenter them.\n");
  auto p = qmesh::base::ParsePrefix(*prefix);
  if (!p || p->addr.is6) return Say(1, "The parameter is incorrect.\n\n");
  if (nexthop) {
    const auto h = qmesh::base::ParseAddr(*nexthop);
    if (!h || h->is6) return Say(1, "The parameter is incorrect.\n\n");
  }
  if (!InterfaceExists(*ifname)) return Say(1, "Element not found.\n\n");
  // The network part only: Windows keeps the prefix, Linux wants host bits clear.
  for (int i = 0; i < 32; ++i) {
    if (i >= p->bits) p->addr.bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  // A TUN interface has no link layer: the route names the interface and the
  // next hop (the tunnel's own address) adds nothing. Replace, because the
  // kernel already made the route of the address's own network.
  int code = 0;
  if (!Ip({"route", "replace", fmt::format("{}/{}", qmesh::base::FormatAddr(p->addr), p->bits), "dev", *ifname}, code)) {
    return code;
  }
  return Say(0, "Ok.\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> low;
  for (const auto& a : args) low.push_back(ToLower(a));
  auto starts = [&](std::initializer_list<const char*> words) {
    if (low.size() < words.size()) return false;
    size_t i = 0;
    for (const char* w : words) {
      if (low[i++] != w) return false;
    }
    return true;
  };
  auto tail = [&](size_t n) { return std::vector<std::string>(args.begin() + static_cast<long>(n), args.end()); };

  if (starts({"interface", "ip", "set", "address"}) || starts({"interface", "ipv4", "set", "address"})) {
    return SetAddress(tail(4));
  }
  if (starts({"interface", "ipv4", "set", "subinterface"}) || starts({"interface", "ip", "set", "subinterface"})) {
    return SetSubinterface(tail(4));
  }
  if (starts({"interface", "ipv4", "add", "route"}) || starts({"interface", "ip", "add", "route"})) {
    return AddRoute(tail(4));
  }
  if (starts({"advfirewall", "firewall", "delete", "rule"}) && args.size() >= 5 && Param(args[4], "name")) {
    return Say(1, "\nNo rules match the specified criteria.\n\n");
  }
  return NotFound(args);
}
