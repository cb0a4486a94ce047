// Answers of an OpenWrt router to the probe's commands, keyed by the exact
// command texts, for the SSH router of sshrouter.h.
#pragma once

#include <map>
#include <string>

#include "tests/fakes/sshrouter.h"

namespace qmesh::tests {

// A router with two WAN interfaces (one up and routing, one down) and two
// Wi-Fi networks in range.
inline std::map<std::string, SSHRouter::Answer> OpenWrtFull() {
  return {
      {"cat /tmp/sysinfo/model 2>/dev/null || uname -m", {"TP-Link Archer C7 v5\n"}},
      {"cat /etc/openwrt_release 2>/dev/null | grep DISTRIB_DESCRIPTION | cut -d\"'\" -f2",
       {"OpenWrt 23.05.2 r23630-842932a63d\n"}},
      {"uname -r", {"5.15.137\n"}},
      {"uci get network.lan.ipaddr 2>/dev/null || ip -4 addr show br-lan 2>/dev/null | grep -oP 'inet \\K[^/]+'",
       {"192.168.1.1\n"}},
      {"ip route show default 2>/dev/null | head -1 | awk '{print $3}'", {"100.64.0.1\n"}},
      {"uptime | sed 's/.*up //' | sed 's/,.*//'", {"3 days\n"}},
      {"which wg 2>/dev/null && echo yes || echo no", {"/usr/bin/wg\nyes\n"}},
      {"wg show 2>/dev/null | head -1", {"interface: wg0\n"}},
      {"ping -c1 -W2 1.1.1.1 >/dev/null 2>&1 && echo yes || echo no", {"yes\n"}},
      {"uci show network 2>/dev/null | grep '=interface' | grep -v loopback | grep -v lan | cut -d. -f2 | cut -d= -f1",
       {"wan\nwwan\n"}},
      {"uci get network.wan.proto 2>/dev/null", {"dhcp\n"}},
      {"uci get network.wan.metric 2>/dev/null", {"10\n"}},
      {"uci get network.wan.defaultroute 2>/dev/null", {"", 1}},
      {"ifstatus wan 2>/dev/null | jsonfilter -e '@[\"ipv4-address\"][0].address' 2>/dev/null", {"100.64.0.7\n"}},
      {"ifstatus wan 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", {"true\n"}},
      {"uci get network.wwan.proto 2>/dev/null", {"dhcp\n"}},
      {"uci get network.wwan.metric 2>/dev/null", {"", 1}},
      {"uci get network.wwan.defaultroute 2>/dev/null", {"0\n"}},
      {"ifstatus wwan 2>/dev/null | jsonfilter -e '@[\"ipv4-address\"][0].address' 2>/dev/null", {""}},
      {"ifstatus wwan 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", {"false\n"}},
      {"iwinfo wlan0 scan 2>/dev/null || iwinfo radio0 scan 2>/dev/null",
       {"Cell 01 - Address: AA:BB:CC:DD:EE:01\n          ESSID: \"HomeNet\"\n          Mode: Master  Channel: 6\n"
        "          Signal: -45 dBm  Quality: 65/70\n          Encryption: WPA2 PSK (CCMP)\n\n"
        "Cell 02 - Address: AA:BB:CC:DD:EE:02\n          ESSID: \"Café\"\n          Mode: Master  Channel: 11\n"
        "          Signal: -80 dBm  Quality: 20/70\n          Encryption: none\n"}},
  };
}

}  // namespace qmesh::tests
