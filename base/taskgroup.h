// The one task group of every program: each task a std::jthread with its
// own stop token and a name. The owner stops and joins them all before it
// goes, so nothing outlives the object that started it and a program ends
// by returning from main with its main thread alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qmesh::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Stops and joins whatever still runs. Must not run on one of the
  // group's own tasks (a thread cannot join itself).
  ~TaskGroup();

  // Starts fn on a thread of its own, named `name` (the first 15 bytes, as
  // the kernel keeps them). fn ends when its token is stopped. Tasks that
  // have ended are joined here, so a long-lived group does not grow with
  // the tasks it ran. After StopAndJoin began, nothing is started: the task
  // is refused (false).
  bool Spawn(std::string name, std::function<void(std::stop_token)> fn);

  // Asks every task to stop and joins each one, including any that raced
  // in while the stop began. A task still running after `grace` is logged
  // by name, and still waited for: nothing is left behind. Later Spawns are
  // refused. Called from one of the group's own tasks, it joins the others
  // and leaves the caller to the group's destructor.
  void StopAndJoin(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Tasks started and not yet joined (ended ones included).
  size_t Size() const;
  // Tasks whose function has not returned yet.
  size_t Running() const;

 private:
  struct Task {
    std::string name;
    std::shared_ptr<bool> ended;  // under mu_
    std::jthread thread;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  bool stopping_ = false;
};

// The kernel's name of the calling thread (for tests and diagnostics).
std::string CurrentThreadName();

}  // namespace qmesh::base
