// The server's handler pool. Each request's handler runs on a task of its
// own, so a handler that takes seconds (a tunnel connect, a wait for the
// worker) holds up neither the I/O threads nor other requests.
// Not base::TaskGroup, which starts a thread per task: this caps the threads, queues the rest, reuses idle ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace qmesh::daemon::http {

// Runs each submitted task on an idle thread, starting a new one (up to a
// cap) when none is idle; threads idle for a while end. Every thread is
// joined by Join (or, once ended, by the next Submit or Run); after Refuse
// nothing new starts, so no thread outlives the pool's owner.
class TaskPool {
 public:
  explicit TaskPool(size_t max_threads) : s_(std::make_shared<State>()) { s_->max = std::max<size_t>(1, max_threads); }

  void Submit(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(s_->mu);
      ended.swap(s_->ended);
      // At shutdown the connection is being closed; its request is dropped.
      if (s_->stopping) return;
      s_->queue.push_back(std::move(fn));
      if (s_->queue.size() > s_->idle && s_->threads < s_->max) {
        ++s_->threads;
        startLocked(s_, [](const std::shared_ptr<State>& s) { Loop(s); });
      } else {
        s_->cv.notify_one();
      }
    }
    for (auto& t : ended) t.join();
  }

  // Runs fn on a thread of its own outside the cap (a WebSocket's handler,
  // which lives as long as its connection); joined by Stop like the rest.
  // False once stopping: the caller then ends what fn would have run.
  [[nodiscard]] bool Run(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(s_->mu);
      if (s_->stopping) return false;
      ended.swap(s_->ended);
      startLocked(s_, [fn = std::move(fn)](const std::shared_ptr<State>&) { fn(); });
    }
    for (auto& t : ended) t.join();
    return true;
  }

  // From now on nothing new starts (Run is refused, submitted requests are
  // dropped); what runs is left to Join.
  void Refuse() {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }

  // After Refuse: lets queued tasks finish, ends idle threads and joins
  // every thread. A thread still busy after `limit` is logged, and still
  // waited for: the connections are closed by then, so their handlers are on
  // their way out.
  void Join(std::chrono::milliseconds limit) {
    std::unique_lock lk(s_->mu);
    if (!s_->ended_cv.wait_for(lk, limit, [&] { return s_->running.empty(); })) {
      base::Logf("[http] {} request task(s) still running at shutdown; waiting for them", s_->running.size());
      s_->ended_cv.wait(lk, [&] { return s_->running.empty(); });
    }
    std::vector<std::thread> ended;
    ended.swap(s_->ended);
    lk.unlock();
    for (auto& t : ended) t.join();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable ended_cv;
    std::deque<std::function<void()>> queue;
    size_t threads = 0, idle = 0, max = 1;
    bool stopping = false;
    uint64_t next_id = 0;
    std::map<uint64_t, std::thread> running;
    std::vector<std::thread> ended;  // returned, to be joined
  };

  // The caller holds s->mu and has checked `stopping`, so the thread's end
  // (which takes it) comes after its handle is stored, and Join joins it.
  static void startLocked(const std::shared_ptr<State>& s, std::function<void(const std::shared_ptr<State>&)> body) {
    const uint64_t id = s->next_id++;
    s->running[id] = std::thread([s, id, body = std::move(body)] {
      body(s);
      std::lock_guard lk(s->mu);
      auto it = s->running.find(id);
      s->ended.push_back(std::move(it->second));
      s->running.erase(it);
      s->ended_cv.notify_all();
    });
  }

  static void Loop(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->idle;
        const bool woke =
            s->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;
        if (s->queue.empty()) break;  // stopping
      }
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
    --s->threads;
  }

  std::shared_ptr<State> s_;
};

}  // namespace qmesh::daemon::http
