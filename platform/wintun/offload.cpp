#include "platform/wintun/offload.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> d) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < d.size()) sum += static_cast<uint32_t>(d[i] << 8);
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
