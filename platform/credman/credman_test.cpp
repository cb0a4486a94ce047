/*
 * Takes one entry through its life in a temporary folder: missing, planted, read back, deleted and
 * missing again.
 */
#include "platform/credman/credman.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace qmesh::platform::credman {
namespace {

TEST(Credman, ReadsAndDeletesPlantedEntries) {
  base::TempDir tmp("qmesh-credman-test");
  const std::string dir = tmp / "state";

  // The state folder does not exist yet, and that too must read as a missing entry.
  auto missing = Read(dir, "com.quillmesh.qmesh:a1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // Target names may hold any character; they never become path parts.
  const std::string target = "com.quillmesh.qmesh:../../etc/x";
  ASSERT_TRUE(Plant(dir, target, "c2VjcmV0"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*Read(dir, target), "c2VjcmV0");
  EXPECT_FALSE(Read(dir, "com.quillmesh.qmesh:other"));
  EXPECT_TRUE(Delete(dir, target));
  // The first delete left the folder in place, so this answer comes from the missing file.
  EXPECT_TRUE(Delete(dir, target).error().Is(ErrNotFound));
  EXPECT_FALSE(Read(dir, target));
}

}  // namespace
}  // namespace qmesh::platform::credman
