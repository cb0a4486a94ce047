// The device's life: its threads (adapter reader, UDP receiver, handshakes,
// timers), up
// and down, and close.
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/uapi.h"

namespace qmesh::wg {
namespace {

constexpr size_t kBatch = 32;
constexpr size_t kDatagramMax = 65536;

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
      seal_pool_(std::make_unique<CryptoPool>(CryptoWorkers())),
      open_pool_(std::make_unique<CryptoPool>(CryptoWorkers())) {}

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
  tun_thread_ = std::thread([this] { TunLoop(); });
  udp_thread_ = std::thread([this] { UdpLoop(); });
  handshake_thread_ = std::thread([this] { HandshakeLoop(); });
  timer_thread_ = std::thread([this] { TimerLoop(); });
  return Ok();
}

void DeviceImpl::TunLoop() {
  platform::wintun::PacketBatch packets;
  TxRuns runs;
  while (!closing_) {
    pollfd fds[2] = {{adapter_->Fd(), POLLIN, 0}, {close_event_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      Logf("adapter read failed; stopping the adapter reader");
      break;
    }
    // A few reads, then seal and send what they gave in runs per peer.
    packets.Clear();
    for (size_t i = 0; i < kBatch && packets.size() < 4 * kBatch; i++) {
      auto st = adapter_->ReadPackets(packets);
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

void DeviceImpl::UdpLoop() {
  std::vector<std::vector<uint8_t>> bufs(kBatch, std::vector<uint8_t>(kDatagramMax));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<sockaddr_storage> from(kBatch);
  constexpr size_t kControl = CMSG_SPACE(sizeof(int));
  std::vector<std::array<char, kControl>> control(kBatch);
  platform::wintun::PacketBatch rx;
  RxBatch opening;
  while (!closing_) {
    int fd;
    {
      std::shared_lock lock(bind_mu_);
      fd = bind_.fd();
    }
    pollfd fds[3] = {{close_event_, POLLIN, 0}, {rebind_event_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      Drain(rebind_event_);
      continue;
    }
    if (fd < 0 || !(fds[2].revents & POLLIN)) continue;
    int got;
    {
      std::shared_lock lock(bind_mu_);
      if (bind_.fd() != fd) continue;
      for (size_t i = 0; i < kBatch; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_control = control[i].data();
        msgs[i].msg_hdr.msg_controllen = kControl;
      }
      got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    }
    for (int i = 0; i < got; i++) {
      Endpoint ep = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
      if (ep.addr.ss_family == 0) continue;
      // With UDP GRO one buffer may hold several datagrams of one size.
      size_t segment = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          segment = static_cast<size_t>(seg);
        }
      }
      ForEachSegment(std::span<uint8_t>(bufs[i].data(), msgs[i].msg_len), segment,
                     [&](std::span<uint8_t> d) { QueueDatagram(d, ep, opening, rx); });
    }
    FlushRx(opening, &rx);
    // Everything this receive opened goes to the adapter together.
    if (rx.size()) {
      (void)adapter_->WritePackets(rx);
      rx.Clear();
    }
  }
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
    for (const auto& p : peers_) {
      std::lock_guard plock(p->mu);
      if (p->persistent_keepalive > 0) kick.push_back(p);
    }
  }
  for (const auto& p : kick) SendKeepalive(p);
  return Ok();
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
  for (auto* t : {&tun_thread_, &udp_thread_, &handshake_thread_, &timer_thread_})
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
