/*
 * Exercises the dial, the remote capture and the helper input against a helper played by the test
 * itself, with pipe and section kept under a temporary directory. The fixture creates a small
 * section, Serve accepts one client on a background thread, and Dial connects to it meanwhile.
 * Serve has to be started before Dial, and its future yields the helper's end of the connection.
 * The tests write notices or errors to that end and then poll the capture, because its watcher
 * picks them up on another thread.
 */
#include "client/internal/screenshareipc/remote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/temp_dir.h"

namespace qmesh::screenshareipc {
namespace {

namespace pp = platform::pipe;
using namespace std::chrono_literals;

// A helper of the test's own: the section and one pipe connection, answering
// the Hello with `status`.
class FakeHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    // Four by two pixels with a stride of 16 make 32 bytes a frame, the size that PublishColour
    // fills and the tests expect.
    auto s = NewShmServer("Local\\sec", "", 4, 2, 16, shm_);
    ASSERT_TRUE(s);
    section_ = std::move(*s);
  }

  // Accepts one client and answers its first message.
  std::future<std::shared_ptr<pipeConn>> Serve(uint32_t status, MsgType answer = MsgHelloAck) {
    // Needs a thread of its own, since Dial blocks until the Hello is answered. A null result
    // means that the accept failed or the first message was not a Hello.
    return std::async(std::launch::async, [this, status, answer]() -> std::shared_ptr<pipeConn> {
      auto c = server_.Accept(base::Context::Background());
      if (!c) return nullptr;
      auto hello = (*c)->ReadMessageWithDeadline(5s);
      if (!hello || hello->type != MsgHello) return nullptr;
      // Status 0 describes the section made in SetUp; a refusal carries zeros and no name.
      const auto ack = status == 0 ? EncodeHelloAck(0, 4, 2, 16, "Local\\sec") : EncodeHelloAck(status, 0, 0, 0, "");
      (void)(*c)->WriteMessage(answer, ack);
      return *c;
    });
  }

  // Retries only errors that start with "CreateFile", because Serve's thread may not have opened
  // the pipe yet. Other errors are the outcome under test and come back at once. The 500 tries
  // with 2 ms pauses give it at least a second.
  Result<Dialed> Dial() {
    for (int i = 0; i < 500; ++i) {
      auto d = DialPipe("\\\\.\\pipe\\fake", key_, 77, 1);
      if (d || !d.error().message().starts_with("CreateFile")) return d;
      std::this_thread::sleep_for(2ms);
    }
    return DialPipe("\\\\.\\pipe\\fake", key_, 77, 1);
  }

  // Follows the writer's required order: clear the slot, fill the pixels, publish. It sends no
  // notice, so a test can announce something other than what the slot holds.
  void PublishColour(uint64_t seq, uint8_t colour) {
    const uint32_t slot = SlotFor(seq);
    ASSERT_TRUE(section_->BeginSlot(slot));
    std::memset(section_->SlotPixels(slot)->data(), colour, 32);
    ASSERT_TRUE(section_->Publish(slot, seq, 0, std::nullopt));
  }

  // Order matters: the members below build their paths from this directory, and being destroyed in
  // reverse they are gone before it is.
  base::TempDir tmp_{"qmesh-remote"};
  base::ScopedOverride<std::string> pipes_{pp::pipeRoot, tmp_ / "p"};
  const platform::filemapping::Namespace shm_{tmp_ / "s"};
  std::unique_ptr<ShmServer> section_;
  PipeServer server_{"\\\\.\\pipe\\fake", "", 1};
  std::array<uint8_t, 32> key_{};
};

TEST_F(FakeHelperTest, DialRefusals) {
  auto absent = DialPipe("\\\\.\\pipe\\nobody-here", key_, 1, 1);
  ASSERT_FALSE(absent);
  // The error quotes the name and doubles its backslashes, and the C++ literal doubles them once
  // more.
  EXPECT_TRUE(absent.error().message().starts_with("CreateFile(\"\\\\\\\\.\\\\pipe\\\\nobody-here\"): "));

  auto refusing = Serve(1);
  auto d = Dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "hello-ack status 1 (non-OK)");
  ASSERT_NE(d.error().As<HelloAck>(), nullptr);
  EXPECT_EQ(d.error().As<HelloAck>()->status, 1u);
  refusing.get();

  // The payload would decode as an accepting ack, but the type is checked first, so the dial still
  // fails.
  auto odd = Serve(0, MsgFramePublished);
  d = Dial();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "expected MsgHelloAck, got 16");
  odd.get();
}

TEST_F(FakeHelperTest, FramesAcksAndBreakage) {
  auto served = Serve(0);
  auto d = Dial();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ack.name, "Local\\sec");
  auto helper = served.get();
  ASSERT_TRUE(helper);
  auto shm = OpenShmClient(d->ack.name, shm_);
  ASSERT_TRUE(shm);
  auto cap = NewHelperCapture(d->conn, std::move(*shm), d->ack.width, d->ack.height, d->ack.stride);
  EXPECT_EQ(cap->Bounds(), (vnc::Rect{0, 0, 4, 2}));

  vnc::BGRAFrame f;
  // The section exists but no notice has come, so the latest sequence is still 0.
  auto none = cap->FrameBGRA(f);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(vnc::ErrNoNewFrame)) << "before the first notice";
  EXPECT_TRUE(vnc::IsCaptureWaitTimeout(none.error()));

  // Notice of frame 1: copied and acknowledged once per pipeline.
  PublishColour(1, 0x42);
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, EncodeFramePublished(1, 1, 0, std::nullopt)));
  Result<vnc::FrameChanges> got = Fail(Error("none yet"));
  // Polls because the watcher handles the notice on its own thread; until then FrameBGRA reports
  // no new frame.
  for (int i = 0; i < 2000 && !got; ++i) {
    got = cap->FrameBGRA(f);
    if (!got) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->authoritative);
  EXPECT_EQ(f.W, 4);
  EXPECT_EQ(f.Pix.size(), 32u);
  EXPECT_EQ(f.Pix[31], 0x42);
  auto ack = helper->ReadMessageWithDeadline(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, MsgFrameAck);
  EXPECT_TRUE(cap->FrameBGRA(f).error().Is(vnc::ErrNoNewFrame)) << "the same frame is not copied twice";
  // Another pipeline still gets it: one viewer's copies never starve another's.
  auto other = std::async(std::launch::async, [&] {
    vnc::BGRAFrame g;
    return cap->FrameBGRA(g).has_value();
  });
  EXPECT_TRUE(other.get());
  // A new thread gets a new caller number. On the test's own thread Frame would fail, as frame 1
  // has already been taken there.
  auto img = std::async(std::launch::async, [&] { return cap->Frame(); }).get();
  ASSERT_TRUE(img) << "a third pipeline, through Frame";
  // The source alpha byte is 0x42 like the rest, so 255 shows that Frame sets it itself.
  EXPECT_EQ(img->Pix[3], 255);
  EXPECT_EQ(img->Pix[0], 0x42);

  // A notice for slot 1 seq 7 while slot 1 already holds 10: no new frame;
  // slot 3: no slot.
  for (uint64_t s = 2; s <= 10; ++s) PublishColour(s, static_cast<uint8_t>(s));
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, EncodeFramePublished(1, 7, 0, std::nullopt)));
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, EncodeFramePublished(3, 11, 0, std::nullopt)));
  // Sent last, so the two unusable notices are replaced. Depending on timing a poll may meet one
  // of them or go straight to 10.
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, EncodeFramePublished(1, 10, 0, std::nullopt)));
  bool saw10 = false;
  for (int i = 0; i < 2000 && !saw10; ++i) {
    auto r = cap->FrameBGRA(f);
    if (r) {
      EXPECT_EQ(f.Pix[0], 10) << "only frame 10 is ever taken";
      saw10 = true;
    } else {
      ASSERT_TRUE(r.error().Is(vnc::ErrNoNewFrame)) << r.error().message();
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(saw10);

  // A notice with 65 rectangles breaks the capture for good.
  Bytes bad = EncodeFramePublished(1, 11, 0, std::nullopt);
  // Overwrites the rectangle count, stored low byte first in bytes 16 to 19, to make the notice
  // undecodable.
  bad[16] = 65, bad[17] = 0, bad[18] = 0, bad[19] = 0;
  ASSERT_TRUE(helper->WriteMessage(MsgFramePublished, bad));
  for (int i = 0; i < 2000 && !cap->Broken(); ++i) std::this_thread::sleep_for(1ms);
  auto broken = cap->FrameBGRA(f);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode frame-published: screenshareipc: dirty rect count 65"));
  (void)helper->Close();
  // The watcher returned at the bad notice, so it never reads the EOF that this close causes.
  EXPECT_TRUE(cap->FrameBGRA(f).error().message().starts_with("decode frame-published: ")) << "the first reason stays";
  cap->Close();
  // The second call finds closed_ set and returns at once.
  cap->Close();
}

TEST_F(FakeHelperTest, HelperGoneOrErrorAndInput) {
  auto served = Serve(0);
  auto d = Dial();
  ASSERT_TRUE(d);
  auto helper = served.get();
  // The name without its "Local\\" prefix has to reach the section created with it.
  auto cap = NewHelperCapture(d->conn, std::move(*OpenShmClient("sec", shm_)), 4, 2, 16);
  // Input and capture share one connection, so the helper reads the events from the same pipe it
  // sends notices on.
  auto input = NewHelperInput(cap->Pipe());
  ASSERT_TRUE(input->Button(0, true));
  ASSERT_TRUE(input->Key(0x61, false));
  ASSERT_TRUE(input->Key(0x12345678, true));
  ASSERT_TRUE(input->MoveMouse(-5, 7));
  auto m = helper->ReadMessageWithDeadline(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, MsgInputMouseButton);
  // Button 0 goes out as 1, followed by 1 for down.
  EXPECT_EQ(m->payload, (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
  m = helper->ReadMessageWithDeadline(5s);
  // Keysym 0x61 is in the table and maps to vk 0x41.
  EXPECT_EQ(DecodeInputKey(m->payload)->vk, 0x41);
  EXPECT_EQ(DecodeInputKey(m->payload)->down, 0);
  m = helper->ReadMessageWithDeadline(5s);
  EXPECT_EQ(DecodeInputKey(m->payload)->vk, 0) << "a keysym outside the table goes as vk 0";
  m = helper->ReadMessageWithDeadline(5s);
  // Negative coordinates have to survive encoding, as MoveMouse does not clamp them.
  EXPECT_EQ(DecodeInputMouseMove(m->payload)->x, -5);
  // Keys outside the virtual-key table go as vk 0 with their keysym, which
  // the helper injects by.
  for (uint32_t sym : {0xFFBEu /* F1 */, 0x2Eu /* . */, 0x20ACu /* euro */}) {
    ASSERT_TRUE(input->Key(sym, true));
    m = helper->ReadMessageWithDeadline(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, MsgInputKey);
    EXPECT_EQ(DecodeInputKey(m->payload)->vk, 0) << std::hex << sym;
    EXPECT_EQ(DecodeInputKey(m->payload)->keysym, sym);
    EXPECT_EQ(DecodeInputKey(m->payload)->down, 1);
  }

  // DecodeError turns these two bytes into code 0 and an empty text, and the capture breaks all
  // the same.
  ASSERT_TRUE(helper->WriteMessage(MsgError, Bytes{4, 0}));
  for (int i = 0; i < 2000 && !cap->Broken(); ++i) std::this_thread::sleep_for(1ms);
  vnc::BGRAFrame f;
  EXPECT_EQ(cap->FrameBGRA(f).error().message(), "helper error: code=0 msg=");
}

TEST_F(FakeHelperTest, HelperClosingReadsAsEOF) {
  auto served = Serve(0);
  auto d = Dial();
  ASSERT_TRUE(d);
  auto helper = served.get();
  auto cap = NewHelperCapture(d->conn, std::move(*OpenShmClient("sec", shm_)), 4, 2, 16);
  (void)helper->Close();
  // No message came before the close, so the watcher's first read ends in EOF and breaks the
  // capture.
  for (int i = 0; i < 2000 && !cap->Broken(); ++i) std::this_thread::sleep_for(1ms);
  vnc::BGRAFrame f;
  EXPECT_EQ(cap->FrameBGRA(f).error().message(), "helper pipe closed (EOF)");
  // The capture itself has not been closed; the write fails because the other end is gone.
  EXPECT_FALSE(cap->Pipe()->WriteMessage(MsgSetRate, EncodeSetRate(30, 1)));
}

}  // namespace
}  // namespace qmesh::screenshareipc
