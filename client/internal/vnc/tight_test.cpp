// Tight: compact lengths, band heights, the rectangle forms byte for byte,
// JPEG choice, banding and columns, stream failure and reset, and random
// frames at random pixel formats through an independent inflater.
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "client/internal/vnc/enc_decode_test.h"
#include "tests/support/skip.h"

namespace qmesh::vnc {
namespace {

using testdec::Client;

BGRAFrame Solid(int w, int h, uint32_t rgb) {
  BGRAFrame f;
  f.W = w;
  f.H = h;
  f.Stride = w * 4;
  f.Pix.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < f.Pix.size(); i += 4) {
    f.Pix[i] = uint8_t(rgb);
    f.Pix[i + 1] = uint8_t(rgb >> 8);
    f.Pix[i + 2] = uint8_t(rgb >> 16);
    f.Pix[i + 3] = 0xEE;
  }
  return f;
}
void Put(BGRAFrame& f, int x, int y, uint32_t rgb) {
  uint8_t* p = &f.Pix[size_t(y) * f.Stride + size_t(x) * 4];
  p[0] = uint8_t(rgb);
  p[1] = uint8_t(rgb >> 8);
  p[2] = uint8_t(rgb >> 16);
}
BGRAFrame Noise(int w, int h, uint32_t seed) {
  BGRAFrame f = Solid(w, h, 0);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) Put(f, x, y, rng() & 0xffffff);
  return f;
}
// Text-like: 300 colours in long horizontal runs, neighbours mostly equal.
BGRAFrame Text300(int w, int h) {
  BGRAFrame f = Solid(w, h, 0xffffff);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if ((x / 6 + y) % 5 == 0) Put(f, x, y, uint32_t((x / 6 + y * 7) % 300) * 0x010203u);
  return f;
}

// Runs the encoder after a header, as the update assembly does.
struct Encoded {
  std::vector<uint8_t> bytes;  // header(s) and data
  int count = 0;
};
Result<Encoded> Encode(tightEncoder& e, const BGRAFrame& f, const Rect& r) {
  Encoded o;
  writeRectHeader(o.bytes, r, kEncTight);
  QM_TRY(o.count, e.EncodeRectBGRA(o.bytes, f, r));
  return o;
}
std::vector<uint8_t> AsUpdate(const Encoded& e) {
  std::vector<uint8_t> m(4 + e.bytes.size());
  m[2] = uint8_t(e.count >> 8);
  m[3] = uint8_t(e.count);
  std::copy(e.bytes.begin(), e.bytes.end(), m.begin() + 4);
  return m;
}

TEST(TightWire, CompactLengths) {
  struct Case {
    size_t n;
    std::vector<uint8_t> want;
  } cases[] = {
      {0, {0x00}},          {127, {0x7F}},         {128, {0x80, 0x01}},          {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}}, {2097151, {0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(writeTightLength(out, c.n)) << c.n;
    EXPECT_EQ(out, c.want) << c.n;
  }
  std::vector<uint8_t> out;
  auto s = writeTightLength(out, 2097152);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tight: length 2097152 exceeds varint max (2^21-1)");
  EXPECT_TRUE(out.empty());
}

TEST(TightWire, BandHeightsAndQualityTable) {
  struct Case {
    int w, h, want;
  } bands[] = {{1920, 1080, 176}, {1920, 100, 100}, {2048, 1440, 160}, {512, 1440, 672},
               {30000, 50, 11},   {400000, 5, 1},   {100, 100, 100},   {1, 10, 10}};
  for (const auto& c : bands) EXPECT_EQ(tightBandHeight(c.w, c.h), c.want) << c.w << "x" << c.h;
  const int want[] = {4, 10, 20, 30, 40, 50, 60, 70, 80, 95};
  for (int l = 0; l <= 9; l++) EXPECT_EQ(tightJpegQualityFor(l), want[l]);
  for (int l : {-1, 10, 100}) EXPECT_EQ(tightJpegQualityFor(l), 75);
}

TEST(TightForms, SmallRectanglesByteForByte) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint32_t> colours;  // by pixel, cycling
    std::vector<uint8_t> prefix;    // the bytes after the header it starts with
    size_t size;                    // 0: compressed, size not fixed
  } cases[] = {
      {"fill", 100, 100, {0x112233}, {0x80, 0x11, 0x22, 0x33}, 4},
      {"1x3 basic, plain", 1, 3, {0x010203, 0x0a0b0c}, {0x00, 1, 2, 3, 10, 11, 12, 1, 2, 3}, 10},
      {"16x1 palette", 16, 1, {0xAA0000, 0x0000BB}, {0x50, 0x01, 0x01, 0xAA, 0, 0, 0, 0, 0xBB, 0x55, 0x55}, 11},
      {"2x2 basic, compressed", 2, 2, {0x010203, 0x0a0b0c}, {0x00}, 0},
      {"4x2 basic, compressed", 4, 2, {0x010203, 0x0a0b0c}, {0x00}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGRAFrame f = Solid(c.w, c.h, 0);
    for (int i = 0; i < c.w * c.h; i++) Put(f, i % c.w, i / c.w, c.colours[i % c.colours.size()]);
    tightEncoder e;
    auto o = Encode(e, f, f.Bounds());
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->count, 1);
    std::vector<uint8_t> body(o->bytes.begin() + 12, o->bytes.end());
    ASSERT_GE(body.size(), c.prefix.size());
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + long(c.prefix.size())), c.prefix);
    if (c.size) {
      EXPECT_EQ(body.size(), c.size);
      EXPECT_FALSE(e.z[0] || e.z[1]) << "no stream for data under 12 bytes";
    } else {
      // Compact length, then the zlib header of the connection's first use.
      ASSERT_GE(body.size(), 4u);
      EXPECT_EQ(size_t(body[1]), body.size() - 2);
      EXPECT_EQ(body[2], 0x78);
      EXPECT_TRUE(e.z[0]);
    }
    Client cl(c.w, c.h, DefaultPixelFormat);
    ASSERT_TRUE(cl.Update(AsUpdate(*o)));
    EXPECT_EQ(cl.Diff(f), 0);
  }
}

TEST(TightForms, JpegOnlyForPhotographsOfAViewerThatAskedForIt) {
  struct Case {
    const char* name;
    int w, h;
    int8_t quality;
    PixelFormat pf;
    bool jpeg;
  };
  PixelFormat p16{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  PixelFormat p8 = ColourMapFormat();
  const Case cases[] = {
      {"96x96, level 6", 96, 96, 6, DefaultPixelFormat, true},
      {"95x96 is too small", 95, 96, 6, DefaultPixelFormat, false},
      {"no quality level: lossless", 96, 96, -1, DefaultPixelFormat, false},
      {"16 bpp", 96, 96, 6, p16, true},
      {"8 bpp never", 96, 96, 6, p8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BGRAFrame f = Noise(c.w, c.h, 7);
    tightEncoder e;
    e.SetPixelFormat(c.pf);
    e.SetHints(c.quality, -1);
    auto o = Encode(e, f, f.Bounds());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->bytes[12] == 0x90, c.jpeg);
    Client cl(c.w, c.h, c.pf);
    ASSERT_TRUE(cl.Update(AsUpdate(*o)));
    EXPECT_EQ(cl.jpegRects, c.jpeg ? 1 : 0);
    if (!c.jpeg) {
      EXPECT_EQ(cl.Diff(f), 0);
    }
  }
}

// A photograph's smooth shading with a little grain.
BGRAFrame GrainyPhoto(int w, int h) {
  BGRAFrame f = Solid(w, h, 0);
  std::mt19937 rng(7);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int g = int(rng() % 5) - 2;
      const int v = int(128 + 100 * std::sin(x * 0.013) * std::cos(y * 0.017)) + g;
      Put(f, x, y, uint32_t(std::clamp(v, 0, 255)) << 16 | uint32_t(std::clamp(255 - v + g, 0, 255)) << 8 |
                       uint32_t(std::clamp(110 + int(100 * std::cos(x * 0.007)) + g, 0, 255)));
    }
  return f;
}

// A rectangle of the whole frame from a fresh encoder at a quality level.
Result<Encoded> EncodeAtLevel(const BGRAFrame& f, int level) {
  tightEncoder e;
  e.SetHints(int8_t(level), -1);
  return Encode(e, f, f.Bounds());
}

// A compact length at `at`, which moves past it.
size_t ReadCompactLength(const std::vector<uint8_t>& b, size_t& at) {
  size_t len = 0;
  for (int i = 0, shift = 0; i < 3 && at < b.size(); i++, shift += 7) {
    const uint8_t v = b[at++];
    len |= size_t(v & (i < 2 ? 0x7f : 0xff)) << shift;
    if (i < 2 && !(v & 0x80)) break;
  }
  return len;
}

// PSNR of decoded RGB (w x h, packed) against the frame.
double Psnr(const std::vector<uint8_t>& rgb, const BGRAFrame& f) {
  double se = 0;
  for (int y = 0; y < f.H; y++)
    for (int x = 0; x < f.W; x++)
      for (int k = 0; k < 3; k++) {
        const double d = double(rgb[(size_t(y) * f.W + x) * 3 + k]) - f.Pix[size_t(y) * f.Stride + x * 4 + 2 - k];
        se += d * d;
      }
  return 10 * std::log10(255.0 * 255.0 / (se / (double(f.W) * f.H * 3)));
}

TEST(TightForms, JpegOfAPhotoAtLevelSixKeepsItsLooks) {
  // Smooth noise: a photograph's texture, not white noise.
  const int w = 640, h = 360;
  BGRAFrame f = Solid(w, h, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const double v = 128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + 20 * std::sin(x * 0.3 + y * 0.2);
      Put(f, x, y, uint32_t(v) << 16 | uint32_t(255 - v) << 8 | uint32_t(128 + 100 * std::sin(x * 0.03 + y * 0.02)));
    }
  tightEncoder e;
  e.SetHints(6, -1);
  auto o = Encode(e, f, f.Bounds());
  ASSERT_TRUE(o);
  ASSERT_EQ(o->bytes[12], 0x90);
  Client cl(w, h, DefaultPixelFormat);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  EXPECT_GE(Psnr(cl.jpegRGB, f), 30.0);
}

// The standard-tables JPEG of a rectangle, as the library's one-call
// compressor makes it.
size_t StandardJpegSize(const BGRAFrame& f, int quality, int samp) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(h, f.Pix.data(), f.W, f.Stride, f.H, TJPF_BGRX, &buf, &size, samp, quality, 0);
  tjFree(buf);
  tjDestroy(h);
  return rc == 0 ? size_t(size) : 0;
}

TEST(TightForms, SmallerPhotosGetHuffmanTablesOfTheirOwn) {
  // Up to 640 x 480 the tables are the image's own (fewer bytes, the same
  // picture); a larger rectangle keeps the standard tables (the same bytes
  // as the one-call compressor). Either way a baseline JPEG whose
  // subsampling follows the quality.
  struct Case {
    int w, h, level;
    bool own;
  };
  const std::vector<Case> cases{{640, 360, 6, true}, {640, 480, 9, true}, {1024, 768, 6, false}, {800, 600, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
    BGRAFrame f = GrainyPhoto(c.w, c.h);
    auto o = EncodeAtLevel(f, c.level);
    ASSERT_TRUE(o) << o.error().message();
    ASSERT_EQ(o->bytes[12], 0x90);
    // The compact length, then the JPEG.
    size_t at = 13;
    const size_t len = ReadCompactLength(o->bytes, at);
    ASSERT_EQ(at + len, o->bytes.size());
    const std::vector<uint8_t> jpeg(o->bytes.begin() + long(at), o->bytes.end());
    // A baseline frame header (SOF0), no progressive one (SOF2).
    const uint8_t sof0[] = {0xff, 0xc0}, sof2[] = {0xff, 0xc2};
    EXPECT_NE(std::search(jpeg.begin(), jpeg.end(), std::begin(sof0), std::end(sof0)), jpeg.end());
    EXPECT_EQ(std::search(jpeg.begin(), jpeg.end(), std::begin(sof2), std::end(sof2)), jpeg.end());
    tjhandle d = tjInitDecompress();
    int jw = 0, jh = 0, ss = -1, cs = -1;
    ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &jw, &jh, &ss, &cs), 0);
    tjDestroy(d);
    EXPECT_EQ(jw, c.w);
    EXPECT_EQ(jh, c.h);
    const int samp = tightJpegQualityFor(c.level) >= 90 ? TJSAMP_444 : TJSAMP_420;
    EXPECT_EQ(ss, samp);
    const size_t standard = StandardJpegSize(f, tightJpegQualityFor(c.level), samp);
    ASSERT_GT(standard, 0u);
    if (c.own) {
      EXPECT_LT(jpeg.size(), standard * 9 / 10);
    } else {
      EXPECT_EQ(jpeg.size(), standard);
    }
    Client cl(c.w, c.h, DefaultPixelFormat);
    ASSERT_TRUE(cl.Update(AsUpdate(*o)));
    EXPECT_GE(Psnr(cl.jpegRGB, f), 30.0);
  }
}

TEST(TightForms, LargePhotosGoAsJpegBandsOfWholeBlocks) {
  // Above 1024 x 768 a photo goes as two to four JPEG rectangles, full
  // width, every band but the last a whole number of 16-row blocks; in
  // order they cover it exactly and keep its looks.
  struct Case {
    int w, h, level;
  };
  const std::vector<Case> cases{{1920, 1080, 6}, {2560, 1440, 9}, {1025, 768, 6}, {1280, 1200, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
    BGRAFrame f = GrainyPhoto(c.w, c.h);
    auto o = EncodeAtLevel(f, c.level);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_GE(o->count, 2);
    EXPECT_LE(o->count, 4);
    const auto& b = o->bytes;
    auto get16 = [&](size_t i) { return int(b[i]) << 8 | b[i + 1]; };
    size_t at = 0;
    int y = 0;
    for (int i = 0; i < o->count; i++) {
      SCOPED_TRACE(i);
      ASSERT_LE(at + 13, b.size());
      EXPECT_EQ(get16(at), 0);
      EXPECT_EQ(get16(at + 2), y);
      EXPECT_EQ(get16(at + 4), c.w);
      const int h = get16(at + 6);
      if (i + 1 < o->count) {
        EXPECT_EQ(h % 16, 0) << h;
      }
      EXPECT_EQ(b[at + 12], 0x90);
      at += 13;
      const size_t len = ReadCompactLength(b, at);
      at += len;
      y += h;
    }
    EXPECT_EQ(y, c.h);
    EXPECT_EQ(at, b.size());
    Client cl(c.w, c.h, DefaultPixelFormat);
    ASSERT_TRUE(cl.Update(AsUpdate(*o)));
    EXPECT_EQ(cl.jpegRects, o->count);
    EXPECT_GE(Psnr(cl.jpegFB, f), 30.0);
  }
}

// Dark text on white: two colours, changing every few pixels.
BGRAFrame TwoColourText(int w, int h) {
  BGRAFrame f = Solid(w, h, 0xffffff);
  std::mt19937 rng(5);
  for (int y = 3; y + 7 <= h; y += 14)
    for (int x = 4; x + 5 <= w; x += 7)
      for (int r = 0; r < 7; r++) {
        const uint32_t bits = rng();
        for (int c = 0; c < 5; c++)
          if (bits >> c & 1) Put(f, x + c, y + r, 0x202020);
      }
  return f;
}

// The rectangles of an encoded run at the default format, and each one's
// colour count: 1 for a fill, the palette's size, 0 for plain pixels.
struct Part {
  Rect r;
  int colours;
};
std::vector<Part> Parts(const Encoded& o) {
  const auto& b = o.bytes;
  auto get16 = [&](size_t i) { return int(b[i]) << 8 | b[i + 1]; };
  std::vector<Part> parts;
  size_t at = 0;
  for (int i = 0; i < o.count && at + 13 <= b.size(); i++) {
    const Rect r{get16(at), get16(at + 2), get16(at) + get16(at + 4), get16(at + 2) + get16(at + 6)};
    at += 12;
    const uint8_t ctl = b[at++];
    if (ctl >> 4 == 8) {
      parts.push_back({r, 1});
      at += 3;
      continue;
    }
    int colours = 0;
    if (ctl & 0x40) {
      colours = b[at + 1] + 1;
      at += 2 + size_t(colours) * 3;
    }
    const size_t raw = colours == 2 ? size_t(r.W() + 7) / 8 * r.H() : size_t(r.Area()) * (colours ? 1 : 3);
    at += raw < 12 ? raw : ReadCompactLength(b, at);
    parts.push_back({r, colours});
  }
  EXPECT_EQ(at, b.size());
  return parts;
}

TEST(TightForms, AFewPixelsOfOtherColoursAreCutOutOfTwoColourText) {
  // A band of two-colour text with marks of other colours: where the marks
  // sit in a small place, that place goes apart and the rest at one bit a
  // pixel; spread over the band, it all goes as one palette rectangle.
  struct Case {
    const char* name;
    std::vector<Rect> marks;
    size_t parts;
  };
  const Case cases[] = {
      {"one mark inside", {{300, 40, 420, 60}}, 5},
      {"two marks close by", {{300, 40, 320, 60}, {400, 50, 420, 70}}, 5},
      {"a mark in the corner", {{0, 0, 256, 16}}, 3},
      {"a mark across the band", {{0, 40, 1920, 60}}, 3},
      {"marks far apart", {{10, 10, 20, 20}, {1900, 160, 1910, 170}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BGRAFrame f = TwoColourText(1920, 176);
    uint32_t colour = 0x000000;
    for (const Rect& m : c.marks) {
      for (int y = m.y0; y < m.y1; y++)
        for (int x = m.x0; x < m.x1; x++) Put(f, x, y, (x + y) % 3 ? colour : 0xff0000);
      colour += 0x400000;
    }
    tightEncoder e;
    auto o = Encode(e, f, f.Bounds());
    ASSERT_TRUE(o) << o.error().message();
    const std::vector<Part> parts = Parts(*o);
    ASSERT_EQ(parts.size(), c.parts);
    int64_t area = 0;
    Rect box{};
    for (const Rect& m : c.marks) box = box.Union(m);
    for (const Part& p : parts) {
      area += p.r.Area();
      if (p.r == box) {
        EXPECT_GT(p.colours, 1);
      } else if (c.parts > 1) {
        EXPECT_EQ(p.colours, 2) << FormatRect(p.r);
      }
    }
    EXPECT_EQ(area, f.Bounds().Area());
    Client cl(f.W, f.H, DefaultPixelFormat);
    ASSERT_TRUE(cl.Update(AsUpdate(*o)));
    EXPECT_EQ(cl.Diff(f), 0);
  }
}

TEST(TightForms, BandsOfAFullHdTextScreen) {
  BGRAFrame f = Text300(1920, 1080);
  tightEncoder e;
  e.SetHints(6, -1);
  auto o = Encode(e, f, f.Bounds());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->count, 7);
  Client cl(1920, 1080, DefaultPixelFormat);
  // Walk the headers: first the caller's, changed to 176 rows.
  const std::vector<uint8_t> m = AsUpdate(*o);
  ASSERT_TRUE(cl.Update(m));
  EXPECT_EQ(cl.Diff(f), 0);
  EXPECT_EQ(cl.jpegRects, 0);
  EXPECT_EQ(std::vector<uint8_t>(o->bytes.begin(), o->bytes.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x07, 0x80, 0, 176, 0, 0, 0, 7}));
}

TEST(TightForms, WideRectanglesAreCutIntoColumnsForDecoders) {
  BGRAFrame f = Text300(2560, 1440);
  tightEncoder e;
  auto o = Encode(e, f, f.Bounds());
  ASSERT_TRUE(o);
  // 2048 columns in bands of 160, 512 columns in bands of 672.
  EXPECT_EQ(o->count, 9 + 3);
  Client cl(2560, 1440, DefaultPixelFormat);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));  // refuses any basic rectangle over 2048
  EXPECT_EQ(cl.Diff(f), 0);
}

TEST(TightForms, AHugeJpegFallsBackToLosslessBands) {
  BGRAFrame f = Noise(2560, 1440, 3);
  tightEncoder e;
  e.SetHints(9, -1);
  auto o = Encode(e, f, f.Bounds());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_NE(o->bytes[12], 0x90);
  EXPECT_GT(o->count, 1);
  Client cl(2560, 1440, DefaultPixelFormat);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  EXPECT_EQ(cl.jpegRects, 0);
  EXPECT_EQ(cl.Diff(f), 0);
}

TEST(TightState, CompressionLevelIsFixedAtTheFirstStream) {
  BGRAFrame f = Text300(64, 64);
  tightEncoder e;
  e.SetHints(-1, 9);
  ASSERT_TRUE(Encode(e, f, f.Bounds()));
  e.SetHints(-1, 1);
  ASSERT_TRUE(Encode(e, Noise(64, 64, 1), Rect{0, 0, 64, 64}));
  ASSERT_TRUE(e.z[0] && e.z[1]);
  EXPECT_EQ(e.snappedCompressLevel, 9);
  EXPECT_EQ(e.z[0]->Level(), 9);
  EXPECT_EQ(e.z[1]->Level(), 9);
  tightEncoder d;
  ASSERT_TRUE(Encode(d, Noise(8, 8, 1), Rect{0, 0, 8, 8}));
  EXPECT_EQ(d.snappedCompressLevel, 3);
  EXPECT_TRUE(e.Close());
  EXPECT_FALSE(e.z[0] || e.z[1]);
}

TEST(TightState, ErrorsCutTheOutputBack) {
  tightEncoder e;
  std::vector<uint8_t> out(12, 0xAB);
  auto n = e.EncodeRectBGRA(out, Solid(4, 4, 0), Rect{0, 0, 0, 5});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "tight: empty rect (0,0)-(0,5)");
  EXPECT_EQ(out.size(), 12u);
  auto s = newZlibStream(3);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(s->Write(out.data(), 1).error().message(), "zlibStream: nil or closed");
  EXPECT_EQ(s->Flush().error().message(), "zlibStream: nil or closed");
  EXPECT_TRUE(s->Close());
  EXPECT_EQ(newZlibStream(42)->Level(), Z_DEFAULT_COMPRESSION);
}

TEST(TightState, AFailedCompressorIsReplacedAndTheViewerToldToReset) {
  BGRAFrame a = Noise(40, 30, 1), b = Noise(40, 30, 2);
  // The encoder's compressor calls: failing while `fails` is above 0, and
  // for good while `broken`.
  int fails = 0;
  bool broken = false;
  tightEncoder e([&](z_stream_s* s, int fl) { return broken || fails-- > 0 ? Z_STREAM_ERROR : ::deflate(s, fl); });
  Client cl(40, 30, DefaultPixelFormat);
  auto o = Encode(e, a, a.Bounds());
  ASSERT_TRUE(o);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  // The next compressor call fails once: the rectangle goes again on a new
  // stream 0, whose reset bit the control byte carries.
  fails = 1;
  o = Encode(e, b, b.Bounds());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes[12], 0x01);
  EXPECT_EQ(o->bytes[15], 0x78) << "a fresh zlib stream";
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  EXPECT_EQ(cl.Diff(b), 0);
  // The next rectangle carries no reset.
  o = Encode(e, a, a.Bounds());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes[12], 0x00);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  EXPECT_EQ(cl.Diff(a), 0);

  // A compressor that keeps failing loses the rectangle with its error and
  // leaves only the header.
  broken = true;
  std::vector<uint8_t> out;
  writeRectHeader(out, b.Bounds(), kEncTight);
  auto n = e.EncodeRectBGRA(out, b, b.Bounds());
  broken = false;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "tight stream-0 write: deflate error -2");
  EXPECT_EQ(out.size(), 12u);
  o = Encode(e, b, b.Bounds());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->bytes[12], 0x01);
  ASSERT_TRUE(cl.Update(AsUpdate(*o)));
  EXPECT_EQ(cl.Diff(b), 0);
}

std::vector<PixelFormat> Formats() {
  return {
      DefaultPixelFormat,
      PixelFormat{32, 24, 1, 1, 255, 255, 255, 16, 8, 0},   // big-endian
      PixelFormat{32, 24, 0, 1, 255, 255, 255, 0, 8, 16},   // red low
      PixelFormat{32, 24, 0, 1, 255, 255, 255, 24, 16, 8},  // colour in the high bytes
      PixelFormat{32, 32, 0, 1, 1023, 1023, 1023, 20, 10, 0},
      PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0},
      PixelFormat{16, 15, 1, 1, 31, 31, 31, 10, 5, 0},
      PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6},
      PixelFormat{8, 8, 0, 0, 0, 0, 0, 0, 0, 0},  // colour map
  };
}

TEST(TightRandom, RandomFramesAndFormatsDecodeExactly) {
  std::mt19937 rng(20261216);
  for (const PixelFormat& pf : Formats()) {
    SCOPED_TRACE(::testing::Message() << int(pf.BitsPerPixel) << "/" << int(pf.Depth) << " be=" << int(pf.BigEndianFlag)
                                      << " shifts " << int(pf.RedShift) << "," << int(pf.GreenShift) << "," << int(pf.BlueShift));
    tightEncoder e;
    e.SetPixelFormat(pf);
    e.SetHints(-1, int8_t(rng() % 10));
    const int w = 200 + int(rng() % 300), h = 100 + int(rng() % 200);
    Client cl(w, h, pf);
    for (int round = 0; round < 12; round++) {
      BGRAFrame f = testdec::RandomFrame(rng, w, h);
      f.Stride = std::max(f.Stride, w * 4);
      // The whole frame the first time, then random rectangles of it.
      Rect all = f.Bounds();
      std::vector<Rect> rects = {all};
      if (round > 0) rects = testdec::RandomRects(rng, w, h, 4);
      for (const Rect& r : rects) {
        auto o = Encode(e, f, r);
        ASSERT_TRUE(o) << o.error().message();
        ASSERT_TRUE(cl.Update(AsUpdate(*o))) << "round " << round;
      }
      if (round == 0) {
        EXPECT_EQ(cl.Diff(f), 0);
      }
      // Only the rectangles sent are compared.
      EXPECT_EQ(cl.DiffIn(f, rects), 0) << "round " << round;
      // A quiet spell lets the buffers go; the streams go on.
      if (round % 4 == 3) e.ReleaseScratch();
    }
  }
}

// Python's zlib inflates the data of many rectangles of one stream in a row.
TEST(TightRandom, StreamDataInflatesWithPythonZlib) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) QMESH_SKIP_MISSING() << "python3 missing";
  std::mt19937 rng(5);
  tightEncoder e;
  std::vector<uint8_t> z, plain;
  std::vector<size_t> cuts;
  for (int i = 0; i < 40; i++) {
    const int w = 20 + int(rng() % 200), h = 16 + int(rng() % 60);
    BGRAFrame f = Noise(w, h, uint32_t(rng()));
    auto o = Encode(e, f, f.Bounds());
    ASSERT_TRUE(o);
    ASSERT_EQ(o->bytes[12], 0x00);
    size_t at = 13;
    const size_t len = ReadCompactLength(o->bytes, at);
    ASSERT_EQ(at + len, o->bytes.size());
    z.insert(z.end(), o->bytes.begin() + long(at), o->bytes.end());
    cuts.push_back(z.size());
    if (i % 7 == 6) e.ReleaseScratch();
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        for (int k : {2, 1, 0}) plain.push_back(f.Pix[size_t(y) * f.Stride + size_t(x) * 4 + k]);
  }
  EXPECT_TRUE(testdec::PythonInflates(z, cuts, plain, "tightz"));
}

}  // namespace
}  // namespace qmesh::vnc
