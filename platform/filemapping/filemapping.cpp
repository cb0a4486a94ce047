/*
 * Provides named shared memory through files mapped with MAP_SHARED and kept alive by flock. A
 * handle's shared lock belongs to its open file description, which a mapping made from it also
 * keeps open, so the lock lasts until both are gone. Whether a section exists is therefore settled
 * by trying for an exclusive lock, not by the file being there. Create and close remove a file
 * found free; open merely reports it as absent.
 */
#include "platform/filemapping/filemapping.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/objns/objns.h"
#include "platform/wts/wts.h"

namespace qmesh::platform::filemapping {

// Without a session of its own it asks for the one of this process and falls back to 0 when that
// fails. Session 7 under root R gives "R/7".
std::string Namespace::SessionFolder() const {
  const uint32_t s = session ? *session : wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid())).value_or(0u);
  return fmt::format("{}/{}", root, s);
}

namespace {

constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// ELOOP comes from O_NOFOLLOW when the name is a symbolic link, so a link in a section's place
// counts as denied.
Error OpenError(const std::string& path, int err) {
  if (err == ENOENT) return objns::ErrFileNotFound;
  if (err == EACCES || err == EPERM || err == ELOOP) return acl::ErrAccessDenied;
  return SysError("open " + path, err);
}

}  // namespace

// "Local\dup" and "dup" give the same file. A backslash left after the prefix is refused, and so
// is another prefix such as "Global\".
Result<std::string> SectionPath(std::string_view name, const Namespace& ns) {
  if (name.starts_with("Local\\")) name.remove_prefix(6);
  if (!objns::ValidLeaf(name, 200) || name.find('\\') != std::string_view::npos) return Fail(objns::ErrInvalidName);
  return ns.SessionFolder() + "/" + std::string(name);
}

Section::~Section() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Section>> CreateFileMappingW(const acl::SecurityDescriptor* sd, uint32_t protect,
                                                   uint64_t size, std::string_view name, const Namespace& ns) {
  if (size == 0 || (protect != kPageReadWrite && protect != kPageReadOnly)) return Fail(acl::ErrInvalidParameter);
  QM_TRY(const std::string path, SectionPath(name, ns));
  const std::string folder = ns.SessionFolder();
  QM_CHECK(objns::EnsureOwnedFolder(folder, 0755));

  // The file is made nameless, locked, sized and given its list, and only
  // then linked under its name: nobody ever sees it half made or unheld.
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("creating section file in " + folder, errno));
  auto sec = std::unique_ptr<Section>(new Section());
  // From here the handle owns the descriptor: every early return closes it, and the file, still
  // nameless, vanishes with it.
  sec->fd_ = fd;
  sec->size_ = size;
  sec->path_ = path;
  sec->writable_ = true;
  sec->creator_ = true;
  // Cannot block, as no one else can have the file open yet.
  if (::flock(fd, LOCK_SH) != 0) return Fail(SysError("flock", errno));
  // Growing an empty file this way makes it read as zeros.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(SysError("sizing section", errno));
  acl::SecurityDescriptor root_only;
  QM_CHECK(objns::ApplyDACL(path, fd, sd ? *sd : root_only,
                            {kSectionMapRead | kGenericRead, kSectionMapWrite | kGenericWrite}));
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // linkat never replaces an existing name, so among racing creators one wins and the others see
  // EEXIST. A round is repeated when the old file disappeared or was free and has been removed.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return sec;
    if (errno != EEXIST) return Fail(SysError("linking section " + path, errno));
    int old = -1;
    auto probe = objns::ProbeExclusive(path, O_RDONLY, &old);
    if (!probe) {
      if (probe.error().Is(objns::ErrFileNotFound)) continue;  // went away meanwhile
      return Fail(probe.error());
    }
    if (*probe == objns::Probe::kHeld) return Fail(objns::ErrAlreadyExists);
    // Every holder of the old one has gone: it no longer exists.
    objns::UnlinkIfSame(path, old);
    ::close(old);
  }
  return Fail(objns::ErrAlreadyExists);
}

Result<std::unique_ptr<Section>> OpenFileMappingW(uint32_t access, bool /*inherit*/, std::string_view name,
                                                 const Namespace& ns) {
  QM_TRY(const std::string path, SectionPath(name, ns));
  // kFileMapAllAccess contains the write bit 0x0002, so it opens for writing too and needs that
  // permission on the file.
  const bool write = (access & kFileMapWrite) != 0;
  const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError(path, errno));
  auto sec = std::unique_ptr<Section>(new Section());
  sec->fd_ = fd;
  sec->path_ = path;
  sec->writable_ = write;
  // Held by someone: take our share. Free: every holder has gone, so the
  // section does not exist any more.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Two callers testing at the same moment can block each other: one briefly has the exclusive
    // lock, and the other fails both attempts. Hence the retries, 50 with 1 ms pauses.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Fail(objns::ErrFileNotFound);
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return Fail(SysError("fstat " + path, errno));
      sec->size_ = static_cast<uint64_t>(st.st_size);
      return sec;
    }
    // Someone is checking or reclaiming it right now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Fail(objns::ErrFileNotFound);
}

// The old mapping goes first. The self check keeps a view from unmapping what it is about to keep,
// and the emptied source has nothing left to unmap.
View& View::operator=(View&& o) noexcept {
  if (this != &o) {
    UnmapViewOfFile(*this);
    addr_ = o.addr_;
    size_ = o.size_;
    o.addr_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

View::~View() { UnmapViewOfFile(*this); }

Result<View> MapViewOfFile(const Section& section, uint32_t access, uint64_t offset, size_t size) {
  const bool write = (access & kFileMapWrite) != 0;
  if (write && !section.writable()) return Fail(acl::ErrAccessDenied);
  // mmap takes only page-aligned offsets. An offset equal to the size passes here but leaves
  // nothing to map and fails below.
  if (offset > section.size() || (offset % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))) != 0) {
    return Fail(acl::ErrInvalidParameter);
  }
  // With 12288 bytes and offset 4096, size 0 becomes 8192.
  if (size == 0) size = static_cast<size_t>(section.size() - offset);
  // Touching a page past the end of the file would raise SIGBUS, hence the comparison with the
  // section's size.
  if (size == 0 || offset + size > section.size()) return Fail(Error("Not enough memory resources are available to process this command."));
  void* p = ::mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, section.fd(),
                   static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    if (errno == EACCES || errno == EPERM) return Fail(acl::ErrAccessDenied);
    return Fail(SysError("mmap", errno));
  }
  View v;
  v.addr_ = p;
  v.size_ = size;
  return v;
}

// Clearing the fields makes a second call, or the destructor after an explicit call, do nothing.
void UnmapViewOfFile(View& view) {
  if (view.addr_ != nullptr) ::munmap(view.addr_, view.size_);
  view.addr_ = nullptr;
  view.size_ = 0;
}

void CloseHandle(std::unique_ptr<Section>& section) {
  if (!section) return;
  // Both are copied out because reset() destroys the section.
  const bool creator = section->creator();
  const std::string path = section->path();
  // Our own share has to go before the probe, which would otherwise find the file held by us. A
  // view still mapped keeps it held.
  section.reset();
  if (!creator) return;
  // Tidy up when we were the last holder; otherwise the last one leaves a
  // file that nobody holds, which counts as absent.
  int fd = -1;
  auto probe = objns::ProbeExclusive(path, O_RDONLY, &fd);
  if (probe && *probe == objns::Probe::kFree) {
    objns::UnlinkIfSame(path, fd);
    ::close(fd);
  }
}

}  // namespace qmesh::platform::filemapping
