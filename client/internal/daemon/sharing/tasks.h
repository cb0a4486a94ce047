// The background tasks of the screen-share coordination: each a jthread
// with its stop token, all stopped and joined together.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qmesh::daemon::sharing {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { StopAndJoin(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `fn` on a thread of its own; false (nothing started) once
  // StopAndJoin has begun. Finished tasks are joined here as they are met.
  bool Spawn(std::string name, std::function<void(std::stop_token)> fn);
  // Asks every task to stop and waits for all of them.
  void StopAndJoin();
  // Tasks still running (tests).
  size_t Running();

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
  bool stopping_ = false;
};

// A stop token that fires when either of two does.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Fire{&src_}), b_(std::move(b), Fire{&src_}) {}
  std::stop_token token() const { return src_.get_token(); }
  void Stop() { src_.request_stop(); }

 private:
  struct Fire {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  std::stop_source src_;
  std::stop_callback<Fire> a_;
  std::stop_callback<Fire> b_;
};

}  // namespace qmesh::daemon::sharing
