// devices probe and devices deploy: a router on this machine's LAN read and
// set up over SSH.
#include <ostream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/cmd/admin_internal.h"
#include "client/internal/api/api.h"
#include "client/internal/api/records.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::cmd {
namespace {

// Go's %-Ns: padded on the right to N characters (runes, not bytes).
std::string padRight(std::string_view s, size_t width) {
  // Text as long as the width or longer comes back whole, not cut: a 12-character name in a
  // 10-wide column pushes the rest of its row two places right.
  std::string out(s);
  // Counting runes keeps the columns straight for non-ASCII names: "Café" is 5 bytes but 4 runes,
  // so at width 30 it gets 26 spaces, not 25.
  for (size_t n = base::RuneCount(s); n < width; ++n) out += ' ';
  return out;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The login data both commands settle on before any password is asked for. Port 22 stands unless
// sshTarget finds a nonzero one.
struct Target {
  std::string host, user;
  int port = 22;
};

// Where to reach the device: flags first, then its stored settings. A stored
// port of 0 is taken as unset by both commands.
Target sshTarget(Invocation& inv, const api::Device& d) {
  // Host, user and port are settled independently, so a host from a flag can go with a stored user
  // and the default port.
  Target t;
  if (auto v = inv.String("ssh-host"); !v.empty()) t.host = v;
  else if (d.SSHHost) t.host = *d.SSHHost;
  else if (d.LanIP) t.host = *d.LanIP;
  else t.host = "192.168.1.1";
  if (auto v = inv.String("ssh-user"); !v.empty()) t.user = v;
  else if (d.SSHUser) t.user = *d.SSHUser;
  else t.user = "root";
  // The flag's default is "0", so 0 here means it was not given. With the flag at 0 and 2222
  // stored the port is 2222; with both 0 it stays 22.
  if (auto v = inv.Int("ssh-port"); v != 0) t.port = static_cast<int>(v);
  else if (d.SSHPort && *d.SSHPort != 0) t.port = static_cast<int>(*d.SSHPort);
  return t;
}

// Takes an id that resolveID has already worked out. A failed request and an answer that does not
// decode both come back as the error.
Result<api::Device> fetchDevice(AdminClient& c, const std::string& id) {
  QM_TRY(const std::string answer, c.Do("GET", idPath("devices", id), nullptr));
  return api::DecodeDevice(answer);
}

void printProbeReport(std::ostream& out, const deploy::ProbeResult& r, const std::string& arg, const Target& t,
                      const api::Device& d) {
  out << "\n=== Device Info ===\n"
      << fmt::format("  Model:      {}\n", r.Model) << fmt::format("  Firmware:   {}\n", r.Firmware)
      << fmt::format("  Uptime:     {}\n", r.Uptime) << fmt::format("  WireGuard:  {}\n", boolText(r.HasWireGuard))
      << fmt::format("  Internet:   {}\n", boolText(r.HasInternet));
  // The WireGuard status, the WAN list and the WiFi list are printed only when the probe returned
  // something for them, so no empty headings appear.
  if (!r.WgStatus.empty()) out << fmt::format("  WG status:  {}\n", r.WgStatus);
  out << "\n=== Network ===\n" << fmt::format("  LAN IP:     {}\n", r.LanIP) << fmt::format("  Gateway:    {}\n", r.DefaultGW);
  if (!r.WANIfaces.empty()) {
    out << "  WAN interfaces:\n";
    for (const auto& w : r.WANIfaces) {
      // An empty IP or metric becomes "-" so that the column is not blank. The gw field prints the
      // DefaultRoute flag as true or false, not a gateway address.
      out << fmt::format("    {}  proto={}  ip={}  metric={}  gw={}  {}\n", padRight(w.Name, 10), padRight(w.Proto, 6),
                         padRight(w.IP.empty() ? "-" : w.IP, 15), padRight(w.Metric.empty() ? "-" : w.Metric, 4),
                         boolText(w.DefaultRoute), w.Up ? "up" : "down");
    }
  }
  if (!r.WiFiNets.empty()) {
    out << "\n=== WiFi Networks ===\n";
    for (const auto& n : r.WiFiNets) {
      out << fmt::format("  {}  ch={}  signal={}  {}\n", padRight(n.SSID, 30), padRight(n.Channel, 3),
                         padRight(n.Signal, 8), n.Encryption);
    }
  }
  // The suggested command repeats the device as the user typed it, not the resolved id, together
  // with the host that was just reached.
  out << "\nUse these values with 'devices deploy':\n" << fmt::format("  qmesh devices deploy {} --ssh-host {}", arg, t.host);
  if (!r.LanIP.empty() && (!d.LanIP || *d.LanIP != r.LanIP)) out << fmt::format(" --lan-ip {}", r.LanIP);
  out << "\n" << std::flush;
}

// The device is resolved and fetched before the password prompt, so a mistyped name fails without
// asking for a password.
Status runDevicesProbe(const Services& s, Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, resolveID(c, "/devices", inv.args[0]));
  QM_TRY(const api::Device d, fetchDevice(c, id));
  const Target t = sshTarget(inv, d);
  std::string password = inv.String("ssh-pass");
  if (password.empty()) {
    auto read = s.readPassword(inv.Out(), "SSH password: ");
    // Written before the read is checked, so that an error message also starts on a line of its
    // own.
    inv.Out() << "\n" << std::flush;
    if (!read) return Fail(Wrapf(read.error(), "failed to read password: {}", read.error()));
    password = std::move(*read);
  }
  // The two empty strings are the script URL and script body, which only a deploy fills in.
  auto probed = deploy::Probe(deploy::SSHParams{t.host, t.port, t.user, password, "", ""}, inv.Out());
  // Done before the result is looked at, so the failure return below comes after it as well.
  base::SecureZero(password);
  if (!probed) return Fail(probed.error());
  printProbeReport(inv.Out(), *probed, inv.args[0], t, d);
  return Ok();
}

// Works in a fixed order: device, target, password, agent token, then SSH. The token is requested
// only once a password is at hand, so a failed prompt leaves no token request behind.
Status runDevicesDeploy(const Services& s, Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, resolveID(c, "/devices", inv.args[0]));
  QM_TRY(const api::Device d, fetchDevice(c, id));
  const Target t = sshTarget(inv, d);
  std::string password = inv.String("ssh-pass");
  if (password.empty()) {
    auto read = s.readPassword(inv.Out(), fmt::format("SSH password for {}@{}: ", t.user, t.host));
    if (!read) return Fail(Wrapf(read.error(), "reading password: {}", read.error()));
    inv.Out() << "\n" << std::flush;
    password = std::move(*read);
  }

  base::Json network = base::Json::object();
  for (const auto& [flag, key] : {std::pair{"lan-ip", "lanIp"}, std::pair{"wifi-ssid", "wifiSsid"},
                                  std::pair{"wifi-password", "wifiPassword"}, std::pair{"root-password", "rootPassword"}}) {
    if (const std::string v = inv.String(flag); !v.empty()) network[key] = v;
  }

  auto answer = c.Do("POST", idPath("devices", id, "/agent-token"), nullptr);
  if (!answer) {
    base::SecureZero(password);
    return Fail(answer.error());
  }
  auto token = api::DecodeAgentTokenResponse(*answer);
  // The raw answer holds the token too. It is wiped once decoded and before the result is checked,
  // which covers both outcomes.
  base::SecureZero(*answer);
  if (!token) {
    base::SecureZero(password);
    return Fail(token.error());
  }
  // The script URL must stay on the control plane: a path, so "@host" or
  // ".host" can never send the agent token elsewhere.
  if (!token->ScriptURL.starts_with("/")) {
    base::SecureZero(password);
    base::SecureZero(token->AgentToken);
    return Failf("invalid script URL from server: {}", base::GoQuote(token->ScriptURL));
  }
  base::Json body = base::Json::object();
  body["agent_token"] = token->AgentToken;
  // Without network flags the key is left out altogether rather than sent as an empty object.
  if (!network.empty()) body["networkConfig"] = network;

  // The script URL is the client's base URL followed by the path checked above; the JSON body
  // carries the token and the network settings.
  deploy::SSHParams p{t.host, t.port, t.user, password, c.BaseURL() + token->ScriptURL, body.dump()};
  p.CAFile = c.CAFile();
  base::SecureZero(token->AgentToken);
  base::SecureZero(password);
  // The status is kept, not returned at once, because the wipes and the record update below still
  // have to run.
  Status st = deploy::Run(p, inv.Out());
  base::SecureZero(p.Password);
  base::SecureZero(p.ScriptBody);

  if (const std::string lan = inv.String("lan-ip"); !lan.empty()) {
    // The device record spells this key lan_ip, while the deploy body above uses lanIp.
    const base::Json update{{"lan_ip", lan}};
    (void)c.Do("PUT", idPath("devices", id), &update);  // the deploy's own outcome is what the command reports
  }
  return st;
}

}  // namespace

// The lambdas hold `s` by reference, so the Services object must outlive the table.
void AddRouterBodies(BodyTable& bodies, const Services& s) {
  const std::vector<FlagDef> ssh_flags{
      textFlag("ssh-pass", "SSH password (prompted if not set)"),
      textFlag("ssh-user", "SSH user (overrides device setting)"),
      textFlag("ssh-host", "SSH host (overrides device setting)"),
      intFlag("ssh-port", "SSH port (overrides device setting)", "0"),
  };
  CommandBody& probe = bodies["devices probe"];
  probe.run = adminCommand(s, [&s](Invocation& inv, AdminClient& c) { return runDevicesProbe(s, inv, c); });
  probe.flags = ssh_flags;
  CommandBody& deploy = bodies["devices deploy"];
  deploy.run = adminCommand(s, [&s](Invocation& inv, AdminClient& c) { return runDevicesDeploy(s, inv, c); });
  deploy.flags = ssh_flags;
  // These names must match the strings runDevicesDeploy reads. The loop variable is a copy because
  // the elements of a braced list are const and could not be moved from.
  for (auto f : {textFlag("lan-ip", "Change device LAN IP during deploy"), textFlag("wifi-ssid", "Configure WiFi client WAN"),
                 textFlag("wifi-password", "WiFi password"), textFlag("root-password", "Change device root password")}) {
    deploy.flags.push_back(std::move(f));
  }
}

}  // namespace qmesh::cmd
