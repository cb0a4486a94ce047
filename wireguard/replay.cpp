/*
 * Marks accepted counters in a ring of 64-bit words; when a higher counter moves the window
 * forward, the words it newly enters are cleared first.
 */
#include "wireguard/replay.h"

#include <algorithm>

namespace qmesh::wg {

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / kWordBits;
  if (counter > last_) {
    uint64_t current = last_ / kWordBits;
    // A jump past the whole ring clears each word once, not once per skipped word.
    uint64_t diff = std::min(index - current, kRingWords);
    for (uint64_t i = 1; i <= diff; i++) ring_[(current + i) % kRingWords] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t bit = 1ull << (counter % kWordBits);
  uint64_t& word = ring_[index % kRingWords];
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace qmesh::wg
