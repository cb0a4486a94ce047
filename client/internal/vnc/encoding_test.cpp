// Raw, Hextile, the rectangle header, encoding choice, tile diff and the
// pixel-format translation.
#include <gtest/gtest.h>

#include "client/internal/vnc/dirty.h"
#include "client/internal/vnc/encoders.h"

namespace qmesh::vnc {
namespace {

// Builds small solid frames, changes single bytes in them and compares the results with exact
// bytes, sizes or rectangles. Solid packs its rows without padding (stride 4 * w), and SetPx then
// overwrites just a pixel's blue byte, which is enough to give it another colour. The encoding
// tests feed such frames to the encoders; the dirty-rectangle tests compare two copies that differ
// at chosen pixels. The coalescing and pixel-format tests work on literal values instead.
BGRAFrame Solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 0) {
  BGRAFrame f;
  f.W = w;
  f.H = h;
  f.Stride = 4 * w;
  f.Pix.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < f.Pix.size(); i += 4) {
    f.Pix[i] = b;
    f.Pix[i + 1] = g;
    f.Pix[i + 2] = r;
    f.Pix[i + 3] = a;
  }
  return f;
}

void SetPx(BGRAFrame& f, int x, int y, uint8_t v) { f.Pix[size_t(y) * f.Stride + size_t(x) * 4] = v; }

TEST(RectHeader, BytesAsOnTheWire) {
  std::vector<uint8_t> b;
  // Rect holds corners while the header holds sizes: 110 - 10 = 100 and 70 - 20 = 50.
  writeRectHeader(b, Rect{10, 20, 110, 70}, 5);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 10, 0, 20, 0, 100, 0, 50, 0, 0, 0, 5}));
  b.clear();
  writeRectHeader(b, Rect{0, 0, 1, 1}, kEncCursor);
  // A negative encoding number travels as two's complement, so ff ff ff 11 is -239.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0x11}));
}

TEST(Raw, CopiesPixelsWithTheFourthByte) {
  BGRAFrame f = Solid(2, 1, 0, 0, 0);
  f.Pix = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> b;
  EncodeRectBGRA(b, f, Rect{0, 0, 2, 1}, kEncRaw, PixelTranslator());
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Hextile, SolidTileIsFiveBytes) {
  BGRAFrame f = Solid(16, 16, 128, 128, 128, 9);
  std::vector<uint8_t> b;
  EncodeRectBGRA(b, f, Rect{0, 0, 16, 16}, kEncHextile, PixelTranslator());
  // The 2 says that a background colour follows. The frame's fourth byte is 9, yet 255 is
  // expected: unlike Raw, a solid tile doesn't carry that byte over.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.end()), (std::vector<uint8_t>{2, 128, 128, 128, 255}));
}

TEST(Hextile, TilesRowByRowWithNarrowEdges) {
  // 17 x 17 of one colour: four solid tiles of 5 bytes in order.
  BGRAFrame f = Solid(17, 17, 1, 2, 3);
  std::vector<uint8_t> b;
  encodeHextileBGRA(b, f, Rect{0, 0, 17, 17}, PixelTranslator());
  EXPECT_EQ(b.size(), 20u);
  // Mark the tile at (16,0) with a distinct pixel: it goes raw with 1 x 16 pixels.
  SetPx(f, 16, 5, 99);
  b.clear();
  encodeHextileBGRA(b, f, Rect{0, 0, 17, 17}, PixelTranslator());
  ASSERT_EQ(b.size(), 5u + (1 + 16 * 4) + 5u + 5u);
  // The tile at (0,0) fills bytes 0 to 4, so index 5 is the type byte of the tile at (16,0), where
  // 1 means raw.
  EXPECT_EQ(b[5], 1);
}

TEST(Hextile, FourthByteDoesNotBreakSolidAndOnePixelMakesRaw) {
  BGRAFrame f = Solid(16, 16, 7, 7, 7);
  // The fourth byte of pixel 20, which is x 4, y 1 in a frame 16 wide.
  f.Pix[3 + 4 * 20] = 200;
  std::vector<uint8_t> b;
  encodeHextileTileBGRA(b, f, Rect{0, 0, 16, 16}, PixelTranslator());
  EXPECT_EQ(b.size(), 5u);
  SetPx(f, 3, 3, 8);
  b.clear();
  encodeHextileTileBGRA(b, f, Rect{0, 0, 16, 16}, PixelTranslator());
  // One type byte, then 16 * 16 pixels of 4 bytes.
  EXPECT_EQ(b.size(), 1u + 1024u);
  EXPECT_EQ(b[0], 1);
}

TEST(ChooseEncoding, ByPresenceOnly) {
  // Tight, else ZRLE, else Hextile, else Raw, whatever the client's order.
  const std::vector<std::pair<std::vector<int32_t>, int32_t>> cases = {
      {{0, 5, 16}, 16}, {{5, 7}, 7}, {{6, -239}, 0}, {{}, 0}, {{16, 7, 0}, 7}, {{-313, 5, 1011}, 5}, {{16, 5}, 16}};
  // 6 and the pseudo-encoding -239 are not candidates, so a list of just those gives Raw (0), as
  // an empty list does.
  for (auto& [list, want] : cases) EXPECT_EQ(ChooseEncodingForPeer(list), want) << FormatIntList(list);
}

TEST(DirtyRects, Table) {
  BGRAFrame a = Solid(1920, 1080, 1, 1, 1), b = a;
  EXPECT_TRUE(DirtyRectsBGRA(&a, &b, 64).empty());
  SetPx(b, 100, 100, 9);
  EXPECT_EQ(DirtyRectsBGRA(&a, &b, 64), (std::vector<Rect>{{64, 64, 128, 128}}));
  b = a;
  SetPx(b, 70, 10, 9);
  SetPx(b, 130, 10, 9);
  // x 70 and x 130 fall in neighbouring tiles, 64 to 128 and 128 to 192, which join into one
  // rectangle.
  EXPECT_EQ(DirtyRectsBGRA(&a, &b, 64), (std::vector<Rect>{{64, 0, 192, 64}}));
  b = a;
  SetPx(b, 70, 10, 9);
  SetPx(b, 70, 70, 9);
  EXPECT_EQ(DirtyRectsBGRA(&a, &b, 64), (std::vector<Rect>{{64, 0, 128, 128}}));
  BGRAFrame c = Solid(1000, 100, 1, 1, 1), d = c;
  SetPx(d, 999, 99, 3);
  // Edge tiles are cut to the frame: the last column starts at 15 * 64 = 960 and ends at 1000, not
  // 1024.
  EXPECT_EQ(DirtyRectsBGRA(&c, &d, 64), (std::vector<Rect>{{960, 64, 1000, 100}}));
  // Frames of different sizes can't be compared tile by tile, so the whole new frame is dirty.
  EXPECT_EQ(DirtyRectsBGRA(&a, &c, 64), (std::vector<Rect>{{0, 0, 1000, 100}}));
  EXPECT_TRUE(DirtyRectsBGRA(nullptr, &c, 64).empty());
  // A tile size below 1 means 64.
  EXPECT_EQ(DirtyRectsBGRA(&c, &d, 0), (std::vector<Rect>{{960, 64, 1000, 100}}));
}

TEST(CoalesceKernelRects, Table) {
  std::vector<Rect> many;
  for (int i = 0; i < 65; i++) many.push_back(Rect{i * 10, 0, i * 10 + 5, 5});
  // The 65 rectangles have gaps between them, yet one bounding box comes back: it would reach x 64
  // * 10 + 5 = 645 and is cut to 300.
  EXPECT_EQ(CoalesceKernelRects(many, Rect{0, 0, 300, 300}), (std::vector<Rect>{{0, 0, 300, 5}}));
  // The zero-width rectangle is dropped, and the other two join although the lower one comes
  // first.
  EXPECT_EQ(CoalesceKernelRects({{0, 64, 64, 128}, {5, 5, 5, 9}, {0, 0, 64, 64}}, Rect{0, 0, 100, 100}),
            (std::vector<Rect>{{0, 0, 64, 128}}));
  EXPECT_TRUE(CoalesceKernelRects({{1, 1, 1, 5}, {2, 2, 9, 2}}, Rect{}).empty());
}

TEST(CoalesceVertical, UnmergedLowerRectangleClosesTheColumn) {
  // Band 2 holds a rectangle that merges with nothing before the one that would.
  std::vector<Rect> in{{0, 0, 64, 64}, {128, 64, 192, 128}, {0, 64, 64, 128}};
  EXPECT_EQ(coalesceVertical(in), (std::vector<Rect>{{0, 0, 64, 64}, {128, 64, 192, 128}, {0, 64, 64, 128}}));
  // The same three rectangles with the matching one first in its band: now the column grows to y
  // 128.
  std::vector<Rect> column{{0, 0, 64, 64}, {0, 64, 64, 128}, {128, 64, 192, 128}};
  EXPECT_EQ(coalesceVertical(column), (std::vector<Rect>{{0, 0, 64, 128}, {128, 64, 192, 128}}));
  // The rectangle in between starts at y 70, not at the column's bottom edge 64, and still closes
  // it.
  std::vector<Rect> in2{{0, 0, 64, 64}, {100, 70, 120, 128}, {0, 64, 64, 128}};
  EXPECT_EQ(coalesceVertical(in2), (std::vector<Rect>{{0, 0, 64, 64}, {100, 70, 120, 128}, {0, 64, 64, 128}}));
}

TEST(PixelFormat, ServerInitFormatBytes) {
  uint8_t b[16];
  DefaultPixelFormat.Encode(b);
  // Each maximum takes two bytes, high byte first; the shifts 16, 8 and 0 take one each, and three
  // padding bytes end the 16.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 16), (std::vector<uint8_t>{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
  EXPECT_EQ(PixelFormat::Decode(b), DefaultPixelFormat);
}

TEST(PixelTranslator, TrueColourFormats) {
  const uint8_t px[4] = {0x10, 0x80, 0xff, 0x33};  // blue, green, red
  struct Case {
    PixelFormat pf;
    std::vector<uint8_t> want;
  };
  // Channels scale to the nearest step, not down: blue 16 * 31 / 255 = 1.94 must give 2.
  PixelFormat rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  PixelFormat rgb565be = rgb565;
  rgb565be.BigEndianFlag = 1;
  // The pixel's value is 0x001080ff, sent low byte first here and high byte first in the
  // big-endian twin. Its unused byte is 0, whereas the default format's case keeps the frame's
  // 0x33.
  PixelFormat bgr0{32, 24, 0, 1, 255, 255, 255, 0, 8, 16};  // red at shift 0, as libvncclient asks
  PixelFormat bgr0be = bgr0;
  bgr0be.BigEndianFlag = 1;
  PixelFormat bgr233{8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
  // r=255->31 g=128->32 b=16->2 : 31<<11 | 32<<5 | 2 = 0xfc02
  const std::vector<Case> cases = {
      {DefaultPixelFormat, {0x10, 0x80, 0xff, 0x33}},
      {rgb565, {0x02, 0xfc}},
      {rgb565be, {0xfc, 0x02}},
      {bgr0, {0xff, 0x80, 0x10, 0x00}},
      {bgr0be, {0x00, 0x10, 0x80, 0xff}},
      // r 255->7, g 128->4 (3.5 rounds up), b 16->0: 7 | 4<<3 | 0<<6
      {bgr233, {uint8_t(7 | 4 << 3)}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    PixelTranslator(c.pf).Append(out, px, 1);
    EXPECT_EQ(out, c.want) << int(c.pf.BitsPerPixel) << " be=" << int(c.pf.BigEndianFlag);
  }
}

TEST(PixelTranslator, ColourMapClientsGetTheFixedMap) {
  PixelFormat cm{8, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(PixelTranslator::Usable(cm));
  const uint8_t white[4] = {255, 255, 255, 0};
  std::vector<uint8_t> out;
  PixelTranslator(cm).Append(out, white, 1);
  ASSERT_EQ(out.size(), 1u);
  auto m = BuildColourMapEntries();
  ASSERT_EQ(m.size(), 6u + 256 * 6);
  // The pixel sent is an index into the map, whose entries follow a 6-byte header as three 16-bit
  // channels. Looking the colour up leaves the test independent of which index stands for white.
  const uint8_t* e = &m[6 + out[0] * 6];
  EXPECT_EQ(e[0] << 8 | e[1], 65535);
  EXPECT_EQ(e[2] << 8 | e[3], 65535);
  EXPECT_EQ(e[4] << 8 | e[5], 65535);
  PixelFormat bad24{24, 24, 0, 1, 255, 255, 255, 16, 8, 0};
  EXPECT_FALSE(PixelTranslator::Usable(bad24));
  // A red maximum of 255 at shift 16 needs bits 16 to 23, which a 16-bit pixel doesn't have.
  PixelFormat overflow{16, 16, 0, 1, 255, 255, 255, 16, 8, 0};
  EXPECT_FALSE(PixelTranslator::Usable(overflow));
}

TEST(RGBAToBGRA, SwapsAndKeepsBuffer) {
  RGBAImage img;
  img.Bounds = Rect{0, 0, 2, 1};
  img.Stride = 8;
  img.Pix = {255, 0, 0, 7, 0, 0, 255, 9};
  BGRAFrame f;
  f.Pix.reserve(64);
  // The old contents are longer than the 8 bytes needed, so the conversion must shrink the buffer
  // without reallocating; the pointer check below relies on that.
  f.Pix.resize(40);
  const uint8_t* before = f.Pix.data();
  RGBAToBGRA(img, f);
  EXPECT_EQ(f.Pix, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
  EXPECT_EQ(f.Pix.data(), before);
  EXPECT_EQ(f.Stride, 8);
}

}  // namespace
}  // namespace qmesh::vnc
