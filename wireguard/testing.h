// Test helpers: an adapter over a socket pair (the test holds the other end
// and plays the operating system's side), IPv4 packets, and a device node.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/wintun/wintun.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"

namespace qmesh::wg::testing {

// Puts the test in the operating system's place: a Unix datagram socket pair joins the device,
// which reads and writes through PairAdapter, to Node::os_fd, which the test holds. Inject sends a
// packet into the device and Receive polls for one it delivered; datagrams keep packet boundaries,
// so one send is one packet. Node closes the device before its own end of the pair. UdpSocket is a
// loopback endpoint for the network side, where a test can exchange raw datagrams with a device.
class PairAdapter final : public platform::wintun::Adapter {
 public:
  explicit PairAdapter(int fd, int mtu = 1420) : fd_(fd), mtu_(mtu) {}
  ~PairAdapter() override { Close(); }
  Result<std::string> Name() const override { return std::string("fake"); }
  int Mtu() const override { return mtu_; }
  int Fd() const override { return fd_; }
  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // MSG_DONTWAIT makes an empty queue show up as EAGAIN, which gets its own error so that a
    // caller can tell "nothing yet" from a real failure.
    if (n < 0) return Fail(errno == EAGAIN ? platform::wintun::ErrWouldBlock : SysError("recv", errno));
    return static_cast<size_t>(n);
  }
  Status WritePacket(std::span<const uint8_t> p) override {
    if (::send(fd_, p.data(), p.size(), MSG_DONTWAIT) < 0) return Fail(SysError("send", errno));
    return Ok();
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second Close do nothing. The destructor calls Close again,
    // and by then the same number could belong to another open file.
    fd_ = -1;
  }

 private:
  int fd_;
  int mtu_;
};

// An IPv4 packet (protocol 253, for experiments) with a payload.
inline std::vector<uint8_t> Ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  // The vector starts zeroed, so header fields not set below, the checksum among them, stay zero.
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  // Total length in network byte order: a 300-byte payload gives 320 = 0x0140, stored as 0x01 then
  // 0x40.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 253;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The packet must hold at least the 20 header bytes, since the length is not checked.
inline std::string Payload(const std::vector<uint8_t>& p) { return std::string(p.begin() + 20, p.end()); }

inline std::string HexKey(const Key& k) { return base::HexEncode(k.data(), 32); }
inline std::string HexKey(const PublicKey& k) { return base::HexEncode(k.data(), 32); }

// One device with its operating-system end.
struct Node {
  Key private_key = GeneratePrivateKey();
  // Initialised from private_key, so it must stay declared after it.
  PublicKey public_key = PublicFromPrivate(private_key);
  std::unique_ptr<Device> device;
  int os_fd = -1;

  Node() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv);
    os_fd = sv[1];
    // The adapter takes over sv[0] and closes it. The generated keys are not handed to the device
    // here.
    auto d = NewDevice(std::make_unique<PairAdapter>(sv[0]), nullptr);
    device = std::move(*d);
  }
  ~Node() {
    device->Close();
    ::close(os_fd);
  }
  void Inject(const std::vector<uint8_t>& packet) const { ::send(os_fd, packet.data(), packet.size(), 0); }
  // The next packet the device delivered, waiting up to `wait`.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const {
    pollfd p{os_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Larger than the longest IPv4 packet (65535 bytes), so none is cut short.
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(os_fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // A value from the get answer ("listen_port", or a peer key's first value).
  std::string Get(const std::string& key) const {
    auto text = device->IpcGet();
    if (!text) return "";
    std::string needle = key + "=";
    // The leading newline ties the match to the start of a line. The first line has no newline
    // before it, so the next check covers it separately.
    size_t at = text->find("\n" + needle);
    if (text->rfind(needle, 0) == 0) at = 0;
    else if (at == std::string::npos) return "";
    else at += 1;
    size_t end = text->find('\n', at);
    return text->substr(at + needle.size(), end - at - needle.size());
  }
};

// A UDP socket on loopback the test reads and writes itself.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UdpSocket() {
    sockaddr_in sa{};
    // The port stays zero, so the kernel picks a free one, which getsockname then reads back.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // 100 ms: a read with no datagram fails instead of hanging the test.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSocket() { ::close(fd); }
  void SendTo(uint16_t to, std::span<const uint8_t> d) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(to);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
};

}  // namespace qmesh::wg::testing
