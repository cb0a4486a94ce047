// The shared frame section: a 64-byte header and three slots, each a slot
// header (seq, rectangles) followed by the pixels. The helper owns it
// (ShmServer) and is its only writer; the worker maps it read-only
// (ShmClient). A slot's seq word is 0 while the slot is being rewritten, so a
// reader that finds it changed after its copy drops that frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/screenshareipc/wire.h"
#include "platform/filemapping/filemapping.h"

namespace qmesh::screenshareipc {

inline constexpr uint32_t ShmMagic = 0x4D484D51;  // "QMHM"
inline constexpr uint32_t ShmVersion = 1;
inline constexpr uint32_t ShmHeaderBytes = 64;
inline constexpr uint32_t SlotHeaderBytes = 1040;
inline constexpr uint32_t NumSlots = 3;

struct ShmHeader {
  uint32_t Magic = 0;
  uint32_t Version = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Stride = 0;
  uint32_t SlotBytes = 0;
  uint64_t PublishedSeq = 0;
  uint32_t DesktopState = 0;
  uint32_t Reserved[5] = {};
};
static_assert(sizeof(ShmHeader) == 56);

// Go's %+v of the record.
std::string FormatHeader(const ShmHeader& h);

// (height x stride + 1040) rounded up to 4096, in unsigned 32-bit arithmetic.
uint32_t SlotBytes(uint32_t height, uint32_t stride);
// 64 + 3 x SlotBytes.
uint32_t SectionBytes(uint32_t height, uint32_t stride);
// Frame seq goes to slot seq mod 3.
inline uint32_t SlotFor(uint64_t seq) { return static_cast<uint32_t>(seq % NumSlots); }

class ShmServer {
 public:
  ~ShmServer();
  ShmServer(const ShmServer&) = delete;
  ShmServer& operator=(const ShmServer&) = delete;

  // Height x stride bytes 1040 bytes into the slot, with room to its end.
  Result<std::span<uint8_t>> SlotPixels(uint32_t slot);
  // Marks the slot as being rewritten (seq word 0) before its pixels change.
  Status BeginSlot(uint32_t slot);
  // Slot header (seq last), then DesktopState, then PublishedSeq.
  Status Publish(uint32_t slot, uint64_t seq, uint32_t desktopState, const std::optional<std::vector<Rect>>& rects);
  // As stored; all zero once closed.
  ShmHeader Header() const;
  void Close();

  const std::string& Name() const { return name_; }
  uint32_t TotalSize() const { return total_size_; }

 private:
  friend Result<std::unique_ptr<ShmServer>> NewShmServer(const std::string&, const std::string&, uint32_t, uint32_t,
                                                          uint32_t, const platform::filemapping::Namespace&);
  ShmServer() = default;
  uint8_t* SlotBase(uint32_t slot) const { return view_.data() + ShmHeaderBytes + size_t{slot} * slot_size_; }
  std::string name_;
  std::unique_ptr<platform::filemapping::Section> section_;
  platform::filemapping::View view_;
  uint32_t total_size_ = 0, width_ = 0, height_ = 0, stride_ = 0, slot_size_ = 0;
};

// Creates the section with its access rules (SYSTEM, Administrators, and
// read for the user when userSID is set) and writes its header, in the
// caller's session unless `ns` names another.
Result<std::unique_ptr<ShmServer>> NewShmServer(const std::string& name, const std::string& userSID, uint32_t width,
                                                uint32_t height, uint32_t stride,
                                                const platform::filemapping::Namespace& ns = {});

class ShmClient {
 public:
  ~ShmClient();
  ShmClient(const ShmClient&) = delete;
  ShmClient& operator=(const ShmClient&) = delete;

  // Read-only pixels of slot 0 to 2, valid until Close.
  Result<std::span<const uint8_t>> SlotPixels(uint32_t slot) const;
  // The slot's seq word; 0 for an index outside 0 to 2 or after Close.
  uint64_t SlotSeq(uint32_t slot) const;
  uint64_t PublishedSeq() const;
  // Copies n bytes of the slot's pixels when its seq word is `seq`, and
  // reports whether the slot still held that frame after the copy (false:
  // nothing usable was copied). Safe against a concurrent Close.
  Result<bool> CopyFrame(uint32_t slot, uint64_t seq, uint8_t* dst, size_t n) const;
  void Close();

  const std::string& Name() const { return name_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t Stride() const { return stride_; }
  uint32_t SlotSize() const { return slot_size_; }
  uint32_t TotalSize() const { return total_size_; }

 private:
  friend Result<std::unique_ptr<ShmClient>> OpenShmClient(const std::string&,
                                                           const platform::filemapping::Namespace&);
  ShmClient() = default;
  std::string name_;
  std::unique_ptr<platform::filemapping::Section> section_;
  platform::filemapping::View view_;
  uint32_t total_size_ = 0, width_ = 0, height_ = 0, stride_ = 0, slot_size_ = 0;
  mutable std::shared_mutex mu_;  // copies share it; Close takes it alone
};

// Opens the section read-only and checks its header before mapping it whole
// (the caller's session's unless `ns` names another).
Result<std::unique_ptr<ShmClient>> OpenShmClient(const std::string& name,
                                                 const platform::filemapping::Namespace& ns = {});

}  // namespace qmesh::screenshareipc
