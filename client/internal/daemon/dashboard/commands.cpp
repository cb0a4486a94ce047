/*
 * Carries out two dashboard commands against a router over SSH, probing it or running a setup
 * script on it, and reports to the page as WebSocket messages. Both turn the command into SSH
 * parameters, check the route to the host and dial, and a failure at any of these steps is sent as
 * an error message. A probe then asks its questions one after another on the caller's thread. A
 * deployment gives the connection to a second thread and waits on shared state for an exit, a
 * restart line or a stop.
 */
#include "client/internal/daemon/dashboard/commands.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/defaults.h"
#include "base/strings.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/dashboard/dashboard_internal.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::daemon::dashboard {

namespace ssh = platform::ssh;

namespace {

namespace cmdtext {
constexpr std::string_view kModel =
    "cat /tmp/sysinfo/model 2>/dev/null || uci get system.@system[0].hostname 2>/dev/null || hostname";
// Field 2 between single quotes is the value: `DISTRIB_DESCRIPTION='Foo 1'` gives `Foo 1`. Without
// the file the pipeline still exits 0 with no output, so the caller has to test for an empty
// answer.
constexpr std::string_view kFirmware =
    "cat /etc/openwrt_release 2>/dev/null | grep DISTRIB_DESCRIPTION | cut -d\"'\" -f2";
constexpr std::string_view kKernel = "uname -r";
constexpr std::string_view kArch = "uname -m";
constexpr std::string_view kLanIP = "uci get network.lan.ipaddr 2>/dev/null";
constexpr std::string_view kLanMask = "uci get network.lan.netmask 2>/dev/null";
constexpr std::string_view kBrLan = "ip -4 addr show br-lan 2>/dev/null | grep -oP 'inet \\K[^/]+'";
constexpr std::string_view kDefaultGW = "ip route show default 2>/dev/null | head -1 | awk '{print $3}'";
// Keeps what lies between "up " and the next comma: "up 3 days, 4:05, load average" gives "3
// days".
constexpr std::string_view kUptime = "uptime | sed 's/.*up //' | sed 's/,.*//'";
// Prints yes or no in either case and exits 0, so an empty answer means the command itself failed.
constexpr std::string_view kHasWireGuard =
    "([ -x /usr/bin/wg ] || lsmod 2>/dev/null | grep -q wireguard || [ -d /sys/module/wireguard ]) && echo yes || "
    "echo no";
// Awk fields 3 to 6 of "latest handshake: 1 minute, 5 seconds ago" are "1 minute, 5 seconds".
constexpr std::string_view kWgStatus =
    "wg show qmesh 2>/dev/null | grep 'latest handshake' | awk '{print $3, $4, $5, $6}'";
constexpr std::string_view kHasInternet = "ping -c1 -W2 8.8.8.8 >/dev/null 2>&1 && echo yes || echo no";
// Reduces `network.wan=interface` to `wan`: the first cut takes the part after the dot, the second
// the part before the equals sign.
constexpr std::string_view kWANNames =
    "uci show network 2>/dev/null | grep '=interface' | grep -v loopback | grep -v lan | cut -d. -f2 | cut -d= -f1";
constexpr std::string_view kWiFiScan = "iwinfo wlan0 scan 2>/dev/null || iwinfo radio0 scan 2>/dev/null";
}  // namespace cmdtext

// One probe command in its own session: the trimmed output, or empty when
// it could not run or did not succeed.
std::string RunOne(ssh::Connection& conn, std::string_view command) {
  auto r = conn.Exec(std::string(command), deploy::kDefaultTiming.command);
  if (!r || r->end.kind != ssh::End::Kind::kStatus || r->end.status != 0) return "";
  return base::TrimSpaceCopy(r->output);
}

deploy::SSHParams Params(const Bridge& bridge, const api::AgentCommand& c) {
  deploy::SSHParams p;
  p.KnownHosts = bridge.KnownHosts();
  p.CAFile = bridge.ControlPlaneCAFile();
  p.Host = c.TargetHost;
  p.Port = static_cast<int>(c.TargetPort);
  p.User = c.SSHUser;
  p.Password = c.SSHPass;
  p.ScriptURL = c.ScriptURL;
  // A command without a body sends an empty JSON object.
  p.ScriptBody = c.ScriptBody.value_or("{}");
  return p;
}

void Error(http::WebSocket& ws, std::string_view text) { sendMsg(ws, "error", "", "", 0, text, std::nullopt); }
void Out(http::WebSocket& ws, std::string_view line, std::string_view stream = "stdout") {
  sendMsg(ws, "output", stream, line, 0, "", std::nullopt);
}

// Prefers the wrapped cause, one level down, because the caller puts its own prefix in front.
std::string CauseText(const qmesh::Error& e) { return e.cause() ? e.cause()->message() : e.message(); }

// Tells the page about a failure itself, so callers just return. Progress lines go out on the
// stderr stream.
Result<std::unique_ptr<ssh::Connection>> Dial(http::WebSocket& ws, const deploy::SSHParams& p, std::stop_token stop) {
  auto conn = deploy::Connect(p, [&](const std::string& line) { Out(ws, line, "stderr"); }, stop);
  if (!conn) {
    Error(ws, fmt::format("SSH connection failed: {}", CauseText(conn.error())));
    return Fail(conn.error());
  }
  return conn;
}

}  // namespace

std::string MapArch(std::string_view m) {
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (m == "armv7l" || m == "armhf") return "arm";
  if (m == "x86_64" || m == "amd64") return "amd64";
  // `uname -m` can print `mips` on little-endian kernels as well, so both names map to the
  // little-endian build.
  if (m == "mips" || m == "mipsel") return "mipsle";
  return std::string(m);
}

// Reads an optional sign and the digits after it, ignoring the rest: "-62 dBm" gives -62, "+5"
// gives 5, "unknown" gives 0. It stops after 18 digits, whose largest value still fits in an
// int64_t, so the multiplication can't overflow.
int64_t LeadingInt(std::string_view f) {
  size_t i = 0;
  bool neg = false;
  if (i < f.size() && (f[i] == '-' || f[i] == '+')) neg = f[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9' && digits < 18; ++i, ++digits) v = v * 10 + (f[i] - '0');
  if (digits == 0) return 0;
  return neg ? -v : v;
}

// A question that fails leaves its field empty or false, and the probe goes on; only the route
// check and the dial end it early.
void probeDevice(const Bridge& bridge, const std::shared_ptr<http::WebSocket>& wsp, api::AgentCommand cmd,
                 std::stop_token stop) {
  auto& ws = *wsp;
  const auto p = Params(bridge, cmd);
  if (auto st = deploy::CheckLocalRouteTo(p.Host); !st) return Error(ws, st.error().message());
  Out(ws, fmt::format("Connecting to {}@{}:{}...", p.User, p.Host, p.Port));
  auto conn = Dial(ws, p, stop);
  if (!conn) return;
  Out(ws, "SSH connected. Probing device...");
  auto& router = **conn;
  // Once stopped, the commands left are not sent: the socket is gone.
  auto ask = [&](std::string_view command) { return stop.stop_requested() ? std::string() : RunOne(router, command); };
  api::ProbeResult r;
  r.Model = ask(cmdtext::kModel);
  r.Firmware = ask(cmdtext::kFirmware);
  if (r.Firmware.empty()) r.Firmware = ask(cmdtext::kKernel);
  r.Arch = MapArch(ask(cmdtext::kArch));
  r.LanIP = ask(cmdtext::kLanIP);
  r.LanMask = ask(cmdtext::kLanMask);
  // Falls back to the bridge's live address when the configuration holds none.
  if (r.LanIP.empty()) r.LanIP = ask(cmdtext::kBrLan);
  r.DefaultGw = ask(cmdtext::kDefaultGW);
  r.Uptime = ask(cmdtext::kUptime);
  r.HasWireguard = ask(cmdtext::kHasWireGuard).find("yes") != std::string::npos;
  r.WgStatus = ask(cmdtext::kWgStatus);
  r.HasInternet = ask(cmdtext::kHasInternet).find("yes") != std::string::npos;
  for (const auto& raw : base::Split(ask(cmdtext::kWANNames), "\n")) {
    const std::string name = base::TrimSpaceCopy(raw);
    // An empty answer can still split into an empty piece, and `qmesh` is the service's own
    // interface, not an uplink.
    if (name.empty() || name == "qmesh") continue;
    api::WANInfo w;
    w.Name = name;
    w.Proto = ask(fmt::format("uci get network.{}.proto 2>/dev/null", name));
    // Leaves before the remaining questions, since each one costs a round trip to the router.
    if (w.Proto == "wireguard") continue;
    w.Metric = ask(fmt::format("uci get network.{}.metric 2>/dev/null", name));
    // Only an explicit 0 turns this off; an unset option gives an empty answer and counts as true.
    w.DefaultRoute = ask(fmt::format("uci get network.{}.defaultroute 2>/dev/null", name)) != "0";
    w.IP = ask(fmt::format("ifstatus {} 2>/dev/null | jsonfilter -e '@[\"ipv4-address\"][0].address' 2>/dev/null",
                                 name));
    w.Gateway =
        ask(fmt::format("ifstatus {} 2>/dev/null | jsonfilter -e '@[\"route\"][0].nexthop' 2>/dev/null", name));
    w.Up = ask(fmt::format("ifstatus {} 2>/dev/null | jsonfilter -e '@.up' 2>/dev/null", name)) == "true";
    r.WANInterfaces.push_back(std::move(w));
  }
  for (const auto& n : deploy::ParseWiFiScan(ask(cmdtext::kWiFiScan))) {
    api::WiFiNet w;
    w.SSID = n.SSID;
    w.Channel = LeadingInt(n.Channel);
    w.Signal = LeadingInt(n.Signal);
    w.Encryption = n.Encryption;
    r.WiFiNetworks.push_back(std::move(w));
  }
  if (!r.HasWireguard) r.Warnings.push_back("WireGuard not detected on this device");
  if (!r.HasInternet) r.Warnings.push_back("Device has no internet access");
  const size_t wans = r.WANInterfaces.size(), wifis = r.WiFiNetworks.size();
  // After a stop the unanswered fields are blank, which would read as no WireGuard and no
  // internet, so nothing is sent.
  if (!stop.stop_requested()) {
    sendMsg(ws, "probe_result", "", "", 0, "", r);
    sendMsg(ws, "done", "", fmt::format("Probe complete. Found {} WAN interfaces, {} WiFi networks.", wans, wifis), 0,
            "", std::nullopt);
  }
  router.Close();
}

namespace {

// The shell's run, on a thread of its own so that the deployment can stop
// waiting for a router that went silent after its restart line. The thread
// is the deployment's: stopped and joined before the deployment returns.
struct ShellRun {
  // Guards `restart`, `finished` and `end`. Once the thread runs, `conn` and `shell` are used by
  // that thread alone and need no lock.
  std::mutex mu;
  std::condition_variable cv;
  bool restart = false, finished = false;
  // Three layers: unset while the shell runs, an error if the session broke, and an inner null if
  // it ended without reporting how.
  std::optional<Result<std::optional<ssh::End>>> end;
  std::unique_ptr<ssh::Connection> conn;
  std::unique_ptr<ssh::ShellSession> shell;
};

}  // namespace

// The script is fetched before dialling, so a refused or failed fetch never touches the router.
// The result comes from the shell's exit status when there is one, and otherwise from whether the
// restart line was seen.
void deployToDevice(const Bridge& bridge, const std::shared_ptr<http::WebSocket>& wsp, api::AgentCommand cmd,
                    std::stop_token stop) {
  auto& ws = *wsp;
  const auto p = Params(bridge, cmd);
  if (auto st = deploy::CheckLocalRouteTo(p.Host); !st) return Error(ws, st.error().message());
  Out(ws, fmt::format("Connecting to {}@{}:{}...", p.User, p.Host, p.Port));
  if (p.ScriptURL.empty()) return Error(ws, "No script URL provided");
  Out(ws, "Fetching setup script from Quillmesh...");
  // A page may name any address; only the control plane is asked, so the
  // service never posts to the local network on a page's behalf.
  if (!scriptURLAllowed(p.ScriptURL, bridge.ServerURL(), base::kDefaultControlPlaneDomain))
    return Error(ws, "Failed to fetch script: script URL is not an https address of the control plane");
  auto script = deploy::fetchScript(p.ScriptURL, p.ScriptBody, p.CAFile);
  if (!script) return Error(ws, fmt::format("Failed to fetch script: {}", script.error().message()));
  Out(ws, fmt::format("Script fetched ({} bytes)", script->size()));

  auto conn = Dial(ws, p, stop);
  if (!conn) return;
  Out(ws, "SSH connected. Running setup script...");
  auto shell = (*conn)->StartShell(deploy::kDefaultTiming.handshake);
  if (!shell) {
    std::string text = shell.error().message();
    // Capitalises a leading ASCII letter, as the text opens the message on the page.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return Error(ws, text);
  }

  auto run = std::make_shared<ShellRun>();
  run->conn = std::move(*conn);
  run->shell = std::move(*shell);
  // The added newline ends a last line that has none, and `exit` without a number returns the
  // status of the last command run, which becomes the deployment's code.
  std::jthread shell_task([run, wsp, input = *script + "\nexit\n"](std::stop_token shell_stop) {
    deploy::LineSplitter out_lines, err_lines;
    auto on_out = [&](std::string_view line) {
      Out(*wsp, line);
      if (line.find(deploy::kRestartLine) != std::string_view::npos) {
        std::lock_guard lk(run->mu);
        run->restart = true;
        run->cv.notify_all();
      }
    };
    auto on_err = [&](std::string_view line) { Out(*wsp, line, "stderr"); };
    auto end = run->shell->Run(
        input, [&](std::string_view chunk) { out_lines.Feed(chunk, on_out); return ssh::Flow::kContinue; },
        [&](std::string_view chunk) { err_lines.Feed(chunk, on_err); return ssh::Flow::kContinue; }, shell_stop);
    // Done before `finished` is set, so the last lines reach the page ahead of the "done" message
    // and a restart line among them still counts.
    out_lines.Finish(on_out);
    err_lines.Finish(on_err);
    run->shell.reset();
    run->conn->Close();
    std::lock_guard lk(run->mu);
    // Stored under the same lock as `finished`, so a waiter that sees `finished` can read `end`.
    run->end = std::move(end);
    run->finished = true;
    run->cv.notify_all();
  });
  // Declared after the task, so they go before it is joined.
  std::stop_callback forward(stop, [&] {
    // The thread has its own stop source, so the caller's stop has to be passed on. Taking `mu`
    // before notifying closes the gap between a waiter's check of the token and its sleep, where
    // the wake-up would be lost.
    shell_task.request_stop();
    std::lock_guard g(run->mu);
    run->cv.notify_all();
  });

  constexpr std::string_view kRestartDone = "Setup completed. SSH disconnected due to network config change.";
  // Taken after `forward` is registered, because a stop already requested runs the callback at
  // once and it needs `mu`. Declared later, it is also released before `forward`'s destructor,
  // which may wait for that callback.
  std::unique_lock lk(run->mu);
  run->cv.wait(lk, [&] { return run->finished || run->restart || stop.stop_requested(); });
  // Reached after a restart line: the shell gets `restart_wait` more to end with a real status.
  // `wait_for` returns false only if neither condition holds when the time is up.
  if (!run->finished && !stop.stop_requested() &&
      !run->cv.wait_for(lk, bridge.settings().restart_wait,
                        [&] { return run->finished || stop.stop_requested(); })) {
    lk.unlock();
    // The router went silent: its session is given up when the task is joined.
    return sendMsg(ws, "done", "", kRestartDone, 0, "", std::nullopt);
  }
  if (!run->finished) return;  // stopped: nobody is listening any more
  const bool restart = run->restart;
  auto end = std::move(*run->end);
  lk.unlock();
  // A real exit status wins even if the restart line was seen. Code 0 is success; code 3 is still
  // a "done" message, carrying 3 and "Setup failed with exit code 3".
  if (end && *end && (*end)->kind != ssh::End::Kind::kNeither) {
    const int code = (*end)->Code();
    if (code == 0) return sendMsg(ws, "done", "", "Setup completed successfully.", 0, "", std::nullopt);
    return sendMsg(ws, "done", "", fmt::format("Setup failed with exit code {}", code), code, "", std::nullopt);
  }
  // A session lost after the restart line counts as completed, since the script's network change
  // is expected to cut it.
  if (restart) return sendMsg(ws, "done", "", kRestartDone, 0, "", std::nullopt);
  const std::string cause = end ? std::string("wait: remote command exited without exit status or exit signal")
                                : end.error().message();
  Error(ws, fmt::format("Session error: {}", cause));
}

}  // namespace qmesh::daemon::dashboard
