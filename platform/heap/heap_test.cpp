// Page buffers take memory only where written and give it all back; Compact
// hands the heap's freed memory back to the system.
#include "platform/heap/heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace qmesh::platform::heap {
namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// Resident pages of [p, p + n); -1 once the range is no longer mapped.
long Resident(const uint8_t* p, size_t n) {
  std::vector<unsigned char> v((n + kPage - 1) / kPage);
  if (mincore(const_cast<uint8_t*>(p), n, v.data()) != 0) return -1;
  long r = 0;
  for (unsigned char c : v) r += c & 1;
  return r;
}

long ProcessResidentPages() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

TEST(PageBuffer, CostsOnlyTheWrittenPagesAndGivesThemAllBack) {
  const size_t n = 64 << 20;
  const uint8_t* where;
  {
    PageBuffer b(n);
    ASSERT_EQ(b.size(), n);
    where = b.data();
    EXPECT_EQ(Resident(b.data(), n), 0);
    std::memset(b.data() + 5 * kPage, 7, 3 * kPage);
    EXPECT_EQ(Resident(b.data(), n), 3);
    EXPECT_EQ(b.data()[0], 0);
    EXPECT_EQ(b.data()[n - 1], 0);
    PageBuffer moved(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.data()[5 * kPage], 7);
  }
  EXPECT_EQ(Resident(where, n), -1);
  EXPECT_TRUE(PageBuffer(0).empty());
}

TEST(Compact, HandsFreedHeapMemoryBack) {
  // Many small blocks come from the heap itself; the last one stays in use
  // so that the freed ones cannot simply shrink the heap from its end.
  constexpr size_t kBlock = 64 << 10, kCount = 512;
  std::vector<uint8_t*> blocks;
  for (size_t i = 0; i < kCount; i++) {
    auto* p = static_cast<uint8_t*>(std::malloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  for (size_t i = 0; i + 1 < kCount; i++) std::free(blocks[i]);
  const long before = ProcessResidentPages();
  Compact();
  const long after = ProcessResidentPages();
  ASSERT_GT(before, 0);
  EXPECT_GT(before - after, long((kCount / 2) * kBlock / kPage)) << before << " -> " << after;
  std::free(blocks.back());
}

TEST(Compact, HandsBackWhatAnotherThreadFreed) {
  // A connection's thread builds a large message and frees it; a block that
  // large, freed once, lets later ones of its size stay in the heap, so
  // only Compact can hand them back, whichever thread freed them.
  constexpr size_t kHuge = 8 << 20, kLarge = 2 << 20;
  const long before = ProcessResidentPages();
  std::thread([&] {
    for (size_t n : {kHuge, kLarge}) {
      auto* p = static_cast<uint8_t*>(std::malloc(n));
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, n);
      std::free(p);
    }
  }).join();
  Compact();
  const long after = ProcessResidentPages();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, long((kLarge / 4) / kPage)) << before << " -> " << after;
}

}  // namespace
}  // namespace qmesh::platform::heap
