// Tasks a long-lived object starts and owns: each a jthread with a stop
// token; finished ones are joined as new ones start, the rest at Stop.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qmesh::screenshare {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void(std::stop_token)> fn);
  // Asks every task to stop and joins them, including tasks they start meanwhile.
  void StopAndJoin();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace qmesh::screenshare
