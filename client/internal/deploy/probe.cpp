/*
 * Asks a router over SSH for its model, firmware, addresses, uplinks and nearby Wi-Fi networks,
 * one shell command per fact, and turns the text answers into a ProbeResult. Probe checks the
 * local subnet, connects, then runs the commands one after another on the same connection. The WAN
 * names must be read before the per-interface commands, which are built from them. A command that
 * fails leaves its field empty or false and the probe goes on; errors come from the subnet check
 * and the connection.
 */
#include <iostream>

#include <fmt/format.h>

#include "base/strings.h"
#include "client/internal/deploy/deploy_internal.h"

namespace qmesh::deploy {

namespace probecmd {
// uci exits with an error for an option that is not set, so an absent value reaches the caller as
// an empty string.
std::string Proto(std::string_view n) { return fmt::format("uci get network.{}.proto 2>/dev/null", n); }
std::string Metric(std::string_view n) { return fmt::format("uci get network.{}.metric 2>/dev/null", n); }
std::string DefaultRoute(std::string_view n) { return fmt::format("uci get network.{}.defaultroute 2>/dev/null", n); }
// The key contains a hyphen, so the path needs the quoted bracket form; [0] takes the first
// address if there are several.
std::string IPv4(std::string_view n) {
  return fmt::format("ifstatus {} 2>/dev/null | jsonfilter -e '@[\"ipv4-address\"][0].address' 2>/dev/null", n);
}
std::string Up(std::string_view n) { return fmt::format("ifstatus {} 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", n); }
}  // namespace probecmd

// Expects one name per line. Blank pieces are dropped, so "wan\n\nwwan\n" gives wan and wwan, and
// a lone line end gives an empty list.
std::vector<std::string> ParseWANNames(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& piece : base::Split(output, "\n")) {
    auto name = base::TrimSpace(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

WANInfo MakeWANInfo(std::string name, std::string proto, std::string metric, std::string_view defaultroute,
                    std::string ip, std::string_view up) {
  WANInfo w;
  w.Name = std::move(name);
  w.Proto = std::move(proto);
  w.Metric = std::move(metric);
  w.IP = std::move(ip);
  // An unset option arrives as an empty string and counts as a default route; a literal 0 turns it
  // off.
  w.DefaultRoute = defaultroute != "0";
  // An empty answer from a failed command counts as down.
  w.Up = up == "true";
  return w;
}

namespace {

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Leaves into unchanged when the label is absent or is the last field; if the label occurs twice,
// the later value wins.
void FieldAfter(const std::vector<std::string>& fields, std::string_view label, std::string& into) {
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == label) into = fields[i + 1];
  }
}

}  // namespace

// An ESSID line opens a network and the lines after it fill that network in, until the next ESSID
// line or the end of the output.
std::vector<WiFiNet> ParseWiFiScan(std::string_view output) {
  std::vector<WiFiNet> out;
  std::optional<WiFiNet> cur;
  auto finish = [&] {
    if (cur && !cur->SSID.empty() && cur->SSID != "unknown") out.push_back(*cur);
    cur.reset();
  };
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (auto at = line.find("ESSID:"); at != std::string_view::npos) {
      finish();
      cur.emplace();
      const size_t start = at + 6 + 1;  // the label and the blank after it
      // The line is trimmed, so a bare "ESSID:" ends before start, and substr would throw there.
      if (start <= line.size()) cur->SSID = TrimQuotes(line.substr(start));
      continue;
    }
    if (!cur) continue;
    if (line.find("Channel:") != std::string_view::npos || line.find("Signal:") != std::string_view::npos) {
      const auto fields = base::Fields(line);
      FieldAfter(fields, "Channel:", cur->Channel);
      FieldAfter(fields, "Signal:", cur->Signal);
    }
    if (auto at = line.find("Encryption:"); at != std::string_view::npos) {
      // The value may hold blanks, as in "WPA2 PSK (CCMP)", so the rest of the line is kept
      // instead of one field.
      cur->Encryption = base::TrimSpaceCopy(line.substr(at + 11));
    }
  }
  // The last network has no ESSID line after it to push it out.
  finish();
  return out;
}

namespace {

// One probe command in its own session: the trimmed output, or empty when
// the command could not run or did not succeed.
std::string RunOne(platform::ssh::Connection& conn, std::string_view command, std::chrono::milliseconds limit) {
  auto r = conn.Exec(std::string(command), limit);
  // Output printed before a non-zero exit is dropped too, so a partial answer is not shown as a
  // fact.
  if (!r || r->end.kind != platform::ssh::End::Kind::kStatus || r->end.status != 0) return "";
  return base::TrimSpaceCopy(r->output);
}

}  // namespace

Result<ProbeResult> Probe(const SSHParams& p) { return Probe(p, std::cout); }

Result<ProbeResult> Probe(const SSHParams& p, std::ostream& out, const Services& machine) {
  QM_CHECK(CheckLocalRouteTo(p.Host, machine));
  out << fmt::format("Connecting to {}@{}:{}...\n", p.User, p.Host, p.Port) << std::flush;
  QM_TRY(auto conn, Connect(p, [&](const std::string& line) { out << line << "\n" << std::flush; }, {}, machine));
  out << "SSH connected. Probing device...\n" << std::flush;

  const auto run = [&](std::string_view command) { return RunOne(*conn, command, machine.timing.command); };
  ProbeResult r;
  r.Model = run(probecmd::kModel);
  r.Firmware = run(probecmd::kFirmware);
  if (r.Firmware.empty()) r.Firmware = run(probecmd::kKernel);
  r.LanIP = run(probecmd::kLanIP);
  r.DefaultGW = run(probecmd::kDefaultGW);
  r.Uptime = run(probecmd::kUptime);
  r.HasWireGuard = run(probecmd::kHasWireGuard).find("yes") != std::string::npos;
  r.WgStatus = run(probecmd::kWgStatus);
  r.HasInternet = run(probecmd::kHasInternet).find("yes") != std::string::npos;
  for (auto& name : ParseWANNames(run(probecmd::kWANNames))) {
    std::string proto = run(probecmd::Proto(name));
    std::string metric = run(probecmd::Metric(name));
    std::string defroute = run(probecmd::DefaultRoute(name));
    std::string ip = run(probecmd::IPv4(name));
    std::string up = run(probecmd::Up(name));
    r.WANIfaces.push_back(MakeWANInfo(std::move(name), std::move(proto), std::move(metric), defroute, std::move(ip), up));
  }
  if (auto scan = run(probecmd::kWiFiScan); !scan.empty()) r.WiFiNets = ParseWiFiScan(scan);
  conn->Close();
  return r;
}

}  // namespace qmesh::deploy
