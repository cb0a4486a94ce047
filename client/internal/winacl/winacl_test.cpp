/*
 * Runs the winacl functions on a temporary directory and checks the resulting mode bits, the log
 * lines and the error texts. EnsureQuillmeshACLs returns nothing, so its tests create a
 * CapturedLog before the call and read the outcome of the targets from it. The functions that
 * return a Status are checked by the prefix or the full text of their message, which tells at
 * which stage they stopped.
 */
#include "client/internal/winacl/winacl.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"
#include "base/log.h"
#include "base/strings.h"

namespace qmesh::winacl {
namespace {

// lstat reports on a link itself and not on its target; the mask drops the file type and keeps the
// permission and sticky bits.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class WinAclTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  base::TempDir tmp_{"qmesh-winacl-test"};
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // reads the path of tmp_.
  const std::string dir_ = tmp_.path();
};

TEST_F(WinAclTest, FreshDataDirectoryGetsOnlyItsOwnList) {
  base::CapturedLog log;
  EnsureQuillmeshACLs(dir_);
  EXPECT_TRUE(log.Contains("[winacl] config root ACL applied: " + dir_));
  EXPECT_TRUE(log.Contains("[winacl] Logs skipped: path does not exist yet (" + dir_ + "/Logs)"));
  EXPECT_TRUE(log.Contains("[winacl] tunnels skipped: path does not exist yet (" + dir_ + "/tunnels)"));
  EXPECT_TRUE(log.Contains("[winacl] key.pem skipped: file does not exist yet (" + dir_ + "/key.pem)"));
  EXPECT_TRUE(
      log.Contains("[winacl] auth-health.json skipped: file does not exist yet (" + dir_ + "/auth-health.json)"));
  // Five targets log one line each; splitting at the line breaks gives a sixth, empty piece after
  // the last one.
  EXPECT_EQ(base::Split(log.Text(), "\n").size(), 6u);
  EXPECT_EQ(ModeOf(dir_), 0755u);
}

TEST_F(WinAclTest, EveryTargetGetsItsList) {
  // The starting modes of the four targets made here differ from the expected ones (Logs goes from
  // 0700 to 01777, tunnels from 0755 to 0700), so a list that was not applied would show.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/Logs", 0700));
  ASSERT_TRUE(base::MkdirAll(dir_ + "/tunnels", 0755));
  ASSERT_TRUE(base::WriteFile(dir_ + "/key.pem", "k", 0644));
  ASSERT_TRUE(base::WriteFile(dir_ + "/auth-health.json", "{}", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/tunnels/a.json", "{}", 0600));
  ASSERT_TRUE(base::WriteFile(dir_ + "/config.yaml", "url: x\n", 0600));
  base::CapturedLog log;
  EnsureQuillmeshACLs(dir_);
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/Logs"), 01777u);
  EXPECT_EQ(ModeOf(dir_ + "/tunnels"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/key.pem"), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/auth-health.json"), 0644u);
  // Files inside keep their own owner-only modes.
  EXPECT_EQ(ModeOf(dir_ + "/tunnels/a.json"), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/config.yaml"), 0600u);
  EXPECT_TRUE(log.Contains("[winacl] auth-health.json ACL applied: " + dir_ + "/auth-health.json"));
}

TEST_F(WinAclTest, FailuresAreLoggedAndTheRestGoesOn) {
  // /etc exists, so the stat check lets tunnels through and the refusal comes from
  // SetProtectedDACL. key.pem comes later in the table and shows that the loop goes on.
  ASSERT_EQ(::symlink("/etc", (dir_ + "/tunnels").c_str()), 0);  // never followed
  ASSERT_TRUE(base::WriteFile(dir_ + "/key.pem", "k", 0644));
  base::CapturedLog log;
  EnsureQuillmeshACLs(dir_);
  EXPECT_TRUE(log.Contains("[winacl] tunnels ACL apply FAILED for " + dir_ + "/tunnels: SetNamedSecurityInfo: "));
  EXPECT_TRUE(log.Contains("[winacl] key.pem ACL applied"));
  // 0700 is what the tunnels list would have set had the link been followed.
  EXPECT_NE(ModeOf("/etc"), 0700u);
}

TEST_F(WinAclTest, ApplySddlErrors) {
  auto bad = applySDDL(dir_, "D:PAI(bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse SDDL \"D:PAI(bogus\": The parameter is incorrect.");
  auto no_dacl = applySDDL(dir_, "O:SY");
  ASSERT_FALSE(no_dacl);
  EXPECT_EQ(no_dacl.error().message(), "extract DACL: The object identifier does not represent a valid object.");
  auto missing = applySDDL(dir_ + "/missing", "D:PAI(A;;FA;;;SY)");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the failed system
  // call.
  EXPECT_EQ(missing.error().message().rfind("SetNamedSecurityInfo: ", 0), 0u);
}

TEST_F(WinAclTest, KeyFileIsSystemOnlyFromTheStart) {
  const std::string p = dir_ + "/key.pem";
  // With no umask in force, the 0600 below can only come from the list.
  const mode_t old = ::umask(0);
  auto st = WriteKeyFileSecure(p, "PRIVATE KEY");
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*base::ReadFile(p), "PRIVATE KEY");
  // Shorter than the first text, so leftover bytes would show if the file were not truncated.
  ASSERT_TRUE(WriteKeyFileSecure(p, "NEW"));
  EXPECT_EQ(*base::ReadFile(p), "NEW");
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  auto bad = WriteKeyFileSecure(std::string("a\0b", 3), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encode key.pem path: The parameter is incorrect.");
  auto nodir = WriteKeyFileSecure(dir_ + "/none/key.pem", "x");
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error().message().rfind("CreateFile " + dir_ + "/none/key.pem: ", 0), 0u);
}

}  // namespace
}  // namespace qmesh::winacl
