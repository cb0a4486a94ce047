/*
 * Runs functions on stoppable threads that the group owns, moving finished ones out whenever a new
 * one starts and joining the rest on stop.
 */
#include "client/internal/screenshare/tasks.h"

namespace qmesh::screenshare {

void TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  // Declared before the lock, so it is destroyed after the unlock and its joins never hold up
  // other callers.
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                          fn(st);
                          done->store(true);
                        })});
  // `finished` joins here; those threads are past their work.
}

void TaskGroup::StopAndJoin() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      // Joining outside mu_ lets a running task still call Go; the loop then collects what it
      // added.
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.request_stop();
    for (auto& t : running)
      if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace qmesh::screenshare
