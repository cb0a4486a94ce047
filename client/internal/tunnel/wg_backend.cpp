/*
 * Builds, changes and tears down one tunnel by sending configuration text to a WireGuard device
 * that sits on a virtual adapter. Init creates both, configures them and publishes them under the
 * mutex as its last step; from then on a non-null device means running. ApplyPeers and Rekey work
 * under that mutex, while Stats and Wait take their own reference and let go of it first. Stop
 * closes the device and the adapter and clears both pointers, after which the other calls report
 * or treat the tunnel as not running.
 */
#include "client/internal/tunnel/wg_backend.h"

#include "base/encoding.h"
#include "base/log.h"
#include "client/internal/tunnel/interface.h"
#include "client/internal/tunnel/ipc_config.h"

namespace qmesh::tunnel {

namespace {

const Error ErrDeviceNotRunning("device not running");

// The configuration text carries the private key; wipe it once applied.
Status SetAndWipe(wg::Device& dev, std::string& text) {
  // The result is held back so that the wipe happens on failure as well as on success.
  auto st = dev.IpcSet(text);
  base::SecureZero(text);
  return st;
}

}  // namespace

Status wgBackend::Init(const Config& cfg) {
  auto adapter = platform_.newAdapter(kAdapterName, kTunnelType, kTunnelMTU);
  if (!adapter) return Fail(Wrap(adapter.error(), "creating TUN device"));
  auto ifname = (*adapter)->Name();
  if (!ifname) {
    (*adapter)->Close();
    return Fail(Wrap(ifname.error(), "getting TUN name"));
  }
  base::Logf("[tunnel] Created TUN device: {}", *ifname);

  // The raw pointer is taken before ownership moves into the device, because the adapter must
  // still be reachable for closing it. It is valid only as long as the device lives.
  platform::wintun::Adapter* tun = adapter->get();
  const std::string prefix = "[wg/" + *ifname + "] ";
  auto device = platform_.newDevice(std::move(*adapter),
                                    [prefix](std::string_view line) { base::LogLine(prefix + std::string(line)); });
  if (!device) return Fail(Wrap(device.error(), "creating WireGuard device"));
  std::shared_ptr<wg::Device> d = std::move(*device);
  // Used by each failure after this point. The device goes first, and d still owns the adapter
  // while tun is closed.
  auto close_both = [&] {
    d->Close();
    tun->Close();
  };

  auto text = FullConfigText(cfg, platform_.lookupHost);
  if (!text) {
    close_both();
    return Fail(Wrap(text.error(), "building IPC config"));
  }
  if (auto st = SetAndWipe(*d, *text); !st) {
    close_both();
    return Fail(Wrap(st.error(), "configuring WireGuard"));
  }
  if (auto st = d->Up(); !st) {
    close_both();
    return Fail(Wrap(st.error(), "bringing up WireGuard"));
  }
  // Addresses and routes come last, when the device is already configured and up.
  if (auto st = SetupInterface(*ifname, cfg.Address, cfg.AllowedIPs, platform_.runCommand); !st) {
    close_both();
    return Fail(Wrap(st.error(), "configuring interface"));
  }

  std::lock_guard lock(mu);
  dev = std::move(d);
  tunDev = tun;
  name = *ifname;
  vpnIP = cfg.Address.substr(0, cfg.Address.find('/'));
  base::Logf("[tunnel] Quillmesh tunnel up on {} (VPN IP: {})", name, vpnIP);
  return Ok();
}

Status wgBackend::ApplyPeers(const std::string& server_pubkey, const std::string& server_endpoint,
                             const std::string& server_allowed_ips, const std::vector<Peer>& peers) {
  std::lock_guard lock(mu);
  if (!dev) return Fail(ErrDeviceNotRunning);
  // Endpoint names are resolved with the mutex held, so a slow lookup also delays Rekey and Stop.
  QM_TRY(std::string text, PeersText(server_pubkey, server_endpoint, server_allowed_ips, peers, true, platform_.lookupHost));
  if (auto st = dev->IpcSet(text); !st) return Fail(Wrap(st.error(), "IpcSet (peers)"));
  base::Logf("[tunnel] Applied peer set to {}: 1 server + {} direct", name, peers.size());
  return Ok();
}

Status wgBackend::Rekey(const std::string& private_key) {
  std::lock_guard lock(mu);
  if (!dev) return Fail(ErrDeviceNotRunning);
  auto hex = KeyToHex(private_key);
  if (!hex) return Fail(Wrap(hex.error(), "invalid private key"));
  std::string text = "private_key=" + *hex + "\n";
  // The key now sits in the text as well, so this copy is wiped here and the text by SetAndWipe.
  base::SecureZero(*hex);
  if (auto st = SetAndWipe(*dev, text); !st) return Fail(Wrap(st.error(), "IPC set failed"));
  base::Logf("[tunnel] Rekeyed {} in-place (no reconnect)", name);
  return Ok();
}

Result<std::vector<PeerStats>> wgBackend::Stats() {
  std::shared_ptr<wg::Device> d;
  {
    std::lock_guard lock(mu);
    d = dev;
  }
  if (!d) return Fail(ErrDeviceNotRunning);
  auto text = d->IpcGet();
  if (!text) return Fail(Wrap(text.error(), "IpcGet"));
  auto stats = ParseStats(*text);
  base::SecureZero(*text);  // holds the private key
  return stats;
}

void wgBackend::Stop() {
  std::lock_guard lock(mu);
  if (dev) dev->Close();
  if (tunDev) tunDev->Close();
  // Cleared before the device reference is dropped, since the adapter may be destroyed with the
  // device.
  tunDev = nullptr;
  dev.reset();
  base::Logf("[tunnel] Stopped tunnel {}", name);
}

void wgBackend::Wait() {
  std::shared_ptr<wg::Device> d;
  {
    std::lock_guard lock(mu);
    // Waiting on a private reference leaves the mutex free; if it were held here, Stop could never
    // get in to end the wait.
    d = dev;
  }
  if (d) d->Wait();
}

}  // namespace qmesh::tunnel
