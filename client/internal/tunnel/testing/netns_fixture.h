// Test hosts for the tunnel engine, on the shared namespace support: our
// namespace and a peer namespace joined by veth, wireguard-go peers in the
// second one configured with wg, and the WireGuard implementations our side
// can run on.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/tunnel/tunnel.h"
#include "tests/support/netns.h"

namespace qmesh::tunnel::testing {

using testsupport::CommandResult;
using testsupport::NsProcess;

struct KeyPair {
  std::string priv;
  std::string pub;
};
KeyPair GenKey();

// Runs argv in the calling thread's namespace; a failure fails the test.
CommandResult Must(const std::vector<std::string>& argv);

// Starts argv in the calling thread's namespace.
std::unique_ptr<NsProcess> Spawn(const std::vector<std::string>& argv);

class Hosts {
 public:
  // Null, with the reason in `why`, only when the machine lacks namespaces,
  // TUN or wireguard-go.
  static std::unique_ptr<Hosts> Create(std::string& why);
  ~Hosts();

  // The calling thread (and the threads and children it starts from now on)
  // enters our namespace; Leave goes back.
  void Enter();
  void Leave();

  // A wireguard-go interface in the peer namespace listening on `port`, with
  // `address` (CIDR) and one peer: ours.
  struct WgPeer {
    std::string ifname;
    KeyPair key;
    int port = 0;
  };
  WgPeer AddPeer(const std::string& address, int port, const std::string& our_pub, const std::string& our_allowed);
  // The peer namespace's address on the link, with a port.
  std::string PeerEndpoint(int port) const;
  CommandResult InPeer(const std::vector<std::string>& argv);
  std::unique_ptr<NsProcess> SpawnInPeer(const std::vector<std::string>& argv);
  // The peer namespace's name (for RunIn and NsProcess::Start).
  const std::string& PeerNs() const;
  // Waits (up to 10 s) until a TCP listener on `port` is up in the peer namespace.
  bool PeerListening(int port);

 private:
  Hosts() = default;
  std::unique_ptr<testsupport::NetnsPair> pair_;
  int saved_ns_ = -1;
  std::vector<std::unique_ptr<NsProcess>> procs_;
};

// The WireGuard implementations our side of a tunnel runs on: our own
// device and adapter, and wireguard-go as an independent reference.
enum class DeviceKind { Own, WireguardGo };
std::vector<DeviceKind> DeviceKinds();
std::string DeviceKindName(DeviceKind kind);
inline void PrintTo(DeviceKind kind, std::ostream* os) { *os << DeviceKindName(kind); }

// The platform a tunnel under test is started with: the system's, with the
// adapter and device of the given kind; for wireguard-go, a process that owns
// "utun" in the calling thread's namespace.
class DeviceUnderTest {
 public:
  explicit DeviceUnderTest(DeviceKind kind);

  const Platform& platform() const { return platform_; }

 private:
  Platform platform_;
};

// Pings once a second until an answer comes back or `tries` are spent.
bool Ping(const std::string& addr, int tries);

}  // namespace qmesh::tunnel::testing
