#include "platform/credman/credman.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/hooks.h"
#include "base/temp_dir.h"

namespace qmesh::platform::credman {
namespace {

TEST(Credman, ReadsAndDeletesPlantedEntries) {
  base::TempDir tmp("qmesh-credman-test");
  const std::string dir = tmp / "state";
  base::ScopedOverride o(state_dir, dir);

  auto missing = Read("com.quillmesh.qmesh:a1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));

  // Target names may hold any character; they never become path parts.
  const std::string target = "com.quillmesh.qmesh:../../etc/x";
  ASSERT_TRUE(Plant(target, "c2VjcmV0"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*Read(target), "c2VjcmV0");
  EXPECT_FALSE(Read("com.quillmesh.qmesh:other"));
  EXPECT_TRUE(Delete(target));
  EXPECT_TRUE(Delete(target).error().Is(ErrNotFound));
  EXPECT_FALSE(Read(target));
}

}  // namespace
}  // namespace qmesh::platform::credman
