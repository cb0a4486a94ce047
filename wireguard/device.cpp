// The device's life: its threads (adapter reader, UDP receiver, handshakes,
// timers), up
// and down, and close.
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/uapi.h"

namespace qmesh::wg {
namespace {

constexpr size_t kBatch = 32;
constexpr size_t kDatagramMax = 65536;
// Slots in flight per direction. Measured on 8 cores, a single stream went
// from about 4 to 7-10 Gbit/s as the depth went from 3 to 8-12: the stages
// hand slots on through wake-ups of some 10 us each, and a shallow pipeline
// left the reader waiting for a slot while the others were asleep or busy.
// Ten keeps the device's peak within 16 MB.
constexpr size_t kPipelineDepth = 10;
// Runs of one outbound slot, and its packets: about two full frames, so a
// slot moves on before the next frame is read and all the slots stay within
// a few MB.
constexpr size_t kSlotRuns = 4;
constexpr size_t kSlotPackets = 64;
// A batch this small (acknowledgements, a ping) is done by the reader itself
// when nothing is in flight: three hand-offs would cost more than its crypto
// and add their wake-ups to the round trip.
constexpr size_t kInlinePackets = 8;

void Signal(int efd) {
  uint64_t one = 1;
  (void)!::write(efd, &one, sizeof one);
}

void Drain(int efd) {
  uint64_t v;
  (void)!::read(efd, &v, sizeof v);
}

}  // namespace

DeviceImpl::DeviceImpl(std::unique_ptr<platform::wintun::Adapter> adapter, DeviceLogger logger)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      timings_(DefaultTimings()),
      bind_([this](std::string_view line) { Logf(line); }),
      // A pipeline has its own crypto threads; the fork-join pools stay inline.
      seal_pool_(std::make_unique<CryptoPool>(pipelined_ ? 1 : CryptoWorkers())),
      open_pool_(std::make_unique<CryptoPool>(pipelined_ ? 1 : CryptoWorkers())) {}

DeviceImpl::~DeviceImpl() {
  Close();
  if (rebind_event_ >= 0) ::close(rebind_event_);
  if (close_event_ >= 0) ::close(close_event_);
}

void DeviceImpl::Logf(std::string_view line) {
  if (logger_) logger_(line);
}

Status DeviceImpl::Start() {
  rebind_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  close_event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rebind_event_ < 0 || close_event_ < 0) return Fail(SysError("creating eventfd", errno));
  if (pipelined_) {
    size_t workers = PipelineWorkers();
    tx_slots_.resize(kPipelineDepth);
    rx_slots_.resize(kPipelineDepth);
    tx_pipe_ = std::make_unique<Pipeline>(
        "wg-tx", kPipelineDepth, workers, [this](size_t i) { SealRuns(tx_slots_[i].runs); },
        [this](size_t i) { SendRuns(tx_slots_[i].runs); });
    rx_pipe_ = std::make_unique<Pipeline>(
        "wg-rx", kPipelineDepth, workers, [this](size_t i) { OpenRx(rx_slots_[i].opening, rx_slots_[i].rx); },
        [this](size_t i) { DeliverRxSlot(rx_slots_[i]); });
  }
  // One reader per adapter queue; the pipeline's single reader takes them all.
  size_t queues = std::clamp<size_t>(adapter_->Queues(), 1, kMaxAdapterQueues);
  if (tx_pipe_)
    tun_threads_.emplace_back([this, queues] { TunLoopPipelined(queues); });
  else
    for (size_t q = 0; q < queues; q++) tun_threads_.emplace_back([this, q] { TunLoop(q); });
  udp_thread_ = std::thread([this] { UdpLoop(); });
  handshake_thread_ = std::thread([this] { HandshakeLoop(); });
  timer_thread_ = std::thread([this] { TimerLoop(); });
  return Ok();
}

bool DeviceImpl::WaitAdapter(size_t queues, size_t first, uint32_t* ready) {
  std::array<pollfd, kMaxAdapterQueues + 1> fds;
  fds[0] = {close_event_, POLLIN, 0};
  for (size_t i = 0; i < queues; i++) fds[1 + i] = {adapter_->QueueFd(first + i), POLLIN, 0};
  if (::poll(fds.data(), static_cast<nfds_t>(queues + 1), -1) < 0 && errno != EINTR) return false;
  if (fds[0].revents) return false;
  *ready = 0;
  for (size_t i = 0; i < queues; i++) {
    if (fds[1 + i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Logf("adapter read failed; stopping the adapter reader");
      return false;
    }
    if (fds[1 + i].revents & POLLIN) *ready |= 1u << i;
  }
  return true;
}

void DeviceImpl::TunLoop(size_t queue) {
  platform::wintun::PacketBatch packets;
  TxRuns runs;
  while (!closing_) {
    uint32_t ready;
    if (!WaitAdapter(1, queue, &ready)) break;
    // A few reads, then seal and send what they gave in runs per peer.
    packets.Clear();
    for (size_t i = 0; i < kBatch && packets.size() < 4 * kBatch; i++) {
      auto st = adapter_->ReadQueue(queue, packets);
      if (!st) {
        if (!st.error().Is(platform::wintun::ErrWouldBlock)) Logf("reading from adapter: " + st.error().message());
        break;
      }
    }
    if (!up_) continue;
    for (size_t i = 0; i < packets.size(); i++) RoutePacket(packets[i], &runs);
    FlushRuns(runs);
  }
}

namespace {

// After the packet storage moved, the runs' jobs point into the new one.
void Rebase(TxRuns& runs, const uint8_t* from, const uint8_t* to) {
  for (size_t r = 0; r < runs.used; r++)
    for (size_t j = 0; j < runs.runs[r].count; j++) {
      auto& job = runs.runs[r].jobs[j];
      job.plain = to + (job.plain - from);
    }
}

}  // namespace

// The reader's part of the outbound pipeline: reads, routes and takes each
// packet's counter in read order, then hands the slot on; sealing and
// sending overlap with the next reads.
void DeviceImpl::TunLoopPipelined(size_t queues) {
  std::optional<size_t> slot;
  while (!closing_) {
    uint32_t ready;
    if (!WaitAdapter(queues, 0, &ready)) break;
    if (!slot && !(slot = tx_pipe_->Acquire())) break;
    TxSlot& s = tx_slots_[*slot];
    s.packets.Clear();
    // A frame takes at most two runs; a full slot goes on at once. Ready
    // queues are read in turn.
    for (size_t i = 0; ready && i < kBatch && s.packets.size() < kSlotPackets && s.runs.used + 2 <= kSlotRuns; i++) {
      size_t q = static_cast<size_t>(std::countr_zero(ready));
      size_t first = s.packets.size();
      const uint8_t* base = s.packets.storage.data();
      auto st = adapter_->ReadQueue(q, s.packets);
      // Even a read that gave nothing may have grown the storage.
      if (s.packets.storage.data() != base) Rebase(s.runs, base, s.packets.storage.data());
      if (!st) {
        if (!st.error().Is(platform::wintun::ErrWouldBlock)) Logf("reading from adapter: " + st.error().message());
        ready &= ~(1u << q);
        continue;
      }
      if (!up_) continue;
      for (size_t j = first; j < s.packets.size(); j++) RoutePacket(s.packets[j], &s.runs);
    }
    if (!s.runs.used) continue;
    size_t count = 0;
    for (size_t r = 0; r < s.runs.used; r++) count += s.runs.runs[r].count;
    if (count <= kInlinePackets && tx_pipe_->Idle()) {
      FlushRuns(s.runs);
      continue;
    }
    tx_pipe_->Submit(*slot);
    slot.reset();
  }
}

int DeviceImpl::ReceiveBatch(platform::wintun::PacketBatch& rx, size_t size, std::vector<mmsghdr>& msgs,
                             std::vector<iovec>& iov, std::vector<sockaddr_storage>& from,
                             std::vector<std::array<char, 64>>& control, bool* stop) {
  int fd;
  {
    std::shared_lock lock(bind_mu_);
    fd = bind_.fd();
  }
  pollfd fds[3] = {{close_event_, POLLIN, 0}, {rebind_event_, POLLIN, 0}, {fd, POLLIN, 0}};
  if (::poll(fds, fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
    *stop = true;
    return 0;
  }
  if (fds[0].revents) {
    *stop = true;
    return 0;
  }
  if (fds[1].revents) {
    Drain(rebind_event_);
    return 0;
  }
  if (fd < 0 || !(fds[2].revents & POLLIN)) return 0;
  std::shared_lock lock(bind_mu_);
  if (bind_.fd() != fd) return 0;
  size_t n = std::min(msgs.size(), rx.storage.size() / size);
  for (size_t i = 0; i < n; i++) {
    iov[i] = {rx.storage.data() + i * size, size};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = control[i].size();
  }
  int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  return got < 0 ? 0 : got;
}

void DeviceImpl::QueueReceived(size_t size, std::vector<mmsghdr>& msgs, std::vector<sockaddr_storage>& from, int got,
                               RxBatch& batch, platform::wintun::PacketBatch& rx) {
  const auto now = Clock::now();
  for (int i = 0; i < got; i++) {
    Endpoint ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
    if (ep.addr.ss_family == 0) continue;
    ep.src = ReceivedSource(msgs[i].msg_hdr);
    // With UDP GRO one buffer may hold several datagrams of one size.
    size_t segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        segment = static_cast<size_t>(seg);
      }
    }
    ForEachSegment(std::span<uint8_t>(rx.storage.data() + i * size, msgs[i].msg_len), segment,
                   [&](std::span<uint8_t> d) { QueueDatagram(d, ep, now, batch, rx); });
  }
}

void DeviceImpl::UdpLoop() {
  if (rx_pipe_) return UdpLoopPipelined();
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  std::vector<std::array<char, 64>> control(kBatch);
  // Received into, opened in and written to the adapter from.
  platform::wintun::PacketBatch rx;
  rx.storage.resize(kBatch * kDatagramMax);
  RxBatch opening;
  bool stop = false;
  while (!closing_ && !stop) {
    int got = ReceiveBatch(rx, kDatagramMax, msgs, iov, from, control, &stop);
    if (got <= 0) continue;
    QueueReceived(kDatagramMax, msgs, from, got, opening, rx);
    FlushRx(opening, rx);
    // Everything this receive opened goes to the adapter together.
    if (rx.size()) {
      (void)adapter_->WritePackets(rx);  // an adapter that refuses packets drops them, as a full link would
      rx.Clear();
    }
  }
}

// The receiver's part of the inbound pipeline: each receive fills a slot
// whose datagrams are opened by the crypto stage and delivered by the writer.
void DeviceImpl::UdpLoopPipelined() {
  size_t n = RxSlot::kBuffers;
  std::vector<iovec> iov(n);
  std::vector<mmsghdr> msgs(n);
  std::vector<sockaddr_storage> from(n);
  std::vector<std::array<char, 64>> control(n);
  std::optional<size_t> slot;
  bool stop = false;
  while (!closing_ && !stop) {
    if (!slot && !(slot = rx_pipe_->Acquire())) break;
    RxSlot& s = rx_slots_[*slot];
    int got = ReceiveBatch(s.rx, RxSlot::kBufferSize, msgs, iov, from, control, &stop);
    if (got <= 0) continue;
    QueueReceived(RxSlot::kBufferSize, msgs, from, got, s.opening, s.rx);
    if (!s.opening.count && !s.rx.size()) continue;
    if (s.opening.count <= kInlinePackets && rx_pipe_->Idle()) {
      OpenRx(s.opening, s.rx);
      DeliverRxSlot(s);
      continue;
    }
    rx_pipe_->Submit(*slot);
    slot.reset();
  }
}

void DeviceImpl::DeliverRxSlot(RxSlot& s) {
  DeliverRx(s.opening, s.rx);
  // An adapter that refuses packets drops them, as a full link would.
  if (s.rx.size()) (void)adapter_->WritePackets(s.rx);
  s.rx.Clear();
}

Status DeviceImpl::Up() {
  std::vector<PeerPtr> kick;
  {
    std::unique_lock lock(mu_);
    if (closing_) return Fail(Error::Wrapping(ErrIpcNoDevice, "device closed"));
    if (up_) return Ok();
    {
      std::unique_lock block(bind_mu_);
      if (auto st = bind_.Open(listen_port_, fwmark_); !st) {
        if (st.error().Is(ErrPortInUse)) return Fail(Error::Wrapping(ErrIpcPortInUse, "listen port in use"));
        return Fail(Wrap(st.error(), "opening UDP socket"));
      }
    }
    up_ = true;
    Signal(rebind_event_);
    ForgetSources();
    for (const auto& p : peers_) {
      std::lock_guard plock(p->mu);
      if (p->persistent_keepalive > 0) kick.push_back(p);
    }
  }
  for (const auto& p : kick) SendKeepalive(p);
  return Ok();
}

void DeviceImpl::ForgetSources() {
  for (const auto& p : peers_) {
    std::lock_guard plock(p->mu);
    if (p->endpoint) p->endpoint->ClearSource();
  }
}

void DeviceImpl::SourceGone(Peer& p, const Endpoint& ep) {
  std::lock_guard lock(p.mu);
  if (p.endpoint && *p.endpoint == ep) p.endpoint->ClearSource();
}

Status DeviceImpl::Down() {
  std::unique_lock lock(mu_);
  if (!up_) return Ok();
  up_ = false;
  {
    std::unique_lock block(bind_mu_);
    bind_.Close();
  }
  Signal(rebind_event_);
  for (const auto& p : peers_) {
    std::lock_guard plock(p->mu);
    p->ZeroKeys(index_);
    p->staged.clear();
    p->timers = PeerTimers{};
  }
  return Ok();
}

void DeviceImpl::Close() {
  bool expected = false;
  if (!closing_.compare_exchange_strong(expected, true)) {
    Wait();
    return;
  }
  if (close_event_ >= 0) Signal(close_event_);
  WakeTimers(Clock::time_point::min());
  handshakes_.Close();
  // Stopping the stages also wakes a reader waiting for a free slot.
  if (tx_pipe_) tx_pipe_->Stop();
  if (rx_pipe_) rx_pipe_->Stop();
  for (auto& t : tun_threads_)
    if (t.joinable()) t.join();
  for (auto* t : {&udp_thread_, &handshake_thread_, &timer_thread_})
    if (t->joinable()) t->join();
  {
    std::unique_lock lock(mu_);
    up_ = false;
    RemoveAllPeers();
    identity_ = StaticIdentity{};
    std::unique_lock block(bind_mu_);
    bind_.Close();
  }
  adapter_->Close();
  {
    std::lock_guard lock(close_mu_);
    closed_ = true;
  }
  closed_cv_.notify_all();
}

void DeviceImpl::Wait() {
  std::unique_lock lock(close_mu_);
  closed_cv_.wait(lock, [&] { return closed_; });
}

Result<std::unique_ptr<Device>> NewDevice(std::unique_ptr<platform::wintun::Adapter> adapter, DeviceLogger logger) {
  if (!adapter) return Fail("no adapter");
  auto dev = std::make_unique<DeviceImpl>(std::move(adapter), std::move(logger));
  QM_CHECK(dev->Start());
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace qmesh::wg
