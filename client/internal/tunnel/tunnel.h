// One WireGuard tunnel per Start: a virtual adapter named "utun", a userspace
// WireGuard device over it configured through the text configuration
// protocol, and the adapter's address, MTU and routes set with netsh. The
// handle replaces peers and the private key in place, reads per-peer counters
// and tears the tunnel down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/internal/config/tunnel.h"
#include "platform/wintun/wintun.h"
#include "wireguard/device.h"

namespace qmesh::tunnel {

inline const Error ErrNotSupported("operation not supported by tunnel backend");

// A direct peer besides the server.
struct Peer {
  std::string PublicKey;   // standard Base64 of 32 bytes
  std::string Endpoint;    // host:port, or empty
  std::string AllowedIPs;  // comma-separated
  int KeepAlive = 0;       // seconds; 0 or less: none
};

// Start parameters of one tunnel.
struct Config {
  std::string SiteName;  // carried only
  std::string PrivateKey;
  std::string Address;  // 10.0.0.2 or 10.0.0.2/24
  std::string ServerPubkey;
  std::string Endpoint;
  std::string AllowedIPs;  // also the routes
  std::vector<Peer> Peers;
};

// The start parameters of a stored tunnel record: its own server peer and
// no further peers (the service and the standalone commands start it so).
Config StartConfigOf(const config::TunnelConfig& stored);

// One peer's counters as the device reports them.
struct PeerStats {
  std::string PublicKey;  // standard Base64
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t LastHandshakeUnix = 0;  // 0: no handshake yet
  std::string Endpoint;
  bool operator==(const PeerStats&) const = default;
};

// "publicKey", "rxBytes", "txBytes", "lastHandshakeUnix", "endpoint".
void to_json(nlohmann::ordered_json& j, const PeerStats& s);

class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;
  virtual Status ApplyPeers(const std::string& server_pubkey, const std::string& server_endpoint,
                            const std::string& server_allowed_ips, const std::vector<Peer>& peers) = 0;
  virtual Status Init(const Config& cfg) = 0;
  virtual std::pair<std::string, bool> KernelIfname() const = 0;
  virtual std::string Name() const = 0;
  virtual Status Rekey(const std::string& private_key) = 0;
  virtual void Stop() = 0;
  virtual std::string VpnIP() const = 0;
  virtual void Wait() = 0;
};

// Optional second interface of a backend.
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual Result<std::vector<PeerStats>> Stats() = 0;
};

// The handle Start returns. Shared by whoever holds the tunnel (the service's
// live-tunnel entry, its throughput poller).
class Tunnel final : public StatsProvider {
 public:
  explicit Tunnel(std::shared_ptr<TunnelBackend> backend) : backend_(std::move(backend)) {}

  Status ApplyPeers(const std::string& server_pubkey, const std::string& server_endpoint,
                    const std::string& server_allowed_ips, const std::vector<Peer>& peers) {
    return backend_->ApplyPeers(server_pubkey, server_endpoint, server_allowed_ips, peers);
  }
  std::pair<std::string, bool> KernelIfname() const { return backend_->KernelIfname(); }
  std::string Name() const { return backend_->Name(); }
  Status Rekey(const std::string& private_key) { return backend_->Rekey(private_key); }
  void Stop() { backend_->Stop(); }
  std::string VpnIP() const { return backend_->VpnIP(); }
  void Wait() { backend_->Wait(); }

  // The backend's counters; "Stats: operation not supported ..." when it
  // cannot report them.
  Result<std::vector<PeerStats>> Stats() override;
  bool SupportsStats() const;

 private:
  std::shared_ptr<TunnelBackend> backend_;
};

// Every netsh call goes through here (program name, arguments).
using CommandRunner = std::function<Status(const std::string& name, const std::vector<std::string>& args)>;
// Name resolution of endpoint hosts: the addresses in answer order, as text.
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
// Constructors of the adapter and the device.
using AdapterFactory = std::function<Result<std::unique_ptr<platform::wintun::Adapter>>(
    std::string_view name, std::string_view tunnel_type, int mtu)>;
using DeviceFactory = std::function<Result<std::unique_ptr<wg::Device>>(
    std::unique_ptr<platform::wintun::Adapter> adapter, wg::DeviceLogger logger)>;

// What a tunnel needs of the machine; every member is set.
struct Platform {
  CommandRunner runCommand;
  HostResolver lookupHost;
  AdapterFactory newAdapter;
  DeviceFactory newDevice;
};
// The real ones: runCommand runs the program and words a failure as
// "<name> <args joined>: <trimmed output> (<cause>)", lookupHost asks the
// system resolver, the adapter is a Wintun adapter and the device our own.
Platform SystemPlatform();

// Brings a tunnel up; on failure nothing of it is left behind.
Result<std::shared_ptr<Tunnel>> Start(const Config& cfg, const Platform& platform);

}  // namespace qmesh::tunnel
