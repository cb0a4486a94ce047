/*
 * Keeps named threads in a list under one mutex, starts them on request and joins them at
 * shutdown. Each task sets its ended flag under mu_ and then signals cv_; Spawn reads the flags to
 * collect finished threads, StopAndJoin to wait out the grace time. Both move tasks to a local
 * list first, so no join happens while mu_ is held, which an ending thread still needs.
 */
#include "base/taskgroup.h"

#include <pthread.h>

#include "base/log.h"

namespace qmesh::base {

TaskGroup::~TaskGroup() { StopAndJoin(); }

bool TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  // Declared before the lock, so the ended threads are joined after it is
  // let go (they only have their exit left).
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto cur = it++;
    if (*cur->ended) finished.splice(finished.end(), tasks_, cur);
  }
  auto ended = std::make_shared<bool>(false);
  // Linux refuses a thread name over 15 bytes plus the NUL. The copy is taken before name is moved
  // into the task.
  std::string kernel_name = name.substr(0, 15);
  tasks_.push_back(Task{std::move(name), ended,
                        std::jthread([this, fn = std::move(fn), kernel_name, ended](std::stop_token st) {
                          ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
                          fn(std::move(st));
                          {
                            std::lock_guard l(mu_);
                            *ended = true;
                          }
                          cv_.notify_all();
                        })});
  return true;
}

void TaskGroup::StopAndJoin(std::chrono::milliseconds grace) {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lk(mu_);
      // Set under the lock Spawn tests it under, so a racing task is either in the list already or
      // refused.
      stopping_ = true;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto cur = it++;
        if (cur->thread.get_id() != self) batch.splice(batch.end(), tasks_, cur);
      }
    }
    if (batch.empty()) return;
    // All are asked before any is waited for, so they share one grace period.
    for (auto& t : batch) t.thread.request_stop();
    {
      std::unique_lock lk(mu_);
      const bool all = cv_.wait_for(lk, grace, [&] {
        for (const auto& t : batch)
          if (!*t.ended) return false;
        return true;
      });
      if (!all)
        for (const auto& t : batch)
          if (!*t.ended)
            Logf("[tasks] {} still running {} ms after its stop; waiting for it", t.name, grace.count());
    }
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += *t.ended ? 0 : 1;
  return n;
}

std::string CurrentThreadName() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace qmesh::base
