/*
 * Drives UserStagingDir against real folders below a temporary directory, with the variables it
 * reads set anew for each row. The fixture starts from unset variables, and the parent of the
 * private folder is passed in, so the default /tmp stays out of play. Modes and owners are then
 * read back from the file system. Root passes ordinary permission checks, so the cases about
 * unwritable folders run in a forked child that has given root up.
 */
#include "base/staging.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "tests/support/skip.h"

namespace qmesh::base {
namespace {

// Serves as both uid and gid; the system calls take plain numbers, so no passwd entry is needed.
constexpr uid_t kNobody = 65534;

// ok tells a failed lstat from a real answer, since uid 0 alone would read as a folder of root's.
struct Stat {
  bool ok = false;
  mode_t mode = 0;
  uid_t uid = 0;
};
// lstat does not follow links, so a link at the path is reported as a link and not as the folder
// behind it.
Stat lstatOf(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_mode, st.st_uid};
}

// A signed-in session's variables, nothing else of the test's own.
class Staging : public ::testing::Test {
 protected:
  TempDir tmp_{"qmesh-staging"};
  ScopedEnv temp_{"TEMP", std::nullopt};
  ScopedEnv tmpv_{"TMP", std::nullopt};
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv pd_{"PROGRAMDATA", std::nullopt};
};

TEST_F(Staging, ChoiceFollowsTheSessionsVariables) {
  // The expected fallback, named with the effective uid in the same way privateDir names it.
  const std::string own = tmp_ / ("private/quillmesh-" + std::to_string(::geteuid()));
  ASSERT_TRUE(MkdirAll(tmp_ / "private", 0755));
  ASSERT_TRUE(MkdirAll(tmp_ / "run", 0700));
  ASSERT_TRUE(MkdirAll(tmp_ / "pd", 0755));
  const struct {
    const char* name;
    std::optional<std::string> temp, tmp, xdg;
    std::string want;
  } cases[] = {
      {"TEMP first, made when missing", tmp_ / "a", tmp_ / "b", tmp_ / "run", tmp_ / "a"},
      {"TMP without TEMP", std::nullopt, tmp_ / "b", tmp_ / "run", tmp_ / "b"},
      {"empty TEMP counts as unset", "", tmp_ / "b", std::nullopt, tmp_ / "b"},
      {"the session's runtime folder without TEMP or TMP", std::nullopt, std::nullopt, tmp_ / "run", tmp_ / "run"},
      {"a runtime folder that is gone is passed over", std::nullopt, std::nullopt, tmp_ / "gone", own},
      {"a private folder without any of them", std::nullopt, std::nullopt, std::nullopt, own},
  };
  // A session of the package's launcher has PROGRAMDATA too: it is never chosen.
  ScopedEnv pd("PROGRAMDATA", tmp_ / "pd");
  // The rows share one tree and run in order: what one row makes stays there for the next, so the
  // last row finds the private folder already made and must accept it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv t("TEMP", c.temp), u("TMP", c.tmp), x("XDG_RUNTIME_DIR", c.xdg);
    auto got = UserStagingDir(tmp_ / "private");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(lstatOf(c.want).ok);
    // TEMP and TMP are made when missing, but a missing runtime folder must only be skipped.
    EXPECT_FALSE(FileExists(tmp_ / "gone"));
  }
  // The whole st_mode is compared, so the type and the exact permission bits must both match.
  EXPECT_EQ(lstatOf(own).mode, S_IFDIR | 0700u);
  EXPECT_FALSE(FileExists(tmp_ / "pd/Quillmesh"));
}

TEST_F(Staging, PrivateFolderIsTheUsersAloneOrRefused) {
  const std::string parent = tmp_ / "p";
  const std::string dir = parent + "/quillmesh-" + std::to_string(::geteuid());
  const struct {
    const char* name;
    // Puts something at dir before the call. It returns void because the ASSERT macros inside need
    // that. The loosened case calls chmod after mkdir since the umask trims the mode of mkdir:
    // 0777 becomes 0755 under a umask of 022.
    std::function<void()> plant;
    bool ok;
  } cases[] = {
      {"left from an earlier run", [&] { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); }, true},
      {"loosened since: made private again", [&] { ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0); ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); }, true},
      {"a link to another folder", [&] { ASSERT_EQ(::symlink(tmp_.path().c_str(), dir.c_str()), 0); }, false},
      {"a file", [&] { ASSERT_TRUE(WriteFile(dir, "x", 0600)); }, false},
      {"another user's folder",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
         // A gid of -1 leaves the group as it is; only the owner changes.
         ASSERT_EQ(::chown(dir.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the previous row planted would make this row's mkdir or symlink fail with EEXIST.
    // remove_all deletes a link itself and not its target, so tmp_ outlives the link row.
    std::filesystem::remove_all(parent);
    ASSERT_TRUE(MkdirAll(parent, 0755));
    // Only root can hand a folder to another user.
    if (std::string_view(c.name) == "another user's folder" && ::geteuid() != 0) continue;
    c.plant();
    auto got = UserStagingDir(parent);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      // For the 0777 row this holds only if privateDir saw bits in 0777 & 077 and ran its chmod.
      EXPECT_EQ(lstatOf(dir).mode, S_IFDIR | 0700u);
    } else if (!got) {
      // One message covers three refusals: lstat shows the link and the file as something other
      // than a directory, and the foreign folder fails on its uid.
      EXPECT_EQ(got.error().message(), "staging folder " + dir + " is not a folder of this user's own");
    }
  }
}

// The last octal digit and the sticky bit decide. 0775 passes, as others get 5 (read and search)
// though the group may write; 0703 is refused, as 3 includes write; 01757 passes because of the
// leading 1.
TEST_F(Staging, FolderOthersMayWriteNeedsTheStickyBit) {
  const std::string d = tmp_ / "m";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  const struct {
    const char* var;
    mode_t mode;
    bool ok;
  } cases[] = {{"TEMP", 0700, true}, {"TEMP", 0775, true},  {"TEMP", 01777, true}, {"TEMP", 0777, false},
               {"TMP", 0703, false}, {"XDG_RUNTIME_DIR", 0757, false}, {"XDG_RUNTIME_DIR", 01757, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + " " + std::to_string(c.mode));
    ScopedEnv v(c.var, d);
    // chmod ignores the umask, so the folder gets exactly the row's mode.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto got = UserStagingDir(tmp_ / "private");
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      // An open folder is an error and not passed over: the check comes after the choice, so no
      // later candidate is tried.
      EXPECT_EQ(got.error().message(), "staging folder " + d + " is writable by others without the sticky bit");
    }
  }
  ::chmod(d.c_str(), 0700);
}

// What an unprivileged user gets, in a child that has become that user.
std::string asNobody(const std::function<std::string()>& what) {
  // The child works on a copy of the memory, so its answer can come back only through this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not become nobody";
    // The group goes first, because without root's uid the process may no longer change it.
    // Setting the real, effective and saved ids together leaves no way back to root, hence the
    // child.
    if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) out = what();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read gives 0 only once every write end is closed, which is why the parent closed its own copy
  // first. Draining before waitpid also keeps a child with a long answer from blocking on a full
  // pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(Staging, NeverAFolderTheUserCannotWrite) {
  if (::geteuid() != 0) QMESH_SKIP_MISSING() << "becoming another user takes root";
  // The child must be able to search the temporary folder to reach anything below it.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // Root's folders, as /var/lib/Quillmesh is: readable, not writable.
  const std::string roots = tmp_ / "roots", rootsRun = tmp_ / "roots-run";
  ASSERT_TRUE(MkdirAll(roots, 0755));
  ASSERT_TRUE(MkdirAll(rootsRun, 0700));
  const std::string run = tmp_ / "run", shared = tmp_ / "shared";
  ASSERT_TRUE(MkdirAll(run, 0700));
  ASSERT_EQ(::chown(run.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(MkdirAll(shared, 01777));
  // Sets the sticky, open mode exactly, whatever the umask did at creation; the child needs it to
  // make its own folder here.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string own = shared + "/quillmesh-" + std::to_string(kNobody);
  const struct {
    const char* name;
    std::optional<std::string> temp, tmp, xdg;
    std::string want;
  } cases[] = {
      {"root's TEMP passed over for the runtime folder", roots, std::nullopt, run, run},
      {"a TEMP that cannot be made", roots + "/sub", std::nullopt, run, run},
      {"root's TEMP and TMP, no runtime folder", roots, roots, std::nullopt, own},
      {"a runtime folder not the user's", std::nullopt, std::nullopt, rootsRun, own},
      {"the user's TMP", roots, run, std::nullopt, run},
  };
  // The third row has the child make the private folder, and the fourth finds it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv t("TEMP", c.temp), u("TMP", c.tmp), x("XDG_RUNTIME_DIR", c.xdg);
    // The variables are set before the fork, so the child inherits them. Success is the bare path
    // and a failure is prefixed text, so one comparison below covers both.
    const std::string got = asNobody([&] {
      auto dir = UserStagingDir(shared);
      if (!dir) return "error: " + dir.error().message();
      // The user can put a file there.
      if (!WriteFile(JoinPath(*dir, "probe"), "x", 0600)) return "unwritable: " + *dir;
      if (!RemoveIfExists(JoinPath(*dir, "probe"))) return "probe left in " + *dir;
      return *dir;
    });
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(lstatOf(own).uid, kNobody);
  EXPECT_EQ(lstatOf(own).mode, S_IFDIR | 0700u);
  EXPECT_FALSE(FileExists(roots + "/sub"));
}

}  // namespace
}  // namespace qmesh::base
