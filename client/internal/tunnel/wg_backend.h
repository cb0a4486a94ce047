// The tunnel backend over the userspace WireGuard device and the adapter.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/internal/tunnel/tunnel.h"
#include "platform/wintun/wintun.h"
#include "wireguard/device.h"

namespace qmesh::tunnel {

inline constexpr const char* kAdapterName = "utun";
inline constexpr const char* kTunnelType = "WireGuard";

class wgBackend final : public TunnelBackend, public StatsProvider {
 public:
  explicit wgBackend(Platform platform) : platform_(std::move(platform)) {}
  Status ApplyPeers(const std::string& server_pubkey, const std::string& server_endpoint,
                    const std::string& server_allowed_ips, const std::vector<Peer>& peers) override;
  Status Init(const Config& cfg) override;
  std::pair<std::string, bool> KernelIfname() const override { return {name, true}; }
  std::string Name() const override { return name; }
  Status Rekey(const std::string& private_key) override;
  void Stop() override;
  std::string VpnIP() const override { return vpnIP; }
  void Wait() override;
  Result<std::vector<PeerStats>> Stats() override;

 private:
  const Platform platform_;
  std::mutex mu;
  // Shared so that Stats can read outside the lock while Stop closes it.
  std::shared_ptr<wg::Device> dev;
  platform::wintun::Adapter* tunDev = nullptr;  // owned by dev
  std::string name;
  std::string vpnIP;
};

}  // namespace qmesh::tunnel
