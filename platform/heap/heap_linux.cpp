// mmap'ed pages for PageBuffer; malloc_trim for Compact.
#include <malloc.h>
#include <sys/mman.h>

#include <utility>

#include "platform/heap/heap.h"

namespace qmesh::platform::heap {

namespace {
// One heap for every thread, as the system's process heap is: glibc gives
// threads heaps of their own and never trims their ends, so a frame a
// connection's thread freed would stay with that thread (about 800 KB per
// viewer). Set before main, ahead of any thread.
[[maybe_unused]] const bool kOneHeap = ::mallopt(M_ARENA_MAX, 1) == 1;
}  // namespace

PageBuffer::PageBuffer(size_t n) {
  if (n == 0) return;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  p_ = static_cast<uint8_t*>(p);
  n_ = n;
}

PageBuffer::~PageBuffer() {
  if (p_ != nullptr) ::munmap(p_, n_);
}

PageBuffer::PageBuffer(PageBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    if (p_ != nullptr) ::munmap(p_, n_);
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void Compact() { ::malloc_trim(0); }

}  // namespace qmesh::platform::heap
