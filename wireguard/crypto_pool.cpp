#include "wireguard/crypto_pool.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/env.h"

namespace qmesh::wg {

size_t CryptoWorkers() {
  if (auto v = base::LookupEnv("QMESH_WG_WORKERS")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size() && n >= 1) return std::min(n, kMaxCryptoWorkers);
  }
  // Measured here, the reader threads' system calls limit throughput long
  // before the crypto does, and extra threads only add wake-ups and CPU per
  // byte; the pool is there for machines where that turns around.
  return 1;
}

CryptoPool::CryptoPool(size_t workers) {
  for (size_t i = 1; i < workers; i++) threads_.emplace_back([this] { Work(); });
}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoPool::Drain(Fn fn, void* ctx, size_t n) {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n;) {
    fn(ctx, i);
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == n) done_.notify_all();
  }
}

void CryptoPool::Run(size_t n, Fn fn, void* ctx) {
  {
    std::unique_lock lock(mu_);
    // A helper still inside the last generation would take this one's indices.
    cv_.wait(lock, [&] { return entered_ == 0; });
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    generation_++;
  }
  // Only as many helpers as the batch keeps busy; a helper not woken joins a
  // later round.
  size_t helpers = std::min(threads_.size(), n / kMinJobsPerThread - 1);
  for (size_t i = 0; i < helpers; i++) cv_.notify_one();
  Drain(fn, ctx, n);
  for (size_t d; (d = done_.load(std::memory_order_acquire)) != n;) done_.wait(d, std::memory_order_acquire);
}

void CryptoPool::Work() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    Fn fn = fn_;
    void* ctx = ctx_;
    size_t n = n_;
    entered_++;
    lock.unlock();
    Drain(fn, ctx, n);
    lock.lock();
    if (--entered_ == 0) cv_.notify_all();
  }
}

}  // namespace qmesh::wg
