#include "wireguard/pipeline.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/env.h"

namespace qmesh::wg {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

bool PipelineEnabled() {
  if (auto v = base::LookupEnv("QMESH_WG_PIPELINE"); v && !v->empty()) return base::EnvSwitch("QMESH_WG_PIPELINE");
  // Measured with both ends and iperf3 on one 8-core machine, the stages
  // overlapping took a single stream from 5.4 to 7-10 Gbit/s; pinned to two
  // cores they only added hand-offs (3.1-3.7 against 3.4-4.5 Gbit/s).
  return UsableCpus() >= kPipelineMinCpus;
}

size_t PipelineWorkers() {
  if (auto v = base::LookupEnv("QMESH_WG_WORKERS")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && p == v->data() + v->size()) return std::min(n, kMaxPipelineWorkers);
  }
  // Two sealed (or opened) slots at once kept up with the reader; a third
  // thread bought nothing measurable and cost CPU per byte.
  return 2;
}

Pipeline::Pipeline(const char* name, size_t depth, size_t workers, Stage process, Stage finish)
    : depth_(std::max<size_t>(depth, 1)),
      process_(std::move(process)),
      finish_(std::move(finish)),
      processed_(depth_, 0),
      no_workers_(workers == 0) {
  auto named = [&](std::thread t, const std::string& suffix) {
    std::string n = std::string(name) + "-" + suffix;
    n.resize(std::min<size_t>(n.size(), 15));
    pthread_setname_np(t.native_handle(), n.c_str());
    threads_.push_back(std::move(t));
  };
  for (size_t i = 0; i < workers; i++) named(std::thread([this] { Work(); }), "crypt");
  named(std::thread([this] { Write(); }), "write");
}

Pipeline::~Pipeline() { Stop(); }

void Pipeline::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  reader_cv_.notify_all();
  worker_cv_.notify_all();
  writer_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::optional<size_t> Pipeline::Acquire() {
  std::unique_lock lock(mu_);
  reader_cv_.wait(lock, [&] { return stop_ || acquired_ - finished_ < depth_; });
  if (stop_) return std::nullopt;
  return acquired_++ % depth_;
}

void Pipeline::Submit(size_t slot) {
  {
    std::lock_guard lock(mu_);
    if (stop_ || submitted_ == acquired_ || submitted_ % depth_ != slot) return;
    processed_[slot] = 0;
    submitted_++;
  }
  if (no_workers_) writer_cv_.notify_one();
  else worker_cv_.notify_one();
}

void Pipeline::Drain() {
  std::unique_lock lock(mu_);
  reader_cv_.wait(lock, [&] { return stop_ || finished_ == submitted_; });
}

bool Pipeline::Idle() {
  std::lock_guard lock(mu_);
  return finished_ == submitted_;
}

void Pipeline::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    worker_cv_.wait(lock, [&] { return stop_ || taken_ < submitted_; });
    if (stop_) return;
    uint64_t seq = taken_++;
    size_t slot = seq % depth_;
    lock.unlock();
    process_(slot);
    lock.lock();
    processed_[slot] = 1;
    // The writer waits only for the oldest slot. Woken after the lock is
    // let go, so it does not wake only to wait for the lock.
    if (seq == finished_) {
      lock.unlock();
      writer_cv_.notify_one();
      lock.lock();
    }
  }
}

void Pipeline::Write() {
  std::unique_lock lock(mu_);
  while (true) {
    writer_cv_.wait(lock, [&] {
      return stop_ || (finished_ < submitted_ && (no_workers_ || processed_[finished_ % depth_]));
    });
    if (stop_) return;
    size_t slot = finished_ % depth_;
    lock.unlock();
    if (no_workers_) process_(slot);
    finish_(slot);
    lock.lock();
    finished_++;
    lock.unlock();
    reader_cv_.notify_all();
    lock.lock();
  }
}

}  // namespace qmesh::wg
