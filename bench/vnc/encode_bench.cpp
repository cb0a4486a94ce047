// Costs of the per-update work on a 1920 x 1080 frame: tile diff, Raw and
// Hextile bodies at the server's format and at 16 bits, a whole update, and
// Tight's first frame of the comparison benchmark's screens.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/dirty.h"

namespace qmesh::vnc {
namespace {

BGRAFrame FullHd() {
  BGRAFrame f;
  f.W = 1920;
  f.H = 1080;
  f.Stride = 4 * f.W;
  f.Pix.resize(size_t(f.Stride) * f.H);
  return f;
}

// The same seed gives the same picture, so runs can be compared.
BGRAFrame Scene(uint32_t seed) {
  BGRAFrame f = FullHd();
  std::mt19937 rng(seed);
  // Flat areas with text-like noise in some tiles, as a desktop has.
  for (int y = 0; y < f.H; y++)
    for (int x = 0; x < f.W; x++) {
      uint8_t* p = &f.Pix[size_t(y) * f.Stride + size_t(x) * 4];
      // Whole 64 x 64 tiles are busy, one in five along diagonals, for example x = 320, y = 0 (5 +
      // 0). The size matches the tile size passed to DirtyRectsBGRA.
      const bool busy = ((x / 64) + (y / 64)) % 5 == 0;
      // Flat areas form four stripes of 200, 210, 220 and 230. An edge at x = 480 falls inside the
      // tile from 448 to 511, so that tile can hold two values.
      const uint8_t v = busy ? uint8_t(rng()) : uint8_t(200 + (x / 480) * 10);
      p[0] = v;
      p[1] = busy ? uint8_t(rng()) : v;
      p[2] = v;
      p[3] = 0;
    }
  return f;
}

void BM_DirtyRectsUnchanged(benchmark::State& s) {
  // Equal frames offer no early difference at which a tile's comparison could stop.
  BGRAFrame a = Scene(1), b = a;
  for (auto _ : s) benchmark::DoNotOptimize(DirtyRectsBGRA(&a, &b, 64));
}
BENCHMARK(BM_DirtyRectsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_DirtyRectsSmallChanges(benchmark::State& s) {
  BGRAFrame a = Scene(1), b = a;
  // Steps of 90 columns put each of the 20 changes in a different tile, the last at row 950,
  // column 1710. Flipping a bit guarantees a difference whatever the byte held.
  for (int i = 0; i < 20; i++) b.Pix[size_t(i * 50) * b.Stride + size_t(i * 90) * 4] ^= 1;
  for (auto _ : s) benchmark::DoNotOptimize(DirtyRectsBGRA(&a, &b, 64));
}
BENCHMARK(BM_DirtyRectsSmallChanges)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& s, int32_t enc, PixelFormat pf) {
  BGRAFrame f = Scene(2);
  PixelTranslator pt(pf);
  std::vector<uint8_t> buf;
  for (auto _ : s) {
    // Clearing keeps the capacity, so after the first pass the buffer need not grow again.
    buf.clear();
    EncodeRectBGRA(buf, f, f.Bounds(), enc, pt);
    benchmark::DoNotOptimize(buf.data());
  }
  s.counters["bytes"] = double(buf.size());
  // Throughput counts source pixels, not output, so encodings and formats compare directly; the
  // "bytes" counter holds the encoded size.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.Pix.size()));
}
BENCHMARK_CAPTURE(BM_Encode, raw32, kEncRaw, DefaultPixelFormat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile32, kEncHextile, DefaultPixelFormat)->Unit(benchmark::kMillisecond);
// Maxima 31, 63, 31 with shifts 11, 5, 0 are the 5-6-5 layout: white is 63488 + 2016 + 31 = 65535.
BENCHMARK_CAPTURE(BM_Encode, raw16, kEncRaw, (PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0}))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile16, kEncHextile, (PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0}))
    ->Unit(benchmark::kMillisecond);

void BM_UpdateOfSmallChanges(benchmark::State& s) {
  BGRAFrame a = Scene(3), b = a;
  for (int i = 0; i < 20; i++) b.Pix[size_t(i * 50) * b.Stride + size_t(i * 90) * 4] ^= 1;
  PixelTranslator pt;
  for (auto _ : s) {
    auto rects = DirtyRectsBGRA(&a, &b, 64);
    auto msg = buildFramebufferUpdate(b, rects, kEncHextile, pt, std::nullopt);
    benchmark::DoNotOptimize(msg.data());
  }
}
BENCHMARK(BM_UpdateOfSmallChanges)->Unit(benchmark::kMicrosecond);

// The comparison benchmark's screens: black-on-white text, with a grainy
// photograph in the middle (static) or in alternate bands of 240 rows
// (motion).
void PaintText(BGRAFrame& f, int y0, int y1, std::mt19937& rng) {
  for (int y = y0; y < y1; y++) std::memset(&f.Pix[size_t(y) * f.Stride], 0xff, size_t(f.W) * 4);
  // The bound keeps all seven glyph rows inside the band: for rows 0 to 240 the last line starts
  // at 227 and ends at 233.
  for (int ly = y0 + 3; ly + 8 <= y1; ly += 14)
    for (int gx = 4; gx + 6 <= f.W; gx += 7) {
      if (rng() % 6 == 0) continue;
      for (int r = 0; r < 7; r++) {
        // One draw supplies a glyph row, of which the low five bits are used.
        const uint32_t bits = uint32_t(rng());
        for (int c = 0; c < 5; c++)
          if (bits >> c & 1) std::memset(&f.Pix[size_t(ly + r) * f.Stride + size_t(gx + c) * 4], 0x20, 3);
      }
    }
}
void PaintPhoto(BGRAFrame& f, const Rect& r, std::mt19937& rng) {
  for (int y = r.y0; y < r.y1; y++)
    for (int x = r.x0; x < r.x1; x++) {
      const int xx = x - r.x0, yy = y - r.y0;
      const double v = std::sin(xx * 0.013) * std::cos(yy * 0.017);
      // Grain of -2 to 2, shared by the three colours of a pixel, breaks up runs of equal pixels.
      const int g = int(rng() % 5) - 2;
      uint8_t* p = &f.Pix[size_t(y) * f.Stride + size_t(x) * 4];
      // With these amplitudes the values stay within 8 to 230, so the clamp matters only if they
      // are raised.
      p[2] = uint8_t(std::clamp(int(128 + 100 * v) + g, 0, 255));
      p[1] = uint8_t(std::clamp(int(120 + 90 * std::sin((xx + yy) * 0.009)) + g, 0, 255));
      p[0] = uint8_t(std::clamp(int(110 + 100 * std::cos(xx * 0.007)) + g, 0, 255));
    }
}
enum class Screen { kText, kStatic, kMotion };
BGRAFrame BenchScreen(Screen kind) {
  BGRAFrame f = FullHd();
  // The fixed seed gives the q6 and lossless cases of a screen identical pixels, which makes their
  // byte counts comparable.
  std::mt19937 rng(1216);
  if (kind != Screen::kMotion) {
    PaintText(f, 0, f.H, rng);
    if (kind == Screen::kStatic) PaintPhoto(f, Rect{640, 360, 1280, 720}, rng);
    return f;
  }
  // 1080 rows make five bands, photograph first; the last has only 120 rows, hence the min().
  for (int y = 0; y < f.H; y += 240) {
    if ((y / 240) % 2) PaintText(f, y, std::min(f.H, y + 240), rng);
    else PaintPhoto(f, Rect{0, y, f.W, std::min(f.H, y + 240)}, rng);
  }
  return f;
}

// The whole screen from a fresh encoder, as a viewer's first frame.
void BM_TightFirstFrame(benchmark::State& s, Screen kind, int8_t quality) {
  const BGRAFrame f = BenchScreen(kind);
  std::vector<uint8_t> buf;
  for (auto _ : s) {
    // Built inside the loop so that no state from an earlier pass carries over.
    tightEncoder e;
    e.SetHints(quality, -1);
    buf.clear();
    writeRectHeader(buf, f.Bounds(), kEncTight);
    benchmark::DoNotOptimize(e.EncodeRectBGRA(buf, f, f.Bounds()));
  }
  s.counters["bytes"] = double(buf.size());
}
// Wall-clock time also covers work done on other threads, which the main thread's CPU time would
// miss.
BENCHMARK_CAPTURE(BM_TightFirstFrame, text_lossless, Screen::kText, -1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TightFirstFrame, static_q6, Screen::kStatic, 6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TightFirstFrame, static_lossless, Screen::kStatic, -1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TightFirstFrame, motion_q6, Screen::kMotion, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qmesh::vnc

// Defines main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
