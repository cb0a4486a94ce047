// Sliding replay window over the transport counter (2^13 bits, as in RFC
// 6479): a counter is accepted once, and only when it is not older than the
// window below the highest counter seen.
#pragma once

#include <array>
#include <cstdint>

namespace qmesh::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kWordBits = 64;
  static constexpr uint64_t kRingWords = 8192 / kWordBits;
  static constexpr uint64_t kWindowSize = 8192 - kWordBits;

  void Reset();
  // Accepts `counter` (and records it) when it is below `limit`, inside the
  // window and not seen before.
  bool Accept(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingWords> ring_{};
};

}  // namespace qmesh::wg
