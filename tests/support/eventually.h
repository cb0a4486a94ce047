// Waiting on the event a test checks, bounded: the one polling loop every
// test shares.
#pragma once

#include <chrono>
#include <thread>

namespace qmesh::testsupport {

// Polls `cond` every `every` for at most `limit`; whether it came to hold.
// One last look after the limit, so a slow machine never fails a condition
// that holds by the time the wait ends.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace qmesh::testsupport
