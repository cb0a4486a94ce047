// A small fork-join pool for sealing and opening a batch of packets: the
// calling loop thread hands out the batch's jobs, works on them itself with
// the pool's threads, and returns once every job is done. Order is kept by
// the caller, which assigns nonces before and does the per-peer bookkeeping
// after, in the batch's order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qmesh::wg {

// How many threads seal (or open) a batch, the loop thread included:
// QMESH_WG_WORKERS=N (at most kMaxCryptoWorkers) when set, otherwise 1,
// which keeps all crypto on the loop thread.
inline constexpr size_t kMaxCryptoWorkers = 4;
size_t CryptoWorkers();

class CryptoPool {
 public:
  explicit CryptoPool(size_t workers);
  ~CryptoPool();
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  size_t workers() const { return threads_.size() + 1; }

  // Calls f(i) for every i below n, spread over the pool; returns when all
  // calls have returned. One caller at a time.
  template <class F>
  void ForEach(size_t n, F& f) {
    if (threads_.empty() || n < 2 * kMinJobsPerThread) {
      for (size_t i = 0; i < n; i++) f(i);
      return;
    }
    Run(n, [](void* ctx, size_t i) { (*static_cast<F*>(ctx))(i); }, &f);
  }

 private:
  using Fn = void (*)(void*, size_t);
  // Fewer jobs than this per thread cost more in wake-ups than they save.
  static constexpr size_t kMinJobsPerThread = 8;
  void Run(size_t n, Fn fn, void* ctx);
  void Work();
  void Drain(Fn fn, void* ctx, size_t n);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  size_t entered_ = 0;  // helpers inside the current generation
  bool stop_ = false;
  Fn fn_ = nullptr;
  void* ctx_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0}, done_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qmesh::wg
