// Test hosts for the tunnel engine: two network namespaces joined by a veth
// pair (198.18.1.1 ours, 198.18.1.2 the peer's), wireguard-go peers in the
// second one configured with wg, and a stand-in for our own WireGuard device
// that drives a wireguard-go process through its configuration socket.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/exec/exec.h"

namespace qmesh::tunnel::testing {

// A child process, stopped by its pid.
class Proc {
 public:
  Proc() = default;
  explicit Proc(pid_t pid) : pid_(pid) {}
  Proc(Proc&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Proc& operator=(Proc&& o) noexcept;
  ~Proc() { Stop(); }
  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after 2 s; reaps it.
  void Stop();
  // Waits for the exit (up to `ms`); the exit status, or -1.
  int Wait(int ms);

 private:
  pid_t pid_ = -1;
};

// Output to /dev/null; the environment is ours plus `env`.
Result<Proc> Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

struct KeyPair {
  std::string priv;
  std::string pub;
};
KeyPair GenKey();

// Runs a command and fails the calling test's expectations when it fails.
platform::exec::Outcome Must(const std::vector<std::string>& argv);

class NetnsPair {
 public:
  // Skips (returns nullopt and sets `why`) only when the machine lacks
  // namespaces, TUN or wireguard-go.
  static std::unique_ptr<NetnsPair> Create(std::string& why);
  ~NetnsPair();

  // The calling thread (and the threads and children it starts from now on)
  // enters our namespace; Leave goes back.
  void Enter();
  void Leave();

  // A wireguard-go interface in the peer namespace listening on `port`, with
  // `address` (CIDR) and one peer: ours.
  struct WgPeer {
    std::string ifname;
    KeyPair key;
    int port;
  };
  WgPeer AddPeer(const std::string& address, int port, const std::string& our_pub, const std::string& our_allowed);
  // Runs argv inside the peer namespace.
  platform::exec::Outcome InPeer(const std::vector<std::string>& argv);
  // Starts argv inside the peer namespace.
  Proc SpawnInPeer(const std::vector<std::string>& argv);

  const std::string& ours() const { return ours_; }
  const std::string& peer() const { return peer_; }

 private:
  NetnsPair() = default;
  std::string ours_, peer_;
  int saved_ns_ = -1;
  int peers_ = 0;
  std::vector<Proc> procs_;
};

// The WireGuard implementations our side of a tunnel runs on: our own
// device and adapter, and wireguard-go as an independent reference.
enum class DeviceKind { Own, WireguardGo };
// Own only when this build has it.
std::vector<DeviceKind> DeviceKinds();
std::string DeviceKindName(DeviceKind kind);
inline void PrintTo(DeviceKind kind, std::ostream* os) { *os << DeviceKindName(kind); }

// While alive, the engine's adapter and device are of the given kind; for
// wireguard-go, a process that owns "utun" in the calling thread's namespace.
class DeviceUnderTest {
 public:
  explicit DeviceUnderTest(DeviceKind kind);
  ~DeviceUnderTest();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Pings once a second until one answer comes back or `tries` are spent.
bool Ping(const std::string& addr, int tries);

}  // namespace qmesh::tunnel::testing
