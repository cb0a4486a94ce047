/*
 * Covers the header checks, the path lookup, the token file's creation and rotation, and the
 * folder rules. The plain TEST cases work on strings and environment variables, while those on
 * DaemonAuthTest use real files in a temporary folder of their own and need root, since the folder
 * rules demand root ownership. The retry test passes its own MoveSteps to rotateTokenFile, so it
 * can make moves fail on demand and count attempts and pauses without waiting.
 */
#include "client/internal/daemonauth/daemonauth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "client/internal/daemonauth/daemonauth_internal.h"
#include "platform/acl/acl.h"
#include "tests/support/skip.h"

namespace qmesh::daemonauth {
namespace {

// lstat looks at the entry itself rather than a link's target. The mask drops the file type and
// keeps the permission bits along with setuid, setgid and sticky.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class DaemonAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the token folder must be root-owned: needs root";
    ASSERT_FALSE(root_.empty());
  }
  base::TempDir tmp_{"qmesh-daemonauth-test"};
  // Must stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  const std::string root_ = tmp_.path();
};

TEST(Bearer, HeaderChecks) {
  // The header is well formed here, so the check gets as far as the empty expected token.
  EXPECT_TRUE(ValidateAgainst("Bearer abc", "").error().SameAs(ErrTokenNotConfigured));
  const std::string expected = "0123456789abcdef";
  // Only the scheme ignores case: the token ending in F has the right 16 characters but still
  // mismatches. The 15- and 17-character tokens differ in length, and a scheme followed by nothing
  // but spaces trims to an empty token, which counts as malformed.
  struct Case {
    const char* header;
    const Error* want;  // nullptr: passes
  } cases[] = {
      {"Bearer 0123456789abcdef", nullptr},
      {"bearer 0123456789abcdef", nullptr},
      {"BEARER   0123456789abcdef  ", nullptr},
      {"Bearer ", &ErrMalformedHeader},
      {"Bearer      ", &ErrMalformedHeader},
      {"Basic 0123456789abcdef", &ErrMalformedHeader},
      {"Bearer", &ErrMalformedHeader},
      {"", &ErrMalformedHeader},
      {"Bearer 0123456789abcde", &ErrTokenMismatch},
      {"Bearer 0123456789abcdeF", &ErrTokenMismatch},
      {"Bearer 0123456789abcdef0", &ErrTokenMismatch},
  };
  for (const auto& c : cases) {
    auto st = ValidateAgainst(c.header, expected);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.header;
    } else {
      // ASSERT, because the next line reads the error and a passing status has none to compare.
      ASSERT_FALSE(st) << c.header;
      EXPECT_TRUE(st.error().SameAs(*c.want)) << c.header << ": " << st.error().message();
    }
  }
  EXPECT_EQ(ErrMalformedHeader.message(), "missing or malformed Authorization header");
  EXPECT_EQ(ErrTokenMismatch.message(), "daemon auth token mismatch");
  EXPECT_EQ(ValidateAgainst("Bearer 0123456789abcdef", "").error().message(), "daemon auth token not configured");
}

TEST(Bearer, GeneratedTokensAre64HexDigits) {
  const std::string a = *Generate(), b = *Generate();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 32 random bytes practically never coincide, so equal tokens would point to a
  // repeating generator.
  EXPECT_NE(a, b);
  EXPECT_TRUE(constantTimeEqual(a, a));
  EXPECT_FALSE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, a.substr(1)));
}

TEST(Paths, TokenPathAndAuthHealthBesideIt) {
  {
    base::ScopedEnv over("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", "/srv/other/tok");
    EXPECT_EQ(TokenPath(), "/srv/other/tok");
    EXPECT_EQ(AuthHealthStatePath(), "/srv/other/auth-health.json");
  }
  // Hides a value set in the surrounding environment, which would otherwise win over PROGRAMDATA
  // in the checks below.
  base::ScopedEnv none("QUILLMESH_DAEMON_AUTH_TOKEN_PATH", std::nullopt);
  {
    base::ScopedEnv pd("PROGRAMDATA", "/pd");
    EXPECT_EQ(TokenPath(), "/pd/Quillmesh/daemon-auth.token");
    EXPECT_EQ(StateDir(), "/pd/Quillmesh");
  }
  // Without PROGRAMDATA: a root-owned system folder, not the temporary directory.
  base::ScopedEnv pd("PROGRAMDATA", std::nullopt);
  base::ScopedEnv tmp("TMPDIR", "/tmp");
  EXPECT_EQ(TokenPath(), "/var/lib/Quillmesh/daemon-auth.token");
  EXPECT_EQ(AuthHealthStatePath(), "/var/lib/Quillmesh/auth-health.json");
}

TEST_F(DaemonAuthTest, CreatesOnceThenReads) {
  // The Quillmesh folder does not exist yet, so the load has to create it as well as the file.
  const std::string path = root_ + "/Quillmesh/daemon-auth.token";
  auto token = LoadOrCreateTokenFile(path);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(*base::ReadFile(path), *token);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ModeOf(root_ + "/Quillmesh"), 0750u);
  // What a client reads from the file passes against what the service loaded.
  EXPECT_TRUE(ValidateAgainst("Bearer " + *base::ReadFile(path), *token));
  // Padding around the token must not change it: the load trims what it reads, and BearerToken
  // trims the header value.
  ASSERT_TRUE(base::WriteFile(path, "  " + *token + "\r\n", 0644));
  const auto again = LoadOrCreateTokenFile(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *token);
  EXPECT_TRUE(ValidateAgainst("Bearer " + *base::ReadFile(path), *again));
}

TEST_F(DaemonAuthTest, EmptyOrUnreadableTokenFileStopsTheStart) {
  const std::string path = root_ + "/daemon-auth.token";
  ASSERT_TRUE(base::WriteFile(path, " \n", 0644));
  auto empty = LoadOrCreateTokenFile(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "daemon auth token file " + path +
                                         " is empty (corrupt) — delete it and restart the daemon to regenerate");
  // The blank file is reported but left as it was, not filled with a new token.
  EXPECT_EQ(*base::ReadFile(path), " \n");
  ASSERT_TRUE(base::RemoveIfExists(path));
  // A folder at the token's path makes the read fail with something other than "not found".
  // Removing permission bits would not do, since root can read the file regardless.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto unreadable = LoadOrCreateTokenFile(path);
  ASSERT_FALSE(unreadable);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the read error.
  EXPECT_EQ(unreadable.error().message().rfind("read daemon auth token " + path + ": ", 0), 0u);
}

TEST_F(DaemonAuthTest, RefusesFoldersOtherUsersControl) {
  // A folder someone else could have made first, or can write to.
  const std::string open_dir = root_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, so the write bits for others are set with chmod.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto r = LoadOrCreateTokenFile(open_dir + "/daemon-auth.token");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is writable by other users"), std::string::npos) << r.error().message();
  EXPECT_FALSE(base::FileExists(open_dir + "/daemon-auth.token"));

  const std::string theirs = root_ + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the only thing wrong with this folder.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto owned = RotateTokenFile(theirs + "/daemon-auth.token");
  ASSERT_FALSE(owned);
  EXPECT_NE(owned.error().message().find("is not owned by root"), std::string::npos);

  const std::string real = root_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // The target is root-owned with mode 0700, so the refusal is due to the link itself.
  ASSERT_EQ(::symlink(real.c_str(), (root_ + "/link").c_str()), 0);
  EXPECT_FALSE(EnsureSecureStateDir(root_ + "/link"));

  // A safe folder below a parent that others may write without the sticky bit.
  const std::string parent = root_ + "/parent";
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((parent + "/Quillmesh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  EXPECT_FALSE(EnsureSecureStateDir(parent + "/Quillmesh"));
  // Only the sticky bit differs from the refused check above, so it alone turns the result round.
  ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  EXPECT_TRUE(EnsureSecureStateDir(parent + "/Quillmesh"));
}

TEST_F(DaemonAuthTest, RotationReplacesTheFileAndItsToken) {
  const std::string path = root_ + "/daemon-auth.token";
  const std::string old = *LoadOrCreateTokenFile(path);
  // Rotation can succeed only if it clears this file first, as the temporary file must be newly
  // created.
  ASSERT_TRUE(base::WriteFile(path + ".new", "leftover", 0600));
  auto fresh = RotateTokenFile(path);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(*base::ReadFile(path), *fresh);
  // The leftover had mode 0600, so 0644 also shows that it was not reused.
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_FALSE(base::FileExists(path + ".new"));
  // A client reading the file now presents the fresh token; the old one no
  // longer passes against it.
  EXPECT_TRUE(ValidateAgainst("Bearer " + *base::ReadFile(path), *fresh));
  EXPECT_TRUE(ValidateAgainst("Bearer " + old, *fresh).error().SameAs(ErrTokenMismatch));
}

TEST_F(DaemonAuthTest, RotationRetriesTransientMoveFailures) {
  const std::string path = root_ + "/daemon-auth.token";
  ASSERT_TRUE(LoadOrCreateTokenFile(path));
  int calls = 0, sleeps = 0;
  MoveSteps steps = DefaultMoveSteps();
  steps.sleepBetweenMoves = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 50);
    ++sleeps;
  };
  {
    steps.moveFileReplace = [&](const std::string& a, const std::string& b) -> Status {
      // Calls 1 and 2 fail and call 3 does the real move, which gives two pauses between three
      // attempts.
      if (++calls < 3) return Fail(platform::acl::ErrSharingViolation);
      return platform::acl::MoveFileReplace(a, b);
    };
    EXPECT_TRUE(rotateTokenFile(path, steps));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(sleeps, 2);
  }
  // The token left by the successful rotation; the two failing ones below must not change it.
  const std::string before = *base::ReadFile(path);
  calls = sleeps = 0;
  {
    steps.moveFileReplace = [&](const std::string&, const std::string&) -> Status {
      ++calls;
      return Fail(platform::acl::ErrAccessDenied);
    };
    auto r = rotateTokenFile(path, steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(sleeps, 4);
    EXPECT_EQ(r.error().message(), "rotate daemon auth token " + path + ": MoveFileEx " + path + ".new -> " + path +
                                       ": Access is denied.");
  }
  calls = 0;
  {
    steps.moveFileReplace = [&](const std::string&, const std::string&) -> Status {
      ++calls;
      // Not one of the two retried errors, so the first failure is final.
      return Fail(platform::acl::ErrInvalidParameter);
    };
    EXPECT_FALSE(rotateTokenFile(path, steps));
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(*base::ReadFile(path), before);
  EXPECT_FALSE(base::FileExists(path + ".new"));
}

}  // namespace
}  // namespace qmesh::daemonauth
