// The configuration protocol: "set" applies key=value lines in order (device
// keys first, then one block per public_key) and stops at the first bad line;
// "get" lists the device and every peer in the same key order as other
// implementations.
#include "wireguard/uapi.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/encoding.h"
#include "wireguard/device_impl.h"

namespace qmesh::wg {
namespace {

// Turns configuration text into device changes, and device state back into text. IpcSet walks the
// lines under the exclusive device lock: before the first public_key they go to device settings
// such as SetPrivateKey and SetListenPort, afterwards to ApplyPeerConfig for the current peer.
// Lines applied before a bad one stay applied. IpcGet needs only the shared lock, and both take a
// peer's own lock after the device lock. Failures wrap one of the Ipc error kinds, which IpcErrno
// maps to an errno number.
Error Invalid(std::string text) { return Error::Wrapping(ErrIpcInvalid, std::move(text)); }

template <typename T>
bool ParseUint(std::string_view v, T* out) {
  if (v.empty()) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  // The whole value must be a number that fits the type: for uint16_t, "65536" is out of range,
  // and "80x" stops before the end.
  return ec == std::errc() && end == v.data() + v.size();
}

bool ParseKey(std::string_view hex, uint8_t out[32]) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    // The end check catches a pair such as "1g", where parsing succeeds after one digit. A failure
    // can leave out partly written, so callers parse into a local key.
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return false;
  }
  return true;
}

std::string Hex(ByteView b) { return base::HexEncode(b.data(), b.size()); }

}  // namespace

int IpcErrno(const Error& err) {
  if (err.Is(ErrIpcInvalid)) return EINVAL;
  if (err.Is(ErrIpcProtocol)) return EPROTO;
  if (err.Is(ErrIpcIO)) return EIO;
  if (err.Is(ErrIpcPortInUse)) return EADDRINUSE;
  if (err.Is(ErrIpcNoDevice)) return ENODEV;
  return 0;
}

PeerPtr DeviceImpl::NewPeer(const PublicKey& pk) {
  auto peer = std::make_shared<Peer>(pk);
  // The shared secret is computed once per peer. Without a private key it waits until
  // SetPrivateKey fills it in for the existing peers.
  if (identity_.present) peer->keys.static_static_ok = Dh(identity_.private_key, pk, &peer->keys.static_static);
  peers_.push_back(peer);
  by_key_[pk] = peer;
  return peer;
}

void DeviceImpl::RemovePeer(const PeerPtr& peer) {
  allowed_ips_.RemoveValue(peer);
  {
    std::lock_guard lock(peer->mu);
    // Other threads may still hold a pointer to the peer, as TimerLoop does while sending, and can
    // read this flag under the peer's lock.
    peer->removed = true;
    peer->ZeroKeys(index_);
    peer->staged.clear();
    peer->timers = PeerTimers{};
  }
  by_key_.erase(peer->public_key);
  std::erase(peers_, peer);
}

void DeviceImpl::RemoveAllPeers() {
  // Iterates over a copy, because RemovePeer erases from peers_.
  auto all = peers_;
  for (const auto& p : all) RemovePeer(p);
}

Status DeviceImpl::SetPrivateKey(const Key& key) {
  // Setting the same key again changes nothing, so running sessions survive. With no key set, an
  // all-zero key counts as the same.
  if (identity_.present ? key == identity_.private_key : key.IsZero()) return Ok();
  // An all-zero key means "no key" and takes the identity away.
  identity_.present = !key.IsZero();
  identity_.private_key = key;
  identity_.public_key = identity_.present ? PublicFromPrivate(key) : PublicKey{};
  cookie_checker_.Init(identity_.public_key);
  // A peer with our own public key cannot exist.
  if (auto it = by_key_.find(identity_.public_key); identity_.present && it != by_key_.end()) RemovePeer(it->second);
  for (const auto& peer : peers_) {
    std::lock_guard lock(peer->mu);
    peer->keys.static_static_ok =
        identity_.present && Dh(identity_.private_key, peer->public_key, &peer->keys.static_static);
    // Sessions of the old key end; the next packet starts a handshake at
    // once instead of waiting out the retry interval of the last one.
    peer->ZeroKeys(index_);
    peer->timers.last_sent_handshake.reset();
  }
  return Ok();
}

Status DeviceImpl::SetListenPort(uint16_t port) {
  // Nothing to do if the port is unchanged, unless the device is up without an open socket and
  // needs one.
  if (port == listen_port_ && (!up_ || bind_.IsOpen())) return Ok();
  // The port the kernel chose for an unset one may be the one asked for:
  // the socket already holds it, and a second bind would fail.
  if (up_ && port != 0 && bind_.IsOpen() && bind_.port() == port) {
    listen_port_ = port;
    return Ok();
  }
  if (up_) {
    std::unique_lock lock(bind_mu_);
    // The new socket is opened before the old one is given up, so on failure the old socket and
    // listen_port_ stay as they were.
    Bind fresh([this](std::string_view line) { Logf(line); });
    if (auto st = fresh.Open(port, fwmark_); !st) {
      if (st.error().Is(ErrPortInUse)) return Fail(Error::Wrapping(ErrIpcPortInUse, "listen port in use"));
      return Fail(Error::Wrapping(ErrIpcIO, "binding UDP socket: " + st.error().message()));
    }
    bind_ = std::move(fresh);
    uint64_t one = 1;
    (void)!::write(rebind_event_, &one, sizeof one);
  }
  if (up_) ForgetSources();
  listen_port_ = port;
  return Ok();
}

Status DeviceImpl::ApplyPeerConfig(const PeerPtr& peer, std::string_view key, std::string_view value) {
  // Without a peer the value is only checked.
  if (key == "preshared_key") {
    Key psk;
    if (!ParseKey(value, psk.data())) return Fail(Invalid("failed to set preshared key: invalid key"));
    if (!peer) return Ok();
    std::lock_guard lock(peer->mu);
    peer->keys.preshared = psk;
  } else if (key == "endpoint") {
    auto ep = Endpoint::Parse(value);
    if (!ep) return Fail(Invalid("failed to set endpoint " + std::string(value)));
    if (!peer) return Ok();
    std::lock_guard lock(peer->mu);
    peer->endpoint = *ep;
  } else if (key == "persistent_keepalive_interval") {
    uint16_t secs = 0;
    if (!ParseUint(value, &secs)) return Fail(Invalid("failed to set persistent keepalive interval"));
    if (!peer) return Ok();
    std::lock_guard lock(peer->mu);
    peer->persistent_keepalive = secs;
    // Switching the interval off also cancels the deadline already armed.
    if (secs == 0) peer->timers.persistent_keepalive.reset();
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return Fail(Invalid("failed to replace allowedips: invalid value"));
    // The allowed-IP table belongs to the device and is covered by the device lock that IpcSet
    // holds, so no peer lock is taken.
    if (peer) allowed_ips_.RemoveValue(peer);
  } else if (key == "allowed_ip") {
    auto prefix = IpPrefix::Parse(value);
    if (!prefix) return Fail(Invalid("failed to set allowed ip: " + std::string(value)));
    if (peer) allowed_ips_.Insert(*prefix, peer);
  } else if (key == "protocol_version") {
    // Checked only; it changes nothing in the peer.
    if (value != "1") return Fail(Invalid("invalid protocol version: " + std::string(value)));
  } else {
    return Fail(Invalid("invalid UAPI peer key: " + std::string(key)));
  }
  return Ok();
}

Status DeviceImpl::IpcSet(std::string_view config) {
  if (closing_) return Fail(Error::Wrapping(ErrIpcNoDevice, "device closed"));
  std::vector<PeerPtr> kick;  // peers whose keepalive starts now
  Status result;
  {
    std::unique_lock lock(mu_);
    PeerPtr peer;           // the peer of the current block
    bool pending = false;   // the block's peer is new and not yet added
    bool skip = false;      // the block is ignored (update_only, removed, ours)
    PublicKey pending_key{};
    uint16_t old_keepalive = 0;
    auto finish = [&] {
      if (peer && !skip) {
        std::lock_guard plock(peer->mu);
        // Only a change from off to on counts: 0 to 25 sends a keepalive at once, 25 to 30 does
        // not.
        if (up_ && peer->persistent_keepalive > 0 && old_keepalive == 0) kick.push_back(peer);
      }
    };
    // A new peer is created late, at its first setting or at the end of its block, so that
    // update_only or remove can still drop it without it ever existing.
    auto materialise = [&] {
      if (pending) {
        peer = NewPeer(pending_key);
        pending = false;
      }
    };
    size_t pos = 0;
    while (pos < config.size()) {
      size_t eol = config.find('\n', pos);
      // The last line may lack its newline; the rest of the text is then taken as the line.
      std::string_view line = config.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      pos = eol == std::string_view::npos ? config.size() : eol + 1;
      if (line.empty()) break;  // a blank line ends the operation
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        result = Fail(Error::Wrapping(ErrIpcProtocol, "failed to parse line"));
        break;
      }
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "public_key") {
        // Closes the previous block before its variables are overwritten. Creation comes first, so
        // that finish sees a peer whose block was only a public_key line.
        materialise();
        finish();
        PublicKey pk;
        if (!ParseKey(value, pk.data())) {
          result = Fail(Invalid("failed to get peer by public key"));
          break;
        }
        // A block naming this device's own key is skipped, since it cannot be its own peer.
        skip = identity_.present && pk == identity_.public_key;
        auto it = by_key_.find(pk);
        peer = it == by_key_.end() ? nullptr : it->second;
        pending = !peer && !skip;
        pending_key = pk;
        if (peer) {
          std::lock_guard plock(peer->mu);
          // The interval before this block, which finish compares with the one after it.
          old_keepalive = peer->persistent_keepalive;
        } else {
          old_keepalive = 0;
        }
        continue;
      }
      // All three are unset only until the first public_key line; from then on a peer, a pending
      // peer or a skipped block is current.
      if (!peer && !pending && !skip) {
        // Device keys come before the first peer.
        Status st;
        if (key == "private_key") {
          Key k;
          st = ParseKey(value, k.data()) ? SetPrivateKey(k) : Fail(Invalid("failed to set private_key: invalid key"));
        } else if (key == "listen_port") {
          uint16_t port = 0;
          st = ParseUint(value, &port) ? SetListenPort(port) : Fail(Invalid("failed to parse listen_port"));
        } else if (key == "fwmark") {
          uint32_t mark = 0;
          if (!ParseUint(value, &mark)) {
            st = Fail(Invalid("invalid fwmark"));
          } else {
            // Stored as well as applied, because SetListenPort passes it to each socket it opens
            // later.
            fwmark_ = mark;
            {
              std::unique_lock block(bind_mu_);
              if (auto m = bind_.SetMark(mark); !m) st = Fail(Error::Wrapping(ErrIpcIO, "failed to update fwmark"));
            }
            // Another mark may route replies another way.
            ForgetSources();
          }
        } else if (key == "replace_peers") {
          if (value == "true")
            RemoveAllPeers();
          else
            st = Fail(Invalid("failed to set replace_peers, invalid value"));
        } else {
          st = Fail(Invalid("invalid UAPI device key: " + std::string(key)));
        }
        if (!st) {
          result = st;
          break;
        }
        continue;
      }
      // Peer keys.
      if (key == "update_only") {
        if (value != "true") {
          result = Fail(Invalid("failed to set update only, invalid value"));
          break;
        }
        // Matters only for a new peer that no earlier line of the block has created; for an
        // existing peer the line has no effect.
        if (pending) {
          pending = false;
          skip = true;
        }
        continue;
      }
      if (key == "remove") {
        if (value != "true") {
          result = Fail(Invalid("failed to set remove, invalid value"));
          break;
        }
        // A pending peer was never added, so dropping the flag below is enough.
        if (peer && !skip) RemovePeer(peer);
        peer = nullptr;
        pending = false;
        // Keeps the rest of the block ignored; without it the following lines would be taken for
        // device keys.
        skip = true;
        continue;
      }
      if (skip) {
        // An ignored block is still checked, so bad text gets its answer.
        if (auto st = ApplyPeerConfig(nullptr, key, value); !st) {
          result = st;
          break;
        }
        continue;
      }
      // The first real setting creates a pending peer, so ApplyPeerConfig has one to change.
      materialise();
      if (auto st = ApplyPeerConfig(peer, key, value); !st) {
        result = st;
        break;
      }
    }
    // No public_key line follows the last block, so it is closed here.
    materialise();
    finish();
  }
  // Sent after the device lock is released; the list's shared pointers keep the peers alive until
  // then.
  for (const auto& p : kick) SendKeepalive(p);
  return result;
}

Result<std::string> DeviceImpl::IpcGet() {
  if (closing_) return Fail(Error::Wrapping(ErrIpcNoDevice, "device closed"));
  std::string out;
  std::shared_lock lock(mu_);
  if (identity_.present) out += "private_key=" + Hex(identity_.private_key) + "\n";
  // While the socket is open this is the port really bound, so one chosen by the kernel is
  // reported too; otherwise it is the configured one.
  uint16_t port = up_ && bind_.IsOpen() ? bind_.port() : listen_port_;
  if (port) out += "listen_port=" + std::to_string(port) + "\n";
  if (fwmark_) out += "fwmark=" + std::to_string(fwmark_) + "\n";
  for (const auto& peer : peers_) {
    Peer& p = *peer;
    std::lock_guard plock(p.mu);
    out += "public_key=" + Hex(p.public_key) + "\n";
    out += "preshared_key=" + Hex(p.keys.preshared) + "\n";
    out += "protocol_version=1\n";
    if (p.endpoint) out += "endpoint=" + p.endpoint->ToString() + "\n";
    int64_t ns = p.last_handshake_ns.load();
    // Splits one nanosecond count in two: 1500000000250000000 gives 1500000000 seconds and
    // 250000000 nanoseconds.
    out += "last_handshake_time_sec=" + std::to_string(ns / 1000000000) + "\n";
    out += "last_handshake_time_nsec=" + std::to_string(ns % 1000000000) + "\n";
    out += "tx_bytes=" + std::to_string(p.tx_bytes.load()) + "\n";
    out += "rx_bytes=" + std::to_string(p.rx_bytes.load()) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive) + "\n";
    for (const auto& prefix : allowed_ips_.PrefixesOf(peer)) out += "allowed_ip=" + prefix.ToString() + "\n";
  }
  return out;
}

}  // namespace qmesh::wg
