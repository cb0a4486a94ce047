/*
 * Keeps one log file open for appending and leaves the backups made by rotation to a background
 * thread. Write and Rotate work on the open file under mu; MillLoop, on the thread, deletes and
 * compresses backups and guards its flags with mill_mu. The two sides meet in RequestMill, which
 * sets a flag and wakes the thread, so a write does not wait for compression. The thread lists the
 * folder afresh on each pass instead of taking a queue of names, so leftovers of an earlier run
 * are handled too. Where both locks are needed, mu comes first.
 */
#include "client/internal/logging/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"

namespace qmesh::logging {

namespace {

constexpr std::string_view kGzExt = ".gz";

struct NameParts {
  std::string prefix;  // "daemon-"
  std::string ext;     // ".log"
};

// Splits the base name at its last dot: "daemon.log" gives "daemon-" and ".log", "noext" gives
// "noext-" and no extension. A dot in first place belongs to the name. BackupName and ListBackups
// both rely on this split, so a change here leaves existing backups unrecognised.
NameParts PartsOf(const std::string& filename) {
  const std::string base = base::BaseName(filename);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base + "-", ""};
  return {base.substr(0, dot) + "-", base.substr(dot)};
}

// Parses "2006-01-02T15-04-05.000" (UTC): RFC 3339 with hyphens in the time.
std::optional<base::SystemTime> ParseStamp(std::string_view s) {
  if (s.size() != 23 || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') return std::nullopt;
  std::string rfc(s);
  rfc[13] = ':';
  rfc[16] = ':';
  auto t = base::ParseRFC3339(rfc + "Z");
  if (!t) return std::nullopt;
  return *t;
}

struct Backup {
  std::string path;
  std::string name;
  base::SystemTime time;
};

// Finishes the compressed copy first and removes the source last, so a failure on the way leaves
// the source for a later pass. The whole file is held in memory meanwhile.
Status Gzip(const std::string& src, const std::string& dst) {
  // Only a regular file of our own folder, never through a link: the log
  // folder may be one that other users can add entries to.
  const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Fail(base::PathError("open", src, errno));
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Fail(Errorf("gzip: {} is not a regular file", src));
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  if (n < 0) return Fail(base::PathError("read", src, errno));
  const mode_t mode = st.st_mode & 0777;
  // A fresh file: never through whatever another user left under that name.
  ::unlink(dst.c_str());
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(base::PathError("open", dst, errno));
  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    ::close(fd);
    ::unlink(dst.c_str());
    return Fail("gzip: cannot start");
  }
  bool ok = true;
  for (size_t off = 0; off < data.size() && ok;) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - off, 1 << 20));
    ok = gzwrite(gz, data.data() + off, chunk) == static_cast<int>(chunk);
    off += chunk;
  }
  // gzclose writes out the last compressed data, so a full disk may show up first here. It also
  // closes fd, and therefore runs after a failed gzwrite too.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return Fail("gzip: write failed");
  }
  if (::unlink(src.c_str()) != 0) return Fail(base::PathError("remove", src, errno));
  return Ok();
}

// A regular file of ours with no second name (a planted hard link would
// have two).
bool Ours(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

// Opens first and checks the open descriptor afterwards, so the check is about the very file that
// is returned. An existing file keeps its permission bits; `mode`, less the umask, applies on
// creation.
int OpenLogForAppend(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), kOpenFlags | O_CREAT, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !Ours(st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct RotatingWriter::Impl {
  RotateOptions opts;
  std::mutex mu;  // the file
  // -1 until the first write and after a failed rotation; the next Write then opens the file
  // again.
  int fd = -1;
  int64_t size = 0;

  // Background mill.
  std::mutex mill_mu;
  std::condition_variable mill_cv;
  // A flag, not a count: requests that pile up during a pass become one further pass.
  bool mill_pending = false;
  bool mill_running = false;
  bool stopping = false;
  std::thread mill_thread;

  // The log folder may be one where other users can add entries, so the
  // file is only ever a regular file of ours; a link, a FIFO or another
  // user's file in its place is moved aside.
  Status OpenNew() {
    QM_CHECK(base::MkdirAll(base::DirName(opts.filename), 0755));
    mode_t mode = opts.mode;
    // Three tries at most: attempts 0 and 1 may clear a name that was taken in between and go
    // round again, attempt 2 returns the error.
    for (int attempt = 0;; attempt++) {
      struct stat st{};
      // lstat and rename act on a link itself, so its target is neither judged nor moved. The
      // permission bits carry over from a file that passes Ours; otherwise opts.mode stands.
      if (::lstat(opts.filename.c_str(), &st) == 0) {
        if (Ours(st)) mode = st.st_mode & 0777;
        const std::string backup = BackupName(opts.filename, opts.clock());
        if (::rename(opts.filename.c_str(), backup.c_str()) != 0) {
          return Fail(Errorf("can't rename log file: {}", base::PathError("rename", opts.filename, errno)));
        }
      }
      const int nfd = ::open(opts.filename.c_str(), kOpenFlags | O_CREAT | O_EXCL, mode);
      if (nfd >= 0) {
        fd = nfd;
        size = 0;
        return Ok();
      }
      // Something took the name between the move and the create (or the
      // move found a second name of the backup's file and did nothing): it
      // is not ours, so it goes.
      if (errno != EEXIST || attempt == 2)
        return Fail(Errorf("can't open new logfile: {}", base::PathError("open", opts.filename, errno)));
      ::unlink(opts.filename.c_str());
    }
  }

  // Used by Write when no file is open. The mill is asked for first, so old backups are pruned at
  // startup even if no rotation follows.
  Status OpenExistingOrNew(size_t write_len) {
    RequestMill();
    const int nfd = ::open(opts.filename.c_str(), kOpenFlags);
    if (nfd < 0) return OpenNew();  // missing, or not a file we can use: set aside
    struct stat st{};
    if (::fstat(nfd, &st) != 0 || !Ours(st)) {
      ::close(nfd);
      return OpenNew();
    }
    // Reaching the limit exactly already rotates here: with a limit of 100, a file of 95 bytes and
    // a write of 10 give a new file, and so do 90 and 10.
    if (st.st_size + static_cast<int64_t>(write_len) >= opts.max_bytes) {
      ::close(nfd);
      return RotateLocked();
    }
    fd = nfd;
    size = st.st_size;
    return Ok();
  }

  // Needs mu held. fd is reset before OpenNew, so after a failure there no write goes to a closed
  // descriptor.
  Status RotateLocked() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    QM_CHECK(OpenNew());
    RequestMill();
    return Ok();
  }

  void RequestMill() {
    std::lock_guard lk(mill_mu);
    mill_pending = true;
    mill_cv.notify_all();
  }

  void MillLoop() {
    std::unique_lock lk(mill_mu);
    while (true) {
      mill_cv.wait(lk, [&] { return mill_pending || stopping; });
      // A pending request wins over stopping, so the destructor's join waits for one last pass.
      if (!mill_pending && stopping) return;
      mill_pending = false;
      mill_running = true;
      // RequestMill is called with mu held; keeping mill_mu during the pass would stall writes
      // until compression is done.
      lk.unlock();
      MillOnce();
      lk.lock();
      mill_running = false;
      mill_cv.notify_all();
    }
  }

  std::vector<Backup> ListBackups() {
    std::vector<Backup> out;
    const std::string dir = base::DirName(opts.filename);
    const NameParts parts = PartsOf(opts.filename);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!name.starts_with(parts.prefix)) continue;
      std::string_view rest = std::string_view(name).substr(parts.prefix.size());
      if (rest.ends_with(kGzExt)) rest.remove_suffix(kGzExt.size());
      if (!rest.ends_with(parts.ext)) continue;
      rest.remove_suffix(parts.ext.size());
      auto t = ParseStamp(rest);
      if (!t) continue;
      out.push_back({base::JoinPath(dir, name), name, *t});
    }
    ::closedir(d);
    // Newest first, because MillOnce keeps the head of this list when it prunes by count.
    std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.time > b.time; });
    return out;
  }

  void MillOnce() {
    std::vector<Backup> files = ListBackups();
    std::vector<Backup> remove;
    if (opts.max_backups > 0 && static_cast<size_t>(opts.max_backups) < files.size()) {
      // A backup and its compressed copy count as one.
      std::vector<std::string> kept;
      std::vector<Backup> remaining;
      for (auto& f : files) {
        std::string key = f.name;
        if (key.ends_with(kGzExt)) key.resize(key.size() - kGzExt.size());
        // With max_backups 2 and three backups of different times, kept reaches 3 at the oldest,
        // and that one goes to remove.
        if (std::find(kept.begin(), kept.end(), key) == kept.end()) kept.push_back(key);
        (kept.size() > static_cast<size_t>(opts.max_backups) ? remove : remaining).push_back(f);
      }
      files = std::move(remaining);
    }
    if (opts.max_age.count() > 0) {
      const auto cutoff = opts.clock() - opts.max_age;
      std::vector<Backup> remaining;
      for (auto& f : files) (f.time < cutoff ? remove : remaining).push_back(f);
      files = std::move(remaining);
    }
    for (const auto& f : remove) ::unlink(f.path.c_str());
    if (opts.compress) {
      for (const auto& f : files) {
        // Left uncompressed, tried again next rotation.
        if (!f.name.ends_with(kGzExt)) (void)Gzip(f.path, f.path + std::string(kGzExt));
      }
    }
  }
};

// opts is filled in before the thread starts, since MillOnce reads it without a lock.
RotatingWriter::RotatingWriter(RotateOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  Impl* impl = impl_.get();
  impl->mill_thread = std::thread([impl] { impl->MillLoop(); });
}

RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard lk(impl_->mill_mu);
    impl_->stopping = true;
    impl_->mill_cv.notify_all();
  }
  impl_->mill_thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::string RotatingWriter::BackupName(const std::string& filename, base::SystemTime t) {
  const NameParts parts = PartsOf(filename);
  // 1714555800123 ms splits into 1714555800 s and a rest of 123, which gives
  // "2024-05-01T09-30-00.123". ParseStamp reads this layout back, so the two must change together.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::JoinPath(base::DirName(filename),
                        fmt::format("{}{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", parts.prefix, tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000,
                                    parts.ext));
}

Status RotatingWriter::Write(std::string_view data) {
  std::lock_guard lk(impl_->mu);
  const auto len = static_cast<int64_t>(data.size());
  // Even an empty file could not hold this, so rotating would not help.
  if (len > impl_->opts.max_bytes) {
    return Failf("write length {} exceeds maximum file size {}", len, impl_->opts.max_bytes);
  }
  if (impl_->fd < 0) {
    QM_CHECK(impl_->OpenExistingOrNew(data.size()));
  } else if (impl_->size + len > impl_->opts.max_bytes) {
    QM_CHECK(impl_->RotateLocked());
  }
  while (!data.empty()) {
    // write may take part of the data; the loop goes on with the rest. size grows by what was
    // really written, so it stays right when a later round fails.
    const ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(base::PathError("write", impl_->opts.filename, n < 0 ? errno : EIO));
    impl_->size += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status RotatingWriter::Rotate() {
  std::lock_guard lk(impl_->mu);
  return impl_->RotateLocked();
}

void RotatingWriter::WaitIdle() {
  std::unique_lock lk(impl_->mill_mu);
  // MillLoop clears mill_pending and sets mill_running under one hold of mill_mu, so no moment
  // between them looks idle.
  impl_->mill_cv.wait(lk, [&] { return !impl_->mill_pending && !impl_->mill_running; });
}

}  // namespace qmesh::logging
