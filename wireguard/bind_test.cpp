#include "wireguard/bind.h"

#include "wireguard/testing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qmesh::wg {
namespace {

// Every datagram that arrives at `rx` within a short wait of the one
// before, at most `max`.
std::vector<std::vector<uint8_t>> Drain(const testing::UdpSocket& rx, size_t max) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < max) {
    pollfd p{rx.fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(rx.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    got.emplace_back(buf.begin(), buf.begin() + n);
  }
  return got;
}

// Runs of several sizes in one call arrive as their datagrams, in order and
// byte for byte, with segmentation offload and without it.
TEST(Bind, SendRunsDeliversEveryDatagramInOrder) {
  struct RunShape {
    size_t segment, count, last;  // the last datagram's size
  };
  const std::vector<RunShape> shapes = {{1000, 5, 300}, {200, 1, 200}, {1452, 44, 1452}, {64, 3, 16}, {1452, 2, 100}};
  for (bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "segmentation offload" : "offload off");
    if (!gso) setenv("QMESH_WG_NO_UDP_GSO", "1", 1);
    testing::UdpSocket rx;
    int size = 8 << 20;
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    Bind bind;
    ASSERT_TRUE(bind.Open(0, 0));
    unsetenv("QMESH_WG_NO_UDP_GSO");
    auto to = Endpoint::Parse("127.0.0.1:" + std::to_string(rx.port));
    ASSERT_TRUE(to);
    std::vector<std::vector<uint8_t>> buffers, want;
    std::vector<Bind::Run> runs;
    uint8_t fill = 1;
    for (const auto& s : shapes) {
      std::vector<uint8_t> buf;
      for (size_t i = 0; i < s.count; i++) {
        size_t n = i + 1 == s.count ? s.last : s.segment;
        std::vector<uint8_t> d(n);
        for (size_t k = 0; k < n; k++) d[k] = static_cast<uint8_t>(fill + k);
        fill++;
        buf.insert(buf.end(), d.begin(), d.end());
        want.push_back(std::move(d));
      }
      buffers.push_back(std::move(buf));
    }
    for (size_t i = 0; i < shapes.size(); i++) runs.push_back({&*to, buffers[i], shapes[i].segment, shapes[i].count});
    bind.SendRuns(runs);
    for (const auto& r : runs) EXPECT_TRUE(r.sent);
    auto got = Drain(rx, want.size());
    ASSERT_EQ(got.size(), want.size());
    // Loopback delivers while sending: anything extra would be queued by now.
    uint8_t extra[16];
    EXPECT_LT(::recv(rx.fd, extra, sizeof extra, MSG_DONTWAIT), 0) << "a datagram too many";
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "datagram " << i;
  }
}

}  // namespace
}  // namespace qmesh::wg
