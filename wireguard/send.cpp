// Outbound: route an adapter packet to its peer by destination, seal it in
// the current session (or stage it and start a handshake), send it.
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/messages.h"

namespace qmesh::wg {
namespace {

constexpr size_t kMaxPacket = 65536;

// A buffer per thread, so sealing does not allocate.
uint8_t* SendBuffer() {
  // The thread's next call returns the same bytes, so a datagram must be sent before another is
  // sealed. The extra multiple leaves room for rounding up.
  thread_local std::vector<uint8_t> buf(kMaxPacket + kTransportMinSize + kPaddingMultiple);
  return buf.data();
}

// Rounds up to the padding multiple but not past the MTU, and never below the packet itself: with
// a multiple of 16 and an MTU of 1420, 100 becomes 112, 1419 becomes 1420 and 1500 stays 1500.
size_t PaddedSize(size_t len, size_t mtu) {
  size_t padded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (padded > mtu) padded = std::max(mtu, len);
  return padded;
}

// The datagram's length.
size_t SealPadded(Keypair& kp, uint64_t counter, std::span<const uint8_t> plain, size_t padded, uint8_t* out) {
  msg::Put32(out, kMessageTransport);
  msg::Put32(out + msg::transport::kReceiver, kp.remote_index);
  msg::Put64(out + msg::transport::kCounter, counter);
  uint8_t* body = out + msg::transport::kData;
  // Straight from the adapter's packet into the datagram.
  if (!AeadSealPadded(kp.send, counter, plain, padded - plain.size(), body)) {
    if (!plain.empty()) std::memcpy(body, plain.data(), plain.size());
    std::memset(body + plain.size(), 0, padded - plain.size());
    AeadSeal(kp.send, counter, std::span<const uint8_t>(body, padded), {}, body);
  }
  return kTransportHeaderSize + padded + kTagSize;
}

size_t Seal(Keypair& kp, uint64_t counter, std::span<const uint8_t> plain, size_t mtu, uint8_t* out) {
  return SealPadded(kp, counter, plain, PaddedSize(plain.size(), mtu), out);
}

// The counter is only a snapshot: other threads may take the last ones after this check, so
// callers test again the counter they actually get.
bool Usable(const KeypairPtr& kp, const Timings& t, Clock::time_point now) {
  return kp && now - kp->created < t.reject_after_time &&
         kp->send_counter.load(std::memory_order_relaxed) < t.reject_after_messages;
}

std::optional<std::span<const uint8_t>> Destination(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) return p.subspan(16, 4);
  if (version == 6 && p.size() >= 40) return p.subspan(24, 16);
  return std::nullopt;
}

}  // namespace

// With runs, this only takes a counter and reserves a place in a batch; SealRuns reads the packet
// later through its pointer, so the bytes must stay put until then. Without runs, the packet is
// sealed and sent here.
void DeviceImpl::RoutePacket(std::span<uint8_t> packet, TxRuns* runs) {
  auto dst = Destination(packet);
  if (!dst || packet.size() > kMaxPacket) return;
  std::optional<PeerPtr> peer;
  // The length is compared too, so an IPv4 destination cannot match the first four bytes of a
  // cached IPv6 one.
  if (runs && runs->last_peer && runs->last_dst_len == dst->size() &&
      std::memcmp(runs->last_dst.data(), dst->data(), dst->size()) == 0) {
    peer = runs->last_peer;
  } else {
    peer = allowed_ips_.Lookup(*dst);
    if (!peer) return;
    if (runs) {
      std::memcpy(runs->last_dst.data(), dst->data(), dst->size());
      runs->last_dst_len = dst->size();
      runs->last_peer = *peer;
    }
  }
  Peer& p = **peer;
  auto now = Clock::now();
  std::unique_lock lock(p.mu);
  if (p.removed) return;
  // The fast path: a usable session and nothing queued ahead of this packet.
  if (!p.staged.empty() || !Usable(p.current, timings_, now) || !p.endpoint) {
    if (p.staged.size() >= kMaxStagedPackets) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.end());
    lock.unlock();
    // Packets already in runs were routed first, so they leave before SendStaged sends this one.
    if (runs) FlushRunsNow(*runs);
    SendStaged(*peer);
    return;
  }
  KeypairPtr kp = p.current;
  Endpoint ep = *p.endpoint;
  uint64_t counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
  // SendStaged takes counters without holding p.mu, so this one can reach the limit though Usable
  // just agreed. It goes unused, and the packet waits for the next session.
  if (counter >= timings_.reject_after_messages) {
    p.staged.emplace_back(packet.begin(), packet.end());
    lock.unlock();
    if (runs) FlushRunsNow(*runs);
    SendStaged(*peer);
    return;
  }
  lock.unlock();
  size_t mtu = static_cast<size_t>(adapter_->Mtu());
  if (runs) {
    size_t padded = PaddedSize(packet.size(), mtu);
    size_t n = kTransportMinSize + padded;
    TxBatch* batch = runs->used ? &runs->runs[runs->used - 1] : nullptr;
    // Only the newest run may grow, so sending runs in order keeps the packets in order. Datagrams
    // in a run are equal in size except a shorter last one: sizes 1000, 1000, 400 share a run, and
    // the next packet opens another.
    bool fits = batch && batch->peer == *peer && batch->keypair == kp && batch->endpoint == ep && !batch->closed &&
                n <= batch->segment && batch->count < TxBatch::kMaxSegments && batch->used + n <= TxBatch::kMaxBytes;
    if (!fits) {
      if (runs->used == TxRuns::kMaxRuns) FlushRunsNow(*runs);
      batch = &runs->runs[runs->used++];
      batch->peer = *peer;
      batch->keypair = kp;
      batch->endpoint = ep;
      batch->segment = n;
      // A datagram larger than kMaxBytes still gets a run of its own. The buffer is resized only
      // here, while the run is empty, and kept for reuse.
      size_t room = std::max(TxBatch::kMaxBytes, n);
      if (batch->buf.size() < room) batch->buf.resize(room);
    }
    batch->jobs[batch->count] = {packet.data(), static_cast<uint32_t>(packet.size()), static_cast<uint32_t>(padded),
                                 static_cast<uint32_t>(batch->used), counter};
    batch->used += n;
    batch->count++;
    batch->closed = n < batch->segment;
    batch->last_counter = counter;
    return;
  }
  uint8_t* out = SendBuffer();
  size_t n = Seal(*kp, counter, packet, mtu, out);
  SendToPeer(p, ep, std::span<const uint8_t>(out, n));
  bool rekey;
  {
    std::lock_guard relock(p.mu);
    TimersAnyAuthenticatedPacketTraversal(p);
    TimersAnyAuthenticatedPacketSent(p);
    TimersDataSent(p);
    // Only the session's initiator renews it on age or use, so both ends do not start handshakes
    // together.
    rekey = kp->initiator && (counter + 1 >= timings_.rekey_after_messages || now - kp->created >= timings_.rekey_after_time);
  }
  if (rekey) SendInitiation(*peer, false);
}

void DeviceImpl::FlushRuns(TxRuns& r) {
  SealRuns(r);
  SendRuns(r);
}

void DeviceImpl::FlushRunsNow(TxRuns& r) {
  if (tx_pipe_) tx_pipe_->Drain();
  FlushRuns(r);
}

void DeviceImpl::SealRuns(TxRuns& r) {
  if (r.used == 0) return;
  size_t jobs = 0;
  // Flattens the runs into one list so the pool can share out single datagrams, each with its own
  // range of a buffer. Indices are stored in a byte, so neither kMaxRuns nor kMaxSegments may
  // exceed 256.
  for (size_t i = 0; i < r.used; i++)
    for (size_t j = 0; j < r.runs[i].count; j++) r.order[jobs++] = {static_cast<uint8_t>(i), static_cast<uint8_t>(j)};
  auto seal = [&](size_t k) {
    TxBatch& b = r.runs[r.order[k].first];
    const TxBatch::Job& job = b.jobs[r.order[k].second];
    SealPadded(*b.keypair, job.counter, std::span<const uint8_t>(job.plain, job.len), job.padded,
               b.buf.data() + job.offset);
  };
  seal_pool_->ForEach(jobs, seal);
}

void DeviceImpl::SendRuns(TxRuns& r) {
  // Sent in the order their counters were taken, together where the socket can.
  size_t used = r.used;
  r.used = 0;
  // Dropping the cached peer makes the next batch look its route up afresh.
  r.last_peer.reset();
  std::array<Bind::Run, TxRuns::kMaxRuns> out;
  std::array<TxBatch*, TxRuns::kMaxRuns> batches;
  size_t n = 0;
  for (size_t i = 0; i < used; i++) {
    TxBatch& b = r.runs[i];
    if (b.empty()) continue;
    out[n] = {&b.endpoint, std::span<const uint8_t>(b.buf.data(), b.used), b.segment, b.count};
    batches[n++] = &b;
  }
  if (n == 0) return;
  {
    std::shared_lock lock(bind_mu_);
    bind_.SendRuns(std::span<Bind::Run>(out.data(), n));
  }
  for (size_t i = 0; i < n; i++) FinishRun(*batches[i], out[i].sent, out[i].source_gone);
}

void DeviceImpl::FinishRun(TxBatch& b, bool sent, bool source_gone) {
  Peer& p = *b.peer;
  if (sent) p.tx_bytes.fetch_add(b.used, std::memory_order_relaxed);
  if (source_gone) SourceGone(p, b.endpoint);
  bool rekey;
  {
    std::lock_guard lock(p.mu);
    TimersAnyAuthenticatedPacketTraversal(p);
    TimersAnyAuthenticatedPacketSent(p);
    TimersDataSent(p);
    rekey = b.keypair->initiator && (b.last_counter + 1 >= timings_.rekey_after_messages ||
                                     Clock::now() - b.keypair->created >= timings_.rekey_after_time);
  }
  // Moved out before the batch is cleared, this keeps the peer, and with it the reference p, alive
  // for SendInitiation.
  PeerPtr peer = std::move(b.peer);
  b.keypair.reset();
  b.count = b.used = b.segment = 0;
  b.closed = false;
  if (rekey) SendInitiation(peer, false);
}

void DeviceImpl::SendStaged(const PeerPtr& peer) {
  Peer& p = *peer;
  auto now = Clock::now();
  std::deque<std::vector<uint8_t>> batch;
  KeypairPtr kp;
  Endpoint ep;
  {
    std::lock_guard lock(p.mu);
    if (p.staged.empty() || p.removed) return;
    if (!Usable(p.current, timings_, now) || !p.endpoint) {
      kp = nullptr;
    } else {
      kp = p.current;
      ep = *p.endpoint;
      batch.swap(p.staged);
    }
  }
  if (!kp) {
    SendInitiation(peer, false);
    return;
  }
  uint8_t* out = SendBuffer();
  bool data_sent = false;
  uint64_t last = 0;
  while (!batch.empty()) {
    uint64_t counter = kp->send_counter.fetch_add(1, std::memory_order_relaxed);
    // The packet that met the limit is still at the front of the batch, so it returns to the queue
    // with the rest.
    if (counter >= timings_.reject_after_messages) break;
    size_t n = Seal(*kp, counter, batch.front(), static_cast<size_t>(adapter_->Mtu()), out);
    data_sent |= !batch.front().empty();
    last = counter;
    batch.pop_front();
    SendToPeer(p, ep, std::span<const uint8_t>(out, n));
  }
  bool rekey;
  {
    // Pushed to the front in reverse, leftovers c and d land ahead of an e staged meanwhile,
    // giving c, d, e.
    std::lock_guard lock(p.mu);
    // Whatever could not be sent waits for the next session.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) p.staged.push_front(std::move(*it));
    TimersAnyAuthenticatedPacketTraversal(p);
    TimersAnyAuthenticatedPacketSent(p);
    if (data_sent) TimersDataSent(p);
    // Moving the leftovers out emptied the vectors, not the deque, so batch still tells whether
    // any remained.
    rekey = !batch.empty() ||
            (kp->initiator && (last + 1 >= timings_.rekey_after_messages || now - kp->created >= timings_.rekey_after_time));
  }
  if (rekey) SendInitiation(peer, false);
}

void DeviceImpl::SendKeepalive(const PeerPtr& peer) {
  {
    std::lock_guard lock(peer->mu);
    // An empty packet seals to a bare keepalive; data already waiting does the same job, so none
    // is added.
    if (peer->staged.empty()) peer->staged.emplace_back();
  }
  SendStaged(peer);
}

void DeviceImpl::SendInitiation(const PeerPtr& peer, bool is_retry) {
  Peer& p = *peer;
  uint8_t m[kInitiationSize];
  std::optional<Endpoint> ep;
  {
    // mu_ is taken before p.mu, as in HandleHandshake; mixing the orders could deadlock.
    std::shared_lock dlock(mu_);
    std::lock_guard lock(p.mu);
    if (p.removed || !up_) return;
    if (!is_retry) p.timers.handshake_attempts = 0;
    auto now = Clock::now();
    // Limits initiations to one per rekey_timeout whoever asks, so callers need not check whether
    // one is under way. The time is recorded even if creating the message then fails.
    if (p.timers.last_sent_handshake && now - *p.timers.last_sent_handshake < timings_.rekey_timeout) return;
    p.timers.last_sent_handshake = now;
    p.ClearHandshake(index_);
    uint32_t index = index_.NewIndex(peer);
    if (!CreateInitiation(identity_, p.keys, index, p.handshake, m)) {
      index_.Delete(index);
      p.handshake.Clear();
      return;
    }
    p.cookies.AddMacs(std::span<uint8_t>(m, kInitiationSize));
    TimersAnyAuthenticatedPacketTraversal(p);
    TimersAnyAuthenticatedPacketSent(p);
    TimersHandshakeInitiated(p);
    // Copied so that sending needs no lock on the peer; with no endpoint yet, the handshake is set
    // up but nothing leaves.
    ep = p.endpoint;
  }
  if (ep) SendToPeer(p, *ep, std::span<const uint8_t>(m, kInitiationSize));
}

void DeviceImpl::SendToPeer(Peer& p, const Endpoint& ep, std::span<const uint8_t> datagram) {
  bool gone = false;
  {
    std::shared_lock lock(bind_mu_);
    if (bind_.Send(ep, datagram, &gone)) p.tx_bytes.fetch_add(datagram.size(), std::memory_order_relaxed);
  }
  if (gone) SourceGone(p, ep);
}

}  // namespace qmesh::wg
