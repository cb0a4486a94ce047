/*
 * Runs the writer on real files in a temporary folder, with a limit of 100 bytes and a clock that
 * the fixture keeps in now_. The clock stands still unless a test moves it, so the names of
 * backups can be spelled out in full. Compression and pruning happen on the writer's own thread,
 * hence the WaitIdle calls before backups are looked at. Some tests put links, pipes and the like
 * under the name of the log or of a backup and check that nothing is written through them.
 */
#include "client/internal/logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"
#include "base/temp_dir.h"
#include "base/time.h"

namespace qmesh::logging {
namespace {

using namespace std::chrono_literals;

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Reading the mask means setting it, hence the zero and the second call. A file created in between
// would get no mask, so call this while the writer's thread is idle.
unsigned Umask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    now_ = base::ParseRFC3339("2024-05-01T09:30:00.123Z")->time_since_epoch().count();
  }
  RotateOptions Options(int backups = 5) {
    RotateOptions o;
    o.filename = dir_ + "/daemon.log";
    o.max_bytes = 100;
    o.max_backups = backups;
    o.max_age = 24h * 30;
    o.compress = true;
    // Reads now_ at each call, so moving now_ changes the stamp of the next rotation. The lambda
    // holds `this`, so a writer must not outlive the fixture.
    o.clock = [this] { return base::SystemTime(base::SystemTime::duration(now_.load())); };
    return o;
  }
  std::set<std::string> Files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  base::TempDir tmp_{"qmesh-rotate-test"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
  // Read by the writer and its background pruning.
  std::atomic<base::SystemTime::rep> now_{0};
};

TEST(BackupName, UtcTimeWithMilliseconds) {
  const auto t = *base::ParseRFC3339("2024-05-01T09:30:00.123Z");
  EXPECT_EQ(RotatingWriter::BackupName("/l/daemon.log", t), "/l/daemon-2024-05-01T09-30-00.123.log");
  EXPECT_EQ(RotatingWriter::BackupName("/l/noext", t), "/l/noext-2024-05-01T09-30-00.123");
}

TEST_F(RotatingWriterTest, AWriteThatWouldNotFitRotatesAndCompresses) {
  RotatingWriter w(Options());
  // 60 + 60 is past 100, so the second write rotates; the later 60 + 40 is exactly 100 and stays
  // in the same file.
  const std::string first(60, 'a'), second(60, 'b');
  ASSERT_TRUE(w.Write(first));
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log"}));
  ASSERT_TRUE(w.Write(second));
  w.WaitIdle();
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon-2024-05-01T09-30-00.123.log.gz"}));
  EXPECT_EQ(*base::ReadFile(dir_ + "/daemon.log"), second);
  EXPECT_EQ(Gunzip(dir_ + "/daemon-2024-05-01T09-30-00.123.log.gz"), first);
  // Exactly at the limit still fits.
  ASSERT_TRUE(w.Write(std::string(40, 'c')));
  EXPECT_EQ(base::ReadFile(dir_ + "/daemon.log")->size(), 100u);
  auto too_long = w.Write(std::string(101, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "write length 101 exceeds maximum file size 100");
}

TEST_F(RotatingWriterTest, OnlyTheNewestBackupsAreKept) {
  RotatingWriter w(Options(5));
  // The first write opens the file at second 00. Each of the six after it finds 80 + 80 over the
  // limit and rotates, which stamps the backups 01 to 06.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(w.Write(std::string(80, static_cast<char>('a' + i))));
    now_ += std::chrono::duration_cast<base::SystemTime::duration>(1s).count();
  }
  w.WaitIdle();
  // Seven files written: six rotations, five backups left, all compressed.
  const auto files = Files();
  EXPECT_EQ(files.size(), 6u);
  EXPECT_TRUE(files.count("daemon.log"));
  EXPECT_FALSE(files.count("daemon-2024-05-01T09-30-01.123.log.gz"));  // the oldest went
  for (int s = 2; s <= 6; ++s) {
    EXPECT_TRUE(files.count(fmt::format("daemon-2024-05-01T09-30-0{}.123.log.gz", s))) << s;
  }
  // A backup bears the time of its rotation, not of its content: the write of 'g' at second 06
  // moved aside the 'f' written at 05.
  EXPECT_EQ(Gunzip(dir_ + "/daemon-2024-05-01T09-30-06.123.log.gz"), std::string(80, 'f'));
}

TEST_F(RotatingWriterTest, BackupsPastTheMaximumAgeGo) {
  // The cutoff lies 30 days before the clock, at 2024-04-01T09:30: the March backup falls before
  // it, the April one after. The other two are not backups of daemon.log, one for want of a stamp,
  // the other by its prefix.
  ASSERT_TRUE(base::WriteFile(dir_ + "/daemon-2024-03-01T00-00-00.000.log.gz", "old", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/daemon-2024-04-20T00-00-00.000.log.gz", "recent", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/daemon-notastamp.log", "other", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/tray-2024-03-01T00-00-00.000.log", "another log", 0600));
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("line\n"));  // opening mills
  w.WaitIdle();
  EXPECT_EQ(Files(), (std::set<std::string>{"daemon.log", "daemon-2024-04-20T00-00-00.000.log.gz",
                                            "daemon-notastamp.log", "tray-2024-03-01T00-00-00.000.log"}));
}

TEST_F(RotatingWriterTest, AnExistingFileIsAppendedToOrRotatedWhenFull) {
  ASSERT_TRUE(base::WriteFile(dir_ + "/daemon.log", "earlier\n", 0640));
  {
    // The inner scope destroys this writer, so its file is closed before the next step overwrites
    // it.
    RotatingWriter w(Options());
    ASSERT_TRUE(w.Write("later\n"));
  }
  EXPECT_EQ(*base::ReadFile(dir_ + "/daemon.log"), "earlier\nlater\n");
  // 95 + 10 is past 100, so the new writer rotates on opening, before it has written anything
  // itself. 0640 differs from the default 0600, so the check below shows that the bits come from
  // the old file.
  ASSERT_TRUE(base::WriteFile(dir_ + "/daemon.log", std::string(95, 'z'), 0640));
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("0123456789"));
  w.WaitIdle();
  EXPECT_EQ(*base::ReadFile(dir_ + "/daemon.log"), "0123456789");
  EXPECT_EQ(Gunzip(dir_ + "/daemon-2024-05-01T09-30-00.123.log.gz"), std::string(95, 'z'));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file keeps the old one's mode
}

TEST_F(RotatingWriterTest, BackupLinksAreNeverFollowed) {
  const std::string secret = dir_ + "/secret";
  ASSERT_TRUE(base::WriteFile(secret, "private", 0600));
  const std::string planted = dir_ + "/daemon-2024-05-01T09-00-00.000.log";
  // The name parses as a backup within the age limit, so the mill passes it to Gzip, whose
  // O_NOFOLLOW open refuses the link.
  ASSERT_EQ(::symlink(secret.c_str(), planted.c_str()), 0);
  RotatingWriter w(Options());
  ASSERT_TRUE(w.Write("x\n"));
  w.WaitIdle();
  EXPECT_FALSE(base::FileExists(planted + ".gz"));
  EXPECT_EQ(*base::ReadFile(secret), "private");
}

// What another user may leave as the log file's name in a folder where all
// may create entries: the writer never writes through it, never blocks on
// it, and starts a fresh file of its own mode beside it.
TEST_F(RotatingWriterTest, AnythingButOurOwnRegularFileIsMovedAside) {
  const std::string log = dir_ + "/daemon.log", secret = dir_ + "/secret";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Open just during a round of the case that needs a reader, otherwise -1.
  int fifo_reader = -1;
  const Case cases[] = {
      {"symlink to a file", [&] { ASSERT_EQ(::symlink(secret.c_str(), log.c_str()), 0); }},
      {"dangling symlink", [&] { ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), log.c_str()), 0); }},
      {"fifo without a reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"fifo with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
         fifo_reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(fifo_reader, 0);
       }},
      {"hard link to a file", [&] { ASSERT_EQ(::link(secret.c_str(), log.c_str()), 0); }},
      {"another user's file",
       [&] {
         ASSERT_TRUE(base::WriteFile(log, "planted\n", 0666));
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }
       }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(log.c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;  // cannot give a file away
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(base::WriteFile(secret, "private", 0600));
    c.plant();
    // In the second round the first backup is still there and the clock has not moved, so the
    // backup name is taken. In the hard link case both names then mean the same file: rename does
    // nothing, the create fails with EEXIST, and OpenNew unlinks the log name and tries again.
    for (const unsigned mode : {0600u, 0644u}) {
      RotateOptions o = Options();
      o.compress = false;
      o.mode = mode;
      if (mode == 0644u) {
        // A rotation after the plant (the name is taken again in between).
        std::filesystem::remove(log);
        c.plant();
      }
      RotatingWriter w(o);
      ASSERT_TRUE(w.Write("line\n"));
      w.WaitIdle();
      struct stat st{};
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, mode & ~Umask());
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(*base::ReadFile(log), "line\n");
      EXPECT_EQ(*base::ReadFile(secret), "private");
      if (fifo_reader >= 0) {
        char buf[16];
        // An empty pipe without a writer reads as 0, end of file. A writer still holding it open
        // would give -1, and data a positive count.
        EXPECT_EQ(::read(fifo_reader, buf, sizeof buf), 0) << "nothing went into the pipe";
        ::close(fifo_reader);
        fifo_reader = -1;
      }
      std::filesystem::remove(log);
    }
  }
}

TEST(OpenLogForAppend, UsesOnlyARegularFileOfOurs) {
  base::TempDir tmp("qmesh-append-test");
  const std::string path = tmp.path() + "/cli.log";
  const int fd = OpenLogForAppend(path, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~Umask());
  ASSERT_TRUE(base::WriteFile(tmp.path() + "/target", "x", 0600));
  // The old entry has to go first, since symlink and mkfifo fail on a name that exists.
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink((tmp.path() + "/target").c_str(), path.c_str()), 0);
  EXPECT_EQ(OpenLogForAppend(path, 0644), -1);
  std::filesystem::remove(path);
  // The pipe has no reader, so a blocking open for writing would hang the test; O_NONBLOCK makes
  // it fail at once.
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  EXPECT_EQ(OpenLogForAppend(path, 0644), -1);
}

}  // namespace
}  // namespace qmesh::logging
