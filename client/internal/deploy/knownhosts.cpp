/*
 * Keeps router host keys in a text file, trusted on first use. Lookup reads without the lock,
 * which works because a record replaces the file in one step. Check holds an exclusive lock from
 * its read to its write, so two callers cannot drop each other's lines. A recorded key is not
 * overwritten: a different one is refused until its line is removed.
 */
#include <fcntl.h>
#include <cerrno>
#include <utility>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::deploy {

namespace {

using platform::ssh::HostKey;

// Host names ignore case, so Router.LAN with port 22 becomes "[router.lan]:22". The brackets keep
// an IPv6 address's colons apart from the port.
std::string Entry(const std::string& host, int port) { return fmt::format("[{}]:{}", base::ToLower(host), port); }

// The key on the line for `entry`; malformed lines are skipped.
std::optional<HostKey> Find(std::string_view text, const std::string& entry) {
  for (const auto& line : base::Split(text, "\n")) {
    auto f = base::Fields(line);
    // The first complete line for the address wins, and fields after the third are ignored.
    if (f.size() < 3 || f[0] != entry) continue;
    return HostKey{f[1], f[2]};
  }
  return std::nullopt;
}

// An exclusive lock beside the file: the file itself is replaced by every
// record, so the lock lives on a companion that never is.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& path) {
    const std::string lock = path + ".lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(base::PathError("open", lock, errno));
    while (::flock(fd, LOCK_EX) < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(base::PathError("lock", lock, err));
    }
    return FileLock(fd);
  }
  // The moved-from object is left with -1, so the descriptor is closed once, and that close
  // releases the lock.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

Result<std::string> UserKnownHostsPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail("known host keys: $HOME is not defined");
  return base::JoinPath(base::JoinPath(*home, ".quillmesh"), "known_hosts");
}

Result<std::optional<HostKey>> KnownHostKeys::Lookup(const std::string& host, int port) const {
  auto text = base::ReadFile(path_);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return std::optional<HostKey>();
    return Fail(Wrapf(text.error(), "known host keys: {}", text.error()));
  }
  return Find(*text, Entry(host, port));
}

Status KnownHostKeys::Check(const std::string& host, int port, const HostKey& key) const {
  const std::string entry = Entry(host, port);
  // Must come before the lock, whose file is created in this folder.
  if (auto st = base::MkdirAll(base::DirName(path_), 0700); !st) {
    return Fail(Wrapf(st.error(), "known host keys: {}", st.error()));
  }
  auto lock = FileLock::Take(path_);
  if (!lock) return Fail(Wrapf(lock.error(), "known host keys: {}", lock.error()));
  // Read only once the lock is held, so a record just written by another holder is seen.
  auto text = base::ReadFile(path_);
  if (!text && text.error().Is(base::ErrNotExist)) text = std::string();
  if (!text) return Fail(Wrapf(text.error(), "known host keys: {}", text.error()));
  if (auto recorded = Find(*text, entry)) {
    if (recorded->type == key.type && recorded->base64 == key.base64) return Ok();
    return Failf("host key for {} changed: recorded {}, presented {} (remove its line from {} if the router was reset)",
                 platform::ssh::JoinHostPort(host, port), recorded->Fingerprint(), key.Fingerprint(), path_);
  }
  std::string updated = *text;
  // Without this, a last line lacking its newline would merge with the new record and spoil both.
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += fmt::format("{} {} {}\n", entry, key.type, key.base64);
  base::AtomicWrite opts;
  opts.mode = 0600;
  opts.unique_temp = true;
  if (auto st = base::WriteFileAtomic(path_, updated, opts); !st) {
    return Fail(Wrapf(st.error(), "known host keys: {}", st.error()));
  }
  return Ok();
}

}  // namespace qmesh::deploy
