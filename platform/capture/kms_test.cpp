/*
 * Runs KmsReader and DrawKmsCursor against a fake device whose answers sit in a FakeState the
 * tests edit, before a reader is made or between its reads. Most cases start from Screen and then
 * alter CRTC 31, framebuffer 42 or the pixel bytes under handle 7. The tests check pixels, changed
 * rectangles, cursor reports and error texts, and several also compare the released and opened
 * counts to show that framebuffers are given back after failures too. A last test feeds random
 * answers to the same path.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <random>

#include "platform/capture/kms.h"
#include "platform/capture/kms_fake_test.h"

namespace qmesh::platform::capture {
namespace {

// Makes a new reader for each call, so what comes back is a first read: the changed rectangle
// covers the whole picture. Tests about changes between reads must keep a reader of their own. The
// 0xEE fill makes bytes the reader failed to write stand out.
std::vector<uint8_t> Read(FakeState& s, KmsRead* out = nullptr) {
  KmsReader r(std::make_unique<fakeDevice>(s));
  auto size = r.Size();
  EXPECT_TRUE(size) << size.error().message();
  std::vector<uint8_t> dst(size_t(size->first) * size->second * 4, 0xEE);
  auto got = r.ReadInto(dst);
  EXPECT_TRUE(got) << got.error().message();
  if (out && got) *out = *got;
  return dst;
}

struct FormatCase {
  const char* name;
  uint32_t format;
  // May exceed three pixels' worth; the surplus is padding that must not reach the output.
  uint32_t pitch;                 // bytes per row in the buffer
  std::vector<uint8_t> buffer;    // 3x2 pixels as the buffer holds them
  std::vector<uint8_t> expected;  // as BGRX rows
};

// Two rows of three pixels: red, green, blue / white, black, a grey, each
// format's bytes as a capture of that format holds them, with row padding.
const std::vector<FormatCase>& FormatCases() {
  // Padding is 0xAA, so a reader that ignored the pitch would show it: XR24 has 12 bytes of pixels
  // in a pitch of 16, RG16 has 6 in 8. The fourth bytes of 9 in XR24 and 0 in XB24 must come
  // through unchanged, while RG16, which has none, gets 255. Its grey widens to 132, 130, 132,
  // since green has one bit more.
  static const std::vector<FormatCase> cases = {
      {"XR24", Fourcc("XR24"), 16,
       {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9, 0xAA, 0xAA, 0xAA, 0xAA,
        255, 255, 255, 9, 0, 0, 0, 9, 128, 128, 128, 9, 0xAA, 0xAA, 0xAA, 0xAA},
       {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9, 255, 255, 255, 9, 0, 0, 0, 9, 128, 128, 128, 9}},
      {"AR24", Fourcc("AR24"), 12,
       {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255},
       {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255}},
      {"XB24", Fourcc("XB24"), 12,
       {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0, 128, 128, 128, 0},
       {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 128, 128, 128, 0}},
      {"AB24", Fourcc("AB24"), 12,
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255},
       {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255}},
      // RGB565 little-endian: red f800, green 07e0, blue 001f, white ffff,
      // black 0000, grey 8410 (r=16 g=32 b=16).
      {"RG16", Fourcc("RG16"), 8,
       {0x00, 0xf8, 0xe0, 0x07, 0x1f, 0x00, 0xAA, 0xAA, 0xff, 0xff, 0x00, 0x00, 0x10, 0x84, 0xAA, 0xAA},
       {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 132, 130, 132, 255}},
  };
  return cases;
}

TEST(KmsReader, ReadsEachHandledFormatAsBGRX) {
  for (const auto& c : FormatCases()) {
    SCOPED_TRACE(c.name);
    auto s = Screen(c.format, 3, 2, c.pitch, c.buffer);
    KmsRead got;
    EXPECT_EQ(Read(s, &got), c.expected);
    EXPECT_EQ(got.width, 3);
    EXPECT_EQ(got.height, 2);
    ASSERT_TRUE(got.changed);
    EXPECT_EQ(*got.changed, (KmsRect{0, 0, 3, 2}));
    EXPECT_EQ(s.released, s.opened) << "every framebuffer's handles given back";
  }
}

// The modifiers flag alone must not send a buffer to the GPU path; this reader has no GPU copy, so
// a wrong turn would be an error.
TEST(KmsReader, LinearByModifierIsReadLikeNoModifier) {
  const auto& c = FormatCases()[0];
  auto s = Screen(c.format, 3, 2, c.pitch, c.buffer);
  s.fbs[42].flags = kKmsFbModifiers;
  s.fbs[42].modifier[0] = kKmsModLinear;
  EXPECT_EQ(Read(s), c.expected);
}

TEST(KmsReader, ReadsTheCrtcsViewOfALargerFramebuffer) {
  // A 4x3 framebuffer of which the CRTC shows the 2x2 at (1,1).
  std::vector<uint8_t> buf(4 * 3 * 4);
  // Each byte holds its own index, so a wrong offset shows up as wrong values.
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
  auto s = Screen(Fourcc("XR24"), 4, 3, 16, buf);
  s.crtcs[31].x = 1;
  s.crtcs[31].y = 1;
  s.crtcs[31].modeWidth = 2;
  s.crtcs[31].modeHeight = 2;
  std::vector<uint8_t> want;
  // Row 1 begins at byte 16 and column 1 is 4 further, so the first wanted row is bytes 20 to 27
  // and the second is bytes 36 to 43.
  for (int y = 1; y < 3; ++y) want.insert(want.end(), buf.begin() + y * 16 + 4, buf.begin() + y * 16 + 12);
  EXPECT_EQ(Read(s), want);
}

struct RefusalCase {
  const char* name;
  uint32_t format;
  // The modifier is looked at only when this holds kKmsFbModifiers.
  uint32_t flags;
  uint64_t modifier;
  std::string text;  // what the error must say
};

// The modifier is judged before the format. XR30 with the flag set and modifier 0 counts as
// linear, so it must reach the message about the format, not the one about tiling.
TEST(KmsReader, RefusesWhatItCannotReadAndNamesFormatAndModifier) {
  const std::vector<RefusalCase> cases = {
      {"x-tiled", Fourcc("XR24"), kKmsFbModifiers, 0x0100000000000001,
       "kms: framebuffer 42 is XR24 with modifier 0x0100000000000001 (tiled or compressed): it cannot be read as "
       "pixels and no GPU copy is available"},
      {"compressed", Fourcc("AR24"), kKmsFbModifiers, 0x0100000000000006,
       "kms: framebuffer 42 is AR24 with modifier 0x0100000000000006 (tiled or compressed)"},
      {"invalid modifier", Fourcc("XR24"), kKmsFbModifiers, 0x00ffffffffffffff, "modifier 0x00ffffffffffffff"},
      {"NV12", Fourcc("NV12"), 0, 0,
       "kms: framebuffer 42 is NV12 (modifier 0x0000000000000000), a format this reader does not handle"},
      {"XR30", Fourcc("XR30"), kKmsFbModifiers, 0, "is XR30 (modifier 0x0000000000000000), a format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Screen(c.format, 3, 2, 16, std::vector<uint8_t>(64, 0x55));
    s.fbs[42].flags = c.flags;
    s.fbs[42].modifier[0] = c.modifier;
    KmsReader r(std::make_unique<fakeDevice>(s));
    // Exactly 3 * 2 * 4 bytes, so the size check passes and the refusal comes from the framebuffer
    // itself.
    std::vector<uint8_t> dst(24, 0xEE);
    auto got = r.ReadInto(dst);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    EXPECT_EQ(dst, std::vector<uint8_t>(24, 0xEE)) << "nothing scrambled reaches the frame";
    EXPECT_EQ(s.released, s.opened);
  }
}

// A GPU copy of the test's own: it writes a known picture, or fails.
class fakeGpu : public KmsGpuCopy {
 public:
  explicit fakeGpu(bool ok) : ok_(ok) {}
  // Writes each byte's index over the whole framebuffer, packed without padding as Picture
  // expects, and stays inside dst if that is shorter.
  Status ToLinear(KmsDevice&, const KmsFramebuffer& fb, std::span<uint8_t> dst) override {
    ++calls;
    if (!ok_) return Fail("EGL cannot import XR24 with this modifier");
    for (size_t i = 0; i < size_t{fb.width} * fb.height * 4 && i < dst.size(); ++i) dst[i] = uint8_t(i);
    return Ok();
  }
  int calls = 0;

 private:
  bool ok_;
};

TEST(KmsReader, TiledBufferGoesThroughTheGpuCopy) {
  // The buffer holds only 0x55, so the counting bytes 0 to 23 expected below can have come only
  // from the GPU copy.
  auto s = Screen(Fourcc("XR24"), 3, 2, 16, std::vector<uint8_t>(64, 0x55));
  s.fbs[42].flags = kKmsFbModifiers;
  s.fbs[42].modifier[0] = 0x0100000000000002;  // Y-tiled
  {
    KmsReader r(std::make_unique<fakeDevice>(s), std::make_unique<fakeGpu>(true));
    std::vector<uint8_t> dst(24);
    ASSERT_TRUE(r.ReadInto(dst));
    std::vector<uint8_t> want(24);
    for (size_t i = 0; i < 24; ++i) want[i] = uint8_t(i);
    EXPECT_EQ(dst, want);
  }
  // With a failing copy the error must carry both the framebuffer's description and the copy's own
  // reason, and dst must keep its fill.
  KmsReader r(std::make_unique<fakeDevice>(s), std::make_unique<fakeGpu>(false));
  std::vector<uint8_t> dst(24, 0xEE);
  auto got = r.ReadInto(dst);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("XR24 with modifier 0x0100000000000002 (tiled or compressed): the GPU copy "
                                       "failed: EGL cannot import"),
            std::string::npos)
      << got.error().message();
  EXPECT_EQ(dst, std::vector<uint8_t>(24, 0xEE));
}

// Each case spoils one thing in a 3x2 screen that would otherwise read well, so the expected text
// shows which check caught it.
TEST(KmsReader, BadAnswersAreErrorsNotReads) {
  struct Case {
    const char* name;
    std::function<void(FakeState&)> spoil;
    std::string text;
  };
  // The good picture needs 12 + 12 = 24 bytes. Cutting the buffer to 20 leaves it short, and a
  // pitch of 8 is under the 12 bytes of a row. The offset 0xfffffff0 plus 24 would wrap to 8 in 32
  // bits and seem to fit, so that case holds only while the span is computed in 64 bits.
  const std::vector<Case> cases = {
      {"no active crtc", [](FakeState& s) { s.crtcs[31].modeValid = false; }, "no CRTC shows a picture"},
      {"crtc without framebuffer", [](FakeState& s) { s.crtcs[31].fb = 0; }, "no CRTC shows a picture"},
      {"framebuffer gone", [](FakeState& s) { s.fbs.clear(); }, "no such framebuffer"},
      {"no handle without CAP_SYS_ADMIN", [](FakeState& s) { s.fbs[42].handles[0] = 0; }, "needs CAP_SYS_ADMIN"},
      {"pitch shorter than a row", [](FakeState& s) { s.fbs[42].pitches[0] = 8; }, "pitch 8 for 3 pixels"},
      {"framebuffer smaller than the mode", [](FakeState& s) { s.crtcs[31].modeWidth = 4; }, "does not hold"},
      {"buffer shorter than the picture", [](FakeState& s) { s.buffers[7].resize(20); }, "maps 20 bytes"},
      {"offset past the buffer", [](FakeState& s) { s.fbs[42].offsets[0] = 0xfffffff0; }, "maps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Screen(Fourcc("XR24"), 3, 2, 12, std::vector<uint8_t>(24, 1));
    c.spoil(s);
    KmsReader r(std::make_unique<fakeDevice>(s));
    // Larger than the picture on purpose: a mode widened to 4 needs 32 bytes, and a 24-byte dst
    // would fail on its own size before the framebuffer was looked at.
    std::vector<uint8_t> dst(64, 0xEE);
    auto got = r.ReadInto(dst);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    EXPECT_EQ(s.released, s.opened);
  }
}

TEST(KmsReader, ChangesShowByComparingPixelsInTheSameFramebuffer) {
  // 8x4 XR24; the framebuffer id stays 42 while its content changes, as
  // the greeter redraws into one buffer.
  auto s = Screen(Fourcc("XR24"), 8, 4, 32, std::vector<uint8_t>(128, 0));
  // One reader serves the whole test, because the picture to compare with is kept inside it.
  KmsReader r(std::make_unique<fakeDevice>(s));
  std::vector<uint8_t> dst(128);
  auto first = r.ReadInto(dst);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changed, (KmsRect{0, 0, 8, 4}));

  auto still = r.ReadInto(dst);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->changed) << "a static screen shows no change";

  struct Step {
    std::vector<std::pair<int, int>> pixels;  // (x, y) changed
    KmsRect want;
  };
  // Each rectangle covers only its own step, since a read replaces the kept picture. Right and
  // bottom are exclusive: pixel (3,1) alone gives {3, 1, 4, 2}, and two opposite corners give the
  // whole 8x4 screen.
  const std::vector<Step> steps = {
      {{{3, 1}}, {3, 1, 4, 2}},
      {{{0, 0}, {7, 3}}, {0, 0, 8, 4}},
      {{{5, 2}, {2, 3}}, {2, 2, 6, 4}},
  };
  uint8_t v = 1;
  for (const auto& step : steps) {
    // Byte 1 of a pixel is its green. The counter never repeats a value here, so each write is a
    // real change.
    for (auto [x, y] : step.pixels) s.buffers[7][size_t(y) * 32 + size_t(x) * 4 + 1] = v++;
    auto got = r.ReadInto(dst);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->changed, step.want);
    // Direct comparison works because the pitch of 32 is exactly eight pixels, and XR24 is copied
    // byte for byte.
    EXPECT_EQ(dst, s.buffers[7]);
  }
}

TEST(KmsReader, SizeChangeIsAWholeScreenChange) {
  auto s = Screen(Fourcc("XR24"), 4, 4, 16, std::vector<uint8_t>(64, 0));
  KmsReader r(std::make_unique<fakeDevice>(s));
  std::vector<uint8_t> dst(64);
  ASSERT_TRUE(r.ReadInto(dst));
  // The narrower view holds the same zero pixels as before, so only the change of size can cause
  // the report.
  s.crtcs[31].modeWidth = 2;
  auto got = r.ReadInto(dst);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 2);
  EXPECT_EQ(got->changed, (KmsRect{0, 0, 2, 4}));
}

TEST(KmsReader, CursorPlanePictureAndPosition) {
  auto s = Screen(Fourcc("XR24"), 4, 4, 16, std::vector<uint8_t>(64, 0));
  // A 2x2 ARGB cursor on framebuffer 50 (handle 8), at (-1, 3).
  KmsFramebuffer cur;
  cur.id = 50;
  cur.width = 2;
  cur.height = 2;
  cur.format = Fourcc("AR24");
  cur.handles[0] = 8;
  cur.pitches[0] = 8;
  s.fbs[50] = cur;
  s.buffers[8] = {1, 2, 3, 0xff, 0, 0, 0, 0, 4, 5, 6, 0x80, 7, 8, 9, 0x40};
  // Three planes test the choice: one on the right CRTC that is no cursor, a cursor on CRTC 30,
  // and the cursor on CRTC 31 that must win. No source part or size is given, so the whole 2x2
  // buffer is shown unscaled.
  s.planes = {KmsPlane{60, 31, 42, false, 0, 0}, KmsPlane{61, 30, 50, true, 9, 9}, KmsPlane{62, 31, 50, true, -1, 3}};
  KmsReader r(std::make_unique<fakeDevice>(s));
  std::vector<uint8_t> dst(64);
  auto got = r.ReadInto(dst);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->cursor);
  EXPECT_TRUE(got->cursorChanged);
  EXPECT_EQ(got->cursor->width, 2);
  EXPECT_EQ(got->cursor->x, -1) << "the plane on the active CRTC, not the other one";
  EXPECT_EQ(got->cursor->y, 3);
  EXPECT_EQ(got->cursor->argb, (std::vector<uint32_t>{0xff030201, 0, 0x80060504, 0x40090807}));
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0)) << "the cursor is not in the picture";

  // Moving it changes the position only.
  s.planes[2].crtcX = 2;
  auto moved = r.ReadInto(dst);
  ASSERT_TRUE(moved && moved->cursor);
  EXPECT_FALSE(moved->cursorChanged);
  EXPECT_EQ(moved->cursor->x, 2);
  EXPECT_EQ(moved->cursor->serial, got->cursor->serial);

  // Alters the blue of the first pixel while the position stays, so shape alone must raise the
  // serial.
  s.buffers[8][0] = 99;
  auto shaped = r.ReadInto(dst);
  ASSERT_TRUE(shaped && shaped->cursor);
  EXPECT_TRUE(shaped->cursorChanged);
  EXPECT_NE(shaped->cursor->serial, got->cursor->serial);

  // A plane without a framebuffer shows nothing; losing the cursor counts as a cursor change even
  // though there is no picture to hand over.
  s.planes[2].fb = 0;  // hidden
  auto hidden = r.ReadInto(dst);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->cursor);
  EXPECT_TRUE(hidden->cursorChanged);

  s.planesFail = true;  // a kernel without the planes' listing still gives the picture
  EXPECT_TRUE(r.ReadInto(dst));
  EXPECT_EQ(s.released, s.opened);
}

TEST(KmsCursorDrawing, BlendsPremultipliedAndClipsAtTheEdges) {
  // A 2x2 cursor: opaque red, transparent, half-transparent white
  // (premultiplied 0x80808080), and a fully transparent pixel with colour
  // bits (additive in premultiplied terms).
  KmsCursor c;
  c.width = 2;
  c.height = 2;
  c.argb = {0xffff0000, 0x00000000, 0x80808080, 0x00000040};
  struct Case {
    const char* name;
    int x, y;
    std::vector<std::pair<int, std::array<uint8_t, 4>>> want;  // pixel index, BGRX
  };
  // Background: every pixel (blue 100, green 100, red 100, pad 7), 3x3.
  const std::vector<Case> cases = {
      {"inside", 1, 1, {{4, {0, 0, 255, 7}}, {5, {100, 100, 100, 7}}, {7, {178, 178, 178, 7}}, {8, {164, 100, 100, 7}}}},
      {"off the top left", -1, -1, {{0, {164, 100, 100, 7}}, {1, {100, 100, 100, 7}}, {3, {100, 100, 100, 7}}}},
      {"off the bottom right", 2, 2, {{8, {0, 0, 255, 7}}, {7, {100, 100, 100, 7}}}},
      {"wholly off", 5, -7, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> pic;
    for (int i = 0; i < 9; ++i) pic.insert(pic.end(), {100, 100, 100, 7});
    auto want = pic;
    // Starting from a copy of the background means pixels not listed in a case are checked as
    // unchanged.
    for (const auto& [i, px] : k.want) std::copy(px.begin(), px.end(), want.begin() + i * 4);
    c.x = k.x;
    c.y = k.y;
    DrawKmsCursor(pic, 3, 3, c);
    EXPECT_EQ(pic, want);
  }
}

TEST(KmsReader, FourccNames) {
  EXPECT_EQ(FourccName(Fourcc("XR24")), "XR24");
  // The lowest byte is 1, which is not printable, so the whole code appears as eight hex digits.
  EXPECT_EQ(FourccName(0x00000001), "0x00000001");
}

// The kernel's answers are outside input: random ones give a read or an
// error, never a crash or a read past a buffer (the address sanitizer and
// the bounded spans of the fake catch those).
TEST(KmsReader, RandomAnswersNeverCrash) {
  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937_64 rng(47);
  const uint32_t formats[] = {Fourcc("XR24"), Fourcc("AR24"), Fourcc("XB24"), Fourcc("AB24"), Fourcc("RG16"),
                              Fourcc("NV12"), 0};
  // Picks from short lists instead of the full range, so edge values such as 0 and 0xffffffff come
  // up often and valid combinations still occur.
  auto pick = [&](std::initializer_list<uint64_t> vals) { return *(vals.begin() + rng() % vals.size()); };
  int reads = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t w = uint32_t(pick({0, 1, 3, 17, 64, 0xffffffff, 20000}));
    const uint32_t h = uint32_t(pick({0, 1, 2, 9, 33, 0x80000000}));
    // The buffer's length is drawn apart from its size and pitch, so it is often too short for the
    // picture it claims to hold.
    auto s = Screen(formats[rng() % 7], uint32_t(pick({1, 3, 17, 64})), uint32_t(pick({1, 2, 9, 33})),
                    uint32_t(pick({0, 4, 12, 68, 256, 0xffffffff})), std::vector<uint8_t>(rng() % 9000));
    s.crtcs[31].modeWidth = w;
    s.crtcs[31].modeHeight = h;
    s.crtcs[31].x = uint32_t(pick({0, 1, 0xfffffff0}));
    s.crtcs[31].y = uint32_t(pick({0, 2, 0xffffffff}));
    s.fbs[42].offsets[0] = uint32_t(pick({0, 4, 4096, 0xfffffffc}));
    s.fbs[42].flags = uint32_t(rng() & 3);
    s.fbs[42].modifier[0] = pick({0, 1, 0x0100000000000001});
    // The cursor's framebuffer shares the screen's handle, format, pitch and offset; only its id
    // and size are its own. Widths such as 600 lie above the cursor limit but below the screen's.
    s.fbs[50] = s.fbs[42];
    s.fbs[50].id = 50;
    s.fbs[50].width = uint32_t(pick({1, 64, 600, 0xffffffff}));
    s.fbs[50].height = uint32_t(pick({1, 64, 0xffffffff}));
    s.planes = {KmsPlane{62, 31, 50, true, int32_t(rng()), int32_t(rng())}};
    // A missing position must leave the cursor out without failing the read.
    if (rng() % 3 == 0) s.planes[0].crtcY.reset();
    if (rng() % 2 == 0) {
      s.planes[0].src = KmsPlane::Source{uint32_t(pick({0, 1, 0xffffffff})), uint32_t(pick({0, 63, 0x80000000})),
                                         uint32_t(pick({0, 1, 64, 0xffffffff})), uint32_t(pick({1, 64, 0xfffffff0}))};
      s.planes[0].crtcW = uint32_t(pick({1, 64, 0xffffffff}));
    }
    KmsReader r(std::make_unique<fakeDevice>(s));
    // Often too small for the mode, so the reader's own check of dst is exercised as well.
    std::vector<uint8_t> dst(size_t(rng() % 40000));
    auto got = r.ReadInto(dst);
    if (got) {
      ++reads;
      EXPECT_LE(size_t(got->width) * got->height * 4, dst.size());
    }
    // Holds for failed reads as much as for good ones, whichever check ended them.
    EXPECT_EQ(s.released, s.opened);
  }
  // Without this the test could pass with nothing but errors, never touching the pixel copying.
  EXPECT_GT(reads, 0) << "the generator reaches valid answers too";
}

}  // namespace
}  // namespace qmesh::platform::capture
