// Named file mappings (sections) of a session. "Local\NAME" is the file NAME
// in the session's folder on /dev/shm, a folder only root can write. The
// creator makes the file 0600 with its access list and zero pages; every
// handle and view holds a shared flock, so a section whose holders have all
// ended, killed ones too, counts as absent and the next create reclaims it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/acl/acl.h"

namespace qmesh::platform::filemapping {

// Where the session folders live.
inline constexpr const char* kShmRoot = "/dev/shm/qmesh-sessions";

// Whose "Local\" names a call means: the session folders under `root`, and
// the session (none: the caller's own, as on Windows). Programs use the
// default; a test names a folder or a session of its own.
struct Namespace {
  std::string root = kShmRoot;
  std::optional<uint32_t> session;
  std::string SessionFolder() const;
};

// Page protection and view access, as the Windows calls take them.
inline constexpr uint32_t kPageReadOnly = 0x02;
inline constexpr uint32_t kPageReadWrite = 0x04;
inline constexpr uint32_t kFileMapWrite = 0x0002;
inline constexpr uint32_t kFileMapRead = 0x0004;
inline constexpr uint32_t kFileMapAllAccess = 0x000F001F;

// Rights of a section in an access mask: map for reading / for writing.
inline constexpr uint32_t kSectionMapRead = 0x0004;
inline constexpr uint32_t kSectionMapWrite = 0x0002;

// One handle to a section.
class Section {
 public:
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  int fd() const { return fd_; }
  bool creator() const { return creator_; }

 private:
  friend Result<std::unique_ptr<Section>> CreateFileMappingW(const acl::SecurityDescriptor*, uint32_t, uint64_t,
                                                             std::string_view, const Namespace&);
  friend Result<std::unique_ptr<Section>> OpenFileMappingW(uint32_t, bool, std::string_view, const Namespace&);
  Section() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  bool writable_ = false;
  bool creator_ = false;
};

// The file a section name stands for in the namespace's session.
Result<std::string> SectionPath(std::string_view name, const Namespace& ns = {});

// Creates the named section of `size` bytes, all zero, with the descriptor's
// access list (root only without one). An existing live section of that name
// fails with objns::ErrAlreadyExists and is left untouched.
Result<std::unique_ptr<Section>> CreateFileMappingW(const acl::SecurityDescriptor* sd, uint32_t protect,
                                                   uint64_t size, std::string_view name, const Namespace& ns = {});

// Opens an existing section for `access` (kFileMapRead, kFileMapWrite or
// all). Absent: objns::ErrFileNotFound; not allowed: acl::ErrAccessDenied.
Result<std::unique_ptr<Section>> OpenFileMappingW(uint32_t access, bool inherit, std::string_view name,
                                                 const Namespace& ns = {});

// A mapped view; unmapped when it goes (or by UnmapViewOfFile).
class View {
 public:
  View() = default;
  View(View&& o) noexcept : addr_(o.addr_), size_(o.size_) { o.addr_ = nullptr, o.size_ = 0; }
  View& operator=(View&& o) noexcept;
  ~View();
  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }
  explicit operator bool() const { return addr_ != nullptr; }

 private:
  friend Result<View> MapViewOfFile(const Section&, uint32_t, uint64_t, size_t);
  friend void UnmapViewOfFile(View&);
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// Maps `size` bytes (0: to the end) from `offset`; write access needs a
// handle opened or created for writing.
Result<View> MapViewOfFile(const Section& section, uint32_t access, uint64_t offset, size_t size);
void UnmapViewOfFile(View& view);

// Closes the handle. A creator's close removes the file once nobody else
// holds it.
void CloseHandle(std::unique_ptr<Section>& section);

}  // namespace qmesh::platform::filemapping
