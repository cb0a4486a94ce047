// Linux TUN device behind the adapter interface.
#include "platform/wintun/wintun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/wintun/offload.h"

namespace qmesh::platform::wintun {

Status Adapter::ReadPackets(PacketBatch& out) {
  size_t off = out.packets.empty() ? 0 : out.packets.back().first + out.packets.back().second;
  if (out.storage.size() < off + 65536) out.storage.resize(off + 65536);
  QM_TRY(size_t n, ReadPacket(std::span<uint8_t>(out.storage.data() + off, 65536)));
  out.packets.emplace_back(off, n);
  return Ok();
}

Status Adapter::WritePackets(PacketBatch& packets) {
  Status result;
  for (size_t i = 0; i < packets.size(); i++)
    if (auto st = WritePacket(packets[i]); !st && result) result = st;
  return result;
}

namespace {

constexpr size_t kFrameMax = 65536 + kVnetHdrSize;
constexpr size_t kMaxQueues = 4;

// Interface flags and MTU are set through an ordinary datagram socket.
Status SetInterface(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(SysError("opening control socket", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = mtu;
  Status st;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) {
    st = Fail(SysError("setting MTU", errno));
  } else if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    st = Fail(SysError("reading interface flags", errno));
  } else {
    // A Wintun adapter is up as soon as it exists; so is this one.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) st = Fail(SysError("bringing interface up", errno));
  }
  ::close(s);
  return st;
}

// The interface's index in the namespace `ctl` was opened in; 0 when there
// is no interface of that name.
int InterfaceIndex(int ctl, const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  return ::ioctl(ctl, SIOCGIFINDEX, &ifr) < 0 ? 0 : ifr.ifr_ifindex;
}

constexpr auto kGoneTimeout = std::chrono::seconds(10);

class TunAdapter final : public Adapter {
 public:
  // `fds`: one per queue, the first the adapter's own. `ctl`: a socket in
  // the interface's namespace, owned from here on.
  TunAdapter(std::vector<int> fds, std::string name, int mtu, bool vnet, int ctl)
      : fds_(std::move(fds)), name_(std::move(name)), mtu_(mtu), vnet_(vnet), queues_(fds_.size()), ctl_(ctl),
        index_(ctl >= 0 ? InterfaceIndex(ctl, name_) : 0) {
    if (vnet_)
      for (auto& q : queues_) q.frame.resize(kFrameMax);
  }
  ~TunAdapter() override { Close(); }

  Result<std::string> Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int Fd() const override { return QueueFd(0); }
  size_t Queues() const override { return queues_.size(); }
  int QueueFd(size_t q) const override {
    std::lock_guard lock(mu_);
    return q < fds_.size() ? fds_[q] : -1;
  }

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    if (vnet_) {
      // Hands out the segments of one frame one at a time.
      if (next_ >= pending_.size()) {
        pending_.Clear();
        next_ = 0;
        QM_CHECK(ReadPackets(pending_));
      }
      auto p = pending_[next_++];
      size_t n = std::min(p.size(), buf.size());
      std::memcpy(buf.data(), p.data(), n);
      return n;
    }
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
      return Fail(SysError("reading packet", errno));
    }
    return static_cast<size_t>(n);
  }

  Status ReadPackets(PacketBatch& out) override { return ReadQueue(0, out); }

  Status ReadQueue(size_t q, PacketBatch& out) override {
    if (q >= queues_.size()) return Fail(ErrAdapterClosed);
    int fd = QueueFd(q);
    if (fd < 0) return Fail(ErrAdapterClosed);
    if (!vnet_) {
      size_t off = out.packets.empty() ? 0 : out.packets.back().first + out.packets.back().second;
      if (out.storage.size() < off + 65536) out.storage.resize(off + 65536);
      ssize_t n = ::read(fd, out.storage.data() + off, 65536);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
        return Fail(SysError("reading packet", errno));
      }
      out.packets.emplace_back(off, static_cast<size_t>(n));
      return Ok();
    }
    std::vector<uint8_t>& frame = queues_[q].frame;
    for (;;) {
      ssize_t n = ::read(fd, frame.data(), frame.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
        return Fail(SysError("reading packet", errno));
      }
      // A malformed frame is dropped; the next one may be fine.
      if (SplitFrame(std::span<const uint8_t>(frame.data(), static_cast<size_t>(n)), out)) return Ok();
    }
  }

  Status WritePacket(std::span<const uint8_t> packet) override {
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    ssize_t n;
    if (vnet_) {
      // A zero header: a whole packet with its checksums done.
      uint8_t hdr[kVnetHdrSize] = {};
      iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
      n = ::writev(fd, iov, 2);
    } else {
      n = ::write(fd, packet.data(), packet.size());
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
      return Fail(SysError("writing packet", errno));
    }
    return Ok();
  }

  Status WritePackets(PacketBatch& packets) override {
    if (!vnet_ || !coalesce_) return Adapter::WritePackets(packets);
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    Status result;
    BuildFrames(packets, write_frame_, [&](std::span<const iovec> frame) {
      if (::writev(fd, frame.data(), static_cast<int>(frame.size())) < 0 && result && errno != EAGAIN)
        result = Fail(SysError("writing packet", errno));
    });
    return result;
  }

  void Close() override {
    int ctl;
    {
      std::lock_guard lock(mu_);
      // The device is not persistent: closing its last descriptor removes it.
      for (int& fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      ctl = std::exchange(ctl_, -1);
    }
    if (ctl < 0) return;
    // The kernel removes it once the last reference to the device's file is
    // dropped, which can come after the close above returned. An adapter of
    // the same name made before then is refused as busy, so Close returns
    // when the interface is gone.
    const auto deadline = std::chrono::steady_clock::now() + kGoneTimeout;
    while (index_ != 0 && InterfaceIndex(ctl, name_) == index_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        base::Logf("[wintun] {} still present {}s after it was closed", name_, kGoneTimeout.count());
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(ctl);
  }

 private:
  struct Queue {
    std::vector<uint8_t> frame;
  };
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::string name_;
  int mtu_;
  bool vnet_;
  std::vector<Queue> queues_;
  std::vector<uint8_t> write_frame_;
  int ctl_;
  const int index_;
  // Merging received TCP segments into one write; QMESH_WG_NO_TUN_COALESCE=1 turns it off.
  bool coalesce_ = !base::EnvSwitch("QMESH_WG_NO_TUN_COALESCE");
  PacketBatch pending_;
  size_t next_ = 0;
};

// Asks for frames with a virtio-net header and TCP segmentation offload, so
// one read carries up to 64 KiB of a TCP flow. QMESH_WG_NO_TSO=1 turns it off.
bool WantVnetHeader(int fd) {
  if (base::EnvSwitch("QMESH_WG_NO_TSO")) return false;
  unsigned int features = 0;
  if (::ioctl(fd, TUNGETFEATURES, &features) < 0 || !(features & IFF_VNET_HDR)) {
    base::Logf("[wintun] TUN offload not offered; reading plain packets");
    return false;
  }
  return true;
}

// How many queues to ask for: QMESH_WG_TUN_QUEUES=N (1 turns multi-queue
// off) when set, else one per two processors, at most four.
size_t WantedQueues() {
  if (std::string v = base::Getenv("QMESH_WG_TUN_QUEUES"); !v.empty()) {
    size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return 1;
      n = n * 10 + static_cast<size_t>(c - '0');
      if (n > kMaxQueues) return kMaxQueues;
    }
    return std::max<size_t>(n, 1);
  }
  size_t cpus = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cpus / 2, 1, kMaxQueues);
}

// Attaches one more descriptor to the interface `name`; -1 and errno when
// the kernel refuses.
int OpenQueue(const char* name, short flags) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name, ::strnlen(name, IFNAMSIZ - 1));
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

Result<std::unique_ptr<Adapter>> CreateTun(std::string_view name, std::string_view /*tunnel_type*/, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Failf("invalid adapter name {}", base::GoQuote(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("opening /dev/net/tun", errno));
  ifreq ifr{};
  bool vnet = WantVnetHeader(fd);
  size_t queues = WantedQueues();
  unsigned int features = 0;
  if (queues > 1 && (::ioctl(fd, TUNGETFEATURES, &features) < 0 || !(features & IFF_MULTI_QUEUE))) {
    base::Logf("[wintun] TUN multi-queue not offered; reading one queue");
    queues = 1;
  }
  short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0) | (queues > 1 ? IFF_MULTI_QUEUE : 0));
  // Exclusive: with several queues an existing interface of this name would
  // otherwise take us as one more queue instead of refusing.
  ifr.ifr_flags = static_cast<short>(flags | (queues > 1 ? IFF_TUN_EXCL : 0));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("creating TUN interface", e));
  }
  if (vnet) {
    unsigned long offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, offloads) < 0)
      base::Logf("[wintun] TUN segmentation offload refused: {}; reading whole packets", std::strerror(errno));
  }
  std::vector<int> fds{fd};
  for (size_t q = 1; q < queues; q++) {
    int extra = OpenQueue(ifr.ifr_name, flags);
    if (extra < 0) {
      base::Logf("[wintun] TUN multi-queue refused: {}; reading {} queue(s)", std::strerror(errno), fds.size());
      break;
    }
    fds.push_back(extra);
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  auto adapter = std::make_unique<TunAdapter>(std::move(fds), actual, mtu, vnet,
                                              ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (auto st = SetInterface(actual, mtu); !st) return Fail(st.error());
  return adapter;
}

}  // namespace

Result<std::unique_ptr<Adapter>> CreateAdapter(std::string_view name, std::string_view tunnel_type, int mtu) {
  return CreateTun(name, tunnel_type, mtu);
}

}  // namespace qmesh::platform::wintun
