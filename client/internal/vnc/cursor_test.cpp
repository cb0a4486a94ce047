// Cursor shape: the pseudo-rectangle's bytes, the mask rows, conversion of
// premultiplied images, the fingerprint, and what lies under the cursor.
#include <gtest/gtest.h>

#include "client/internal/vnc/cursor.h"
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {
namespace {

CursorShape Shape(int w, int h, int hx, int hy) {
  std::vector<uint32_t> px(size_t(w) * h, 0xFF102030u);
  return *cursorFromImage(w, h, hx, hy, 500, 400, px.data(), px.size());
}

TEST(CursorShapeTest, PseudoRectangleBytes) {
  std::vector<uint8_t> out;
  encodeCursorPseudoRect(out, Shape(32, 32, 3, 5), PixelTranslator());
  ASSERT_EQ(out.size(), 12u + 4096 + 128);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12),
            (std::vector<uint8_t>{0, 3, 0, 5, 0, 0x20, 0, 0x20, 0xFF, 0xFF, 0xFF, 0x11}));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0xFF}));
  // In a 16-bit client format the pixels take 2 bytes each.
  out.clear();
  encodeCursorPseudoRect(out, Shape(32, 32, 3, 5), PixelTranslator(PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0}));
  EXPECT_EQ(out.size(), 12u + 2048 + 128);
  // Nothing for no shape or an unusable one.
  out.clear();
  encodeCursorPseudoRect(out, std::nullopt, PixelTranslator());
  CursorShape bad = Shape(4, 4, 0, 0);
  bad.AndMask.resize(3);
  encodeCursorPseudoRect(out, bad, PixelTranslator());
  EXPECT_TRUE(out.empty());
}

TEST(CursorShapeTest, ConversionFromPremultipliedImages) {
  // 20 wide: 3 mask bytes a row, the last with its 4 low bits clear.
  std::vector<uint32_t> px(20 * 2, 0xFF000000u);
  px[1] = 0x80400000u;   // half alpha red 0x40 premultiplied -> 0x80, drawn
  px[2] = 0x7F3F0000u;   // alpha 127: not drawn
  px[3] = 0x00000000u;   // transparent
  auto s = cursorFromImage(20, 2, 1, 1, 0, 0, px.data(), px.size());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->AndMask.size(), 6u);
  EXPECT_EQ(s->AndMask[0], 0b1100'1111);
  EXPECT_EQ(s->AndMask[1], 0xFF);
  EXPECT_EQ(s->AndMask[2], 0xF0);
  EXPECT_EQ(s->PixBGRA[4 * 1 + 2], 0x80);
  EXPECT_EQ(s->PixBGRA[4 * 1 + 3], 0xFF);
  for (size_t i = 3; i < s->PixBGRA.size(); i += 4) EXPECT_EQ(s->PixBGRA[i], 0xFF);
  std::vector<uint32_t> big(257 * 257);
  EXPECT_FALSE(cursorFromImage(257, 257, 0, 0, 0, 0, big.data(), big.size()));
  EXPECT_FALSE(cursorFromImage(0, 4, 0, 0, 0, 0, big.data(), big.size()));
  EXPECT_FALSE(cursorFromImage(4, 4, 0, 0, 0, 0, big.data(), 15)) << "fewer pixels than the size says";
}

TEST(CursorShapeTest, FingerprintIgnoresPositionOnly) {
  const CursorShape a = Shape(8, 8, 1, 1);
  CursorShape moved = a;
  moved.ScreenX += 100;
  CursorShape hot = a;
  hot.HotspotX = 2;
  CursorShape pixel = a;
  pixel.PixBGRA[5] ^= 1;
  EXPECT_EQ(Hash(a), Hash(moved));
  EXPECT_NE(Hash(a), Hash(hot));
  EXPECT_NE(Hash(a), Hash(pixel));
  EXPECT_EQ(Hash(std::nullopt), 0u);
  // FNV-1a of the bytes in order, worked out by hand for a 1 x 1 shape.
  CursorShape one;
  one.Width = one.Height = 1;
  one.PixBGRA = {1, 2, 3, 255};
  one.AndMask = {0x80};
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 255, 0x80}) {
    h ^= b;
    h *= 1099511628211ull;
  }
  EXPECT_EQ(Hash(one), h);
}

TEST(CursorShapeTest, RectanglesWhollyUnderTheCursor) {
  const std::vector<Rect> in = {{110, 110, 120, 120}, {100, 100, 132, 132}, {99, 100, 120, 120}, {0, 0, 10, 10}};
  EXPECT_EQ(subtractCursorRectImage(in, 100, 100, 32, 32), (std::vector<Rect>{{99, 100, 120, 120}, {0, 0, 10, 10}}));
  EXPECT_EQ(subtractCursorRectImage(in, 100, 100, 0, 32), in);
}

TEST(CursorShapeTest, UpdateCarriesTheCursorFirst) {
  BGRAFrame f;
  f.W = f.H = 16;
  f.Stride = 64;
  f.Pix.assign(1024, 7);
  EncodeManager encs;
  EncodingSettings enc;
  enc.chosenEnc = kEncTight;
  auto m = buildFramebufferUpdateBGRAWithCursor(f, {f.Bounds()}, Shape(4, 4, 0, 0), enc, PixelTranslator(), encs, std::nullopt);
  ASSERT_GT(m.size(), 16u);
  EXPECT_EQ(m[3], 2);
  EXPECT_EQ(m[15], 0x11);
  m = buildFramebufferUpdateBGRAWithCursor(f, {}, Shape(4, 4, 0, 0), enc, PixelTranslator(), encs, std::nullopt);
  EXPECT_EQ(m[3], 1) << "cursor alone";
  EXPECT_TRUE(buildFramebufferUpdateBGRAWithCursor(f, {}, std::nullopt, enc, PixelTranslator(), encs, std::nullopt).empty());
}

}  // namespace
}  // namespace qmesh::vnc
