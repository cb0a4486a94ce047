/*
 * Shares screen frames between two processes through a named memory section: a header, then
 * NumSlots slots of equal size, each with its own header in front of the pixels. The writer clears
 * a slot's sequence word with BeginSlot, fills the pixels and calls Publish, which stores the new
 * sequence after the rest of the slot. The reader copies between two looks at that word and drops
 * the frame if it changed. No lock spans the processes, so this order alone keeps half-written
 * frames out. ShmClient guards its mapping with mu_ so that Close can run beside readers;
 * ShmServer takes no lock, so its callers must not overlap Close with other calls.
 */
#include "client/internal/screenshareipc/shm.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "client/internal/screenshareipc/pipe.h"
#include "platform/objns/objns.h"

namespace qmesh::screenshareipc {

namespace fm = platform::filemapping;

namespace {

// The shared words; the other process sees them through the same mapping.
template <typename T>
std::atomic_ref<T> Word(const uint8_t* p) {
  // The cast exists because atomic_ref needs a non-const object. On the client's read-only mapping
  // only loads may be made through it. The address must be aligned for T, and the operations have
  // to be lock-free to work between processes.
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<uint8_t*>(p)));
}

// Six 32-bit fields come first, hence 24; the 8-byte sequence puts the next word at 32. Both must
// agree with the layout of ShmHeader.
constexpr size_t kPublishedSeqAt = 24;
constexpr size_t kDesktopStateAt = 32;

template <typename T>
void Put(uint8_t* p, T v) {
  // The type of the argument decides how many bytes are written, so callers must pass the exact
  // width of the field.
  std::memcpy(p, &v, sizeof v);  // little-endian host, as the wire
}

ShmHeader ReadHeader(const uint8_t* p) {
  ShmHeader h;
  std::memcpy(&h, p, sizeof h);
  // The writer changes these two words while readers look, so they are loaded again atomically
  // over the plain copy. The other fields are written once, at creation.
  h.PublishedSeq = Word<uint64_t>(p + kPublishedSeqAt).load(std::memory_order_acquire);
  h.DesktopState = Word<uint32_t>(p + kDesktopStateAt).load(std::memory_order_acquire);
  return h;
}

}  // namespace

std::string FormatHeader(const ShmHeader& h) {
  return fmt::format(
      "{{Magic:{} Version:{} Width:{} Height:{} Stride:{} SlotBytes:{} PublishedSeq:{} DesktopState:{} "
      "Reserved:[{} {} {} {} {}]}}",
      h.Magic, h.Version, h.Width, h.Height, h.Stride, h.SlotBytes, h.PublishedSeq, h.DesktopState, h.Reserved[0],
      h.Reserved[1], h.Reserved[2], h.Reserved[3], h.Reserved[4]);
}

uint32_t SlotBytes(uint32_t height, uint32_t stride) {
  const uint32_t raw = height * stride + SlotHeaderBytes;
  // Rounds up to a multiple of 4096: 5000 becomes 8192, while 4096 stays. The arithmetic is 32-bit
  // and can wrap, which NewShmServer checks for.
  return (raw + 4095u) & ~4095u;
}

uint32_t SectionBytes(uint32_t height, uint32_t stride) { return ShmHeaderBytes + NumSlots * SlotBytes(height, stride); }

Result<std::unique_ptr<ShmServer>> NewShmServer(const std::string& name, const std::string& userSID, uint32_t width,
                                                uint32_t height, uint32_t stride, const fm::Namespace& ns) {
  // SYSTEM and the administrators group get full access; a given user SID is added with a narrower
  // mask.
  const std::string sddl = userSID.empty() ? "D:(A;;GA;;;SY)(A;;GA;;;BA)"
                                           : fmt::format("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120005;;;{})", userSID);
  auto sa = makeSecurityAttributesFromSDDL(sddl);
  if (!sa) return Fail(Wrapf(sa.error(), "build SDDL {}: {}", base::GoQuote(sddl), sa.error()));
  if (name.empty()) return Fail("screenshareipc: section name empty");
  if (width == 0 || height == 0 || stride == 0) {
    return Failf("screenshareipc: invalid dimensions {}x{} stride={}", width, height, stride);
  }
  if (!base::ValidUTF8(name)) return Fail(Wrapf(platform::acl::ErrInvalidParameter, "encode section name: {}", platform::acl::ErrInvalidParameter));
  // Sizes past 4 GiB wrap in 32 bits, as the format's fields do; refuse them
  // rather than map a section smaller than its slots.
  const uint64_t real = ShmHeaderBytes + uint64_t{NumSlots} * ((uint64_t{height} * stride + SlotHeaderBytes + 4095) & ~uint64_t{4095});
  const uint32_t total = SectionBytes(height, stride);
  // The two sums differ only when the 32-bit one wrapped. A height and stride of 65536 each
  // multiply to 2^32, which wraps to 0, so total would cover hardly more than the headers.
  if (real != total) return Failf("screenshareipc: invalid dimensions {}x{} stride={}", width, height, stride);

  auto sec = fm::CreateFileMappingW(&sa->descriptor, fm::kPageReadWrite, total, name, ns);
  if (!sec) {
    // An existing section is refused instead of adopted, since its size and contents belong to
    // whoever made it.
    if (sec.error().Is(platform::objns::ErrAlreadyExists)) {
      return Failf("CreateFileMappingW({}): section already exists (orphaned previous helper?)", base::GoQuote(name));
    }
    return Fail(Wrapf(sec.error(), "CreateFileMappingW({}, {}): {}", base::GoQuote(name), total, sec.error()));
  }
  // A length of 0 maps the whole section.
  auto view = fm::MapViewOfFile(**sec, fm::kFileMapAllAccess, 0, 0);
  if (!view) {
    fm::CloseHandle(*sec);
    return Fail(Wrapf(view.error(), "MapViewOfFile({}, {}): {}", base::GoQuote(name), total, view.error()));
  }
  auto s = std::unique_ptr<ShmServer>(new ShmServer());
  s->name_ = name;
  // From here the server owns the section and the view, and its destructor releases them.
  s->section_ = std::move(*sec);
  s->view_ = std::move(*view);
  s->total_size_ = total;
  s->width_ = width;
  s->height_ = height;
  s->stride_ = stride;
  s->slot_size_ = SlotBytes(height, stride);
  uint8_t* p = s->view_.data();
  // These offsets are the format that OpenShmClient reads back. The published sequence and desktop
  // state are left alone: a new section starts zeroed, and sequence 0 means that nothing has been
  // published.
  Put(p, ShmMagic);
  Put(p + 4, ShmVersion);
  Put(p + 8, width);
  Put(p + 12, height);
  Put(p + 16, stride);
  Put(p + 20, s->slot_size_);
  return s;
}

ShmServer::~ShmServer() { Close(); }

Result<std::span<uint8_t>> ShmServer::SlotPixels(uint32_t slot) {
  if (slot >= NumSlots) return Failf("screenshareipc: slot index {} out of range [0, {})", slot, NumSlots);
  if (!view_) return Failf("screenshareipc: slot {} not mapped", slot);
  const uint64_t need = uint64_t{SlotHeaderBytes} + uint64_t{height_} * stride_;
  if (slot_size_ < need) return Failf("screenshareipc: slot {} too small ({} < {})", slot, slot_size_, need);
  // The span runs to the end of the slot, so it can be longer than height times stride because of
  // the rounding. It is valid until Close.
  return std::span<uint8_t>(SlotBase(slot) + SlotHeaderBytes, slot_size_ - SlotHeaderBytes);
}

// Must be called before the slot's pixels are touched. Readers never accept sequence 0, so from
// then until Publish the slot counts as empty.
Status ShmServer::BeginSlot(uint32_t slot) {
  if (slot >= NumSlots) return Failf("screenshareipc: slot index {} out of range", slot);
  if (!view_) return Failf("screenshareipc: slot {} not mapped", slot);
  Word<uint64_t>(SlotBase(slot)).store(0, std::memory_order_relaxed);
  // The cleared word is seen before any pixel of the new frame.
  std::atomic_thread_fence(std::memory_order_release);
  return Ok();
}

// Call it after the pixels are written, with a nonzero seq, as readers take 0 for a cleared slot.
// The arguments are checked before anything is stored, so a refused call changes nothing in the
// section.
Status ShmServer::Publish(uint32_t slot, uint64_t seq, uint32_t desktopState,
                          const std::optional<std::vector<Rect>>& rects) {
  if (slot >= NumSlots) return Failf("screenshareipc: slot index {} out of range", slot);
  if (rects && rects->size() > MaxRects) {
    return Failf("screenshareipc: {} rects exceeds cap {}", rects->size(), MaxRects);
  }
  if (!view_) return Failf("screenshareipc: slot {} not mapped", slot);
  uint8_t* base = SlotBase(slot);
  // Minus one says that no rectangle list was given, which differs from a list with 0 entries.
  Put(base + 8, rects ? static_cast<int32_t>(rects->size()) : int32_t{-1});
  Put(base + 12, uint32_t{0});
  if (rects) {
    for (size_t i = 0; i < rects->size(); ++i) {
      const Rect& r = (*rects)[i];
      const int32_t v[4] = {r.X0, r.Y0, r.X1, r.Y1};
      // Rectangle i starts at byte 16 + 16 * i, so the third one is at 48. The MaxRects check
      // above bounds how far this reaches.
      std::memcpy(base + 16 + 16 * i, v, 16);
    }
  }
  // The release store makes the pixels and rectangles visible to a reader that sees this sequence.
  // The header's sequence follows last, so whoever reads it finds the slot already complete.
  Word<uint64_t>(base).store(seq, std::memory_order_release);
  Word<uint32_t>(view_.data() + kDesktopStateAt).store(desktopState, std::memory_order_release);
  Word<uint64_t>(view_.data() + kPublishedSeqAt).store(seq, std::memory_order_release);
  return Ok();
}

ShmHeader ShmServer::Header() const {
  if (!view_) return {};
  return ReadHeader(view_.data());
}

// The destructor calls this again after an explicit Close, so releasing twice has to be harmless.
void ShmServer::Close() {
  fm::UnmapViewOfFile(view_);
  fm::CloseHandle(section_);
}

Result<std::unique_ptr<ShmClient>> OpenShmClient(const std::string& name, const fm::Namespace& ns) {
  if (name.empty()) return Fail("screenshareipc: section name empty");
  if (!base::ValidUTF8(name)) return Fail(Wrapf(platform::acl::ErrInvalidParameter, "encode section name: {}", platform::acl::ErrInvalidParameter));
  auto sec = fm::OpenFileMappingW(fm::kFileMapRead, false, name, ns);
  if (!sec) return Fail(Wrapf(sec.error(), "OpenFileMappingW({}): {}", base::GoQuote(name), sec.error()));
  ShmHeader h;
  {
    // Only the header is mapped at first, because the size of the full view depends on the slot
    // size stored in it.
    auto head = fm::MapViewOfFile(**sec, fm::kFileMapRead, 0, ShmHeaderBytes);
    if (!head) {
      fm::CloseHandle(*sec);
      return Fail(Wrapf(head.error(), "MapViewOfFile(header): {}", head.error()));
    }
    h = ReadHeader(head->data());
  }
  // Refusals from here on have to close the section handle, which no ShmClient owns yet.
  auto refuse = [&](Error e) {
    fm::CloseHandle(*sec);
    return Fail(std::move(e));
  };
  if (h.Magic != ShmMagic) return refuse(Errorf("section magic mismatch: got 0x{:X}, want 0x{:X}", h.Magic, ShmMagic));
  if (h.Version != ShmVersion) return refuse(Errorf("section version mismatch: got {}, want {}", h.Version, ShmVersion));
  // Computed in 64 bits so that a large stride times height cannot wrap past the check. It also
  // refuses slots too small for their pixels, which is what keeps SlotPixels and CopyFrame inside
  // a slot.
  if (h.Width == 0 || h.Height == 0 || h.Stride == 0 || h.SlotBytes == 0 ||
      uint64_t{h.SlotBytes} < SlotHeaderBytes + uint64_t{h.Stride} * h.Height) {
    return refuse(Errorf("section header has zero dimensions: {}", FormatHeader(h)));
  }
  const uint64_t total = ShmHeaderBytes + uint64_t{NumSlots} * h.SlotBytes;
  // The header comes from the other process, so the size it implies is compared with the real
  // section before mapping.
  auto full = total <= (*sec)->size() ? fm::MapViewOfFile(**sec, fm::kFileMapRead, 0, static_cast<size_t>(total))
                                      : Result<fm::View>(std::unexpected(Error("Access is denied.")));
  if (!full) return refuse(Wrapf(full.error(), "MapViewOfFile(full): {}", full.error()));
  auto c = std::unique_ptr<ShmClient>(new ShmClient());
  c->name_ = name;
  c->section_ = std::move(*sec);
  c->view_ = std::move(*full);
  c->total_size_ = static_cast<uint32_t>(total);
  // The sizes are copied once, so later changes to the shared header cannot move the bounds used
  // below.
  c->width_ = h.Width;
  c->height_ = h.Height;
  c->stride_ = h.Stride;
  c->slot_size_ = h.SlotBytes;
  return c;
}

ShmClient::~ShmClient() { Close(); }

// The lock is released on return, so the span must not be used once Close may run, and the writer
// may change the pixels under it. CopyFrame guards against both.
Result<std::span<const uint8_t>> ShmClient::SlotPixels(uint32_t slot) const {
  if (slot >= NumSlots) return Failf("screenshareipc: slot index {} out of range", slot);
  std::shared_lock lock(mu_);
  if (!view_) return Failf("screenshareipc: slot {} not mapped", slot);
  return std::span<const uint8_t>(view_.data() + ShmHeaderBytes + size_t{slot} * slot_size_ + SlotHeaderBytes,
                                  size_t{stride_} * height_);
}

// Returns 0 for a bad slot or a closed mapping, which matches no published frame. A match is only
// a hint, as the slot may be rewritten right after.
uint64_t ShmClient::SlotSeq(uint32_t slot) const {
  if (slot >= NumSlots) return 0;
  std::shared_lock lock(mu_);
  if (!view_) return 0;
  return Word<uint64_t>(view_.data() + ShmHeaderBytes + size_t{slot} * slot_size_).load(std::memory_order_acquire);
}

uint64_t ShmClient::PublishedSeq() const {
  std::shared_lock lock(mu_);
  if (!view_) return 0;
  return Word<uint64_t>(view_.data() + kPublishedSeqAt).load(std::memory_order_acquire);
}

// True means a whole frame, false that the slot does not hold seq or lost it during the copy; an
// error means a closed mapping or too large an n. The shared lock is held throughout, so Close
// waits while several threads can copy at once.
Result<bool> ShmClient::CopyFrame(uint32_t slot, uint64_t seq, uint8_t* dst, size_t n) const {
  if (slot >= NumSlots) return false;
  std::shared_lock lock(mu_);
  if (!view_) return Failf("screenshareipc: slot {} not mapped", slot);
  const uint8_t* base = view_.data() + ShmHeaderBytes + size_t{slot} * slot_size_;
  // With a stride of 16 and a height of 2, 32 bytes are allowed and 33 are refused.
  if (n > size_t{stride_} * height_) return Failf("screenshareipc: copy of {} bytes exceeds the slot's {}", n, size_t{stride_} * height_);
  auto word = Word<uint64_t>(base);
  // Sequence 0 is turned away explicitly, because a cleared slot holds 0 and would otherwise
  // match.
  if (seq == 0 || word.load(std::memory_order_acquire) != seq) return false;
  std::memcpy(dst, base + SlotHeaderBytes, n);
  // Seen again after the copy: a rewrite that began meanwhile cleared it.
  std::atomic_thread_fence(std::memory_order_acquire);
  // If the word was 7 before the copy and the writer cleared it meanwhile, 0 is not 7 and the
  // result is false; dst then holds mixed bytes to be thrown away.
  return word.load(std::memory_order_relaxed) == seq;
}

void ShmClient::Close() {
  // The exclusive lock waits for readers still inside the mapping. Those that come later find
  // view_ empty and fail or return 0.
  std::unique_lock lock(mu_);
  fm::UnmapViewOfFile(view_);
  fm::CloseHandle(section_);
}

}  // namespace qmesh::screenshareipc
