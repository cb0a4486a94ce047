/*
 * Tests name and SID parsing without files, then the folder check and the access list against real
 * files in a temporary folder. The access list test needs a filesystem that supports POSIX access
 * lists, and the foreign-owner case runs only as root.
 */
#include "platform/objns/objns.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"

namespace qmesh::platform::objns {
namespace {

TEST(ObjnsTest, UidOfSid) {
  const struct {
    const char* sid;
    std::optional<uid_t> uid;
  } cases[] = {
      {"S-1-5-18", 0},         {"S-1-5-32-544", 0},         {"S-1-5-21-0-0-0-65534", 65534},
      {"S-1-5-21-0-0-0-", {}}, {"S-1-5-21-0-0-0-12x", {}},  {"S-1-5-21-1-2-3-1000", {}},
      {"", {}},                {"S-1-5-21-0-0-0-99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UidOfSid(c.sid), c.uid) << c.sid;
}

TEST(ObjnsTest, LeafNames) {
  EXPECT_TRUE(ValidLeaf("QMeshScreen-1-abcdef12", 80));
  for (const char* bad : {"", ".", "..", "a/b", "x/../y"}) EXPECT_FALSE(ValidLeaf(bad, 80)) << bad;
  EXPECT_FALSE(ValidLeaf(std::string(81, 'a'), 80));
  // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a".
  EXPECT_FALSE(ValidLeaf(std::string("a\0b", 3), 80));
}

TEST(ObjnsTest, FolderOpenToOthersIsRefused) {
  base::TempDir tmp;
  const std::string dir = tmp / "objs";
  ASSERT_TRUE(EnsureOwnedFolder(dir, 0755));
  ::chmod(dir.c_str(), 0777);
  EXPECT_FALSE(EnsureOwnedFolder(dir, 0755));
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::symlink(dir.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_FALSE(EnsureOwnedFolder(tmp / "link", 0755));
  if (::geteuid() == 0) {
    // The mode is still 0755 here, so ownership alone causes the refusal.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(EnsureOwnedFolder(dir, 0755));
  }
}

TEST(ObjnsTest, AccessListFromDescriptor) {
  base::TempDir tmp;
  const std::string f = tmp / "obj";
  ASSERT_TRUE(base::WriteFile(f, "", 0600));
  auto sd = acl::ParseSDDL("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120005;;;S-1-5-21-0-0-0-4242)(A;;GA;;;WD)");
  ASSERT_TRUE(sd);
  // With read 0x4 and write 0x2, mask 0x120005 holds only the read bit, so user 4242 gets r--. WD
  // names no uid and is dropped, and the mask entry equals that one user's bits.
  ASSERT_TRUE(ApplyDACL(f, -1, *sd, {0x4, 0x2}));
  acl_t a = acl_get_file(f.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(a, nullptr);
  char* text = acl_to_any_text(a, nullptr, ',', TEXT_NUMERIC_IDS);
  EXPECT_STREQ(text, "user::rw-,user:4242:r--,group::---,mask::r--,other::---");
  acl_free(text);
  acl_free(a);
}

}  // namespace
}  // namespace qmesh::platform::objns
