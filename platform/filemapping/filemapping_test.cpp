/*
 * Checks sections under a temporary root with a fixed session number, away from the real session
 * folders. Forked children play the other processes: some change their uid to try the access list,
 * one is killed while holding a section. Changing uid and giving a folder to another owner need
 * root, so the tests have to run as root.
 */
#include "platform/filemapping/filemapping.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "platform/objns/objns.h"

namespace qmesh::platform::filemapping {
namespace {

constexpr uid_t kNobody = 65534;

class FileMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ::chmod(tmp_.path().c_str(), 0755);  // others may traverse, as /dev/shm
  }
  base::TempDir tmp_{"qmesh-shm"};
  // Declared after tmp_ because it is built from its path; members are initialised in order of
  // declaration. Session 7 puts the files in sessions/7.
  const Namespace ns_{tmp_ / "sessions", 7u};
};

// System and administrators get everything. The mask 0x120005 for the user contains the
// map-for-reading bit 0x0004 but not the writing bit 0x0002. The user's uid is the last part of
// the SID.
acl::SecurityDescriptor ReaderRules(uid_t uid) {
  return *acl::ParseSDDL("D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120005;;;S-1-5-21-0-0-0-" + std::to_string(uid) + ")");
}

// Runs `fn` in a child process as `uid`; its exit status.
int AsUser(uid_t uid, const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group changes first: once the uid is given up, the process may no longer change its gid.
    // Status 90 keeps a failed switch apart from the results of `fn`.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(FileMappingTest, CreateOpenMapAndShare) {
  auto sd = ReaderRules(kNobody);
  auto sec = CreateFileMappingW(&sd, kPageReadWrite, 3 * 4096, "Local\\QMeshScreen-7-abc", ns_);
  ASSERT_TRUE(sec) << sec.error().message();
  EXPECT_EQ((*sec)->path(), tmp_ / "sessions/7/QMeshScreen-7-abc");
  struct stat st {};
  ASSERT_EQ(::stat((*sec)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * 4096);
  EXPECT_EQ(st.st_mode & 0777, 0640) << "group bits show the access list's mask";  // u::rw, mask r
  auto w = MapViewOfFile(**sec, kFileMapAllAccess, 0, 0);
  ASSERT_TRUE(w);
  // Byte 5000 lies in the second page, which spans 4096 to 8191.
  EXPECT_EQ(w->data()[5000], 0) << "fresh pages are zero";
  std::memcpy(w->data() + 4096, "frame", 5);

  // The name without "Local\" leads to the same file.
  auto ro = OpenFileMappingW(kFileMapRead, false, "QMeshScreen-7-abc", ns_);
  ASSERT_TRUE(ro) << ro.error().message();
  // Refused because the handle was opened for reading, although the caller may write the file.
  EXPECT_FALSE(MapViewOfFile(**ro, kFileMapWrite, 0, 0));
  auto rv = MapViewOfFile(**ro, kFileMapRead, 4096, 4096);
  ASSERT_TRUE(rv);
  EXPECT_EQ(std::memcmp(rv->data(), "frame", 5), 0);

  // The user of the rules maps it for reading only; another user not at all.
  EXPECT_EQ(AsUser(kNobody, [this] {
              // Each return value tells which step failed: 1 opening, 2 mapping or content, 3 the
              // write request that should be denied.
              auto r = OpenFileMappingW(kFileMapRead, false, "Local\\QMeshScreen-7-abc", ns_);
              if (!r) return 1;
              auto v = MapViewOfFile(**r, kFileMapRead, 0, 0);
              if (!v || std::memcmp(v->data() + 4096, "frame", 5) != 0) return 2;
              auto rw = OpenFileMappingW(kFileMapAllAccess, false, "Local\\QMeshScreen-7-abc", ns_);
              if (rw || !rw.error().Is(acl::ErrAccessDenied)) return 3;
              return 0;
            }),
            0);
  // Uid 65533 has no entry in the list, so even reading is denied.
  EXPECT_EQ(AsUser(kNobody - 1, [this] {
              auto r = OpenFileMappingW(kFileMapRead, false, "Local\\QMeshScreen-7-abc", ns_);
              return !r && r.error().Is(acl::ErrAccessDenied) ? 0 : 1;
            }),
            0);
}

TEST_F(FileMappingTest, SecondCreateFailsAndLeavesTheLiveOneAlone) {
  auto a = CreateFileMappingW(nullptr, kPageReadWrite, 4096, "dup", ns_);
  ASSERT_TRUE(a);
  auto v = MapViewOfFile(**a, kFileMapAllAccess, 0, 0);
  ASSERT_TRUE(v);
  v->data()[0] = 42;
  // Asks for twice the size, so that the checks below would show a live section being resized or
  // cleared.
  auto b = CreateFileMappingW(nullptr, kPageReadWrite, 8192, "dup", ns_);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(objns::ErrAlreadyExists));
  auto r = OpenFileMappingW(kFileMapRead, false, "dup", ns_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 4096u);
  EXPECT_EQ(v->data()[0], 42);
}

TEST_F(FileMappingTest, DiesWithItsLastHolder) {
  auto a = CreateFileMappingW(nullptr, kPageReadWrite, 4096, "last", ns_);
  ASSERT_TRUE(a);
  auto r = OpenFileMappingW(kFileMapRead, false, "last", ns_);
  ASSERT_TRUE(r);
  auto view = MapViewOfFile(**r, kFileMapRead, 0, 0);
  ASSERT_TRUE(view);
  // The creator's close finds the reader's lock and leaves the file in place.
  CloseHandle(*a);
  std::unique_ptr<Section> rh = std::move(*r);
  CloseHandle(rh);
  // The view still holds it.
  EXPECT_TRUE(CreateFileMappingW(nullptr, kPageReadWrite, 4096, "last", ns_).error().Is(objns::ErrAlreadyExists));
  // Drops the last lock. The file itself remains, since the creator closed earlier, so the next
  // create has to reclaim it.
  UnmapViewOfFile(*view);
  auto again = CreateFileMappingW(nullptr, kPageReadWrite, 4096, "last", ns_);
  EXPECT_TRUE(again) << again.error().message();
  auto gone = OpenFileMappingW(kFileMapRead, false, "never", ns_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(objns::ErrFileNotFound));
}

TEST_F(FileMappingTest, KilledHolderLeavesNoBlockingName) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Created after the fork, so the parent shares no descriptor with the child and the child is
    // the only holder.
    auto s = CreateFileMappingW(nullptr, kPageReadWrite, 4096, "killed", ns_);
    auto v = s ? MapViewOfFile(**s, kFileMapAllAccess, 0, 0) : Result<View>(std::unexpected(Error("x")));
    const char c = v ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // Waits until the child has created and mapped the section; without this the create below could
  // come first and succeed.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(CreateFileMappingW(nullptr, kPageReadWrite, 4096, "killed", ns_).error().Is(objns::ErrAlreadyExists));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has returned, so the kernel has already closed the child's descriptor and mapping, and
  // the lock is gone.
  auto o = OpenFileMappingW(kFileMapRead, false, "killed", ns_);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().Is(objns::ErrFileNotFound)) << "a name nobody holds is absent";
  // No CloseHandle ran in the child, so its file is still there and this create must replace it.
  auto again = CreateFileMappingW(nullptr, kPageReadWrite, 4096, "killed", ns_);
  EXPECT_TRUE(again) << again.error().message();
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(FileMappingTest, BadNamesAndPlantedFolders) {
  // The first two leave an empty name, "a/b" and ".." would lead out of the session folder, and
  // the last has a second backslash after the prefix.
  for (const char* bad : {"", "Local\\", "a/b", "..", "Local\\x\\y"}) {
    EXPECT_FALSE(CreateFileMappingW(nullptr, kPageReadWrite, 4096, bad, ns_)) << bad;
  }
  // A session folder that someone else owns is never used.
  ASSERT_TRUE(CreateFileMappingW(nullptr, kPageReadWrite, 4096, "x", ns_));
  // The create above made the folder; now it belongs to another user.
  ASSERT_EQ(::chown((tmp_ / "sessions/7").c_str(), kNobody, kNobody), 0);
  // A new name, so the failure cannot come from the file "x" left behind.
  EXPECT_FALSE(CreateFileMappingW(nullptr, kPageReadWrite, 4096, "y", ns_));
}

}  // namespace
}  // namespace qmesh::platform::filemapping
