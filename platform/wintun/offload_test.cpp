#include "platform/wintun/offload.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qmesh::platform::wintun {
namespace {

// RFC 1071 written out on its own, so the checks below do not rest on the
// code under test: 16-bit big-endian words, an odd last byte padded with a
// zero, carries folded back in, the one's complement of the sum.
uint16_t Rfc1071(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < all.size(); i += 2) sum += static_cast<uint64_t>(all[i]) << 8 | all[i + 1];
  if (all.size() % 2) sum += static_cast<uint64_t>(all.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A TCP/IPv4 or TCP/IPv6 packet with `payload` bytes and flags.
std::vector<uint8_t> TcpPacket(bool v6, size_t payload, uint8_t flags) {
  size_t ip = v6 ? 40 : 20;
  std::vector<uint8_t> p(ip + 20 + payload);
  if (v6) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((20 + payload) >> 8);
    p[5] = static_cast<uint8_t>(20 + payload);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[4] = 0x12, p[5] = 0x34;
    p[8] = 64;
    p[9] = 6;
    uint8_t addrs[8] = {198, 19, 0, 1, 198, 19, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    uint16_t c = Rfc1071({std::span<const uint8_t>(p).first(20)});
    p[10] = static_cast<uint8_t>(c >> 8), p[11] = static_cast<uint8_t>(c);
  }
  uint8_t* t = &p[ip];
  t[0] = 0x13, t[1] = 0x88, t[2] = 0x14, t[3] = 0x51;
  t[4] = 0xff, t[5] = 0xff, t[6] = 0xff, t[7] = 0x00;  // sequence near wrap-around
  t[12] = 0x50;
  t[13] = flags;
  for (size_t i = 0; i < payload; i++) p[ip + 20 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& packet, uint8_t gso_type, uint16_t gso_size) {
  std::vector<uint8_t> f(kVnetHdrSize + packet.size());
  f[0] = 1;  // checksum left to us
  f[1] = gso_type;
  f[4] = static_cast<uint8_t>(gso_size), f[5] = static_cast<uint8_t>(gso_size >> 8);
  for (size_t i = 0; i < packet.size(); i++) f[kVnetHdrSize + i] = packet[i];
  return f;
}

// True when the TCP checksum of the packet verifies (and the IPv4 header's),
// by the independent RFC 1071 sum over the pseudo-header and the segment.
bool ChecksumsOk(std::span<const uint8_t> p) {
  bool v6 = p[0] >> 4 == 6;
  size_t ip = v6 ? 40 : 20;
  if (!v6 && Rfc1071({p.first(20)}) != 0) return false;
  const size_t len = p.size() - ip;
  const uint8_t tail[4] = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 6};
  // Pseudo-header: addresses, then length and protocol (v4: 0, 6, len).
  const uint8_t v4tail[4] = {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  if (v6) return Rfc1071({p.subspan(8, 32), std::span<const uint8_t>(tail), p.subspan(ip)}) == 0;
  return Rfc1071({p.subspan(12, 8), std::span<const uint8_t>(v4tail), p.subspan(ip)}) == 0;
}

const uint8_t kFffe[2] = {0xff, 0xfe};

TEST(Checksum, AgreesWithRfc1071AtEveryLengthAndSplit) {
  std::vector<uint8_t> data(67);
  uint32_t x = 7;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // The RFC's own example words (section 3): 0x0001 0xf203 0xf4f5 0xf6f7.
  const uint8_t example[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Rfc1071({std::span<const uint8_t>(example)}), static_cast<uint16_t>(~0xddf2));
  EXPECT_EQ(ChecksumFold(ChecksumAdd(0, std::span<const uint8_t>(example))), static_cast<uint16_t>(~0xddf2));
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::span<const uint8_t> d(data.data(), n);
    EXPECT_EQ(ChecksumFold(ChecksumAdd(0, d)), Rfc1071({d})) << "length " << n;
    // Summed in two even-aligned pieces, as the pseudo-header and segment are.
    const size_t cut = (n / 2) & ~size_t{1};
    EXPECT_EQ(ChecksumFold(ChecksumAdd(ChecksumAdd(0, d.first(cut)), d.subspan(cut))), Rfc1071({d}))
        << "length " << n << " cut at " << cut;
  }
  // Frame-sized buffers, all ones (every add carries) and random.
  for (uint8_t fill : {0xff, 0x00, 0x5a}) {
    std::vector<uint8_t> big(65535 + 10, fill);
    if (fill == 0x5a)
      for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (size_t n : {1500u, 65535u, 65545u}) {
      const std::span<const uint8_t> d(big.data(), n);
      EXPECT_EQ(ChecksumFold(ChecksumAdd(0xfffe, d)), Rfc1071({std::span<const uint8_t>(kFffe), d}))
          << "length " << n << " fill " << int{fill};
    }
  }
}

TEST(SplitFrame, OddLengthSegmentsGetTheirChecksums) {
  for (bool v6 : {false, true}) {
    auto big = TcpPacket(v6, 2801, 0x18);  // 1400 + 1400 + 1: the last segment has an odd length
    PacketBatch out;
    ASSERT_TRUE(SplitFrame(Frame(big, v6 ? 4 : 1, 1400), out));
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); i++) EXPECT_TRUE(ChecksumsOk(out[i])) << "segment " << i << (v6 ? " v6" : " v4");
  }
}

TEST(SplitFrame, CutsTcpIntoSegmentsWithFreshHeadersAndChecksums) {
  for (bool v6 : {false, true}) {
    auto big = TcpPacket(v6, 3000, 0x18 | 0x01 | 0x80);  // PSH ACK FIN CWR
    PacketBatch out;
    ASSERT_TRUE(SplitFrame(Frame(big, v6 ? 4 : 1, 1400), out));
    ASSERT_EQ(out.size(), 3u);
    size_t ip = v6 ? 40 : 20;
    std::vector<uint8_t> joined;
    joined.reserve(3000);
    for (size_t i = 0; i < 3; i++) {
      auto s = out[i];
      EXPECT_EQ(s.size(), ip + 20 + (i < 2 ? 1400 : 200));
      EXPECT_TRUE(ChecksumsOk(s)) << "segment " << i << (v6 ? " v6" : " v4");
      uint32_t seq = static_cast<uint32_t>(s[ip + 4] << 24 | s[ip + 5] << 16 | s[ip + 6] << 8 | s[ip + 7]);
      EXPECT_EQ(seq, 0xffffff00u + static_cast<uint32_t>(1400 * i));
      EXPECT_EQ(s[ip + 13], i == 0 ? 0x90 : i == 1 ? 0x10 : 0x19) << "flags of segment " << i;
      if (!v6) {
        EXPECT_EQ(s[4] << 8 | s[5], 0x1234 + static_cast<int>(i));
      }
      for (size_t k = ip + 20; k < s.size(); k++) joined.push_back(s[k]);
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + static_cast<long>(ip) + 20));
  }
}

TEST(SplitFrame, FinishesThePartialChecksumOfAWholePacket) {
  auto p = TcpPacket(false, 100, 0x10);
  // The kernel leaves the pseudo-header sum in the field.
  uint32_t pseudo = ChecksumAdd(0, std::span<const uint8_t>(p).subspan(12, 8)) + 6 + 120;
  uint16_t partial = static_cast<uint16_t>(~ChecksumFold(pseudo));
  p[36] = static_cast<uint8_t>(partial >> 8), p[37] = static_cast<uint8_t>(partial);
  auto f = Frame(p, 0, 0);
  f[6] = 20;  // csum_start
  f[8] = 16;  // csum_offset
  PacketBatch out;
  ASSERT_TRUE(SplitFrame(f, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(ChecksumsOk(out[0]));
}

TEST(SplitFrame, RejectsMalformedFrames) {
  PacketBatch out;
  auto p = TcpPacket(false, 100, 0x10);
  EXPECT_FALSE(SplitFrame(std::vector<uint8_t>(kVnetHdrSize), out));
  EXPECT_FALSE(SplitFrame(Frame(std::vector<uint8_t>(p.begin(), p.begin() + 30), 1, 1400), out)) << "truncated TCP";
  EXPECT_FALSE(SplitFrame(Frame(p, 1, 0), out)) << "zero segment size";
  EXPECT_FALSE(SplitFrame(Frame(p, 3, 1400), out)) << "UDP segmentation was not asked for";
  auto f = Frame(p, 0, 0);
  f[6] = 200;  // checksum start past the end
  EXPECT_FALSE(SplitFrame(f, out));
  EXPECT_EQ(out.size(), 0u);
}

std::vector<std::vector<uint8_t>> Frames(PacketBatch& in) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> scratch;
  BuildFrames(in, scratch, [&](std::span<const iovec> f) {
    std::vector<uint8_t> frame;
    for (const iovec& v : f) frame.insert(frame.end(), static_cast<uint8_t*>(v.iov_base), static_cast<uint8_t*>(v.iov_base) + v.iov_len);
    out.push_back(std::move(frame));
  });
  return out;
}

void Add(PacketBatch& b, const std::vector<uint8_t>& p) {
  size_t off = b.packets.empty() ? 0 : b.packets.back().first + b.packets.back().second;
  b.storage.resize(off + p.size());
  std::copy(p.begin(), p.end(), b.storage.begin() + static_cast<long>(off));
  b.packets.emplace_back(off, p.size());
}

TEST(BuildFrames, MergesARunOfOneFlowAndSplitsBackToTheSamePackets) {
  for (bool v6 : {false, true}) {
    // The segments of one 3000-byte send, as the peer's TSO cut them.
    PacketBatch cut;
    ASSERT_TRUE(SplitFrame(Frame(TcpPacket(v6, 3000, 0x18), v6 ? 4 : 1, 1400), cut));
    ASSERT_EQ(cut.size(), 3u);
    auto frames = Frames(cut);
    ASSERT_EQ(frames.size(), 1u) << "one frame for the run";
    EXPECT_EQ(frames[0][1], v6 ? 4 : 1) << "GSO type";
    EXPECT_EQ(frames[0][4] | frames[0][5] << 8, 1400) << "segment size";
    PacketBatch again;
    ASSERT_TRUE(SplitFrame(frames[0], again));
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      auto a = cut[i], b = again[i];
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "segment " << i << (v6 ? " v6" : " v4");
    }
  }
}

TEST(BuildFrames, KeepsApartWhatMustNotMerge) {
  PacketBatch cut;
  ASSERT_TRUE(SplitFrame(Frame(TcpPacket(false, 2800, 0x10), 1, 1400), cut));
  auto other_flow = TcpPacket(false, 1400, 0x10);
  other_flow[19] = 9;  // another destination
  other_flow[10] = other_flow[11] = 0;
  uint16_t c = Rfc1071({std::span<const uint8_t>(other_flow).first(20)});
  other_flow[10] = static_cast<uint8_t>(c >> 8), other_flow[11] = static_cast<uint8_t>(c);
  PacketBatch mixed;
  Add(mixed, std::vector<uint8_t>(cut[0].begin(), cut[0].end()));
  Add(mixed, other_flow);                                           // breaks the run
  Add(mixed, std::vector<uint8_t>(cut[1].begin(), cut[1].end()));  // not after cut[0] any more
  Add(mixed, TcpPacket(false, 0, 0x10));                            // a bare ACK
  Add(mixed, {0x45, 0, 0, 20});                                     // not TCP at all
  auto frames = Frames(mixed);
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) EXPECT_EQ(f[1], 0) << "each written alone";
  // Out of order: the second segment before the first.
  PacketBatch swapped;
  Add(swapped, std::vector<uint8_t>(cut[1].begin(), cut[1].end()));
  Add(swapped, std::vector<uint8_t>(cut[0].begin(), cut[0].end()));
  EXPECT_EQ(Frames(swapped).size(), 2u);
}

}  // namespace
}  // namespace qmesh::platform::wintun
