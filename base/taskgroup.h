// A group of background tasks, each a std::jthread with its own stop token.
// The owner stops and joins them all before it goes, so nothing outlives
// the object that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qmesh::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins whatever still runs.
  ~TaskGroup();

  // Starts fn on a thread of its own, named `name` (the first 15 bytes, as
  // the kernel keeps them). fn ends when its token is stopped. After
  // StopAndJoin began, nothing is started: the task is refused (false).
  bool Spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Asks every task to stop and joins each one. A task still running after
  // `grace` is logged by name, and still waited for: nothing is left behind.
  // Later Spawns are refused.
  void StopAndJoin(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Tasks started and not yet joined (ended ones included).
  size_t Size() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    std::shared_ptr<bool> ended;  // under mu_
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  bool stopping_ = false;
};

// The kernel's name of the calling thread (for tests and diagnostics).
std::string CurrentThreadName();

}  // namespace qmesh::base
