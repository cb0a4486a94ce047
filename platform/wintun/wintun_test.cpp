#include "platform/wintun/wintun.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "tests/support/skip.h"

namespace qmesh::platform::wintun {
namespace {

using testsupport::RunIn;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> EchoRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint16_t c = Checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = 8;  // echo request
  p[24] = 0x12;
  c = Checksum(p.data() + 20, 8);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

TEST(TunAdapter, CreatedWithNameAndMtuAndGoneAfterClose) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = testsupport::NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().message();
  std::string ns = (*pair)->a();
  ASSERT_TRUE(testsupport::InNetns(ns, [&] {
    auto adapter = CreateAdapter("utun", "WireGuard", 1420);
    ASSERT_TRUE(adapter) << adapter.error().message();
    EXPECT_EQ(*(*adapter)->Name(), "utun");
    EXPECT_EQ((*adapter)->Mtu(), 1420);
    auto show = RunIn(ns, {"ip", "link", "show", "utun"});
    EXPECT_NE(show.output.find("mtu 1420"), std::string::npos) << show.output;
    EXPECT_NE(show.output.find(",UP"), std::string::npos) << show.output;

    // An echo request written to the adapter reaches the kernel, whose reply
    // comes back out of the adapter: out of any of its queues, since some
    // kernels steer the reply to another queue than the request came in on.
    ASSERT_TRUE(RunIn(ns, {"ip", "addr", "add", "198.19.7.1/24", "dev", "utun"}).ok());
    auto request = EchoRequest({198, 19, 7, 2}, {198, 19, 7, 1});
    const size_t queues = (*adapter)->Queues();
    ASSERT_GE(queues, 1u);
    std::vector<pollfd> fds;
    for (size_t q = 0; q < queues; q++) fds.push_back({(*adapter)->QueueFd(q), POLLIN, 0});
    bool replied = false;
    for (int i = 0; i < 50 && !replied; i++) {
      // Sent again every second: nothing promises that one echo is answered.
      if (i % 10 == 0) {
        ASSERT_TRUE((*adapter)->WritePacket(request));
      }
      ::poll(fds.data(), fds.size(), 100);
      for (size_t q = 0; q < queues && !replied; q++) {
        PacketBatch batch;
        auto r = (*adapter)->ReadQueue(q, batch);
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrWouldBlock)) << r.error().message();
          continue;
        }
        for (size_t k = 0; k < batch.size() && !replied; k++) {
          auto b = batch[k];
          // IPv4, ICMP, echo reply, to the requester.
          replied = b.size() >= 28 && b[0] >> 4 == 4 && b[9] == 1 && b[20] == 0 && b[16] == 198 && b[19] == 2;
        }
      }
    }
    EXPECT_TRUE(replied);
    uint8_t buf[2048];

    (*adapter)->Close();
    (*adapter)->Close();
    EXPECT_EQ((*adapter)->Fd(), -1);
    EXPECT_FALSE(RunIn(ns, {"ip", "link", "show", "utun"}).ok());
    EXPECT_TRUE((*adapter)->ReadPacket(buf).error().Is(ErrAdapterClosed));
  }));
}

// With several queues the kernel spreads flows over them: every packet is
// read once, from some queue, and more than one queue is used. One queue
// when multi-queue is switched off.
TEST(TunAdapter, MultiQueueSpreadsFlowsAndReadsEachPacketOnce) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = testsupport::NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().message();
  std::string ns = (*pair)->a();
  ASSERT_TRUE(testsupport::InNetns(ns, [&] {
    setenv("QMESH_WG_TUN_QUEUES", "1", 1);
    auto single = CreateAdapter("mq1", "WireGuard", 1420);
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_EQ((*single)->Queues(), 1u);
    (*single)->Close();

    setenv("QMESH_WG_TUN_QUEUES", "3", 1);
    auto adapter = CreateAdapter("mq3", "WireGuard", 1420);
    unsetenv("QMESH_WG_TUN_QUEUES");
    ASSERT_TRUE(adapter) << adapter.error().message();
    ASSERT_EQ((*adapter)->Queues(), 3u);
    ASSERT_TRUE(RunIn(ns, {"ip", "addr", "add", "198.19.8.1/24", "dev", "mq3"}).ok());
    constexpr int kFlows = 48;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    for (int i = 0; i < kFlows; i++) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(40000 + i));
      to.sin_addr.s_addr = htonl(0xc6130802);  // 198.19.8.2
      uint8_t payload[8] = {static_cast<uint8_t>(i)};
      ASSERT_EQ(::sendto(s, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 8);
    }
    ::close(s);
    std::vector<int> seen(kFlows, 0);
    std::vector<int> per_queue(3, 0);
    int got = 0;
    for (int round = 0; round < 50 && got < kFlows; round++) {
      std::array<pollfd, 3> fds;
      for (size_t q = 0; q < 3; q++) fds[q] = {(*adapter)->QueueFd(q), POLLIN, 0};
      ::poll(fds.data(), fds.size(), 100);
      for (size_t q = 0; q < 3; q++) {
        PacketBatch batch;
        while ((*adapter)->ReadQueue(q, batch)) {
        }
        for (size_t i = 0; i < batch.size(); i++) {
          auto p = batch[i];
          // IPv4 UDP to 198.19.8.2 only (the kernel may send its own too).
          if (p.size() < 28 || p[0] != 0x45 || p[9] != 17 || p[16] != 198 || p[19] != 2) continue;
          int port = (p[22] << 8 | p[23]) - 40000;
          ASSERT_TRUE(port >= 0 && port < kFlows) << port;
          seen[port]++;
          per_queue[q]++;
          got++;
        }
      }
    }
    for (int i = 0; i < kFlows; i++) EXPECT_EQ(seen[i], 1) << "flow " << i;
    int used = 0;
    for (int n : per_queue) used += n > 0;
    EXPECT_GT(used, 1) << per_queue[0] << " " << per_queue[1] << " " << per_queue[2];
    (*adapter)->Close();
    EXPECT_FALSE(RunIn(ns, {"ip", "link", "show", "mq3"}).ok());
  }));
}

// Another reference to the device's file (here a second descriptor, closed
// a little later by another thread) keeps the interface after the adapter's
// own descriptors are closed. Close waits for it to go, so an adapter of the
// same name can be made at once, as a tunnel handed from one site to the
// next does; with one queue and with several.
TEST(TunAdapter, CloseReturnsOnceTheInterfaceIsGoneSoItsNameCanBeTakenAgain) {
  if (auto why = testsupport::NetnsUnavailable()) QMESH_SKIP_MISSING() << *why;
  auto pair = testsupport::NetnsPair::Create();
  ASSERT_TRUE(pair) << pair.error().message();
  std::string ns = (*pair)->a();
  for (const char* queues : {"1", "3"}) {
    SCOPED_TRACE(std::string("queues=") + queues);
    ASSERT_TRUE(testsupport::InNetns(ns, [&] {
      setenv("QMESH_WG_TUN_QUEUES", queues, 1);
      auto adapter = CreateAdapter("utun", "WireGuard", 1420);
      unsetenv("QMESH_WG_TUN_QUEUES");
      ASSERT_TRUE(adapter) << adapter.error().message();
      const int extra = ::dup((*adapter)->QueueFd(0));
      ASSERT_GE(extra, 0);
      std::atomic<bool> released{false};
      std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        ::close(extra);
      });
      (*adapter)->Close();
      EXPECT_TRUE(released);
      EXPECT_FALSE(RunIn(ns, {"ip", "link", "show", "utun"}).ok());
      auto next = CreateAdapter("utun", "WireGuard", 1420);
      holder.join();
      ASSERT_TRUE(next) << next.error().message();
      (*next)->Close();
      EXPECT_FALSE(RunIn(ns, {"ip", "link", "show", "utun"}).ok());
    }));
  }
}

TEST(TunAdapter, RejectsBadName) {
  EXPECT_FALSE(CreateAdapter("", "WireGuard", 1420));
  EXPECT_FALSE(CreateAdapter("a-name-far-too-long-for-linux", "WireGuard", 1420));
}

}  // namespace
}  // namespace qmesh::platform::wintun
