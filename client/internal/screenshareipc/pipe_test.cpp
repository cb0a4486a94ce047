/*
 * Runs real pipe connections inside one process, with the server's Accept on a second thread and
 * the test acting as the worker. The fixture gives each test its own pipe root and a helper that
 * returns both connected ends. The tests then follow a connection through its life: messages in
 * both directions, deadlines, closing, malformed input and the server's shutdown. Some write
 * through the raw connection, because pipeConn would frame the bytes correctly.
 */
#include "client/internal/screenshareipc/pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/temp_dir.h"
#include "platform/objns/objns.h"

namespace qmesh::screenshareipc {
namespace {

namespace pp = platform::pipe;
using namespace std::chrono_literals;

class IpcPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(tmp_.path().c_str(), 0755); }

  // The helper's end from Accept and the worker's end, connected.
  std::pair<std::shared_ptr<pipeConn>, std::shared_ptr<pipeConn>> Pair(PipeServer& server) {
    // Accept blocks until a client arrives, so it needs its own thread while this one opens the
    // other end.
    auto accepted = std::async(std::launch::async, [&] { return server.Accept(base::Context::Background()); });
    std::unique_ptr<pp::Conn> raw;
    // The instance appears at some moment after the thread starts, so opening is retried, 500
    // times with 2 ms pauses, about a second in all.
    for (int i = 0; i < 500 && !raw; ++i) {  // until the instance exists
      auto c = pp::Open(name_);
      if (c) raw = std::move(*c);
      else std::this_thread::sleep_for(2ms);
    }
    auto h = accepted.get();
    EXPECT_TRUE(h) << h.error().message();
    EXPECT_TRUE(raw);
    // An empty pair reports the failure; callers assert both ends before using them.
    if (!h || !raw) return {};
    return {*h, *newPipeConnFromHandle(std::move(raw))};
  }

  base::TempDir tmp_{"qmesh-ipc-pipe"};
  // Moves the pipe root into the temporary directory, so the fixed name below cannot meet a pipe
  // outside this test. tmp_ must be declared before it, as its path is used here.
  base::ScopedOverride<std::string> root_{pp::pipeRoot, tmp_ / "p"};
  std::string name_ = "\\\\.\\pipe\\QMeshScreen-1-0123abcd";
};

TEST_F(IpcPipeTest, MessagesBothWays) {
  PipeServer server(name_, "", 1);
  auto [helper, worker] = Pair(server);
  ASSERT_TRUE(helper && worker);
  // Both ends live in this process, so the peer's process id is our own.
  EXPECT_EQ(helper->ClientPID().value_or(0), static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(worker->WriteMessage(MsgSetRate, EncodeSetRate(60, 1)));
  // 65500 bytes is the largest payload allowed. One byte more is refused before anything is
  // written, so the reader below finds just the two accepted messages, unmerged and in order.
  ASSERT_TRUE(worker->WriteMessage(MsgHello, Bytes(65500, 3)));
  auto w = worker->WriteMessage(MsgHello, Bytes(65501));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(errPayloadTooLarge));
  auto m = helper->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgSetRate);
  EXPECT_EQ(DecodeSetRate(m->payload).value_or(0), 60u);
  m = helper->ReadMessageWithDeadline(1s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.size(), 65500u);
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, EncodeFramePublished(1, 1, 0, std::nullopt)));
  m = ReadMessageDeadline(*worker, 1s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgFramePublished);
}

TEST_F(IpcPipeTest, DeadlineEndOfStreamAndClose) {
  PipeServer server(name_, "", 1);
  auto [helper, worker] = Pair(server);
  ASSERT_TRUE(helper && worker);
  // Nothing has been written yet, so this read can end only by its deadline.
  auto t = helper->ReadMessageWithDeadline(30ms);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(errReadDeadlineExceeded));
  EXPECT_EQ(t.error().message(), "ReadMessage: deadline exceeded after 30ms: screenshareipc: read deadline exceeded");
  ASSERT_TRUE(worker->WriteMessage(MsgFrameAck, EncodeFrameAck(9)));
  auto m = helper->ReadMessageWithDeadline(500us);  // waits 1 ms at least, then finds it
  // A loaded machine may need more than one short wait, and a timeout consumes nothing, so
  // repeating the read is harmless.
  for (int i = 0; i < 1000 && !m; ++i) m = helper->ReadMessageWithDeadline(500us);
  ASSERT_TRUE(m) << "a message after a timed-out read is read whole";
  EXPECT_EQ(m->payload.size(), 8u);

  // A read waiting without a deadline wakes at Close with the cancellation.
  // (A loaded machine may start the read only after the Close: then it finds
  // the pipe closed. A read left waiting would hang the test.)
  std::atomic<bool> reading{false};
  auto blocked = std::async(std::launch::async, [h = helper, &reading] {
    reading = true;
    return h->ReadMessage();
  });
  for (int i = 0; i < 1000 && !reading; ++i) std::this_thread::sleep_for(1ms);
  // Still waiting after 20 ms: a plain read has no deadline of its own.
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(helper->Close());
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(pp::ErrOperationAborted) || r.error().message() == "screenshareipc: pipe is closed")
      << r.error().message();
  // A second Close succeeds although the handle is gone, while the calls after it each report the
  // closed pipe.
  EXPECT_TRUE(helper->Close());
  EXPECT_EQ(helper->WriteMessage(MsgFrameAck, EncodeFrameAck(1)).error().message(), "screenshareipc: pipe is closed");
  EXPECT_EQ(helper->ReadMessage().error().message(), "screenshareipc: pipe is closed");
  EXPECT_EQ(helper->ClientPID().error().message(), "screenshareipc: pipe is closed");
  // The worker's end sees the helper's departure as end of stream.
  auto eof = worker->ReadMessage();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().SameAs(ErrEOF));
}

TEST_F(IpcPipeTest, FramingErrorsReachTheReader) {
  PipeServer server(name_, "", 1);
  auto accepted = std::async(std::launch::async, [&] { return server.Accept(base::Context::Background()); });
  std::unique_ptr<pp::Conn> raw;
  for (int i = 0; i < 500 && !raw; ++i) {
    if (auto c = pp::Open(name_)) raw = std::move(*c);
    else std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(raw);
  auto helper = accepted.get();
  ASSERT_TRUE(helper);
  const auto h = EncodeHeader(MsgHello, 10);
  Bytes bad(h.begin(), h.end());
  // 24 bytes less the 12-byte header leave a payload of 12, while the header claims 10.
  bad.resize(24);
  ASSERT_TRUE(raw->Write(bad));
  // One byte more than the reader's buffer holds. The read must report this as ErrMoreData and not
  // hand over a shortened message.
  ASSERT_TRUE(raw->Write(Bytes(ReadBufferBytes + 1)));
  EXPECT_EQ((*helper)->ReadMessage().error().message(), "ReadFile: payload length mismatch: header says 10, got 12");
  EXPECT_TRUE((*helper)->ReadMessage().error().Is(pp::ErrMoreData));
}

TEST_F(IpcPipeTest, ServerServesOneAndStopsWithItsContext) {
  PipeServer server(name_, "", 1);
  {
    // The inner scope matters: leaving it destroys both ends, which closes them and frees the name
    // for the next Accept.
    auto [helper, worker] = Pair(server);
    ASSERT_TRUE(helper && worker);
    auto second = pp::Open(name_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(platform::objns::ErrPipeBusy)) << "a second client is refused while one is served";
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return server.Accept(c); });
  // The cancel may come before or during the wait for a client; the result must be ErrCanceled in
  // both cases.
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  EXPECT_TRUE(pp::Open(name_).error().Is(platform::objns::ErrFileNotFound)) << "no instance is left behind";
  ASSERT_TRUE(server.Close());
  EXPECT_EQ(server.Accept(base::Context::Background()).error().message(), "screenshareipc: server is closed");
  // The stray ")(X" makes the access rules unparsable, so Accept fails before it creates a pipe.
  // The check covers the start of the message, since the parser's own text follows.
  PipeServer bad(name_, "S-1-5-21-0-0-0-1)(X", 1);
  EXPECT_TRUE(bad.Accept(base::Context::Background()).error().message().starts_with(
      "build SDDL \"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;S-1-5-21-0-0-0-1)(X)\": "
      "ConvertStringSecurityDescriptorToSecurityDescriptorW: "));
}

TEST_F(IpcPipeTest, ReadMessageDeadlineFallsBackWithoutDeadlines) {
  // Derives from PipeConn directly, so the cast to DeadlinePipeConn fails and the 1 ms is ignored.
  // MsgError coming back shows that the plain ReadMessage was used.
  struct Plain : PipeConn {
    Status Close() override { return Ok(); }
    Result<Message> ReadMessage() override { return Message{MsgError, {}}; }
    Status WriteMessage(MsgType, ByteView) override { return Ok(); }
  } plain;
  auto m = ReadMessageDeadline(plain, 1ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgError);
}

TEST(EnvVarTest, NameAndValue) {
  base::ScopedEnv set("QMESH_HELPER_SHM", "Local\\x");
  EXPECT_EQ(EnvHelperShm.String(), "QMESH_HELPER_SHM");
  EXPECT_EQ(EnvHelperShm.Get(), "Local\\x");
  // Removes the variable for the length of the test, so a value set in the surrounding environment
  // cannot change the result.
  base::ScopedEnv unset("QMESH_HELPER_PIPE", std::nullopt);
  EXPECT_EQ(EnvHelperPipe.Get(), "");
}

}  // namespace
}  // namespace qmesh::screenshareipc
