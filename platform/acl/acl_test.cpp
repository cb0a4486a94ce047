/*
 * Tests the parsing of SDDL texts, the mapping of lists to mode bits, and the calls that put those
 * bits on real files. The parser and mapping tests touch no files; the fixture gives the others a
 * temporary directory. Where a file or link already exists, the tests also check what must stay
 * unchanged, such as its mode or content.
 */
#include "platform/acl/acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"

namespace qmesh::platform::acl {
namespace {

mode_t ModeOfPath(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Sddl, ParsesTheListsTheClientUses) {
  auto sd = ParseSDDL("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  ASSERT_TRUE(sd);
  EXPECT_TRUE(sd->has_dacl);
  EXPECT_TRUE(sd->dacl_protected);
  ASSERT_EQ(sd->dacl.size(), 3u);
  EXPECT_EQ(sd->dacl[2].trustee, "BU");
  EXPECT_EQ(sd->dacl[2].mask, 0x1200a9u);
  EXPECT_EQ(sd->dacl[0].flags, kObjectInherit | kContainerInherit);
  // Nothing separates the parts: the owner "SY" ends where "G:" begins, and the group where "D:"
  // begins.
  auto owner = ParseSDDL("O:SYG:SYD:P(A;;FA;;;SY)");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->dacl.size(), 1u);
  // A list that is present and protected but has no entries, unlike "O:SY" below, which has no
  // list at all.
  auto empty = ParseSDDL("O:BAD:PS:");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_dacl);
  EXPECT_TRUE(empty->dacl_protected);
  EXPECT_TRUE(empty->dacl.empty());
  auto none = ParseSDDL("O:SY");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_dacl);
  // The bad texts break different things: a missing bracket, an unknown entry type, an unknown
  // flag, no structure at all, and an unknown right.
  for (const char* bad : {"D:PAI(A;;FA;;;SY", "D:PAI(X;;FA;;;SY)", "D:PAI(A;QQ;FA;;;SY)", "junk", "D:PAI(A;;ZZ;;;SY)"}) {
    auto r = ParseSDDL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidParameter));
  }
}

TEST(Sddl, ListsBecomeModes) {
  // The SYSTEM-only list gives 0700 on a folder but 0600 on a file, since only folders get the
  // execute bits here. In the last case full access for WD would give group and others read and
  // write; the deny entry takes write away again, leaving 0644.
  struct Case {
    const char* sddl;
    bool dir;
    mode_t mode;
  } cases[] = {
      {"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true, 0755},
      {"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)(A;;0x100023;;;AU)", true, 01777},
      {"D:PAI(A;OICI;FA;;;SY)", true, 0700},
      {"D:PAI(A;;FA;;;SY)", false, 0600},
      {"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)", false, 0644},
      {"D:P(A;;FA;;;SY)(A;;FA;;;WD)(D;;FW;;;WD)", false, 0644},
  };
  for (const auto& c : cases) {
    auto sd = ParseSDDL(c.sddl);
    ASSERT_TRUE(sd) << c.sddl;
    EXPECT_EQ(ModeOf(sd->dacl, c.dir), c.mode) << c.sddl;
  }
}

class AclFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  base::TempDir tmp_{"qmesh-acl-test"};
  const std::string dir_ = tmp_.path();
};

TEST_F(AclFiles, CreateNewCarriesTheListAndRefusesAnExistingFile) {
  const auto sd = *ParseSDDL("D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
  const std::string p = dir_ + "/token";
  // This umask would cut 0644 down to 0600, so the 0644 expected below shows that the mode is set
  // again after the open.
  const mode_t old_umask = ::umask(0077);
  auto f = CreateFile(p, sd, Disposition::kCreateNew);
  ::umask(old_umask);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("abc"));
  ASSERT_TRUE(f->Close());
  EXPECT_EQ(ModeOfPath(p), 0644u);
  auto again = CreateFile(p, sd, Disposition::kCreateNew);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrFileExists));
  // Create-always truncates an existing file and leaves its mode.
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // The file now has 0640 while the list stands for 0644, so a list applied by mistake would show.
  auto always = CreateFile(p, sd, Disposition::kCreateAlways);
  ASSERT_TRUE(always);
  ASSERT_TRUE(always->Close());
  EXPECT_EQ(*base::ReadFile(p), "");
  EXPECT_EQ(ModeOfPath(p), 0640u);
}

TEST_F(AclFiles, LinksAreNeverFollowed) {
  const std::string target = dir_ + "/target";
  ASSERT_TRUE(base::WriteFile(target, "keep", 0644));
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto sd = *ParseSDDL("D:PAI(A;;FA;;;SY)");
  // The first open finds the name taken, and the second refuses the link.
  EXPECT_FALSE(CreateFile(link, sd, Disposition::kCreateAlways));
  auto set = SetProtectedDACL(link, sd.dacl);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Is(ErrAccessDenied));
  // The list would have made this 0600, and create-always would have emptied the file, so both
  // checks would notice a followed link.
  EXPECT_EQ(ModeOfPath(target), 0644u);
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

TEST_F(AclFiles, SetProtectedDaclAndMove) {
  const auto root = *ParseSDDL("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  ASSERT_TRUE(SetProtectedDACL(dir_, root.dacl));
  EXPECT_EQ(ModeOfPath(dir_), 0755u);
  // The path has to exist; nothing is created for it.
  EXPECT_FALSE(SetProtectedDACL(dir_ + "/missing", root.dacl));
  ASSERT_TRUE(base::WriteFile(dir_ + "/a", "new", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/b", "old", 0600));
  // b already exists with other content, so this covers the replacing move and not just a plain
  // rename.
  ASSERT_TRUE(MoveFileReplace(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(*base::ReadFile(dir_ + "/b"), "new");
  EXPECT_FALSE(base::FileExists(dir_ + "/a"));
  // Built with an explicit length so that the NUL is part of the path.
  EXPECT_FALSE(EncodePath(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace qmesh::platform::acl
