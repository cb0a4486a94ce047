// The process heap's two services the VNC server needs for large, short-lived
// buffers: pages taken straight from the system (VirtualAlloc/VirtualFree),
// which cost memory only once written and all go back when freed, and
// handing memory the heap keeps after frees back to the system (HeapCompact).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmesh::platform::heap {

class PageBuffer {
 public:
  PageBuffer() = default;
  // n bytes of zeroed pages; empty when the system refuses.
  explicit PageBuffer(size_t n);
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Returns the heap's free memory to the system, whichever thread freed it;
// what is in use stays.
void Compact();

}  // namespace qmesh::platform::heap
