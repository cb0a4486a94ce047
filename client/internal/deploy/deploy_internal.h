// Pieces of the deploy package that its tests reach directly.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/deploy/deploy.h"

namespace qmesh::deploy {

// The probe's fixed command texts.
namespace probecmd {
inline constexpr std::string_view kModel = "cat /tmp/sysinfo/model 2>/dev/null || uname -m";
inline constexpr std::string_view kFirmware =
    "cat /etc/openwrt_release 2>/dev/null | grep DISTRIB_DESCRIPTION | cut -d\"'\" -f2";
inline constexpr std::string_view kKernel = "uname -r";
inline constexpr std::string_view kLanIP =
    "uci get network.lan.ipaddr 2>/dev/null || ip -4 addr show br-lan 2>/dev/null | grep -oP 'inet \\K[^/]+'";
inline constexpr std::string_view kDefaultGW = "ip route show default 2>/dev/null | head -1 | awk '{print $3}'";
inline constexpr std::string_view kUptime = "uptime | sed 's/.*up //' | sed 's/,.*//'";
inline constexpr std::string_view kHasWireGuard = "which wg 2>/dev/null && echo yes || echo no";
inline constexpr std::string_view kWgStatus = "wg show 2>/dev/null | head -1";
inline constexpr std::string_view kHasInternet = "ping -c1 -W2 1.1.1.1 >/dev/null 2>&1 && echo yes || echo no";
inline constexpr std::string_view kWANNames =
    "uci show network 2>/dev/null | grep '=interface' | grep -v loopback | grep -v lan | cut -d. -f2 | cut -d= -f1";
inline constexpr std::string_view kWiFiScan = "iwinfo wlan0 scan 2>/dev/null || iwinfo radio0 scan 2>/dev/null";
std::string Proto(std::string_view name);
std::string Metric(std::string_view name);
std::string DefaultRoute(std::string_view name);
std::string IPv4(std::string_view name);
std::string Up(std::string_view name);
}  // namespace probecmd

// The WAN interface names of the names command's output.
std::vector<std::string> ParseWANNames(std::string_view output);
// One WAN interface from its answers (each already trimmed, empty on failure).
WANInfo MakeWANInfo(std::string name, std::string proto, std::string metric, std::string_view defaultroute,
                    std::string ip, std::string_view up);

// At most this much of a script is taken.
inline constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;

}  // namespace qmesh::deploy
