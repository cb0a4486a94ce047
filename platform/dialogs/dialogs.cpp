/*
 * Keeps message boxes in memory, where other code can list and answer them. One mutex guards the
 * open list, the serials, the table of handles and each box's answer, and one condition variable
 * announces both openings and answers. A box enters the list in OpenHeadlessBox and leaves it when
 * HeadlessAnswer or Close records an answer, which wakes the thread waiting on it. MessageBox runs
 * that sequence over whatever opener it is given.
 */
#include "platform/dialogs/dialogs.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qmesh::platform::dialogs {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t next = 1;
  std::vector<OpenBox> open;
};
Registry& registry() {
  static Registry r;
  return r;
}

class HeadlessBox final : public Box {
 public:
  explicit HeadlessBox(uint64_t serial) : serial_(serial) {}
  int Wait() override {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    r.cv.wait(lk, [&] { return answer_.has_value(); });
    return *answer_;
  }
  std::optional<int> WaitFor(std::chrono::milliseconds limit, std::stop_token stop) override {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    // Returns on an answer, at the limit or on a stop. An answer already recorded is returned even
    // if a stop was requested.
    r.cv.wait_for(lk, stop, limit, [&] { return answer_.has_value(); });
    return answer_;
  }
  void Close() override { answer(kIDClose); }
  bool answer(int a) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    // The first answer stands: Close after an answer of 6 changes nothing, and Wait still returns
    // 6.
    if (answer_) return false;
    answer_ = a;
    std::erase_if(r.open, [&](const OpenBox& b) { return b.serial == serial_; });
    r.cv.notify_all();
    return true;
  }

 private:
  uint64_t serial_;
  std::optional<int> answer_;  // under the registry's mutex
};

// Weak, so that the table does not keep a box alive once its handles are gone. Used under the
// registry's mutex.
std::vector<std::pair<uint64_t, std::weak_ptr<HeadlessBox>>>& boxes() {
  static std::vector<std::pair<uint64_t, std::weak_ptr<HeadlessBox>>> b;
  return b;
}

}  // namespace

std::shared_ptr<Box> OpenHeadlessBox(const BoxSpec& spec) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  const uint64_t serial = r.next++;
  auto box = std::make_shared<HeadlessBox>(serial);
  r.open.push_back({serial, spec});
  std::erase_if(boxes(), [](const auto& p) { return p.second.expired(); });
  boxes().emplace_back(serial, box);
  r.cv.notify_all();
  return box;
}

int MessageBox(const BoxOpener& open, const BoxSpec& spec, std::stop_token stop) {
  auto box = open(spec);
  if (!stop.stop_possible()) return box->Wait();
  // A year stands for "until answered" without overflowing the clock.
  if (auto answer = box->WaitFor(std::chrono::hours(24 * 365), stop)) return *answer;
  box->Close();
  return kIDClose;
}

std::vector<OpenBox> HeadlessBoxes() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.open;
}

bool HeadlessAnswer(uint64_t serial, int answer) {
  // answer() locks the same non-recursive mutex, so the box is looked up in an inner scope and
  // answered after the lock is released.
  std::shared_ptr<HeadlessBox> box;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    for (const auto& [s, w] : boxes())
      if (s == serial) box = w.lock();
  }
  return box && box->answer(answer);
}

bool HeadlessWaitOpen(size_t n, std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  return r.cv.wait_for(lk, limit, [&] { return r.open.size() >= n; });
}

}  // namespace qmesh::platform::dialogs
