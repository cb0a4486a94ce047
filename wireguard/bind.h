// The UDP side of the device: peer endpoints (an IPv4 or IPv6 address and
// port) and one dual-stack socket bound to the listen port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qmesh::wg {

struct Endpoint {
  sockaddr_storage addr{};  // sockaddr_in or sockaddr_in6 (never v4-mapped)
  // The local address the peer's last packet arrived on, which replies
  // leave from on a host with several addresses (AF_UNSPEC: let routing
  // choose). Learnt from received datagrams, never configured.
  struct Source {
    sa_family_t family = AF_UNSPEC;
    in_addr v4{};
    in6_addr v6{};
    int ifindex = 0;
    bool operator==(const Source& o) const;
  } src;

  // "a.b.c.d:port" or "[v6]:port" (IP literals only).
  static std::optional<Endpoint> Parse(std::string_view text);
  // From a received source address; v4-mapped IPv6 becomes IPv4.
  static Endpoint FromSockaddr(const sockaddr* sa);
  std::string ToString() const;
  bool IsV4() const { return addr.ss_family == AF_INET; }
  // Address bytes then port bytes: what a cookie is bound to.
  size_t SourceBytes(uint8_t out[18]) const;
  // Same peer address and port and the same local source.
  bool operator==(const Endpoint& o) const;
  bool SameAddress(const Endpoint& o) const;
  void ClearSource() { src = Source{}; }
};

inline const Error ErrPortInUse("address already in use");

class Bind {
 public:
  Bind() = default;
  // Where the socket's own lines (offloads refused) go.
  explicit Bind(std::function<void(std::string_view)> log) : log_(std::move(log)) {}
  ~Bind() { Close(); }
  Bind(const Bind&) = delete;
  Bind& operator=(const Bind&) = delete;
  Bind& operator=(Bind&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      v6_ = o.v6_;
      port_ = o.port_;
      gso_ = o.gso_.load();
      gro_ = o.gro_;
      sticky_ = o.sticky_;
      if (o.log_) log_ = o.log_;
      o.fd_ = -1;
    }
    return *this;
  }
  // Opens a socket on `port` (0: any); dual-stack when IPv6 is available.
  Status Open(uint16_t port, uint32_t fwmark);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  Status SetMark(uint32_t mark);
  // False when the datagram could not be handed to the kernel. From the
  // endpoint's source address when it has one; when this host no longer has
  // that address the datagram goes without it and `source_gone` is set.
  bool Send(const Endpoint& to, std::span<const uint8_t> data, bool* source_gone = nullptr) const;
  // `count` datagrams laid out back to back in `data`, each `segment` bytes
  // but the last (which may be shorter): one send with UDP segmentation
  // offload where the kernel takes it, else one sendmmsg.
  bool SendBatch(const Endpoint& to, std::span<const uint8_t> data, size_t segment, size_t count,
                 bool* source_gone = nullptr);
  // One peer's run for SendRuns: `count` datagrams of `segment` bytes (the
  // last may be shorter) laid out back to back.
  struct Run {
    const Endpoint* to = nullptr;
    std::span<const uint8_t> data;
    size_t segment = 0, count = 0;
    bool sent = false, source_gone = false;  // results
  };
  // Several runs, each with its own segment size, in one sendmmsg where the
  // kernel takes segmentation offload; else each as SendBatch sends it.
  void SendRuns(std::span<Run> runs);
  // Whether received datagrams may arrive coalesced (UDP GRO).
  bool gro() const { return gro_; }
  // Whether received datagrams carry the local address they arrived on
  // (IP_PKTINFO / IPV6_RECVPKTINFO); QMESH_WG_NO_STICKY_SOURCE=1 turns it off.
  bool sticky() const { return sticky_; }

 private:
  int SendOne(const Endpoint& to, const sockaddr* sa, socklen_t len, std::span<const uint8_t> data, size_t segment,
              bool with_source) const;

  int fd_ = -1;
  bool v6_ = false;
  std::function<void(std::string_view)> log_;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  bool sticky_ = false;
  uint16_t port_ = 0;
};

// The local address a received datagram arrived on, from its control
// messages (empty without IP_PKTINFO / IPV6_PKTINFO among them).
Endpoint::Source ReceivedSource(const msghdr& m);

// Cuts a received buffer into its datagrams: with UDP GRO one buffer holds
// several of `segment` bytes each (the last may be shorter).
template <typename F>
void ForEachSegment(std::span<uint8_t> buf, size_t segment, F&& f) {
  if (segment == 0 || segment >= buf.size()) {
    f(buf);
    return;
  }
  for (size_t off = 0; off < buf.size(); off += segment) f(buf.subspan(off, std::min(segment, buf.size() - off)));
}

}  // namespace qmesh::wg
