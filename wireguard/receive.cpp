// Inbound: classify a datagram; handshake messages go to their own thread,
// which answers them (under load with a cookie reply, and at most a few a
// second per sender); transport data is opened in its session, its inner
// source checked against the peer's allowed IPs and handed to the adapter.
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
  kp->send = SessionKey(keys.send);
  kp->receive = SessionKey(keys.receive);
  kp->created = now;
  kp->initiator = initiator;
  return kp;
}

}  // namespace

bool DeviceImpl::UnderLoad() {
  if (timings_.force_under_load) return true;
  const auto now = Clock::now().time_since_epoch().count();
  if (handshakes_.Size() >= handshakes_.Capacity() / 8) {
    under_load_until_.store(now + kUnderLoadAfterTime.count(), std::memory_order_relaxed);
    return true;
  }
  return now < under_load_until_.load(std::memory_order_relaxed);
}

void DeviceImpl::HandshakeLoop() {
  HandshakeQueue::Item item;
  while (handshakes_.Pop(item)) HandleHandshake(item.bytes(), item.from);
}

void DeviceImpl::HandleDatagram(std::span<uint8_t> data, const Endpoint& from) {
  uint8_t type = msg::Classify(data);
  if (type == kMessageTransport) {
    RxBatch one(1);
    if (!TransportJob(data, from, Clock::now(), one.jobs[0])) return;
    one.count = 1;
    platform::wintun::PacketBatch local;
    FlushRx(one, local);
    for (size_t i = 0; i < local.size(); i++) (void)adapter_->WritePacket(local[i]);
    return;
  }
  if (type != 0) HandleHandshake(data, from);
}

void DeviceImpl::HandleHandshake(std::span<uint8_t> data, const Endpoint& from) {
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
      // A valid cookie proves the address, not good faith: each address
      // gets its share of the handshake thread.
      if (!rate_limiter_.Allow(from)) return;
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
    default:
      return;
  }
}

bool DeviceImpl::TransportJob(std::span<uint8_t> data, const Endpoint& from, Clock::time_point now, RxBatch::Job& job) {
  job.counter = msg::Get64(data.data() + msg::transport::kCounter);
  if (!index_.Lookup(msg::Get32(data.data() + msg::transport::kReceiver), &job.entry) || !job.entry.keypair ||
      now - job.entry.keypair->created >= timings_.reject_after_time || job.counter >= timings_.reject_after_messages) {
    job.entry = {};
    return false;
  }
  job.data = data;
  job.from = from;
  job.opened = false;
  return true;
}

void DeviceImpl::QueueDatagram(std::span<uint8_t> data, const Endpoint& from, Clock::time_point now,
                               RxBatch& batch, platform::wintun::PacketBatch& rx) {
  uint8_t type = msg::Classify(data);
  if (type == 0) return;
  if (type != kMessageTransport) {
    handshakes_.Push(data, from);
    return;
  }
  if (batch.full()) {
    // Whatever the pipeline holds was received earlier and goes first.
    if (rx_pipe_) rx_pipe_->Drain();
    FlushRx(batch, rx);
  }
  if (TransportJob(data, from, now, batch.jobs[batch.count])) batch.count++;
}

void DeviceImpl::FlushRx(RxBatch& batch, platform::wintun::PacketBatch& rx) {
  OpenRx(batch, rx);
  DeliverRx(batch, rx);
}

void DeviceImpl::OpenRx(RxBatch& batch, platform::wintun::PacketBatch& rx) {
  // A datagram received into rx's storage opens where it lies (its text
  // replaces its own ciphertext, still in the cache from the receive), and
  // the adapter write takes it from there; any other opens after the storage.
  size_t count = batch.count;
  const size_t size = rx.storage.size();
  const auto first = reinterpret_cast<uintptr_t>(rx.storage.data());
  size_t end = size;
  for (size_t i = 0; i < count; i++) {
    RxBatch::Job& job = batch.jobs[i];
    const auto d = reinterpret_cast<uintptr_t>(job.data.data());
    if (size && d >= first && d - first + job.data.size() <= size) {
      job.out = static_cast<size_t>(d - first) + msg::transport::kData;
    } else {
      job.out = end;
      end += job.data.size() - kTransportMinSize;
    }
  }
  if (end > size) {
    rx.storage.resize(end);
    // The storage moved: views of datagrams that lie in it move too.
    for (size_t i = 0; i < count; i++) {
      RxBatch::Job& job = batch.jobs[i];
      if (job.out < size) job.data = {rx.storage.data() + job.out - msg::transport::kData, job.data.size()};
    }
  }
  uint8_t* base = rx.storage.data();
  auto open = [&](size_t i) {
    RxBatch::Job& job = batch.jobs[i];
    auto sealed = job.data.subspan(msg::transport::kData);
    job.opened = AeadOpen(job.entry.keypair->receive, job.counter, sealed, {}, base + job.out);
  };
  open_pool_->ForEach(count, open);
}

void DeviceImpl::DeliverRx(RxBatch& batch, platform::wintun::PacketBatch& rx) {
  size_t count = batch.count;
  batch.count = 0;
  if (count == 0) return;
  auto now = Clock::now();
  // The last inner source checked and its owner: a flow's packets come in runs.
  std::array<uint8_t, 16> last_src{};
  size_t last_src_len = 0;
  Peer* last_owner = nullptr;
  // In arrival order, a run of one peer's datagrams under one hold of its lock.
  for (size_t first = 0, end; first < count; first = end) {
    Peer& p = *batch.jobs[first].entry.peer;
    for (end = first + 1; end < count && batch.jobs[end].entry.peer.get() == &p;) end++;
    bool confirmed = false, lastminute = false;
    {
      std::lock_guard lock(p.mu);
      for (size_t i = first; i < end; i++) {
        RxBatch::Job& job = batch.jobs[i];
        if (!job.opened) continue;
        job.opened = false;
        if (p.removed) continue;
        const KeypairPtr& kpp = job.entry.keypair;
        // Earlier datagrams of the batch may have retired the session.
        if (kpp != p.current && kpp != p.previous && kpp != p.next) continue;
        Keypair& kp = *kpp;
        {
          std::lock_guard rlock(kp.replay_mu);
          if (!kp.replay.Accept(job.counter, timings_.reject_after_messages)) continue;
        }
        job.opened = true;
        if (p.ConfirmKeypair(index_, kpp)) {
          confirmed = true;
          TimersHandshakeComplete(p);
        }
        p.endpoint = job.from;
        p.rx_bytes.fetch_add(job.data.size(), std::memory_order_relaxed);
        TimersAnyAuthenticatedPacketReceived(p);
        TimersAnyAuthenticatedPacketTraversal(p);
        if (job.data.size() > kTransportMinSize) TimersDataReceived(p);
        // The initiator renews a session before it reaches its end of life.
        if (p.current == kpp && kp.initiator && !p.timers.sent_lastminute_handshake &&
            now - kp.created >= timings_.reject_after_time - timings_.keepalive_timeout - timings_.rekey_timeout) {
          p.timers.sent_lastminute_handshake = true;
          lastminute = true;
        }
      }
    }
    if (confirmed) SendStaged(batch.jobs[first].entry.peer);
    if (lastminute) SendInitiation(batch.jobs[first].entry.peer, false);
    for (size_t i = first; i < end; i++) {
      RxBatch::Job& job = batch.jobs[i];
      if (!job.opened || job.data.size() <= kTransportMinSize) continue;  // dropped, or a keepalive
      std::span<uint8_t> plain(rx.storage.data() + job.out, job.data.size() - kTransportMinSize);
      std::span<const uint8_t> src;
      size_t len = 0;
      if (!InnerPacket(plain, &src, &len)) continue;
      if (!last_owner || last_src_len != src.size() || std::memcmp(last_src.data(), src.data(), src.size()) != 0) {
        auto owner = allowed_ips_.Lookup(src);
        last_owner = owner ? owner->get() : nullptr;
        std::memcpy(last_src.data(), src.data(), src.size());
        last_src_len = src.size();
        if (!last_owner) continue;
      }
      if (last_owner != &p) continue;
      rx.packets.emplace_back(job.out, len);
    }
  }
  for (size_t i = 0; i < count; i++) batch.jobs[i].entry = {};
}

}  // namespace qmesh::wg
