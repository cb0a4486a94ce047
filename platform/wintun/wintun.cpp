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

#include "base/strings.h"

namespace qmesh::platform::wintun {
namespace {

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
  TunAdapter(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  ~TunAdapter() override { Close(); }

  Result<std::string> Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  int Fd() const override {
    std::lock_guard lock(mu_);
    return fd_;
  }

  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
      return Fail(SysError("reading packet", errno));
    }
    return static_cast<size_t>(n);
  }

  Status WritePacket(std::span<const uint8_t> packet) override {
    int fd = Fd();
    if (fd < 0) return Fail(ErrAdapterClosed);
    ssize_t n = ::write(fd, packet.data(), packet.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrWouldBlock);
      return Fail(SysError("writing packet", errno));
    }
    return Ok();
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
};

Result<std::unique_ptr<Adapter>> CreateTun(std::string_view name, std::string_view /*tunnel_type*/, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Failf("invalid adapter name {}", base::GoQuote(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("opening /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("creating TUN interface", e));
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  auto adapter = std::make_unique<TunAdapter>(fd, actual, mtu);
  if (auto st = SetInterface(actual, mtu); !st) return Fail(st.error());
  return adapter;
}

}  // namespace

CreateAdapterFn CreateAdapter = CreateTun;

}  // namespace qmesh::platform::wintun
