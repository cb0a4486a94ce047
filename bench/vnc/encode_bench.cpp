// Costs of the per-update work on a 1920 x 1080 frame: tile diff, Raw and
// Hextile bodies at the server's format and at 16 bits, and a whole update.
#include <benchmark/benchmark.h>

#include <random>

#include "client/internal/vnc/vnc_internal.h"

namespace qmesh::vnc {
namespace {

BGRAFrame Scene(uint32_t seed) {
  BGRAFrame f;
  f.W = 1920;
  f.H = 1080;
  f.Stride = 4 * f.W;
  f.Pix.resize(size_t(f.Stride) * f.H);
  std::mt19937 rng(seed);
  // Flat areas with text-like noise in some tiles, as a desktop has.
  for (int y = 0; y < f.H; y++)
    for (int x = 0; x < f.W; x++) {
      uint8_t* p = &f.Pix[size_t(y) * f.Stride + size_t(x) * 4];
      const bool busy = ((x / 64) + (y / 64)) % 5 == 0;
      const uint8_t v = busy ? uint8_t(rng()) : uint8_t(200 + (x / 480) * 10);
      p[0] = v;
      p[1] = busy ? uint8_t(rng()) : v;
      p[2] = v;
      p[3] = 0;
    }
  return f;
}

void BM_DirtyRectsUnchanged(benchmark::State& s) {
  BGRAFrame a = Scene(1), b = a;
  for (auto _ : s) benchmark::DoNotOptimize(DirtyRectsBGRA(&a, &b, 64));
}
BENCHMARK(BM_DirtyRectsUnchanged)->Unit(benchmark::kMicrosecond);

void BM_DirtyRectsSmallChanges(benchmark::State& s) {
  BGRAFrame a = Scene(1), b = a;
  for (int i = 0; i < 20; i++) b.Pix[size_t(i * 50) * b.Stride + size_t(i * 90) * 4] ^= 1;
  for (auto _ : s) benchmark::DoNotOptimize(DirtyRectsBGRA(&a, &b, 64));
}
BENCHMARK(BM_DirtyRectsSmallChanges)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& s, int32_t enc, PixelFormat pf) {
  BGRAFrame f = Scene(2);
  PixelTranslator pt(pf);
  std::vector<uint8_t> buf;
  for (auto _ : s) {
    buf.clear();
    EncodeRectBGRA(buf, f, f.Bounds(), enc, pt);
    benchmark::DoNotOptimize(buf.data());
  }
  s.counters["bytes"] = double(buf.size());
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.Pix.size()));
}
BENCHMARK_CAPTURE(BM_Encode, raw32, kEncRaw, DefaultPixelFormat)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, hextile32, kEncHextile, DefaultPixelFormat)->Unit(benchmark::kMillisecond);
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

}  // namespace
}  // namespace qmesh::vnc

BENCHMARK_MAIN();
