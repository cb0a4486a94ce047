/*
 * Checks where logs go, what each set-up writes and how Stop ends it, using real files in a
 * temporary folder. The logger, its sink, the environment and descriptor 2 belong to the whole
 * process, so the tests change them through scoped objects or put them back by hand. A CapturedLog
 * is declared before a set-up that succeeds in installing a sink, so that the earlier sink returns
 * when the test ends.
 */
#include "client/internal/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "base/hooks.h"
#include "base/log.h"
#include "base/time.h"

namespace qmesh::logging {
namespace {

class LoggingTest : public ::testing::Test {
 protected:
  // With an empty path, dir_ + "/logs" would name a folder at the root of the file system.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  base::TempDir tmp_{"qmesh-logging-test"};
  // Initialised from tmp_, so it has to stay declared after it.
  const std::string dir_ = tmp_.path();
};

// Starts with the last fallback and adds one stronger variable at a time while the weaker ones
// stay set, so each step shows that the newcomer wins.
TEST_F(LoggingTest, LogFolderPrecedence) {
  base::ScopedEnv a("QMESH_LOG_DIR", std::nullopt), b("PROGRAMDATA", std::nullopt), c("LOCALAPPDATA", std::nullopt),
      d("HOME", "/home/u");
  EXPECT_EQ(LogDir()->dir, "/home/u/AppData/Local/Quillmesh/Logs");
  EXPECT_EQ(LogDir()->source, "default (windows)");
  {
    base::ScopedEnv local("LOCALAPPDATA", "/la");
    EXPECT_EQ(LogDir()->dir, "/la/Quillmesh/Logs");
    base::ScopedEnv pd("PROGRAMDATA", "/pd");
    EXPECT_EQ(LogDir()->dir, "/pd/Quillmesh/Logs");
    base::ScopedEnv over("QMESH_LOG_DIR", "/custom/logs");
    EXPECT_EQ(LogDir()->dir, "/custom/logs");
    EXPECT_EQ(LogDir()->source, "QMESH_LOG_DIR");
    EXPECT_EQ(*logDir(), "/custom/logs");
  }
  base::ScopedEnv nohome("HOME", std::nullopt);
  auto r = LogDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "$HOME is not defined");
  // Fails while resolving the path, before any sink is installed, which is why this test needs no
  // CapturedLog.
  EXPECT_FALSE(SetupDaemon());
}

TEST_F(LoggingTest, ServiceLogGoesToItsFileInTheLineFormat) {
  base::ScopedEnv over("QMESH_LOG_DIR", dir_ + "/logs");
  LoggerSetup quiet{.stderrWritable = [] { return false; }};
  base::CapturedLog restore;  // puts the previous sink back afterwards
  auto path = quiet.Daemon();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir_ + "/logs/daemon.log");
  base::Logf("[service] started");
  ASSERT_NE(currentRotator(), nullptr);
  // Read without any wait: a line has to be in the file by the time Logf returns.
  const std::string text = *base::ReadFile(*path);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[[a-z-]+\] [^\n]*\n)");
  const std::regex whole("(" + std::string(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[[a-z-]+\] [^\n]*\n)") +
                         ")+");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
  EXPECT_NE(text.find("[logging] log directory: " + dir_ + "/logs (source: QMESH_LOG_DIR)\n"), std::string::npos);
  EXPECT_NE(text.find("[logging] writing to " + *path + " (10MB rotation x 5 backups, gzip)\n"), std::string::npos);
  EXPECT_NE(text.find("[service] started\n"), std::string::npos);
  // The prefix is 10 characters of date, a space, 15 of time with microseconds and a space: 10 + 1
  // + 15 + 1 = 27. The first "[logging]" at 27 therefore belongs to the first line.
  EXPECT_EQ(text.find("[logging]"), 27u);  // the first line names the source
}

// Linux lists one entry per live thread of the process in this folder.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Stop closes the file and joins the writer's thread at once; later lines
// go elsewhere.
TEST_F(LoggingTest, StopClosesTheFileAndJoinsItsThread) {
  base::ScopedEnv over("QMESH_LOG_DIR", dir_ + "/logs");
  LoggerSetup quiet{.stderrWritable = [] { return false; }};
  base::CapturedLog restore;
  Stop();  // the writer an earlier test left
  // Taken after the Stop above, as an earlier writer's thread would otherwise be counted in and
  // then vanish when replaced.
  const size_t before = threadCount();
  auto path = quiet.CLI();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(threadCount(), before + 1);
  base::Logf("[cli] before stop");
  Stop();
  EXPECT_EQ(currentRotator(), nullptr);
  // Compared at once, with no retry, so it holds only if Stop has joined the thread before
  // returning.
  EXPECT_EQ(threadCount(), before);
  base::Logf("[cli] after stop");
  const std::string text = *base::ReadFile(*path);
  EXPECT_NE(text.find("[cli] before stop\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("after stop"), std::string::npos) << text;
  Stop();  // a second time is nothing
}

TEST_F(LoggingTest, StandardErrorGetsEachLineAfterTheFile) {
  base::ScopedEnv over("QMESH_LOG_DIR", dir_);
  const std::string err_file = dir_ + "/stderr.txt";
  // Standard error is redirected at the descriptor because the Setup functions use the real
  // StderrTakesWrites and write straight to 2. The saved copy restores it before the results are
  // checked.
  const int saved = ::dup(2);
  const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  {
    base::CapturedLog restore;
    EXPECT_TRUE(StderrTakesWrites());
    ASSERT_TRUE(SetupTray());
    base::Logf("[tray] both");
    // Replaces the tray's sink, so the next line reaches cli.log alone although descriptor 2 is
    // still writable.
    ASSERT_TRUE(SetupCLI());
    base::Logf("[cli] file only");
  }
  ::dup2(saved, 2);
  ::close(saved);
  const std::string err = *base::ReadFile(err_file);
  EXPECT_NE(err.find("[tray] both\n"), std::string::npos);
  EXPECT_EQ(err.find("file only"), std::string::npos);
  EXPECT_NE(base::ReadFile(dir_ + "/tray.log")->find("[tray] both\n"), std::string::npos);
  const std::string cli = *base::ReadFile(dir_ + "/cli.log");
  EXPECT_NE(cli.find("[cli] writing to " + dir_ + "/cli.log (5MB rotation x 3 backups, gzip)\n"), std::string::npos);
  EXPECT_NE(cli.find("[cli] file only\n"), std::string::npos);
  // The link handler appends to the same file with 0644: so it is made.
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/cli.log").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask trims the requested mode: 022 leaves 0644 as it is, while 077 would leave 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat((dir_ + "/tray.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, LocalAppDataWithoutProgramData) {
  base::ScopedEnv a("QMESH_LOG_DIR", std::nullopt), b("PROGRAMDATA", std::nullopt), c("LOCALAPPDATA", dir_);
  auto p = resolveLogPath("daemon.log");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir_ + "/Quillmesh/Logs/daemon.log");
  // Neither Quillmesh nor Logs existed in the fresh folder, so this shows that the parents are
  // made too.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/Quillmesh/Logs"));
}

TEST_F(LoggingTest, SetupUsesTheConfiguredLimits) {
  base::ScopedEnv over("QMESH_LOG_DIR", dir_);
  RotateOptions seen;
  LoggerSetup setup{.stderrWritable = [] { return false; },
                    .adjustRotateOptions = [&](RotateOptions& o) {
                      // Copied before the limits are changed, so `seen` holds the defaults of the
                      // latest set-up: first the CLI's, then the daemon's.
                      seen = o;
                      o.max_bytes = 300;
                      // A clock that moves on by a second at each reading.
                      auto t = std::make_shared<std::atomic<int64_t>>(
                          base::UnixSeconds(std::chrono::system_clock::now()));
                      // The counter sits behind a shared pointer, so copies of the clock advance
                      // the same one and no two readings give the same second.
                      o.clock = [t] { return std::chrono::system_clock::from_time_t(++*t); };
                    }};
  base::CapturedLog restore;
  ASSERT_TRUE(setup.CLI());
  EXPECT_EQ(seen.max_bytes, 5 * 1024 * 1024);
  EXPECT_EQ(seen.max_backups, 3);
  EXPECT_EQ(seen.max_age, std::chrono::hours(24 * 30));
  EXPECT_TRUE(seen.compress);
  ASSERT_TRUE(setup.Daemon());
  EXPECT_EQ(seen.max_bytes, 10 * 1024 * 1024);
  EXPECT_EQ(seen.max_backups, 5);
  // Each line takes 27 characters of prefix and 17 or 18 of text with its line break, so the
  // twenty come to 890 bytes. With the two set-up lines on top, a 300-byte limit is passed several
  // times.
  for (int i = 0; i < 20; ++i) base::Logf("[service] line {}", i);
  // Lets the writer's background work end first, so that the folder does not change while it is
  // being counted.
  currentRotator()->WaitIdle();
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    // The hyphen leaves out the live daemon.log, and the name leaves out the CLI's files.
    if (e.path().filename().string().starts_with("daemon-")) ++backups;
  }
  EXPECT_GE(backups, 3);
  EXPECT_LE(backups, 5);
}

}  // namespace
}  // namespace qmesh::logging
