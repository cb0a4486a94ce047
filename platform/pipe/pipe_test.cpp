/*
 * Drives the pipe through real sockets under a temporary root that replaces pipeRoot for each
 * test. The Connected helper runs Connect on a second thread while the test thread opens the
 * client, and its instance is destroyed on return, so from then on the server end alone holds the
 * name. Two tests fork, because a killed holder and a foreign uid each need a process of their
 * own. The access rules test must run as root, since its child changes uid.
 */
#include "platform/pipe/pipe.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hooks.h"
#include "base/temp_dir.h"
#include "platform/objns/objns.h"

namespace qmesh::platform::pipe {
namespace {

constexpr uid_t kNobody = 65534;

class PipeTest : public ::testing::Test {
 protected:
  // Lets other users pass through the folder, so a child with another uid is judged by the
  // socket's list and not stopped here.
  void SetUp() override { ::chmod(tmp_.path().c_str(), 0755); }

  // An instance of `name` with its client connected: {server end, client end}.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Connected(const std::string& name,
                                                                    const acl::SecurityDescriptor* sd = nullptr) {
    auto inst = Instance::Create(name, sd);
    EXPECT_TRUE(inst) << inst.error().message();
    if (!inst) return {};
    auto accepted = std::async(std::launch::async, [&] { return (*inst)->Connect(base::Context::Background()); });
    // Create has already put a listening socket in place, so this succeeds whether or not the
    // Connect thread has started.
    auto client = Open(name);
    EXPECT_TRUE(client) << client.error().message();
    auto server = accepted.get();
    EXPECT_TRUE(server) << server.error().message();
    if (!client || !server) return {};
    return {std::move(*server), std::move(*client)};
  }

  base::TempDir tmp_{"qmesh-pipe"};
  // Declared after tmp_, whose path it uses; it is also destroyed first, so pipeRoot is restored
  // before the folder goes.
  base::ScopedOverride<std::string> root_{pipeRoot, tmp_ / "pipe"};
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST_F(PipeTest, MessagesKeepTheirBoundaries) {
  auto [server, client] = Connected("\\\\.\\pipe\\QMeshScreen-1-abcdef12");
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(client->Write(Bytes("hello")));
  ASSERT_TRUE(client->Write(Bytes("")));  // never sent by us, but must not merge
  std::vector<uint8_t> big(65512, 7);
  ASSERT_TRUE(client->Write(big));
  std::vector<uint8_t> buf(65512);
  auto n = server->Read(buf, 1000);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello");
  // An empty message reads as the other end's close (documented).
  EXPECT_TRUE(server->Read(buf, 1000).error().Is(ErrBrokenPipe));
  // The zero-length read left the socket open, so the big message still arrives. Its 65512 bytes
  // fill the buffer exactly, which does not count as too long.
  n = server->Read(buf, 1000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 65512u);

  // Longer than the buffer: the "more data" error, and the next message is whole.
  ASSERT_TRUE(server->Write(std::vector<uint8_t>(65513, 1)));
  ASSERT_TRUE(server->Write(Bytes("next")));
  auto more = client->Read(buf, 1000);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(ErrMoreData));
  // The 65513-byte message, one byte over, left the queue along with its error, so this read
  // starts at "next".
  n = client->Read(buf, 1000);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
}

TEST_F(PipeTest, DeadlinesShutdownAndEndOfStream) {
  auto [server, client] = Connected("deadlines");
  ASSERT_TRUE(server && client);
  std::vector<uint8_t> buf(64);
  auto t = server->Read(buf, 30);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrTimeout));
  ASSERT_TRUE(client->Write(Bytes("late")));
  EXPECT_EQ(server->Read(buf, 1000).value_or(0), 4u) << "a timed-out read leaves the connection usable";

  // A read blocked without a deadline wakes at Shutdown with the abort error.
  auto blocked = std::async(std::launch::async, [&] { return server->Read(buf, -1); });
  // Gives the thread time to block, so that Shutdown is tested against a waiting read and not only
  // against the check at its start.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server->Shutdown();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOperationAborted));
  // The flag is tested before the send, so this end reports an abort; the client below has no flag
  // set and learns of the end from its socket.
  EXPECT_TRUE(server->Write(Bytes("x")).error().Is(ErrOperationAborted));
  EXPECT_TRUE(server->Read(buf, -1).error().Is(ErrOperationAborted));
  // The client sees the end of the stream.
  EXPECT_TRUE(client->Read(buf, 1000).error().Is(ErrBrokenPipe));
  EXPECT_TRUE(client->Write(Bytes("x")).error().Is(ErrBrokenPipe));
}

TEST_F(PipeTest, OneInstanceOneClient) {
  EXPECT_TRUE(Open("absent").error().Is(objns::ErrFileNotFound));
  auto [server, client] = Connected("single");
  ASSERT_TRUE(server && client);
  auto peer = server->Peer();
  ASSERT_TRUE(peer);
  // Both ends live in this process, so the peer is the test itself.
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());
  // Served: no second client, no second instance, no listener left.
  EXPECT_TRUE(Open("single").error().Is(objns::ErrPipeBusy));
  EXPECT_TRUE(Instance::Create("single", nullptr).error().Is(objns::ErrPipeBusy));
  struct stat st {};
  // The socket file went when Connect took its client; what keeps the name busy is the lock file.
  EXPECT_NE(::lstat((tmp_ / "pipe/single").c_str(), &st), 0);
  server.reset();
  auto again = Instance::Create("single", nullptr);
  EXPECT_TRUE(again) << "the server end's close frees the name";
}

TEST_F(PipeTest, ConnectEndsWithItsContext) {
  auto inst = Instance::Create("cancelled", nullptr);
  ASSERT_TRUE(inst);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return (*inst)->Connect(c); });
  // This may come before or after Connect begins to wait. Connect tests the context at the start
  // of every round, so both orders end in the same error.
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  // The cancelled Connect removed the socket, so Open gets ENOENT and then finds the lock held.
  EXPECT_TRUE(Open("cancelled").error().Is(objns::ErrPipeBusy)) << "the instance still holds the name";
  // Destroys the Instance inside the Result, which releases the lock and removes its file.
  inst->reset();
  EXPECT_TRUE(Open("cancelled").error().Is(objns::ErrFileNotFound));
  EXPECT_TRUE(Instance::Create("cancelled", nullptr));
}

TEST_F(PipeTest, KilledServerLeavesNoBlockingName) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto inst = Instance::Create("orphan", nullptr);
    const char c = inst ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried its Create, so the busy check below cannot run too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(Instance::Create("orphan", nullptr).error().Is(objns::ErrPipeBusy));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The kernel dropped the lock with the process, but the socket file remains: connect is refused,
  // the probe finds the lock free, and the pipe counts as absent. The waitpid before this makes
  // sure the child's descriptors are closed.
  EXPECT_TRUE(Open("orphan").error().Is(objns::ErrFileNotFound)) << "a dead instance's socket refuses";
  // Create takes over the free lock and unlinks the dead socket before it binds its own.
  auto [server, client] = Connected("orphan");
  EXPECT_TRUE(server && client);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(PipeTest, AccessRules) {
  // 0x12019b holds both 0x1 (read data) and 0x2 (write data), so user 65534 gets rw- on the
  // socket.
  auto user = acl::ParseSDDL("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;S-1-5-21-0-0-0-65534)");
  ASSERT_TRUE(user);
  auto dial_as = [&](uid_t uid, const acl::SecurityDescriptor* sd) {
    auto inst = Instance::Create("rules", sd);
    EXPECT_TRUE(inst);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The group changes first, because after setuid the child no longer has the right to do it.
      // Exit code 90 keeps a failed switch apart from the results 0, 1 and 2.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      auto c = Open("rules");
      if (c) {
        (void)(*c)->Write(Bytes("hi"));
        ::_exit(0);
      }
      ::_exit(c.error().Is(acl::ErrAccessDenied) ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WEXITSTATUS(status) == 0) {
      // The child has already exited, but its connection still waits in the listener's queue, and
      // the kernel recorded the peer's uid at connect time.
      auto conn = (*inst)->Connect(base::Context::Background());
      EXPECT_TRUE(conn);
      if (conn) {
        EXPECT_EQ((*conn)->Peer().value_or(PeerCredentials{}).uid, uid);
      }
    }
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(dial_as(kNobody, &*user), 0);
  // Uid 65533 has no entry of its own and falls to the empty entry for others.
  EXPECT_EQ(dial_as(kNobody - 1, &*user), 1) << "another user cannot connect";
  EXPECT_EQ(dial_as(kNobody, nullptr), 1) << "without a user only root may";
}

}  // namespace
}  // namespace qmesh::platform::pipe
