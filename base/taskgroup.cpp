#include "base/taskgroup.h"

#include <pthread.h>

#include "base/log.h"

namespace qmesh::base {

TaskGroup::~TaskGroup() { StopAndJoin(); }

bool TaskGroup::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  auto ended = std::make_shared<bool>(false);
  std::string kernel_name = name.substr(0, 15);
  std::jthread t([this, fn = std::move(fn), kernel_name, ended](std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
    fn(std::move(st));
    {
      std::lock_guard l(mu_);
      *ended = true;
    }
    cv_.notify_all();
  });
  tasks_.push_back(Task{std::move(name), std::move(t), std::move(ended)});
  return true;
}

void TaskGroup::StopAndJoin(std::chrono::milliseconds grace) {
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  // A task that stops its own group cannot wait for itself: it is let go
  // and ends right after this call returns to it.
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lk(mu_);
    const bool all = cv_.wait_for(lk, grace, [&] {
      for (const auto& t : tasks)
        if (!*t.ended && t.thread.get_id() != self) return false;
      return true;
    });
    if (!all)
      for (const auto& t : tasks)
        if (!*t.ended && t.thread.get_id() != self)
          Logf("[tasks] {} still running {} ms after its stop; waiting for it", t.name, grace.count());
  }
  for (auto& t : tasks) {
    if (t.thread.get_id() == self)
      t.thread.detach();
    else
      t.thread.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

std::string CurrentThreadName() {
  char buf[16] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace qmesh::base
