/*
 * Shows Linux capability sets as a list of privileges and removes capabilities on request. Reading
 * goes through ReadCaps, which sees the calling thread; the two tables then translate between
 * LUIDs, names and capability bits. A disable runs from AdjustTokenPrivilege to DropFromProcess,
 * which changes the calling thread first and then signals the others, whose handler makes the same
 * change. Both sides communicate through the atomics in g_drop, and a mutex admits one drop at a
 * time. A Token holds no system handle, only the rights asked for and an open flag, which are
 * checked before capabilities are read or changed.
 */
#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/privileges/privileges.h"

namespace qmesh::platform::privileges {
namespace {

// One privilege may cover several capabilities: holding one of them is enough for it to be listed,
// while disabling it removes them all.
struct Mapped {
  const char* name;
  uint32_t luid;  // the privilege's well-known LUID on Windows
  uint64_t caps;  // capability bits it stands for
};

// The one is widened before the shift because capability numbers go beyond 31, and a 32-bit shift
// could not reach them.
constexpr uint64_t Bit(int cap) { return uint64_t{1} << cap; }

constexpr std::array<Mapped, 7> kMapped = {{
    {"SeCreateTokenPrivilege", 2, Bit(CAP_SETUID) | Bit(CAP_SETGID)},
    {"SeTakeOwnershipPrivilege", 9, Bit(CAP_FOWNER)},
    {"SeLoadDriverPrivilege", 10, Bit(CAP_SYS_MODULE)},
    {"SeBackupPrivilege", 17, Bit(CAP_DAC_READ_SEARCH)},
    {"SeRestorePrivilege", 18, Bit(CAP_DAC_OVERRIDE)},
    {"SeDebugPrivilege", 20, Bit(CAP_SYS_PTRACE)},
    {"SeManageVolumePrivilege", 28, Bit(CAP_SYS_RAWIO)},
}};

// Capabilities without a Windows counterpart show under LUIDs from here on.
constexpr uint32_t kCapLuidBase = 1000;

// The index is the kernel's capability number, so the order must stay as it is and new names go at
// the end. Entry 12 is cap_net_admin, which therefore has LUID 1012.
constexpr std::array<const char*, 41> kCapNames = {
    "cap_chown", "cap_dac_override", "cap_dac_read_search", "cap_fowner", "cap_fsetid", "cap_kill", "cap_setgid",
    "cap_setuid", "cap_setpcap", "cap_linux_immutable", "cap_net_bind_service", "cap_net_broadcast",
    "cap_net_admin", "cap_net_raw", "cap_ipc_lock", "cap_ipc_owner", "cap_sys_module", "cap_sys_rawio",
    "cap_sys_chroot", "cap_sys_ptrace", "cap_sys_pacct", "cap_sys_admin", "cap_sys_boot", "cap_sys_nice",
    "cap_sys_resource", "cap_sys_time", "cap_sys_tty_config", "cap_mknod", "cap_lease", "cap_audit_write",
    "cap_audit_control", "cap_setfcap", "cap_mac_override", "cap_mac_admin", "cap_syslog", "cap_wake_alarm",
    "cap_block_suspend", "cap_audit_read", "cap_perfmon", "cap_bpf", "cap_checkpoint_restore"};

struct CapSets {
  uint64_t effective = 0, permitted = 0, inheritable = 0;
};

bool ReadCaps(CapSets* out) {
  // Pid 0 addresses the calling thread. Version 3 of the interface splits each set into two 32-bit
  // words, so capability 39 is bit 7 of the second word; the shifts below join them. On failure
  // errno is left for the caller to read.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  out->effective = data[0].effective | (uint64_t{data[1].effective} << 32);
  out->permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  out->inheritable = data[0].inheritable | (uint64_t{data[1].inheritable} << 32);
  return true;
}

uint64_t MappedCaps() {
  uint64_t all = 0;
  for (const Mapped& m : kMapped) all |= m.caps;
  return all;
}

// Drops the capabilities in `mask` from the calling thread. Only raw system
// calls, so a signal handler may run it. Returns 0 or an errno value.
int DropFromThread(uint64_t mask) {
  for (int cap = 0; cap < 64; ++cap) {
    if (!(mask & Bit(cap))) continue;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0);
    // Needs CAP_SETPCAP, which is never dropped here; without it the bounding
    // set stays as it is and only the sets below shrink.
    ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    // Each word gets its own half of the mask, inverted. For CAP_SYS_MODULE, number 16, the first
    // word keeps 0xFFFEFFFF and the second keeps all its bits.
    const uint32_t keep = ~static_cast<uint32_t>(mask >> (32 * i));
    data[i].effective &= keep;
    data[i].permitted &= keep;
    data[i].inheritable &= keep;
  }
  if (::syscall(SYS_capset, &hdr, data) != 0) return errno;
  return 0;
}

// Capabilities are per thread: every other thread drops them in a signal
// handler, and threads they start later inherit the smaller sets.
struct {
  // Carries the argument to the signal handler, which has no other way to receive it, so it must
  // be stored before the first signal goes out.
  std::atomic<uint64_t> mask{0};
  // Handlers finished in the current round; reset for each round.
  std::atomic<int> acks{0};
  // Handlers whose drop failed, added up over all rounds of one call.
  std::atomic<int> failures{0};
} g_drop;

void OnDropSignal(int) {
  // The interrupted code may be about to read errno from its own call, so the handler puts back
  // the value it found.
  const int saved = errno;
  // A failure is counted before the acknowledgement, so once the waiting thread has seen all
  // acknowledgements the failure count is complete as well.
  if (DropFromThread(g_drop.mask.load()) != 0) g_drop.failures.fetch_add(1);
  g_drop.acks.fetch_add(1);
  errno = saved;
}

std::set<pid_t> OtherThreads() {
  std::set<pid_t> out;
  // The caller is left out because it has already dropped the capabilities itself.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid > 0 && tid != self) out.insert(tid);
  }
  ::closedir(d);
  return out;
}

Status DropFromProcess(uint64_t mask) {
  // The signal's handler and g_drop belong to the whole process, so two drops at once would
  // overwrite each other's mask and counters.
  static std::mutex mu;
  std::lock_guard l(mu);
  // The calling thread goes first: if the kernel refuses here, no other thread has been signalled
  // yet. An error further down leaves the drops already made in place.
  if (int err = DropFromThread(mask); err != 0) return Fail(SysError("AdjustTokenPrivileges", err));
  const int sig = SIGRTMIN + 6;
  struct sigaction sa {}, old {};
  sa.sa_handler = OnDropSignal;
  sigemptyset(&sa.sa_mask);
  // Lets restartable system calls in the interrupted threads resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, &old);
  g_drop.mask.store(mask);
  g_drop.failures.store(0);
  std::set<pid_t> done;
  std::optional<Error> failure;
  // A thread may start another while we go round; look again until no new one shows.
  for (int round = 0; round < 5; ++round) {
    std::set<pid_t> todo;
    for (pid_t t : OtherThreads()) {
      if (!done.contains(t)) todo.insert(t);
    }
    if (todo.empty()) break;
    g_drop.acks.store(0);
    int sent = 0;
    for (pid_t t : todo) {
      // A thread that ended since the listing makes tgkill fail and is not counted, or the wait
      // below would run to its limit for an answer that cannot come.
      if (::syscall(SYS_tgkill, ::getpid(), t, sig) == 0) ++sent;
      done.insert(t);
    }
    // The limit applies per round, so five rounds can take about ten seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_drop.acks.load() < sent && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_drop.acks.load() < sent) failure = Error("AdjustTokenPrivileges: a thread did not take the change");
  }
  ::sigaction(sig, &old, nullptr);
  // Takes precedence over a missing acknowledgement from the loop above.
  if (g_drop.failures.load() > 0) failure = Error("AdjustTokenPrivileges: a thread could not drop its capabilities");
  if (failure) return Fail(*failure);
  return Ok();
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<Token> OpenProcessToken(uint32_t access) { return Token{access, true}; }

void CloseToken(Token& token) { token.open = false; }

// Meant to be called twice: `needed` is set even when the buffer is null or too small, so the
// first call gives the size for the second. Two privileges take 4 + 2 * 12 = 28 bytes.
Status GetTokenPrivilegesInformation(const Token& token, std::vector<uint8_t>* buffer, uint32_t* needed) {
  if (!token.open || !(token.access & kTokenQuery)) return Fail("Access is denied.");
  CapSets caps;
  if (!ReadCaps(&caps)) return Fail(SysError("GetTokenInformation", errno));
  std::vector<uint8_t> out;
  uint32_t count = 0;
  // Holds the place of the count, which is known only after the entries are added and is then
  // written over these four bytes.
  PutU32(out, 0);
  auto add = [&](uint32_t luid, uint32_t attrs) {
    PutU32(out, luid);
    PutU32(out, 0);
    PutU32(out, attrs);
    ++count;
  };
  for (const Mapped& m : kMapped) {
    if (caps.permitted & m.caps) add(m.luid, (caps.effective & m.caps) ? kSePrivilegeEnabled | kSePrivilegeEnabledByDefault : 0);
  }
  // Capabilities that a table row already covers are taken out, so none is listed under two LUIDs.
  const uint64_t others = caps.permitted & ~MappedCaps();
  for (int cap = 0; cap < 64; ++cap) {
    if (others & Bit(cap)) {
      add(kCapLuidBase + cap, (caps.effective & Bit(cap)) ? kSePrivilegeEnabled | kSePrivilegeEnabledByDefault : 0);
    }
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(count >> (8 * i));
  *needed = static_cast<uint32_t>(out.size());
  if (!buffer || buffer->size() < out.size()) return Fail(ErrInsufficientBuffer);
  std::copy(out.begin(), out.end(), buffer->begin());
  return Ok();
}

Result<std::string> LookupPrivilegeName(const Luid& luid, size_t buffer_chars) {
  std::string name;
  if (luid.high_part == 0) {
    for (const Mapped& m : kMapped) {
      if (m.luid == luid.low_part) name = m.name;
    }
    // LUID 1012 gives index 12; 1041 lies just past the 41 names and stays unknown.
    if (name.empty() && luid.low_part >= kCapLuidBase && luid.low_part - kCapLuidBase < kCapNames.size()) {
      name = kCapNames[luid.low_part - kCapLuidBase];
    }
  }
  if (name.empty()) return Fail(ErrNoSuchPrivilege);
  // Equality fails too, because the buffer must also hold a terminating null: the 16 characters of
  // SeDebugPrivilege need 17.
  if (name.size() >= buffer_chars) return Fail(ErrInsufficientBuffer);
  return name;
}

Result<Luid> LookupPrivilegeValue(const std::string& name) {
  for (const Mapped& m : kMapped) {
    if (name == m.name) return Luid{m.luid, 0};
  }
  for (size_t i = 0; i < kCapNames.size(); ++i) {
    if (name == kCapNames[i]) return Luid{static_cast<uint32_t>(kCapLuidBase + i), 0};
  }
  return Fail(ErrNoSuchPrivilege);
}

// The checks run in a fixed order: access, a known LUID, whether it is held, and only then the
// attributes. A privilege that is not held is therefore a successful result carrying
// kErrorNotAllAssigned, even if enabling was asked for.
Result<uint32_t> AdjustTokenPrivilege(const Token& token, const Luid& luid, uint32_t attributes) {
  if (!token.open || !(token.access & kTokenAdjustPrivileges)) return Fail("Access is denied.");
  uint64_t caps = 0;
  for (const Mapped& m : kMapped) {
    if (luid.high_part == 0 && m.luid == luid.low_part) caps = m.caps;
  }
  if (!caps && luid.high_part == 0 && luid.low_part >= kCapLuidBase && luid.low_part - kCapLuidBase < kCapNames.size()) {
    caps = Bit(static_cast<int>(luid.low_part - kCapLuidBase));
  }
  if (!caps) return Fail(ErrNoSuchPrivilege);
  CapSets held;
  if (!ReadCaps(&held)) return Fail(SysError("AdjustTokenPrivileges", errno));
  // One held capability of the privilege is enough to go on; clearing bits that are already clear
  // changes nothing.
  if (!(held.permitted & caps)) return kErrorNotAllAssigned;
  // Only disabling is offered: nothing in the system enables a privilege.
  if (attributes & kSePrivilegeEnabled) return Fail("AdjustTokenPrivileges: enabling is not supported");
  QM_CHECK(DropFromProcess(caps));
  return kErrorSuccess;
}

}  // namespace qmesh::platform::privileges
