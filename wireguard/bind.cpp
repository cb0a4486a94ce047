/*
 * Sends UDP datagrams for the device through one socket and converts peer addresses between text,
 * sockaddr and comparable form. Open picks a dual-stack or IPv4 socket, probes the offloads and
 * records what the kernel granted; the send methods then branch on that recorded state. SendRuns
 * hands many runs to the kernel at once and falls back to SendBatch, which in turn uses Send for a
 * single datagram. Both ends of the local-source feature meet here: ReceivedSource reads the
 * address a datagram arrived on, and PutSource attaches it to a reply. A refused source or
 * segmentation is dropped and the send tried again without it.
 */
#include "wireguard/bind.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/env.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qmesh::wg {
namespace {

constexpr int kSocketBuffer = 7 << 20;

void SetBuffers(int fd) {
  // This is 7 * 1048576 = 7340032 bytes for each direction. The results of the plain variants are
  // ignored, so a refusal leaves the socket with its default buffers and Open still succeeds.
  int size = kSocketBuffer;
  // The FORCE variants pass the system limit when we may; else take what we get.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Offloads are probed once per socket; a refusal is logged once per process.
void ProbeOffloads(int fd, bool* gso, bool* gro, const std::function<void(std::string_view)>& log) {
  // exchange returns the previous value, so even with several sockets opened at once a single
  // caller sees false and logs.
  static std::atomic<bool> logged_gso{false}, logged_gro{false};
  // A segment size of 0 turns nothing on for the socket but still fails on a kernel without the
  // option. The real size travels with each send as a control message, since it differs from run
  // to run.
  int seg = 0;
  *gso = !base::EnvSwitch("QMESH_WG_NO_UDP_GSO") && setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  // The switch is asked again so that an offload turned off on purpose is not reported as a
  // refusal by the kernel.
  if (!*gso && !base::EnvSwitch("QMESH_WG_NO_UDP_GSO") && !logged_gso.exchange(true))
    log(std::string("UDP segmentation offload refused: ") + std::strerror(errno) + "; sending datagrams one by one");
  int on = 1;
  *gro = !base::EnvSwitch("QMESH_WG_NO_UDP_GRO") && setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (!*gro && !base::EnvSwitch("QMESH_WG_NO_UDP_GRO") && !logged_gro.exchange(true))
    log(std::string("UDP receive offload refused: ") + std::strerror(errno) + "; receiving datagrams one by one");
}

// Asks for the local address of every received datagram, so replies can
// leave from it. A refusal is logged once per process.
bool EnableSticky(int fd, bool v6, const std::function<void(std::string_view)>& log) {
  static std::atomic<bool> logged{false};
  // Returning before any setsockopt means no address messages are requested, and a deliberate
  // switch-off is not logged.
  if (base::EnvSwitch("QMESH_WG_NO_STICKY_SOURCE")) return false;
  int on = 1;
  // A dual-stack socket reports IPv4 arrivals through IP_PKTINFO.
  bool ok = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
  // A dual-stack socket needs both options, so one refusal makes the whole feature count as off.
  if (ok && v6) ok = setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0;
  if (!ok && !logged.exchange(true))
    log(std::string("source address of received datagrams refused: ") + std::strerror(errno) +
        "; replies leave from the address routing picks");
  return ok;
}

// Waits briefly for room in the send buffer instead of dropping at once.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // Waits at most 20 ms. Zero (timeout) and -1 (poll failed) both count as not writable; an error
  // condition on the socket counts as ready, and the caller's next send then reports it.
  return ::poll(&p, 1, 20) > 0;
}

}  // namespace

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits: "80x" stops early and is refused, as is 65536. Port 0 is
  // accepted.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  Endpoint ep;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    std::string h(host.substr(1, host.size() - 2));
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    if (h.find('%') != std::string::npos || inet_pton(AF_INET6, h.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return FromSockaddr(reinterpret_cast<sockaddr*>(s6));
    return ep;
  }
  std::string h(host);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  // An IPv6 address without brackets ends here: "::1:80" was split into host "::1" and port 80,
  // and a host with a colon is refused.
  if (h.find(':') != std::string::npos || inet_pton(AF_INET, h.c_str(), &s4->sin_addr) != 1) return std::nullopt;
  s4->sin_family = AF_INET;
  s4->sin_port = htons(static_cast<uint16_t>(port));
  return ep;
}

// Ports are copied in network byte order, with no conversion. A family other than IPv4 or IPv6
// leaves the address zeroed, with family AF_UNSPEC, for which IsV4 is false.
Endpoint Endpoint::FromSockaddr(const sockaddr* sa) {
  Endpoint ep;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
      s4->sin_family = AF_INET;
      s4->sin_port = s6->sin6_port;
      // The last 4 of the 16 bytes of a v4-mapped address are the IPv4 address.
      std::memcpy(&s4->sin_addr, s6->sin6_addr.s6_addr + 12, 4);
    } else {
      auto* d6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
      d6->sin6_family = AF_INET6;
      d6->sin6_port = s6->sin6_port;
      d6->sin6_addr = s6->sin6_addr;
      // A link-local address means something only together with its interface, so the scope is
      // needed to reply to it.
      d6->sin6_scope_id = s6->sin6_scope_id;
    }
  } else if (sa->sa_family == AF_INET) {
    std::memcpy(&ep.addr, sa, sizeof(sockaddr_in));
  }
  return ep;
}

// Gives the form Parse reads, without any scope id. An endpoint that was never filled in takes the
// IPv6 branch and prints "[::]:0".
std::string Endpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
  }
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
}

// Writes 4 + 2 = 6 bytes for IPv4 or 16 + 2 = 18 for IPv6, in network order, and returns that
// length; the rest of `out` is untouched. The local source is left out, so learning one does not
// change the bytes for a peer.
size_t Endpoint::SourceBytes(uint8_t out[18]) const {
  if (IsV4()) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&addr);
    std::memcpy(out, &s4->sin_addr, 4);
    std::memcpy(out + 4, &s4->sin_port, 2);
    return 6;
  }
  auto* s6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  std::memcpy(out, &s6->sin6_addr, 16);
  std::memcpy(out + 16, &s6->sin6_port, 2);
  return 18;
}

// Only the address member that `family` selects is compared. Two sources with AF_UNSPEC are equal
// whatever the other fields hold.
bool Endpoint::Source::operator==(const Source& o) const {
  if (family != o.family) return false;
  if (family == AF_INET) return v4.s_addr == o.v4.s_addr && ifindex == o.ifindex;
  if (family == AF_INET6) return std::memcmp(&v6, &o.v6, sizeof v6) == 0 && ifindex == o.ifindex;
  return true;
}

bool Endpoint::operator==(const Endpoint& o) const { return SameAddress(o) && src == o.src; }

// Compares field by field instead of the whole storage, and ignores the local source. Use it to
// ask whether the peer moved; operator== also notices a change of the local address.
bool Endpoint::SameAddress(const Endpoint& o) const {
  if (addr.ss_family != o.addr.ss_family) return false;
  if (IsV4()) {
    auto *a = reinterpret_cast<const sockaddr_in*>(&addr), *b = reinterpret_cast<const sockaddr_in*>(&o.addr);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto *a = reinterpret_cast<const sockaddr_in6*>(&addr), *b = reinterpret_cast<const sockaddr_in6*>(&o.addr);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
}

Status Bind::Open(uint16_t port, uint32_t fwmark) {
  // The old socket goes first, so reopening on the same port does not collide with itself, and a
  // failed Open leaves the object closed up to the point where `fd_` is set.
  Close();
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (v6) {
    int off = 0;
    // The system default for this option can be either way, so it is cleared explicitly to let
    // IPv4 peers reach the IPv6 socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      if (e == EADDRINUSE) return Fail(ErrPortInUse);
      // Only errors that mean IPv6 is not usable here lead to the IPv4 attempt below. A busy port
      // is reported at once instead of being retried on IPv4.
      if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) return Fail(SysError("binding UDP socket", e));
      v6 = false;
    }
  }
  if (!v6) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SysError("opening UDP socket", errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      int e = errno;
      ::close(fd);
      return Fail(e == EADDRINUSE ? ErrPortInUse : SysError("binding UDP socket", e));
    }
  }
  SetBuffers(fd);
  bool gso = false;
  // Calling an empty std::function throws, so a do-nothing logger stands in when none was given.
  // `gso` is a local because the atomic member cannot be passed as a bool pointer.
  ProbeOffloads(fd, &gso, &gro_, log_ ? log_ : [](std::string_view) {});
  sticky_ = EnableSticky(fd, v6, log_ ? log_ : [](std::string_view) {});
  gso_ = gso;
  // With port 0 the kernel chooses, so the port is read back from the socket.
  sockaddr_storage got{};
  socklen_t len = sizeof got;
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
  port_ = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  fd_ = fd;
  v6_ = v6;
  // Must follow the assignment of `fd_`: SetMark returns Ok without doing anything while the
  // socket is closed.
  if (fwmark) return SetMark(fwmark);
  return Ok();
}

void Bind::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless, which matters because Open, move assignment and the destructor
  // all call it.
  fd_ = -1;
}

// On a closed socket the mark is not remembered; it has to be passed to the next Open.
Status Bind::SetMark(uint32_t mark) {
  if (fd_ < 0) return Ok();
  if (setsockopt(fd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return Fail(SysError("setting fwmark", errno));
  return Ok();
}

// The destination as this socket's family takes it (IPv4 as v4-mapped on a
// dual-stack socket); false when the socket cannot reach it.
static bool Destination(const Endpoint& to, bool v6, sockaddr_in6* mapped, const sockaddr** sa, socklen_t* len) {
  *sa = reinterpret_cast<const sockaddr*>(&to.addr);
  *len = to.IsV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // `*sa` ends up pointing either into `to` or at `mapped`, so both must outlive the send.
  if (v6 && to.IsV4()) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(&to.addr);
    *mapped = sockaddr_in6{};
    mapped->sin6_family = AF_INET6;
    mapped->sin6_port = s4->sin_port;
    mapped->sin6_addr.s6_addr[10] = mapped->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(mapped->sin6_addr.s6_addr + 12, &s4->sin_addr, 4);
    *sa = reinterpret_cast<const sockaddr*>(mapped);
    *len = sizeof *mapped;
  }
  return v6 || to.IsV4();
}

// Yields the form PutSource expects, with IPv4 arrivals as AF_INET even when the message is the
// IPv6 one. If several messages match, the last one read wins; if none does, the family stays
// AF_UNSPEC.
Endpoint::Source ReceivedSource(const msghdr& m) {
  Endpoint::Source src;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo pi;
      // Copied out because the payload of a control message is not guaranteed to be aligned for
      // the struct.
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      src.family = AF_INET;
      src.v4 = pi.ipi_addr;
      src.ifindex = pi.ipi_ifindex;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) {
        src.family = AF_INET;
        std::memcpy(&src.v4, pi.ipi6_addr.s6_addr + 12, 4);
      } else {
        src.family = AF_INET6;
        src.v6 = pi.ipi6_addr;
      }
      src.ifindex = static_cast<int>(pi.ipi6_ifindex);
    }
  }
  return src;
}

namespace {

// Room for a source address and a segment size.
constexpr size_t kSendControl = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));

// Appends the source-address control message for `to` (nothing when it has
// none); returns the bytes used.
size_t PutSource(const Endpoint& to, char* control) {
  const auto& s = to.src;
  if (s.family == AF_UNSPEC) return 0;
  auto* c = reinterpret_cast<cmsghdr*>(control);
  if (s.family == AF_INET) {
    in_pktinfo pi{};
    // On sending, the kernel takes the source from ipi_spec_dst, whereas a received message
    // carries the arrival address in ipi_addr.
    pi.ipi_spec_dst = s.v4;
    pi.ipi_ifindex = 0;  // the address alone picks the path; the interface may have changed
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return CMSG_SPACE(sizeof pi);
  }
  in6_pktinfo pi{};
  pi.ipi6_addr = s.v6;
  // Unlike IPv4, the interface is kept, since a link-local source is ambiguous without it.
  pi.ipi6_ifindex = static_cast<unsigned>(s.ifindex);
  c->cmsg_level = IPPROTO_IPV6;
  c->cmsg_type = IPV6_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof pi);
  std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
  return CMSG_SPACE(sizeof pi);
}

// The kernel refuses a source address this host no longer has.
bool SourceGone(int err) { return err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH; }

}  // namespace

// One sendmsg of `data` to `sa`, with the source address of `to` when
// `with_source`, and a segment size when `segment` is not 0. Returns 0 or
// the errno, retrying once when the send buffer was full.
namespace {

// The control messages of one send: `to`'s source address when
// `with_source`, and the segment size when `segment` is not 0. Returns the
// bytes used in `control` (kSendControl of room).
size_t PutControl(const Endpoint& to, size_t segment, bool with_source, char* control) {
  // PutSource returns a CMSG_SPACE size, padding included, so the next header at `used` is
  // aligned. On 64-bit Linux an IPv4 source takes 32 bytes and the segment size 24, 56 of the 64
  // available.
  size_t used = with_source ? PutSource(to, control) : 0;
  if (segment) {
    auto* c = reinterpret_cast<cmsghdr*>(control + used);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof(uint16_t));
  }
  return used;
}

}  // namespace

int Bind::SendOne(const Endpoint& to, const sockaddr* sa, socklen_t len, std::span<const uint8_t> data,
                  size_t segment, bool with_source) const {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[kSendControl] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(sa);
  m.msg_namelen = len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  size_t used = PutControl(to, segment, with_source, control);
  if (used) {
    m.msg_control = control;
    // The length is what was written, not the room, so the kernel does not try to read the zeroed
    // rest as another header.
    m.msg_controllen = used;
  }
  // An interrupted call is repeated without using up an attempt. A full buffer is waited for at
  // most twice, 20 ms each, before EAGAIN is returned.
  for (int attempt = 0; attempt < 2; attempt++) {
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &m, 0);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(data.size())) return 0;
    if (n >= 0) return EMSGSIZE;
    if (errno != EAGAIN || !WaitWritable(fd_)) return errno;
  }
  return EAGAIN;
}

void Bind::SendRuns(std::span<Run> runs) {
  // Handles the runs from `from` onwards, so runs already sent are not sent again.
  auto one_by_one = [&](size_t from) {
    for (size_t i = from; i < runs.size(); i++)
      runs[i].sent = SendBatch(*runs[i].to, runs[i].data, runs[i].segment, runs[i].count, &runs[i].source_gone);
  };
  if (fd_ < 0) return;
  // Putting several runs in one call relies on each message being segmented by the kernel; without
  // that, or with a single run, SendBatch does as well.
  if (!gso_ || runs.size() < 2) return one_by_one(0);
  struct Slot {
    sockaddr_in6 mapped;
    iovec iov;
    alignas(cmsghdr) char control[kSendControl];
  };
  thread_local std::vector<Slot> slots;
  thread_local std::vector<mmsghdr> msgs;
  // Sized before the loop because the messages keep pointers into `slots`; growing it later would
  // leave them dangling. The vectors are per thread and keep their capacity between calls.
  slots.resize(runs.size());
  msgs.resize(runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const Run& r = runs[i];
    const sockaddr* sa;
    socklen_t len;
    // Nothing has been sent yet, so starting over one by one duplicates nothing, and only the
    // unreachable run fails.
    if (!Destination(*r.to, v6_, &slots[i].mapped, &sa, &len)) return one_by_one(0);
    slots[i].iov = {const_cast<uint8_t*>(r.data.data()), r.data.size()};
    msgs[i] = {};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = const_cast<sockaddr*>(sa);
    m.msg_namelen = len;
    m.msg_iov = &slots[i].iov;
    m.msg_iovlen = 1;
    // The segment size is left out for a single datagram, which needs no cutting.
    size_t used = PutControl(*r.to, r.count > 1 ? r.segment : 0, r.to->src.family != AF_UNSPEC, slots[i].control);
    if (used) {
      m.msg_control = slots[i].control;
      m.msg_controllen = used;
    }
  }
  for (size_t i = 0; i < runs.size();) {
    // An error is returned only when the first message of the call fails; otherwise the count sent
    // so far comes back. So a failure here concerns run `i`, and those before it are done.
    int n = ::sendmmsg(fd_, msgs.data() + i, static_cast<unsigned>(runs.size() - i), 0);
    if (n > 0) {
      for (int k = 0; k < n; k++) runs[i + k].sent = true;
      i += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitWritable(fd_)) continue;
    // This run failed: the single-run path knows what to do about a lost
    // source address or a refused segmentation, then the rest go on together.
    runs[i].sent = SendBatch(*runs[i].to, runs[i].data, runs[i].segment, runs[i].count, &runs[i].source_gone);
    i++;
    // SendBatch may have just cleared `gso_`. The prepared messages still ask for segmentation, so
    // the remaining runs must not go out through them.
    if (!gso_) return one_by_one(i);
  }
}

// `to` is const, so a lost source is only reported through `source_gone`; until the caller clears
// it, each send tries it again first.
bool Bind::Send(const Endpoint& to, std::span<const uint8_t> data, bool* source_gone) const {
  if (fd_ < 0) return false;
  sockaddr_in6 mapped;
  const sockaddr* sa;
  socklen_t len;
  if (!Destination(to, v6_, &mapped, &sa, &len)) return false;
  bool with_source = to.src.family != AF_UNSPEC;
  int err = SendOne(to, sa, len, data, 0, with_source);
  if (err && with_source && SourceGone(err)) {
    // The address it arrived on is gone: let routing choose, and forget it.
    if (source_gone) *source_gone = true;
    err = SendOne(to, sa, len, data, 0, false);
  }
  return err == 0;
}

bool Bind::SendBatch(const Endpoint& to, std::span<const uint8_t> data, size_t segment, size_t count,
                     bool* source_gone) {
  if (fd_ < 0 || count == 0) return false;
  if (count == 1) return Send(to, data, source_gone);
  sockaddr_in6 mapped;
  const sockaddr* sa;
  socklen_t len;
  if (!Destination(to, v6_, &mapped, &sa, &len)) return false;
  bool with_source = to.src.family != AF_UNSPEC;
  if (gso_) {
    // The whole buffer goes as one message for the kernel to cut: 4300 bytes with segment 1000
    // leave as four datagrams of 1000 and one of 300.
    int err = SendOne(to, sa, len, data, segment, with_source);
    // EINVAL can mean a lost source or refused segmentation. The source is dropped first;
    // segmentation is blamed only if the send without it fails too.
    if (err && with_source && SourceGone(err)) {
      if (source_gone) *source_gone = true;
      with_source = false;
      err = SendOne(to, sa, len, data, segment, false);
    }
    if (err == 0) return true;
    // Other errors say nothing about segmentation, so the offload stays on and the run is reported
    // as failed.
    if (err != EIO && err != EINVAL && err != EOPNOTSUPP) return false;
    // The path does not take segmentation (a device without it): stop
    // asking and send the datagrams one by one from now on.
    if (log_) log_(std::string("UDP segmentation offload failed: ") + std::strerror(err) + "; sending datagrams one by one");
    gso_ = false;
  }
  // Separate from the vectors in SendRuns, which calls this method while its own prepared messages
  // are still in use.
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  alignas(cmsghdr) char control[kSendControl] = {};
  // One control buffer serves all messages, since they share the destination and source.
  size_t control_len = with_source ? PutSource(to, control) : 0;
  msgs.resize(count);
  iovs.resize(count);
  for (size_t i = 0; i < count; i++) {
    size_t off = i * segment;
    // With 4300 bytes, segment 1000 and count 5, the last offset is 4000 and min(1000, 300) gives
    // the short final datagram.
    iovs[i] = {const_cast<uint8_t*>(data.data() + off), std::min(segment, data.size() - off)};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(sa);
    msgs[i].msg_hdr.msg_namelen = len;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (control_len) {
      msgs[i].msg_hdr.msg_control = control;
      msgs[i].msg_hdr.msg_controllen = control_len;
    }
  }
  size_t sent = 0;
  while (sent < count) {
    int n = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && control_len && SourceGone(errno)) {
      if (source_gone) *source_gone = true;
      control_len = 0;
      // Strips the source from every message, then resumes at `sent`, so datagrams already
      // accepted are not repeated.
      for (auto& m : msgs) m.msg_hdr.msg_control = nullptr, m.msg_hdr.msg_controllen = 0;
      continue;
    }
    if (n < 0 && errno == EAGAIN && WaitWritable(fd_)) continue;
    // False can follow a partial send: the datagrams before `sent` have already been handed over.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qmesh::wg
