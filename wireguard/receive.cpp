// Inbound: classify a datagram, answer handshakes (with a cookie reply when
// under load), open transport data in its session, check the inner source
// against the peer's allowed IPs and hand the packet to the adapter.
#include <algorithm>
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/messages.h"

namespace qmesh::wg {
namespace {

// Source address of an inner IP packet and its length without padding.
bool InnerPacket(std::span<const uint8_t> p, std::span<const uint8_t>* src, size_t* len) {
  if (p.empty()) return false;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
    if (total < 20 || total > p.size()) return false;
    *src = p.subspan(12, 4);
    *len = total;
    return true;
  }
  if (version == 6 && p.size() >= 40) {
    size_t total = (static_cast<size_t>(p[4]) << 8 | p[5]) + 40;
    if (total > p.size()) return false;
    *src = p.subspan(8, 16);
    *len = total;
    return true;
  }
  return false;
}

// The session of a finished handshake; the handshake is wiped, its local
// index now names the session.
KeypairPtr BeginSession(Handshake& hs, bool initiator, Clock::time_point now) {
  auto kp = std::make_shared<Keypair>();
  kp->remote_index = hs.remote_index;
  kp->local_index = hs.local_index;
  SessionKeys keys = DeriveSessionKeys(hs, initiator);
  kp->send = keys.send;
  kp->receive = keys.receive;
  kp->created = now;
  kp->initiator = initiator;
  return kp;
}

}  // namespace

bool DeviceImpl::UnderLoad() {
  if (timings_.force_under_load) return true;
  int64_t second = std::chrono::duration_cast<seconds>(Clock::now().time_since_epoch()).count();
  if (handshake_second_.exchange(second) != second) handshakes_this_second_ = 0;
  return ++handshakes_this_second_ > kUnderLoadHandshakesPerSecond;
}

void DeviceImpl::HandleDatagram(std::span<uint8_t> data, const Endpoint& from, platform::wintun::PacketBatch* rx) {
  uint8_t type = msg::Classify(data);
  if (type == kMessageInitiation || type == kMessageResponse) {
    if (!cookie_checker_.CheckMac1(data)) return;
    if (UnderLoad()) {
      uint8_t src[18];
      size_t n = from.SourceBytes(src);
      if (!cookie_checker_.CheckMac2(data, ByteView(src, n))) {
        uint8_t reply[kCookieReplySize];
        cookie_checker_.CreateReply(data, msg::Get32(data.data() + 4), ByteView(src, n), reply);
        std::shared_lock lock(bind_mu_);
        bind_.Send(from, reply);
        return;
      }
    }
  }
  auto now = Clock::now();
  switch (type) {
    case kMessageInitiation: {
      uint8_t resp[kResponseSize];
      PeerPtr peer;
      {
        std::shared_lock dlock(mu_);
        auto consumed = ConsumeInitiation(identity_, data.data(), [&](const PublicKey& pk) -> std::optional<PeerKeys> {
          auto it = by_key_.find(pk);
          if (it == by_key_.end()) return std::nullopt;
          std::lock_guard lock(it->second->mu);
          return it->second->keys;
        });
        if (!consumed) return;
        peer = by_key_.at(consumed->remote_static);
        Peer& p = *peer;
        std::lock_guard lock(p.mu);
        // A replayed initiation carries an old timestamp; a flood, a fast one.
        if (std::memcmp(consumed->timestamp.data(), p.latest_timestamp.data(), kTimestampSize) <= 0) return;
        if (p.last_initiation_consumed &&
            now - *p.last_initiation_consumed < seconds(1) / kHandshakeInitiationsPerSecond)
          return;
        p.latest_timestamp = consumed->timestamp;
        p.last_initiation_consumed = now;
        p.ClearHandshake(index_);
        p.handshake = consumed->hs;
        p.endpoint = from;
        uint32_t index = index_.NewIndex(peer);
        if (!CreateResponse(p.keys, index, p.handshake, resp)) {
          index_.Delete(index);
          p.handshake.Clear();
          return;
        }
        p.cookies.AddMacs(std::span<uint8_t>(resp, kResponseSize));
        auto kp = BeginSession(p.handshake, false, now);
        index_.SetKeypair(index, kp);
        p.InstallKeypair(index_, kp);
        p.rx_bytes.fetch_add(data.size(), std::memory_order_relaxed);
        TimersAnyAuthenticatedPacketReceived(p);
        TimersAnyAuthenticatedPacketTraversal(p);
        TimersAnyAuthenticatedPacketSent(p);
        TimersSessionDerived(p);
      }
      SendToPeer(*peer, from, std::span<const uint8_t>(resp, kResponseSize));
      return;
    }
    case kMessageResponse: {
      IndexTable::Entry entry;
      if (!index_.Lookup(msg::Get32(data.data() + msg::response::kReceiver), &entry) || entry.keypair) return;
      PeerPtr peer = entry.peer;
      Peer& p = *peer;
      {
        std::shared_lock dlock(mu_);
        std::lock_guard lock(p.mu);
        if (p.removed || p.handshake.local_index != msg::Get32(data.data() + msg::response::kReceiver)) return;
        if (!ConsumeResponse(identity_, p.keys, data.data(), p.handshake)) return;
        p.endpoint = from;
        auto kp = BeginSession(p.handshake, true, now);
        index_.SetKeypair(kp->local_index, kp);
        p.InstallKeypair(index_, kp);
        p.rx_bytes.fetch_add(data.size(), std::memory_order_relaxed);
        TimersSessionDerived(p);
        TimersHandshakeComplete(p);
        TimersAnyAuthenticatedPacketReceived(p);
        TimersAnyAuthenticatedPacketTraversal(p);
      }
      // Confirms the session to the responder: staged data, or a keepalive.
      SendKeepalive(peer);
      return;
    }
    case kMessageCookieReply: {
      IndexTable::Entry entry;
      if (!index_.Lookup(msg::Get32(data.data() + msg::cookie_reply::kReceiver), &entry)) return;
      entry.peer->cookies.ConsumeReply(data);
      return;
    }
    case kMessageTransport: {
      IndexTable::Entry entry;
      if (!index_.Lookup(msg::Get32(data.data() + msg::transport::kReceiver), &entry) || !entry.keypair) return;
      Keypair& kp = *entry.keypair;
      uint64_t counter = msg::Get64(data.data() + msg::transport::kCounter);
      if (now - kp.created >= timings_.reject_after_time || counter >= timings_.reject_after_messages) return;
      auto sealed = data.subspan(msg::transport::kData);
      uint8_t* plain_ptr = data.data() + msg::transport::kData;
      if (!AeadOpen(kp.receive, counter, sealed, {}, plain_ptr)) return;
      {
        std::lock_guard lock(kp.replay_mu);
        if (!kp.replay.Accept(counter, timings_.reject_after_messages)) return;
      }
      std::span<uint8_t> plain(plain_ptr, sealed.size() - kTagSize);
      Peer& p = *entry.peer;
      bool confirmed, lastminute = false;
      {
        std::lock_guard lock(p.mu);
        if (p.removed) return;
        confirmed = p.ConfirmKeypair(index_, entry.keypair);
        if (confirmed) TimersHandshakeComplete(p);
        p.endpoint = from;
        p.rx_bytes.fetch_add(data.size(), std::memory_order_relaxed);
        TimersAnyAuthenticatedPacketReceived(p);
        TimersAnyAuthenticatedPacketTraversal(p);
        if (!plain.empty()) TimersDataReceived(p);
        // The initiator renews a session before it reaches its end of life.
        if (p.current == entry.keypair && kp.initiator && !p.timers.sent_lastminute_handshake &&
            now - kp.created >= timings_.reject_after_time - timings_.keepalive_timeout - timings_.rekey_timeout) {
          p.timers.sent_lastminute_handshake = true;
          lastminute = true;
        }
      }
      if (confirmed) SendStaged(entry.peer);
      if (lastminute) SendInitiation(entry.peer, false);
      if (plain.empty()) return;  // a keepalive
      std::span<const uint8_t> src;
      size_t len = 0;
      if (!InnerPacket(plain, &src, &len)) return;
      auto owner = allowed_ips_.Lookup(src);
      if (!owner || owner->get() != &p) return;
      if (!rx) {
        (void)adapter_->WritePacket(plain.first(len));
        return;
      }
      size_t off = rx->packets.empty() ? 0 : rx->packets.back().first + rx->packets.back().second;
      if (rx->storage.size() < off + len) rx->storage.resize(std::max(2 * rx->storage.size(), off + len));
      std::memcpy(rx->storage.data() + off, plain.data(), len);
      rx->packets.emplace_back(off, len);
      return;
    }
    default:
      return;
  }
}

}  // namespace qmesh::wg
