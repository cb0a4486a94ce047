// ZRLE: tile forms by estimate, run lengths, tile order, the stream's
// framing, the fall-back after a compressor failure, and random frames at
// random pixel formats through an independent inflater (and Python's zlib).
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "client/internal/vnc/enc_decode_test.h"
#include "tests/support/skip.h"

namespace qmesh::vnc {
namespace {

using testdec::Client;

// `colour` returns 0xRRGGBB, stored as blue, green, red. The fourth byte is a non-zero filler: if
// it leaked into a colour, the expected bytes would no longer match.
BGRAFrame Frame(int w, int h, const std::function<uint32_t(int, int)>& colour) {
  BGRAFrame f;
  f.W = w;
  f.H = h;
  f.Stride = w * 4;
  f.Pix.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const uint32_t c = colour(x, y);
      uint8_t* p = &f.Pix[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(c);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c >> 16);
      p[3] = 0x5A;
    }
  return f;
}

// Each case compares the start of the tile data and, where given, its full length. For the two
// halves there are 128 runs of 32 pixels: palette RLE takes 1 + 6 + 128 x 2 = 263 bytes, against
// 513 for plain RLE and 519 for packed. In the checker each row of 16 pixels packs into 2 bytes,
// and the alternating indices 0 and 1 give 0x55.
TEST(ZrleTiles, FormsByEstimate) {
  constexpr uint32_t A = 0x112233, B = 0x445566;
  struct Case {
    const char* name;
    int w, h;
    std::function<uint32_t(int, int)> colour;
    std::vector<uint8_t> prefix;
    size_t size;
  } cases[] = {
      {"solid", 64, 64, [](int, int) { return A; }, {0x01, 0x33, 0x22, 0x11}, 4},
      {"two halves: palette RLE", 64, 64, [](int x, int) { return x < 32 ? A : B; },
       {0x82, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x80, 31, 0x81, 31}, 263 - 0 + 0},
      {"4096 colours: raw", 64, 64, [](int x, int y) { return uint32_t(y * 64 + x) * 0x0301u; }, {0x00}, 12289},
      {"2x1 two colours: raw", 2, 1, [](int x, int) { return x ? B : A; }, {0x00, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44}, 7},
      {"checker of 2: packed", 16, 16, [](int x, int y) { return (x + y) % 2 ? B : A; }, {0x02, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x55, 0x55}, 7 + 32},
      {"run of 300: plain RLE", 300, 1, [](int x, int) { return x < 299 ? A : B; }, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGRAFrame f = Frame(c.w, c.h, c.colour);
    zrleEncoder e;
    std::vector<uint8_t> raw;
    e.EncodeTile(raw, f, Rect{0, 0, std::min(c.w, 64), c.h});
    ASSERT_GE(raw.size(), c.prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + long(c.prefix.size())), c.prefix);
    // A size of 0 in the table leaves the length unchecked.
    if (c.size) {
      EXPECT_EQ(raw.size(), c.size);
    }
  }
  // 128 pairs for the halves: index OR 128, 31.
  zrleEncoder e;
  std::vector<uint8_t> raw;
  e.EncodeTile(raw, Frame(64, 64, [](int x, int) { return x < 32 ? A : B; }), Rect{0, 0, 64, 64});
  ASSERT_EQ(raw.size(), 263u);
  // The runs start at offset 7, after the form byte and two colours of 3 bytes. Left and right
  // halves alternate, so even runs carry index 0 and odd ones index 1, each with the top bit set.
  for (int i = 0; i < 128; i++) {
    EXPECT_EQ(raw[7 + 2 * i], i % 2 ? 0x81 : 0x80);
    EXPECT_EQ(raw[8 + 2 * i], 31);
  }
}

TEST(ZrleTiles, RunLengthsAndPlainRle) {
  // 255 and 256 are the edge: 254 still fits in one byte, while a remainder of exactly 255 needs a
  // closing 0.
  struct Case {
    int r;
    std::vector<uint8_t> want;
  } cases[] = {{1, {0}}, {255, {254}}, {256, {255, 0}}, {300, {255, 44}}, {511, {255, 255, 0}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    writeRunLength(out, c.r);
    EXPECT_EQ(out, c.want) << c.r;
  }
  // 64 x 5 tile with 300 of one colour and 20 of 20 others (21 colours, no
  // packed palette).
  BGRAFrame f = Frame(64, 5, [](int x, int y) {
    // Runs follow the pixels in reading order and do not stop at the end of a row: 300 covers four
    // rows of 64 and 44 pixels of the fifth.
    const int i = y * 64 + x;
    return i < 300 ? 0x010203u : uint32_t(i) * 0x10101u;
  });
  zrleEncoder e;
  std::vector<uint8_t> raw;
  e.EncodeTile(raw, f, f.Bounds());
  ASSERT_GE(raw.size(), 6u);
  // Plain RLE 1 + 5 + 20 x 4 = 86 beats palette RLE 63 + 1 + 3 + 20 = 87;
  // the run of 300 is the CPIXEL, then 255, 44.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 6), (std::vector<uint8_t>{128, 3, 2, 1, 255, 44}));
  EXPECT_EQ(raw.size(), 86u);
}

TEST(ZrleTiles, PaletteStopsAt128AndTilesGoInOrder) {
  std::vector<uint32_t> px, pal;
  BGRAFrame f = Frame(64, 64, [](int x, int y) { return uint32_t(y * 64 + x); });
  tilePaletteBGRA(f, f.Bounds(), px, pal);
  EXPECT_EQ(pal.size(), 128u);
  EXPECT_EQ(px.size(), 4096u);
  // Palette entries keep the order in which the colours first appear, so the last one admitted is
  // colour 127.
  EXPECT_EQ(pal[127], 127u);
  // 100 x 70: tiles 64x64, 36x64, 64x6, 36x6; each solid tile is 4 bytes of
  // data, so the inflated data shows the tile count and order by colour.
  BGRAFrame g = Frame(100, 70, [](int x, int y) { return uint32_t((y >= 64) * 2 + (x >= 64) + 1); });
  zrleEncoder e;
  std::vector<uint8_t> out;
  ASSERT_TRUE(e.EncodeRectBGRA(out, g, g.Bounds()));
  testdec::Inflater in;
  std::vector<uint8_t> data;
  // The first four bytes are the length and not part of the zlib stream.
  ASSERT_TRUE(in.Run(out.data() + 4, out.size() - 4, data, 16));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 4, 0, 0}));
}

TEST(ZrleStream, HeaderOnceAndASyncFlushEveryRectangle) {
  zrleEncoder e;
  BGRAFrame f = Frame(130, 90, [](int x, int y) { return uint32_t(x * y); });
  // One encoder serves all three rounds, since the point is what changes between the first
  // rectangle and later ones on the same stream.
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(e.EncodeRectBGRA(out, f, Rect{i, i, 130, 90}));
    const uint32_t len = uint32_t(out[0]) << 24 | out[1] << 16 | out[2] << 8 | out[3];
    ASSERT_EQ(len + 4, out.size());
    // 0x78 0x01 is the zlib header for level 1. A second header in mid-stream would break the
    // client's inflater, so later rectangles must not start with it.
    EXPECT_EQ(out[4] == 0x78 && out[5] == 0x01, i == 0);
    // A sync flush ends in an empty stored block, whose last four bytes are 00 00 ff ff.
    EXPECT_EQ(std::vector<uint8_t>(out.end() - 4, out.end()), (std::vector<uint8_t>{0, 0, 0xff, 0xff}));
  }
}

TEST(ZrleStream, AfterACompressorFailureTheConnectionGoesOnInHextile) {
  BGRAFrame f = Frame(80, 40, [](int x, int y) { return uint32_t(x * 3 + y * 1000); });
  for (bool hextile : {true, false}) {
    SCOPED_TRACE(hextile);
    // The streams' compressor, failing while `broken`.
    bool broken = false;
    // The lambda holds `broken` by reference, so the test can switch the failure on and off while
    // the manager keeps its streams.
    EncodeManager encs([&](z_stream_s* s, int fl) { return broken ? Z_STREAM_ERROR : ::deflate(s, fl); });
    EncodingSettings enc;
    enc.chosenEnc = kEncZRLE;
    enc.hextileOffered = hextile;
    PixelTranslator pt;
    auto m = buildFramebufferUpdateBGRAWithCursor(f, {f.Bounds()}, std::nullopt, enc, pt, encs, std::nullopt);
    ASSERT_GT(m.size(), 16u);
    // The update header takes 4 bytes, then the rectangle's x, y, width and height take 8 and its
    // encoding 4. Byte 15 is therefore the low byte of the first rectangle's encoding, and byte 3
    // the low byte of the rectangle count.
    EXPECT_EQ(m[15], kEncZRLE);
    broken = true;
    m = buildFramebufferUpdateBGRAWithCursor(f, {Rect{0, 0, 16, 16}}, std::nullopt, enc, pt, encs, std::nullopt);
    // The compressor works again from here on. The last update still has to avoid ZRLE, which
    // shows that the failure is remembered and not tried anew.
    broken = false;
    ASSERT_GE(m.size(), 16u);
    EXPECT_EQ(m[3], 1) << "the rectangle is still sent";
    EXPECT_EQ(m[15], hextile ? kEncHextile : kEncRaw);
    EXPECT_TRUE(encs.Broken(kEncZRLE));
    m = buildFramebufferUpdateBGRAWithCursor(f, {Rect{0, 0, 16, 16}}, std::nullopt, enc, pt, encs, std::nullopt);
    EXPECT_EQ(m[15], hextile ? kEncHextile : kEncRaw) << "and every later one";
  }
}

TEST(ZrleRandom, RandomFramesAndFormatsDecodeExactly) {
  // The formats reach the different pixel forms: three bytes taken from the front or the back of a
  // 32-bit pixel in either byte order, 10-bit channels that need all four bytes, 16 and 8 bits,
  // and a format without the true-colour flag.
  const std::vector<PixelFormat> formats = {
      DefaultPixelFormat,
      PixelFormat{32, 24, 1, 1, 255, 255, 255, 16, 8, 0},
      PixelFormat{32, 24, 0, 1, 255, 255, 255, 24, 16, 8},
      PixelFormat{32, 24, 1, 1, 255, 255, 255, 24, 16, 8},
      PixelFormat{32, 32, 0, 1, 1023, 1023, 1023, 20, 10, 0},
      PixelFormat{16, 16, 1, 1, 31, 63, 31, 11, 5, 0},
      PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6},
      PixelFormat{8, 8, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  // The fixed seed gives the same random numbers on every run, so a failure can be repeated.
  std::mt19937 rng(1216);
  for (const PixelFormat& pf : formats) {
    SCOPED_TRACE(::testing::Message() << int(pf.BitsPerPixel) << " be=" << int(pf.BigEndianFlag) << " shift " << int(pf.RedShift));
    // Encoder and client live through all rounds of a format, because the compressed stream runs
    // on from one rectangle to the next and both ends must stay in step.
    zrleEncoder e;
    e.SetPixelFormat(pf);
    const int w = 100 + int(rng() % 300), h = 50 + int(rng() % 200);
    Client cl(w, h, pf);
    for (int round = 0; round < 10; round++) {
      BGRAFrame f = testdec::RandomFrame(rng, w, h);
      std::vector<Rect> rects = {f.Bounds()};
      // The first round sends the whole frame, so the client has a full picture before partial
      // updates start.
      if (round > 0) rects = testdec::RandomRects(rng, w, h, 4);
      for (const Rect& r : rects) {
        // Message type 0, one padding byte and a count of one rectangle; the header and the
        // encoded data are appended behind it.
        std::vector<uint8_t> m{0, 0, 0, 1};
        writeRectHeader(m, r, kEncZRLE);
        ASSERT_TRUE(e.EncodeRectBGRA(m, f, r));
        ASSERT_TRUE(cl.Update(m)) << round;
      }
      EXPECT_EQ(cl.DiffIn(f, rects), 0) << "round " << round;
      // A quiet spell lets the buffers go; the stream goes on.
      if (round % 4 == 3) e.ReleaseScratch();
    }
  }
}

TEST(ZrleRandom, StreamDataInflatesWithPythonZlib) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) QMESH_SKIP_MISSING() << "python3 missing";
  std::mt19937 rng(77);
  // `e` produces the compressed stream, while `tiles` only supplies the uncompressed tile data, so
  // its own zlib stream is never used.
  zrleEncoder e, tiles;
  std::vector<uint8_t> z, plain;
  std::vector<size_t> cuts;
  for (int i = 0; i < 60; i++) {
    const int w = 1 + int(rng() % 200), h = 1 + int(rng() % 150);
    BGRAFrame f = testdec::RandomFrame(rng, w, h);
    std::vector<uint8_t> out;
    ASSERT_TRUE(e.EncodeRectBGRA(out, f, f.Bounds()));
    z.insert(z.end(), out.begin() + 4, out.end());
    // Each cut is the end of one rectangle's data within the joined stream.
    cuts.push_back(z.size());
    if (i % 7 == 6) e.ReleaseScratch();
    // The same split into tiles as in EncodeRectBGRA, row by row and clipped at the edges. In
    // another order `plain` would not match the inflated stream.
    for (int y = 0; y < h; y += 64)
      for (int x = 0; x < w; x += 64) tiles.EncodeTile(plain, f, Rect{x, y, std::min(x + 64, w), std::min(y + 64, h)});
  }
  EXPECT_TRUE(testdec::PythonInflates(z, cuts, plain, "zrlez"));
}

}  // namespace
}  // namespace qmesh::vnc
