#include "platform/wintun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qmesh::platform::wintun {
namespace {

// The virtio-net header's values (linux/virtio_net.h is not valid C++).
constexpr uint8_t kNeedsCsum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint8_t* Append(PacketBatch& out, size_t len) {
  size_t off = out.packets.empty() ? 0 : out.packets.back().first + out.packets.back().second;
  if (out.storage.size() < off + len) out.storage.resize(std::max(off + len, out.storage.size() * 2));
  out.packets.emplace_back(off, len);
  return out.storage.data() + off;
}

// The TCP checksum over the pseudo-header and the whole segment.
void TcpChecksum(uint8_t* pkt, size_t ip_len, size_t len, bool v6) {
  uint8_t* tcp = pkt + ip_len;
  size_t tcp_len = len - ip_len;
  tcp[16] = tcp[17] = 0;
  uint32_t sum = v6 ? ChecksumAdd(0, {pkt + 8, 32}) : ChecksumAdd(0, {pkt + 12, 8});
  sum += 6;  // protocol
  sum += static_cast<uint32_t>(tcp_len);
  sum = ChecksumAdd(sum, {tcp, tcp_len});
  Put16(tcp + 16, ChecksumFold(sum));
}

void Ipv4HeaderChecksum(uint8_t* pkt, size_t ip_len) {
  pkt[10] = pkt[11] = 0;
  Put16(pkt + 10, ChecksumFold(ChecksumAdd(0, {pkt, ip_len})));
}

bool SplitTcp(std::span<const uint8_t> p, size_t gso_size, PacketBatch& out) {
  bool v6 = (p[0] >> 4) == 6;
  size_t ip_len;
  if (v6) {
    if (p.size() < 40 || p[6] != 6) return false;  // TCP directly after the fixed header only
    ip_len = 40;
  } else {
    if ((p[0] >> 4) != 4 || p.size() < 20 || p[9] != 6) return false;
    ip_len = (p[0] & 15) * 4u;
  }
  if (ip_len < 20 || p.size() < ip_len + 20) return false;
  size_t hdr = ip_len + (p[ip_len + 12] >> 4) * 4u;
  if (hdr < ip_len + 20 || p.size() < hdr || gso_size == 0) return false;
  size_t payload = p.size() - hdr;
  uint32_t seq = static_cast<uint32_t>(Get16(p.data() + ip_len + 4)) << 16 | Get16(p.data() + ip_len + 6);
  uint16_t id = v6 ? 0 : Get16(p.data() + 4);
  size_t first = out.size();
  for (size_t off = 0, i = 0; off < payload || (payload == 0 && i == 0); off += gso_size, i++) {
    size_t seg = std::min(gso_size, payload - off);
    uint8_t* s = Append(out, hdr + seg);
    std::memcpy(s, p.data(), hdr);
    std::memcpy(s + hdr, p.data() + hdr + off, seg);
    bool last = off + seg >= payload;
    if (v6) {
      Put16(s + 4, static_cast<uint16_t>(hdr - 40 + seg));
    } else {
      Put16(s + 2, static_cast<uint16_t>(hdr + seg));
      Put16(s + 4, static_cast<uint16_t>(id + i));
      Ipv4HeaderChecksum(s, ip_len);
    }
    uint8_t* tcp = s + ip_len;
    uint32_t sn = seq + static_cast<uint32_t>(off);
    Put16(tcp + 4, static_cast<uint16_t>(sn >> 16));
    Put16(tcp + 6, static_cast<uint16_t>(sn));
    if (!last) tcp[13] &= static_cast<uint8_t>(~0x09);  // FIN and PSH only on the last segment
    if (i > 0) tcp[13] &= static_cast<uint8_t>(~0x80);  // CWR only on the first
    TcpChecksum(s, ip_len, hdr + seg, v6);
    if (payload == 0) break;
  }
  return out.size() > first;
}

struct TcpInfo {
  bool v6;
  size_t ip_len, hdr_len, payload;
  uint32_t seq;
  uint8_t flags;
};

constexpr uint8_t kAck = 0x10, kPsh = 0x08;

std::optional<TcpInfo> ParseTcp(std::span<const uint8_t> p) {
  if (p.size() < 40) return std::nullopt;
  TcpInfo t{};
  t.v6 = (p[0] >> 4) == 6;
  if (t.v6) {
    if (p.size() < 60 || p[6] != 6 || static_cast<size_t>(Get16(p.data() + 4)) + 40 != p.size()) return std::nullopt;
    t.ip_len = 40;
  } else {
    // No options, no fragments.
    if (p[0] != 0x45 || p[9] != 6 || Get16(p.data() + 2) != p.size() || (Get16(p.data() + 6) & 0x3fff)) return std::nullopt;
    t.ip_len = 20;
  }
  t.hdr_len = t.ip_len + (p[t.ip_len + 12] >> 4) * 4u;
  if (t.hdr_len < t.ip_len + 20 || t.hdr_len > p.size()) return std::nullopt;
  t.payload = p.size() - t.hdr_len;
  t.seq = static_cast<uint32_t>(Get16(p.data() + t.ip_len + 4)) << 16 | Get16(p.data() + t.ip_len + 6);
  t.flags = p[t.ip_len + 13];
  return t;
}

// Whether b may follow a in one frame: the same flow and the same headers
// but for lengths, identification, checksums, sequence and PSH.
bool Joins(std::span<const uint8_t> a, const TcpInfo& ta, std::span<const uint8_t> b, const TcpInfo& tb) {
  if (ta.v6 != tb.v6 || ta.hdr_len != tb.hdr_len || tb.payload == 0 || tb.payload > ta.payload) return false;
  if (tb.seq != ta.seq) return false;  // the caller passes a's expected next sequence in ta.seq
  if ((tb.flags & ~kPsh) != kAck || (ta.flags & ~kPsh) != kAck) return false;
  const uint8_t *x = a.data(), *y = b.data();
  if (ta.v6) {
    if (std::memcmp(x, y, 4) || std::memcmp(x + 6, y + 6, 34)) return false;
  } else {
    if (x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8)) return false;
  }
  size_t t = ta.ip_len;
  // Ports, acknowledgement, offset, window, urgent pointer and options.
  return !std::memcmp(x + t, y + t, 4) && !std::memcmp(x + t + 8, y + t + 8, 5) &&
         !std::memcmp(x + t + 14, y + t + 14, 2) && !std::memcmp(x + t + 18, y + t + 18, ta.hdr_len - t - 18);
}

}  // namespace

void BuildFrames(PacketBatch& packets, std::vector<uint8_t>& scratch,
                 const std::function<void(std::span<const iovec>)>& emit) {
  constexpr size_t kMaxFrame = 65535;
  // The virtio-net header and a merged frame's packet header, then each
  // segment's payload where it already lies.
  constexpr size_t kMaxHeaders = 60 + 60;
  if (scratch.size() < kVnetHdrSize + kMaxHeaders) scratch.resize(kVnetHdrSize + kMaxHeaders);
  std::vector<iovec> iov;
  size_t n = packets.size();
  for (size_t i = 0; i < n;) {
    auto first = packets[i];
    auto info = ParseTcp(first);
    size_t j = i + 1;
    size_t total = first.size();
    if (info && info->payload > 0 && info->flags == kAck && info->hdr_len <= kMaxHeaders) {
      TcpInfo next = *info;
      next.seq += static_cast<uint32_t>(info->payload);
      while (j < n) {
        auto q = packets[j];
        auto qi = ParseTcp(q);
        if (!qi || !Joins(first, next, q, *qi) || total + qi->payload > kMaxFrame) break;
        total += qi->payload;
        next.seq += static_cast<uint32_t>(qi->payload);
        j++;
        // A shorter segment or a push ends the run.
        if (qi->payload < info->payload || (qi->flags & kPsh)) break;
      }
    }
    uint8_t* h = scratch.data();
    std::memset(h, 0, kVnetHdrSize);
    iov.clear();
    if (j == i + 1) {
      iov.push_back({h, kVnetHdrSize});
      iov.push_back({first.data(), first.size()});
      emit(iov);
      i = j;
      continue;
    }
    size_t hdr = info->hdr_len, ip = info->ip_len;
    uint8_t* f = h + kVnetHdrSize;
    std::memcpy(f, first.data(), hdr);
    iov.push_back({h, kVnetHdrSize + hdr});
    size_t off = hdr;
    for (size_t k = i; k < j; k++) {
      auto q = packets[k];
      iov.push_back({q.data() + hdr, q.size() - hdr});
      off += q.size() - hdr;
      f[ip + 13] |= q[ip + 13] & kPsh;
    }
    if (info->v6) {
      Put16(f + 4, static_cast<uint16_t>(off - 40));
    } else {
      Put16(f + 2, static_cast<uint16_t>(off));
      Ipv4HeaderChecksum(f, ip);
    }
    // The kernel finishes the TCP checksum: the field holds the pseudo-header sum.
    uint32_t pseudo = info->v6 ? ChecksumAdd(0, {f + 8, 32}) : ChecksumAdd(0, {f + 12, 8});
    pseudo += 6 + static_cast<uint32_t>(off - ip);
    Put16(f + ip + 16, static_cast<uint16_t>(~ChecksumFold(pseudo)));
    h[0] = kNeedsCsum;
    h[1] = info->v6 ? kGsoTcpV6 : kGsoTcpV4;
    auto le16 = [](uint8_t* p, size_t v) {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    };
    le16(h + 2, hdr);
    le16(h + 4, info->payload);
    le16(h + 6, ip);
    le16(h + 8, 16);
    emit(iov);
    i = j;
  }
}

namespace {

#if defined(__x86_64__)
// 32-bit words of p[0, n & ~31) added into 64-bit lanes, 32 bytes a step.
__attribute__((target("avx2"))) uint64_t WordSumAvx2(const uint8_t* p, size_t n) {
  __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (size_t i = 0; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(v, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(v, zero));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(lo, hi));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> d) {
  // Words in the machine's order, four lanes of 32 bits into 64-bit sums;
  // folded, a byte swap gives the network-order sum (RFC 1071, 2.B). This
  // runs over every byte sent, so it reads 32 bytes a step where the CPU has
  // AVX2 (no 64-bit sum can overflow: a packet is under 4 GiB), else 16.
  const uint8_t* p = d.data();
  size_t n = d.size(), i = 0;
  uint64_t a = 0, b = 0, c = 0, e = 0;
#if defined(__x86_64__)
  if (kHaveAvx2 && n >= 64) {
    i = n & ~size_t{31};
    a = WordSumAvx2(p, i);
  }
#endif
  for (; i + 16 <= n; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    a += w[0];
    b += w[1];
    c += w[2];
    e += w[3];
  }
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    a += w;
  }
  uint64_t acc = (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32) + (c & 0xffffffff) + (c >> 32) +
                 (e & 0xffffffff) + (e >> 32);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded >> 8 | folded << 8);
  sum += folded;
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (i < n) sum += static_cast<uint32_t>(p[i] << 8);
  return sum;
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool SplitFrame(std::span<const uint8_t> frame, PacketBatch& out) {
  if (frame.size() <= kVnetHdrSize) return false;
  const uint8_t* h = frame.data();
  uint8_t flags = h[0], gso_type = h[1] & static_cast<uint8_t>(~kGsoEcn);
  uint16_t gso_size = Le16(h + 4), csum_start = Le16(h + 6), csum_offset = Le16(h + 8);
  auto p = frame.subspan(kVnetHdrSize);
  if (gso_type == kGsoTcpV4 || gso_type == kGsoTcpV6) return SplitTcp(p, gso_size, out);
  if (gso_type != kGsoNone) return false;
  uint8_t* s = Append(out, p.size());
  std::memcpy(s, p.data(), p.size());
  if (flags & kNeedsCsum) {
    // The field holds the pseudo-header sum; the rest is ours to add.
    if (static_cast<size_t>(csum_start) + csum_offset + 2 > p.size()) {
      out.packets.pop_back();
      return false;
    }
    uint16_t folded = ChecksumFold(ChecksumAdd(0, {s + csum_start, p.size() - csum_start}));
    if (folded == 0) folded = 0xffff;  // the same in one's complement, and what UDP needs
    Put16(s + csum_start + csum_offset, folded);
  }
  return true;
}

}  // namespace qmesh::platform::wintun
