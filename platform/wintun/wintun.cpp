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
#include <mutex>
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

class TunAdapter final : public Adapter {
 public:
  TunAdapter(int fd, std::string name, int mtu, bool vnet) : fd_(fd), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
    if (vnet_) frame_.resize(kFrameMax);
  }
  ~TunAdapter() override { Close(); }

  Result<std::string> Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int Fd() const override {
    std::lock_guard lock(mu_);
    return fd_;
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

  Status ReadPackets(PacketBatch& out) override {
    if (!vnet_) return Adapter::ReadPackets(out);
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    for (;;) {
      ssize_t n = ::read(fd, frame_.data(), frame_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
        return Fail(SysError("reading packet", errno));
      }
      // A malformed frame is dropped; the next one may be fine.
      if (SplitFrame(std::span<const uint8_t>(frame_.data(), static_cast<size_t>(n)), out)) return Ok();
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
    BuildFrames(packets, write_frame_, [&](std::span<const uint8_t> frame) {
      if (::write(fd, frame.data(), frame.size()) < 0 && result && errno != EAGAIN)
        result = Fail(SysError("writing packet", errno));
    });
    return result;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      // The device is not persistent: closing its last descriptor removes it.
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  mutable std::mutex mu_;
  int fd_;
  std::string name_;
  int mtu_;
  bool vnet_;
  std::vector<uint8_t> frame_, write_frame_;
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

Result<std::unique_ptr<Adapter>> CreateTun(std::string_view name, std::string_view /*tunnel_type*/, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Failf("invalid adapter name {}", base::GoQuote(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("opening /dev/net/tun", errno));
  ifreq ifr{};
  bool vnet = WantVnetHeader(fd);
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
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
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  auto adapter = std::make_unique<TunAdapter>(fd, actual, mtu, vnet);
  if (auto st = SetInterface(actual, mtu); !st) return Fail(st.error());
  return adapter;
}

}  // namespace

CreateAdapterFn CreateAdapter = CreateTun;

}  // namespace qmesh::platform::wintun
