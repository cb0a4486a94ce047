/*
 * Overfills a small queue to check which messages survive, then checks that Close ends a Pop on an
 * empty queue. Eleven messages into 8 slots push out 0, 1 and 2.
 */
#include "wireguard/handshake_queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace qmesh::wg {
namespace {

TEST(HandshakeQueue, KeepsTheNewestWhenFullAndWakesOnClose) {
  HandshakeQueue q(8);
  const Endpoint from = *Endpoint::Parse("198.18.0.1:51820");
  for (uint8_t i = 0; i < 11; i++) {
    std::array<uint8_t, kResponseSize> m{};
    m[0] = i;
    q.Push(m, from);
  }
  // Refused before the full check, so it evicts nothing and leaves Dropped at 3.
  std::array<uint8_t, kInitiationSize + 1> too_long{};
  q.Push(too_long, from);
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_EQ(q.Dropped(), 3u);
  HandshakeQueue::Item item;
  for (uint8_t want = 3; want < 11; want++) {
    ASSERT_TRUE(q.Pop(item));
    EXPECT_EQ(item.bytes()[0], want);
    EXPECT_EQ(item.len, kResponseSize);
    EXPECT_TRUE(item.from == from);
  }
  bool popped = true;
  std::thread waiter([&] { popped = q.Pop(item); });
  q.Close();
  waiter.join();
  EXPECT_FALSE(popped);
}

}  // namespace
}  // namespace qmesh::wg
