// A connection's state machine and its one writer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/internal/vnc/connection.h"

namespace qmesh::vnc {
namespace {

// Counts what reaches the input target.
struct CountingInput : Input {
  // Atomic, so calls from any task are counted correctly.
  std::atomic<int> events{0};
  Status Button(uint8_t, bool) override { return Count(); }
  Status Close() override { return Ok(); }
  Status Key(uint32_t, bool) override { return Count(); }
  Status MoveMouse(int, int) override { return Count(); }
  Status Count() {
    events++;
    return Ok();
  }
};

// fd[0] serves as the server's end and fd[1] as the viewer's. Both are closed here, so the pair
// must be declared before whatever uses its descriptors and so outlive it.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) ::close(f);
  }
  // What the viewer's end has been sent so far.
  std::vector<uint8_t> Received() {
    std::vector<uint8_t> got;
    uint8_t b[4096];
    // Non-blocking, so the loop stops as soon as nothing is waiting instead of hanging the test.
    // What it returns is consumed.
    for (ssize_t n; (n = ::recv(fd[1], b, sizeof b, MSG_DONTWAIT)) > 0;) got.insert(got.end(), b, b + n);
    return got;
  }
};

// Calls Dispatch on a connection that was never run, so its state is still kHandshake and no task
// has started.
TEST(Connection, ClientMessagesBeforeTheNormalStateAreRefusedUnread) {
  SocketPair sp;
  auto input = std::make_shared<CountingInput>();
  Server::Impl srv;
  srv.input = input;
  Connection conn(srv, sp.fd[0], "192.0.2.7:5901");
  EXPECT_EQ(conn.state(), Connection::State::kHandshake);
  // A KeyEvent's and a PointerEvent's bodies wait on the socket.
  const uint8_t bodies[] = {1, 0, 0, 0, 0, 0, 0x61, 1, 0, 10, 0, 10};
  ASSERT_EQ(::send(sp.fd[1], bodies, sizeof bodies, 0), ssize_t(sizeof bodies));
  // Type 255 is included because in the normal state it would be skipped rather than refused; here
  // the state check must come first.
  for (uint8_t type : {clientmsg::kKeyEvent, clientmsg::kPointerEvent, clientmsg::kSetEncodings,
                       clientmsg::kClientFence, uint8_t(255)}) {
    Status s = conn.Dispatch(type);
    ASSERT_FALSE(s) << int(type);
    EXPECT_EQ(s.error().message(), fmt::format("client message type {} in state handshake", type));
  }
  EXPECT_EQ(input->events.load(), 0);
  uint8_t rest[64];
  // All 12 bytes, 7 of the key body and 5 of the pointer body, must still be in the socket.
  EXPECT_EQ(::recv(sp.fd[0], rest, sizeof rest, MSG_DONTWAIT), ssize_t(sizeof bodies)) << "no body was read";
}

// Covers both ways of sending: directly before Start, then through the writer's task.
TEST(MsgWriter, HandshakeAtOnceThenOffersInOrderThroughItsTask) {
  SocketPair sp;
  ConnIO io(sp.fd[0]);
  EventSet events;
  const std::string version = "RFB 003.008\n";
  std::vector<uint8_t> want(version.begin(), version.end());
  std::vector<std::vector<uint8_t>> offered;
  {
    MsgWriter w(io);
    ASSERT_TRUE(w.WriteProtocolVersion());
    EXPECT_EQ(sp.Received(), want) << "handshake messages go out before the call returns";
    // The version bytes were already drained by Received, so from here `want` collects offers
    // only.
    want.clear();
    w.Start(events, kEvRoom);
    // Fences take their number when built, not when sent, so the first and third entries carry 1
    // and 2.
    offered = {w.ServerFence(), MsgWriter::EndOfContinuousUpdates(), w.ServerFence(),
               MsgWriter::Fence(kFenceBlockBefore, {9, 8})};
    for (const auto& m : offered) {
      // As the producer does: the next offer once the last was taken on.
      const auto until = SteadyClock::now() + std::chrono::seconds(10);
      while (!w.Idle() && SteadyClock::now() < until) events.WaitUntil(until);
      // Fails if the writer did not become idle within ten seconds, so a stuck writer cannot hang
      // the test.
      ASSERT_TRUE(w.Offer(m));
      want.insert(want.end(), m.begin(), m.end());
    }
    w.EndOffers();
    w.Stop();
    EXPECT_FALSE(w.Offer({1})) << "nothing is taken on after the end";
  }
  // The server's fences are numbered from 1, requests with no payload but the number.
  EXPECT_EQ(offered[0], (std::vector<uint8_t>{248, 0, 0, 0, 0x80, 0, 0, 0, 4, 0, 0, 0, 1}));
  EXPECT_EQ(offered[2], (std::vector<uint8_t>{248, 0, 0, 0, 0x80, 0, 0, 0, 4, 0, 0, 0, 2}));
  // After the type and three padding bytes come flags 1, length 2 and the payload; the request bit
  // is absent.
  EXPECT_EQ(offered[3], (std::vector<uint8_t>{248, 0, 0, 0, 0, 0, 0, 1, 2, 9, 8}));
  EXPECT_EQ(sp.Received(), want);
}

}  // namespace
}  // namespace qmesh::vnc
