#include "client/internal/daemon/sharing/tasks.h"

#include <pthread.h>

namespace qmesh::daemon::sharing {

bool Tasks::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  std::list<Entry> finished;
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto cur = it++;
    if (cur->done->load()) finished.splice(finished.end(), entries_, cur);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread carries the task's name (at most 15 characters), as tools
  // and tests see it in /proc.
  std::string comm = name.substr(0, 15);
  entries_.push_back(
      Entry{std::move(name), done, std::jthread([fn = std::move(fn), done, comm](std::stop_token st) {
              pthread_setname_np(pthread_self(), comm.c_str());
              fn(st);
              done->store(true);
            })});
  return true;  // `finished` joins its threads (already at their end) here
}

void Tasks::StopAndJoin() {
  std::list<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    all.swap(entries_);
  }
  for (auto& e : all) e.thread.request_stop();
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

size_t Tasks::Running() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& e : entries_) n += e.done->load() ? 0 : 1;
  return n;
}

}  // namespace qmesh::daemon::sharing
