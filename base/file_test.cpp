/*
 * Exercises the file helpers on the real file system, checking contents, permission bits, error
 * text and what stays behind after a failure. The fixture gives each FileTest case its own folder
 * under /tmp and deletes it afterwards, so cases share no state. Failures are provoked with
 * ordinary obstacles, such as a folder or a dangling link in the way. The TempDir and WriteAll
 * cases work without the fixture.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace qmesh::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmesh-file-test-XXXXXX";
    // mkdtemp fills in the X's in the buffer itself, so the template is a writable array and dir_
    // is copied from it after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file-type bits of st_mode: a regular file's 0100600 becomes 0600, which the tests
  // can compare directly.
  return st.st_mode & 07777;
}

TEST_F(FileTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  const std::string p = JoinPath(dir_, "f.json");
  ASSERT_TRUE(WriteFile(p, "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "new", {.mode = 0600}));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_FALSE(FileExists(p + ".tmp"));
  ASSERT_TRUE(WriteFileAtomic(p, "unique", {.mode = 0600, .unique_temp = true}));
  EXPECT_EQ(*ReadFile(p), "unique");
  // The unique name is not known here, so the entries are counted instead: one entry means no
  // temporary file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FileTest, FailedAtomicWriteKeepsTheOldFile) {
  const std::string p = JoinPath(dir_, "keep");
  ASSERT_TRUE(WriteFile(p, "precious", 0600));
  // A folder where the temporary file must go makes the write fail.
  ASSERT_EQ(::mkdir((p + ".tmp").c_str(), 0700), 0);
  AtomicStage stage = AtomicStage::kNone;
  EXPECT_FALSE(WriteFileAtomic(p, "lost", {.failed_stage = &stage}));
  EXPECT_EQ(stage, AtomicStage::kCreate);
  EXPECT_EQ(*ReadFile(p), "precious");
  // A folder in the target's place makes the rename fail.
  ASSERT_EQ(::rmdir((p + ".tmp").c_str()), 0);
  const std::string d = JoinPath(dir_, "dir");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(JoinPath(d, "x"), "x", 0600));
  EXPECT_FALSE(WriteFileAtomic(d, "lost", {.failed_stage = &stage}));
  EXPECT_EQ(stage, AtomicStage::kRename);
  EXPECT_FALSE(FileExists(d + ".tmp"));
  // stage still holds kRename from the failed call, so this success has to write kNone over it.
  EXPECT_TRUE(WriteFileAtomic(p, "ok", {.failed_stage = &stage}));
  EXPECT_EQ(stage, AtomicStage::kNone);
}

TEST_F(FileTest, WriteNewFileNeverReplacesOrFollowsLinks) {
  const std::string p = JoinPath(dir_, "new");
  ASSERT_TRUE(WriteNewFile(p, "first", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  auto again = WriteNewFile(p, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist));
  EXPECT_EQ(*ReadFile(p), "first");
  const std::string link = JoinPath(dir_, "link");
  // The link dangles, so a create that followed it would make elsewhere; its absence is checked
  // below.
  ASSERT_EQ(::symlink(JoinPath(dir_, "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(WriteNewFile(link, "x", 0600));
  EXPECT_FALSE(FileExists(JoinPath(dir_, "elsewhere")));
}

TEST_F(FileTest, ErrorsWrapSentinels) {
  auto r = ReadFile(JoinPath(dir_, "missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(r.error().message(), "open " + JoinPath(dir_, "missing") + ": no such file or directory");
  EXPECT_TRUE(RemoveIfExists(JoinPath(dir_, "missing")));
}

TEST_F(FileTest, WriteFileSetsModeOfExistingFile) {
  const std::string p = JoinPath(dir_, "secret");
  ASSERT_TRUE(WriteFile(p, "a", 0644));
  // open applies its mode only to a file it creates, so 0600 shows up here only if WriteFile sets
  // it separately.
  ASSERT_TRUE(WriteFile(p, "b", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
}

TEST_F(FileTest, MkdirAllAndPathParts) {
  const std::string p = JoinPath(dir_, "a/b/c");
  ASSERT_TRUE(MkdirAll(p, 0700));
  EXPECT_EQ(ModeOf(p), 0700u);
  EXPECT_EQ(DirName("/x/y/"), "/x");
  EXPECT_EQ(BaseName("/x/y"), "y");
  EXPECT_EQ(JoinPath("/x/", "/y"), "/x/y");
}

TEST(TempDir, MadeAndRemovedWithItsContent) {
  std::string kept;
  {
    TempDir t("qmesh-tempdir-test");
    ASSERT_FALSE(t.path().empty());
    kept = t.path();
    ASSERT_TRUE(MkdirAll(t / "a/b", 0700));
    ASSERT_TRUE(WriteFile(t / "a/b/f", "x", 0600));
  }
  EXPECT_FALSE(FileExists(kept));
}

}  // namespace
}  // namespace qmesh::base

namespace qmesh::base {
namespace {

TEST(WriteAll, WritesEverythingOrReportsWhy) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 3000 bytes fit in the pipe's buffer, so the write returns before this same thread starts
  // reading; a payload beyond its capacity would block.
  const std::string data(3000, 'w');
  ASSERT_TRUE(WriteAll(fds[1], data));
  std::string got(data.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    const ssize_t n = ::read(fds[0], got.data() + off, got.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, data);
  ::close(fds[0]);
  ::close(fds[1]);
  auto bad = WriteAll(-1, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Bad file descriptor");
}

}  // namespace
}  // namespace qmesh::base
