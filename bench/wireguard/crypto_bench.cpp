// The data path's AEAD per packet: a fresh initialisation with key and
// nonce (what the handshake uses) against a session's kept context, which
// sets only the nonce. Sizes: a keepalive, a small packet, a full one.
//
//   build/bin/wg_crypto_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <vector>

#include "wireguard/crypto.h"

namespace qmesh::wg {
namespace {

Key BenchKey() {
  Key k;
  for (int i = 0; i < 32; i++) k.b[i] = static_cast<uint8_t>(i + 1);
  return k;
}

template <bool kSession>
void BM_Seal(benchmark::State& state) {
  const Key raw = BenchKey();
  const SessionKey key(raw);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)) + kTagSize);
  ByteView pt(buf.data(), buf.size() - kTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (kSession)
      AeadSeal(key, counter++, pt, {}, buf.data());
    else
      AeadSeal(raw, counter++, pt, {}, buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <bool kSession>
void BM_Open(benchmark::State& state) {
  const Key raw = BenchKey();
  const SessionKey key(raw);
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + kTagSize), out(n + kTagSize);
  AeadSeal(raw, 9, ByteView(sealed.data(), n), {}, sealed.data());
  for (auto _ : state) {
    bool ok = kSession ? AeadOpen(key, 9, sealed, {}, out.data()) : AeadOpen(raw, 9, sealed, {}, out.data());
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_TEMPLATE(BM_Seal, false)->Name("BM_SealFresh")->Arg(0)->Arg(64)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Seal, true)->Name("BM_SealSession")->Arg(0)->Arg(64)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Open, false)->Name("BM_OpenFresh")->Arg(0)->Arg(64)->Arg(1440);
BENCHMARK_TEMPLATE(BM_Open, true)->Name("BM_OpenSession")->Arg(0)->Arg(64)->Arg(1440);

}  // namespace
}  // namespace qmesh::wg

BENCHMARK_MAIN();
