// Router deployment from the command line: the same-subnet check, the SSH
// connection rules shared by every flow to a router, the probe of a router's
// settings and the run of the control plane's setup script on its shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "platform/ssh/ssh.h"

namespace qmesh::deploy {

struct SSHParams {
  std::string Host;  // an IPv4 address or a host name
  int Port = 22;
  std::string User;
  std::string Password;   // never printed or logged
  std::string ScriptURL;
  std::string ScriptBody;  // a JSON document
  // The accepted host keys' file; "" for knownHostsPath().
  std::string KnownHosts;
  // The only authority the script's fetch trusts; "" for the system's store.
  std::string CAFile;
};

struct WANInfo {
  std::string Name, Proto, IP, Metric;
  bool Up = false;
  bool DefaultRoute = false;
  bool operator==(const WANInfo&) const = default;
};

struct WiFiNet {
  std::string SSID, Channel, Signal, Encryption;
  bool operator==(const WiFiNet&) const = default;
};

struct ProbeResult {
  std::string Model, Firmware, LanIP, DefaultGW;
  bool HasWireGuard = false;
  bool HasInternet = false;
  std::string WgStatus, Uptime;
  std::vector<WANInfo> WANIfaces;
  std::vector<WiFiNet> WiFiNets;
};

// One interface address with its network's prefix length.
struct InterfaceAddr {
  base::IPAddr addr;
  int prefix = 0;
};

// The machine's interface addresses.
Result<std::vector<InterfaceAddr>> SystemInterfaceAddrs();

// Every time value of the SSH flows.
struct Timing {
  std::chrono::milliseconds dial{10000};       // the TCP connection
  std::chrono::milliseconds handshake{20000};  // key exchange and login
  std::chrono::milliseconds command{20000};    // each probe command
  std::chrono::milliseconds retry_wait{2000};  // between attempts
  std::chrono::milliseconds fetch{30000};      // the script fetch
};
inline constexpr Timing kDefaultTiming{};

// The file known_hosts in the folder .quillmesh of the user's home.
Result<std::string> UserKnownHostsPath();
// Sleeps on the calling thread.
void SleepFor(std::chrono::milliseconds d);

// What the subnet check and the SSH flows use of this machine, and their
// times. The defaults are the program's; tests hand in their own.
struct Services {
  std::function<Result<std::vector<InterfaceAddr>>()> interfaceAddrs = SystemInterfaceAddrs;
  std::function<void(std::chrono::milliseconds)> sleepFor = SleepFor;
  // Where the accepted host keys live unless the parameters name a file
  // (the service names the one in its data directory).
  std::function<Result<std::string>()> knownHostsPath = UserKnownHostsPath;
  Timing timing = kDefaultTiming;
};

// Nothing when `host` can be reached directly from this machine's LAN (or
// cannot be judged: a host name, IPv6, no listing, no IPv4 at all).
Status CheckLocalRouteTo(const std::string& host, const Services& machine = {});

// The machine's IPv4 addresses as address/prefix, in listing order; empty
// when the listing fails.
std::vector<std::string> LocalIPv4Subnets(const Services& machine = {});

// The SSH host keys accepted so far, one per dialled host and port, in a file
// of lines "[host]:port type base64" (mode 0600). Every look-up-and-record
// is one step under an exclusive lock on the file.
class KnownHostKeys {
 public:
  explicit KnownHostKeys(std::string path) : path_(std::move(path)) {}

  // The key recorded for the address, if any.
  Result<std::optional<platform::ssh::HostKey>> Lookup(const std::string& host, int port) const;
  // Records `key` when the address has none; passes when the recorded key is
  // the same; fails when it differs.
  Status Check(const std::string& host, int port, const platform::ssh::HostKey& key) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The connection rules: password login, the dial time, three attempts with
// `report` ("Connection attempt %d failed, retrying...") and the wait between
// them, host keys trusted on first use.
// Once `stop` is requested no further attempt is made.
Result<std::unique_ptr<platform::ssh::Connection>> Connect(const SSHParams& p,
                                                           const std::function<void(const std::string&)>& report,
                                                           std::stop_token stop = {}, const Services& machine = {});

// The networks of an iwinfo scan, in scan order.
std::vector<WiFiNet> ParseWiFiScan(std::string_view output);

// Cuts a stream into lines at "\n": a line split across reads comes out
// whole, lines longer than the limit are cut there, empty lines are dropped
// and a carriage return stays in its line.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineSplitter(size_t max_line = kMaxLine) : max_(max_line) {}
  void Feed(std::string_view chunk, const std::function<void(std::string_view)>& emit);
  // The unterminated rest, if any.
  void Finish(const std::function<void(std::string_view)>& emit);

 private:
  size_t max_;
  std::string carry_;
};

// The line by which a setup script says the router is changing its network:
// the command line finishes at once, the service notes it.
inline constexpr std::string_view kRestartLine = "Config applied. Restarting network";

// Reads the router's settings with the fixed probe commands.
Result<ProbeResult> Probe(const SSHParams& p, std::ostream& out, const Services& machine = {});
Result<ProbeResult> Probe(const SSHParams& p);

// Fetches the setup script, runs it on the router's shell and prints the
// router's output as it comes.
Status Run(const SSHParams& p, std::ostream& out, const Services& machine = {});
Status Run(const SSHParams& p);

// POSTs `body` ("{}" when empty) to the script URL; the answer is the script.
// `ca_file` as SSHParams::CAFile.
Result<std::string> fetchScript(const std::string& url, std::string_view body, const std::string& ca_file = {});

}  // namespace qmesh::deploy
