/*
 * Exercises the shared frame section from both ends: a server creates it in the fixture's
 * namespace directory, a client opens it by name, and results are compared down to the error text.
 * The writer goes through BeginSlot, pixel writes and Publish, and the reader may take a frame
 * only while its slot still carries that frame's seq. Headers forged by hand show what the client
 * refuses to open. The last two tests run writer against reader, and copies against Close, on
 * separate threads, so their assertions must hold whatever the timing.
 */
#include "client/internal/screenshareipc/shm.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/temp_dir.h"

namespace qmesh::screenshareipc {
namespace {

namespace fm = platform::filemapping;

class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(tmp_.path().c_str(), 0755); }
  base::TempDir tmp_{"qmesh-ipc-shm"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fm::Namespace ns_{tmp_ / "s"};
};

TEST_F(ShmTest, CreateWritesTheHeaderAndRefusesBadArguments) {
  auto s = NewShmServer("Local\\QMeshScreen-1-abcd", "S-1-5-21-0-0-0-65534", 640, 480, 2560, ns_);
  ASSERT_TRUE(s) << s.error().message();
  const ShmHeader h = (*s)->Header();
  // SlotBytes is 480 x 2560 + 1040 = 1229840, rounded up to 301 pages of 4096 = 1232896.
  EXPECT_EQ(FormatHeader(h),
            "{Magic:1296584017 Version:1 Width:640 Height:480 Stride:2560 SlotBytes:1232896 PublishedSeq:0 "
            "DesktopState:0 Reserved:[0 0 0 0 0]}");
  EXPECT_EQ((*s)->TotalSize(), 64u + 3 * 1232896u);

  EXPECT_EQ(NewShmServer("", "", 1, 1, 4, ns_).error().message(), "screenshareipc: section name empty");
  EXPECT_EQ(NewShmServer("x", "", 0, 1, 4, ns_).error().message(), "screenshareipc: invalid dimensions 0x1 stride=4");
  EXPECT_EQ(NewShmServer("Local\\QMeshScreen-1-abcd", "", 8, 8, 32, ns_).error().message(),
            "CreateFileMappingW(\"Local\\\\QMeshScreen-1-abcd\"): section already exists (orphaned previous helper?)");
  EXPECT_EQ((*s)->Header().Width, 640u) << "the live one is untouched";
  // The ")(" in this SID would end one access entry and start another in an SDDL string, so it has
  // to fail before a section is made.
  EXPECT_TRUE(NewShmServer("y", "S-1-5-21-0-0-0-1)(X", 1, 1, 4, ns_).error().message().starts_with("build SDDL"));

  (*s)->Close();
  (*s)->Close();
  // Reached after two Close calls, so this also shows that closing twice is harmless.
  EXPECT_EQ(FormatHeader((*s)->Header()), FormatHeader(ShmHeader{}));
  EXPECT_EQ((*s)->SlotPixels(0).error().message(), "screenshareipc: slot 0 not mapped");
  EXPECT_EQ((*s)->Publish(0, 1, 0, std::nullopt).error().message(), "screenshareipc: slot 0 not mapped");
}

TEST_F(ShmTest, PublishAndRead) {
  auto s = NewShmServer("pub", "", 4, 2, 16, ns_);
  ASSERT_TRUE(s);
  auto c = OpenShmClient("pub", ns_);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->SlotSize(), 4096u);
  EXPECT_EQ((*s)->SlotPixels(3).error().message(), "screenshareipc: slot index 3 out of range [0, 3)");
  EXPECT_EQ((*s)->Publish(3, 1, 0, std::nullopt).error().message(), "screenshareipc: slot index 3 out of range");
  // 65 is one over MaxRects. The slot index is valid here, so only the rectangle count can cause
  // the refusal.
  EXPECT_EQ((*s)->Publish(0, 1, 0, std::vector<Rect>(65)).error().message(), "screenshareipc: 65 rects exceeds cap 64");
  EXPECT_EQ((*c)->PublishedSeq(), 0u) << "a refused publish changes nothing";

  // Frames 1 to 4 land in slots 1, 2, 0, 1.
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    const uint32_t slot = SlotFor(seq);
    ASSERT_TRUE((*s)->BeginSlot(slot));
    auto px = (*s)->SlotPixels(slot);
    ASSERT_TRUE(px);
    // The span runs to the end of the slot, not just over the frame's 2 x 16 = 32 bytes.
    EXPECT_EQ(px->size(), 4096u - 1040u);
    std::memset(px->data(), static_cast<int>(seq), 32);
    // Frame 4 reuses slot 1, so its seq word goes from 1 to 4 and frame 1 is gone.
    ASSERT_TRUE((*s)->Publish(slot, seq, seq == 4 ? DesktopWinlogon : DesktopOther, std::nullopt));
  }
  EXPECT_EQ((*c)->PublishedSeq(), 4u);
  EXPECT_EQ((*s)->Header().DesktopState, DesktopWinlogon);
  EXPECT_EQ((*c)->SlotSeq(1), 4u);
  EXPECT_EQ((*c)->SlotSeq(2), 2u);
  EXPECT_EQ((*c)->SlotSeq(0), 3u);
  EXPECT_EQ((*c)->SlotSeq(3), 0u);
  uint8_t out[32] = {};
  // The fallback is the opposite of the expected value, so an error fails the check instead of
  // passing for a dropped frame.
  EXPECT_EQ((*c)->CopyFrame(1, 1, out, 32).value_or(true), false) << "a late reader of frame 1 copies nothing";
  EXPECT_EQ((*c)->CopyFrame(1, 4, out, 32).value_or(false), true);
  EXPECT_EQ(out[31], 4);
  EXPECT_FALSE((*c)->SlotPixels(3));

  // A slot being rewritten (or whose capture failed) is never taken.
  ASSERT_TRUE((*s)->BeginSlot(2));
  // Slot 2 held frame 2 until BeginSlot cleared its seq word; with no Publish after it, the slot
  // stays unreadable.
  EXPECT_EQ((*c)->SlotSeq(2), 0u);
  EXPECT_EQ((*c)->CopyFrame(2, 2, out, 32).value_or(true), false);
  (*c)->Close();
  // After Close a copy is an error, not the plain false that a replaced frame gives.
  EXPECT_FALSE((*c)->CopyFrame(1, 4, out, 32));
  EXPECT_EQ((*c)->SlotSeq(1), 0u);
}

TEST_F(ShmTest, ReaderChecksTheHeader) {
  EXPECT_TRUE(OpenShmClient("absent", ns_).error().message().starts_with("OpenFileMappingW(\"absent\"): "));
  EXPECT_EQ(OpenShmClient("", ns_).error().message(), "screenshareipc: section name empty");
  // Makes a section of the given size holding just this header, bypassing NewShmServer's checks.
  // The caller keeps the returned section so that the name can still be opened.
  auto forge = [this](const std::string& name, ShmHeader h, uint64_t size) {
    auto sec = fm::CreateFileMappingW(nullptr, fm::kPageReadWrite, size, name, ns_);
    EXPECT_TRUE(sec);
    auto v = fm::MapViewOfFile(**sec, fm::kFileMapAllAccess, 0, 0);
    std::memcpy(v->data(), &h, sizeof h);
    return std::move(*sec);
  };
  ShmHeader good{ShmMagic, 1, 4, 2, 16, 4096};
  auto a = forge("magic", ShmHeader{0x12345678, 1, 4, 2, 16, 4096}, 64 + 3 * 4096);
  EXPECT_EQ(OpenShmClient("magic", ns_).error().message(), "section magic mismatch: got 0x12345678, want 0x4D484D51");
  auto b = forge("version", ShmHeader{ShmMagic, 2, 4, 2, 16, 4096}, 64 + 3 * 4096);
  EXPECT_EQ(OpenShmClient("version", ns_).error().message(), "section version mismatch: got 2, want 1");
  auto z = forge("zero", ShmHeader{ShmMagic, 1, 4, 0, 16, 4096}, 64 + 3 * 4096);
  EXPECT_EQ(OpenShmClient("zero", ns_).error().message(),
            "section header has zero dimensions: {Magic:1296584017 Version:1 Width:4 Height:0 Stride:16 SlotBytes:4096 "
            "PublishedSeq:0 DesktopState:0 Reserved:[0 0 0 0 0]}");
  // A frame of 1000 x 4000 bytes plus the slot header cannot fit in a 4096-byte slot; the refusal
  // shares its wording with the zero-dimension case.
  auto small = forge("small", ShmHeader{ShmMagic, 1, 1000, 1000, 4000, 4096}, 64 + 3 * 4096);
  EXPECT_TRUE(OpenShmClient("small", ns_).error().message().starts_with("section header has zero dimensions: "));
  // Slots that claim more than the section holds never map past its end.
  auto big = forge("short", ShmHeader{ShmMagic, 1, 4, 2, 16, 1 << 20}, 64 + 3 * 4096);
  // Three slots of 1048576 bytes and the header need 3145792 bytes, while the section has 12352.
  EXPECT_TRUE(OpenShmClient("short", ns_).error().message().starts_with("MapViewOfFile(full): "));
  auto ok = forge("good", good, 64 + 3 * 4096);
  EXPECT_TRUE(OpenShmClient("good", ns_));
}

// A writer flipping the whole frame between two colours as fast as it can
// and a reader copying slowly: no copy that is reported whole mixes colours.
TEST_F(ShmTest, NoTornFrames) {
  constexpr uint32_t w = 1024, h = 1024, stride = w * 4;
  auto s = NewShmServer("flip", "", w, h, stride, ns_);
  ASSERT_TRUE(s);
  auto c = OpenShmClient("flip", ns_);
  ASSERT_TRUE(c);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Starts at 1 because a seq word of 0 means that the slot is being rewritten.
    for (uint64_t seq = 1; !stop.load(); ++seq) {
      const uint32_t slot = SlotFor(seq);
      (void)(*s)->BeginSlot(slot);
      auto px = (*s)->SlotPixels(slot);
      // Frames that share a slot are three apart, so one is odd and the next even: frames 1 and 4
      // both use slot 1 in different colours. A copy that straddles a rewrite would therefore show
      // both.
      const uint8_t colour = seq % 2 ? 0x11 : 0xEE;
      for (uint32_t row = 0; row < h; ++row) std::memset(px->data() + row * stride, colour, stride);
      (void)(*s)->Publish(slot, seq, 0, std::nullopt);
    }
  });
  std::vector<uint8_t> frame(size_t{stride} * h);
  // Waits up to about five seconds for a first frame, since seq 0 names no frame.
  for (int i = 0; i < 5000 && (*c)->PublishedSeq() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int whole = 0, dropped = 0;
  // Ends early only once both outcomes have been seen often enough, 50 whole and 5 dropped;
  // otherwise it stops after 2000 tries.
  for (int i = 0; i < 2000 && (whole < 50 || dropped < 5); ++i) {
    const uint64_t seq = (*c)->PublishedSeq();
    auto ok = (*c)->CopyFrame(SlotFor(seq), seq, frame.data(), frame.size());
    ASSERT_TRUE(ok);
    if (!*ok) {
      ++dropped;
      continue;
    }
    ++whole;
    const uint8_t first = frame[0];
    // The step of 61 is odd, so the samples fall on each of the four byte positions of a pixel in
    // turn.
    for (size_t k = 0; k < frame.size(); k += 61) ASSERT_EQ(frame[k], first) << "torn frame " << seq;
  }
  stop = true;
  writer.join();
  // The number of dropped frames depends on scheduling, so it is not asserted.
  EXPECT_GT(whole, 0);
}

TEST_F(ShmTest, CloseWaitsForCopiesInProgress) {
  constexpr uint32_t w = 1024, h = 1024;
  auto s = NewShmServer("closing", "", w, h, w * 4, ns_);
  ASSERT_TRUE(s);
  // No pixels are written first: CopyFrame goes by the seq word, and the contents do not matter
  // here.
  ASSERT_TRUE((*s)->Publish(1, 1, 0, std::nullopt));
  auto c = OpenShmClient("closing", ns_);
  ASSERT_TRUE(c);
  std::vector<std::thread> readers;
  std::atomic<int> errors{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<uint8_t> buf(size_t{w} * h * 4);
      for (int i = 0; i < 200; ++i) {
        if (!(*c)->CopyFrame(1, 1, buf.data(), buf.size())) ++errors;
      }
    });
  }
  (*c)->Close();  // while copies run: each either finished or fails cleanly
  // The readers use the client and the counter by reference, so they must end before either goes
  // out of scope.
  for (auto& r : readers) r.join();
  EXPECT_FALSE((*c)->CopyFrame(1, 1, nullptr, 0));
}

}  // namespace
}  // namespace qmesh::screenshareipc
