/*
 * Checks the privilege functions against the kernel's own account of the process. Lookups and
 * access checks run in the test process, while the real drop runs in a forked child that reports
 * through its exit status, one bit per kind of failure. The helpers read the same state from two
 * sides: ReadPrivileges decodes the buffer the library fills, and TaskCaps reads the hexadecimal
 * masks from each thread's status file.
 */
#include <dirent.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/privileges/privileges.h"
#include "tests/support/skip.h"

namespace qmesh::platform::privileges {
namespace {

// The capability set named `field` ("CapEff", "CapPrm", "CapBnd") of a task.
uint64_t TaskCaps(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    // The line has the form "CapEff:", a tab and hexadecimal digits; the substring starts after
    // the colon and stoull skips the tab.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  // A missing field reads as no capabilities, which the drop test reports as kept ones being lost.
  return 0;
}

std::vector<std::string> TaskStatusPaths() {
  std::vector<std::string> out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(std::string("/proc/self/task/") + e->d_name + "/status");
  }
  closedir(d);
  return out;
}

std::vector<std::pair<Luid, uint32_t>> ReadPrivileges(const Token& t) {
  uint32_t needed = 0;
  // The first call has no buffer and must fail, but it still delivers the size for the second.
  EXPECT_FALSE(GetTokenPrivilegesInformation(t, nullptr, &needed).has_value());
  std::vector<uint8_t> buf(needed);
  EXPECT_TRUE(GetTokenPrivilegesInformation(t, &buf, &needed).has_value());
  std::vector<std::pair<Luid, uint32_t>> out;
  const auto u32 = [&](size_t at) {
    return uint32_t(buf[at]) | uint32_t(buf[at + 1]) << 8 | uint32_t(buf[at + 2]) << 16 | uint32_t(buf[at + 3]) << 24;
  };
  // Entry i starts at 4 + 12 * i and its attributes lie 8 bytes further on: for i = 1 that is 16
  // and 24. The high part between them is skipped, as the library writes zero there.
  for (uint32_t i = 0; i < u32(0); ++i) out.push_back({Luid{u32(4 + 12 * i), 0}, u32(12 + 12 * i)});
  return out;
}

TEST(PrivilegesTest, NamesAndValuesRoundTrip) {
  for (const char* name : {"SeDebugPrivilege", "SeLoadDriverPrivilege", "SeTakeOwnershipPrivilege", "SeRestorePrivilege",
                           "SeBackupPrivilege", "SeCreateTokenPrivilege", "SeManageVolumePrivilege", "cap_net_admin"}) {
    auto luid = LookupPrivilegeValue(name);
    ASSERT_TRUE(luid.has_value()) << name;
    EXPECT_EQ(LookupPrivilegeName(*luid, 256).value_or(""), name);
  }
  EXPECT_TRUE(LookupPrivilegeValue("SeNoSuchPrivilege").error().Is(ErrNoSuchPrivilege));
  // 999 is one below the range for capabilities and matches no table row.
  EXPECT_TRUE(LookupPrivilegeName(Luid{999, 0}, 256).error().Is(ErrNoSuchPrivilege));
}

TEST(PrivilegesTest, TokenNeedsTheRightAccess) {
  auto t = OpenProcessToken(kTokenQuery);
  ASSERT_TRUE(t.has_value());
  // The access check comes before the look at held capabilities, so the refusal does not depend on
  // the user running the test.
  EXPECT_FALSE(AdjustTokenPrivilege(*t, *LookupPrivilegeValue("SeDebugPrivilege"), 0).has_value());
  CloseToken(*t);
  uint32_t needed = 0;
  EXPECT_FALSE(GetTokenPrivilegesInformation(*t, nullptr, &needed).has_value());
}

// Disabling really drops the capabilities from every thread, and the ones a
// tunnel needs stay. Runs in a child process: the drop cannot be undone.
TEST(PrivilegesTest, DisablingDropsCapabilitiesFromEveryThread) {
  if (geteuid() != 0) QMESH_SKIP_MISSING() << "needs root to hold the capabilities";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<bool> stop{false};
    // Two threads that stay alive throughout, so the drop has to reach them by signal and their
    // status files can be read afterwards.
    std::thread a([&] { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    std::thread b([&] { while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    int rc = 0;
    auto t = OpenProcessToken(kTokenQuery | kTokenAdjustPrivileges);
    const uint64_t module = uint64_t{1} << CAP_SYS_MODULE, ptrace = uint64_t{1} << CAP_SYS_PTRACE;
    // Stand for the capabilities a tunnel needs; they must survive in all the sets examined.
    const uint64_t keep = (uint64_t{1} << CAP_NET_ADMIN) | (uint64_t{1} << CAP_NET_RAW);
    bool listed = false;
    for (auto& [luid, attrs] : ReadPrivileges(*t)) {
      if (LookupPrivilegeName(luid, 256).value_or("") == "SeLoadDriverPrivilege") listed = attrs & kSePrivilegeEnabled;
    }
    if (!listed) rc |= 1;
    for (const char* name : {"SeLoadDriverPrivilege", "SeDebugPrivilege"}) {
      // 99 replaces a failed result and equals neither expected code, so a failure cannot pass for
      // success.
      if (AdjustTokenPrivilege(*t, *LookupPrivilegeValue(name), 0).value_or(99) != kErrorSuccess) rc |= 2;
    }
    std::thread late([] {});  // started after the drop: inherits the smaller sets
    late.join();
    // Covers the child's main thread and the two workers, which are still running at this point.
    for (const auto& path : TaskStatusPaths()) {
      for (const char* field : {"CapEff", "CapPrm", "CapBnd"}) {
        const uint64_t caps = TaskCaps(path, field);
        if (caps & (module | ptrace)) rc |= 4;
        if ((caps & keep) != keep) rc |= 8;
      }
    }
    // Held no more: a second disable is "not all assigned".
    if (AdjustTokenPrivilege(*t, *LookupPrivilegeValue("SeLoadDriverPrivilege"), 0).value_or(99) != kErrorNotAllAssigned) {
      rc |= 16;
    }
    // Must come before the joins, since the workers loop until they see it.
    stop = true;
    a.join();
    b.join();
    // Ends the child without the exit handlers and test framework teardown it inherited from the
    // parent.
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 not listed, 2 adjust failed, 4 still held, 8 kept caps lost, 16 not reported absent";
}

}  // namespace
}  // namespace qmesh::platform::privileges
