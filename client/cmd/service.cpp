/*
 * Runs the background service under the Windows service manager. Execute reports its state,
 * reduces the process's privileges, then starts two threads, one for the daemon and one for the
 * screen-share supervisor, and handles control requests until a stop arrives or the daemon ends.
 * Both threads share one cancel context and one worker token, and both are joined before Stopped
 * is reported. The privilege functions work through the TokenAPI they are given, and a failure
 * there is logged without stopping the start.
 */
#include "client/cmd/service.h"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::cmd {

namespace scm = platform::scm;
namespace priv = platform::privileges;

namespace {

// The reason is used only as text in the log line for a privilege that was disabled.
struct Hardened {
  const char* name;
  const char* reason;
};

// Privileges the service never needs and an intruder would want.
constexpr Hardened kHardened[] = {
    {"SeDebugPrivilege", "cross-process injection / LSASS read"},
    {"SeLoadDriverPrivilege", "kernel driver load"},
    {"SeTakeOwnershipPrivilege", "take ownership of arbitrary objects"},
    {"SeRestorePrivilege", "write to arbitrary files bypassing ACLs"},
    {"SeBackupPrivilege", "read arbitrary files bypassing ACLs"},
    {"SeCreateTokenPrivilege", "forge access tokens"},
    {"SeManageVolumePrivilege", "low-level volume access"},
};

// Reads four bytes, lowest first: 02 01 00 00 gives 258. There is no bounds check, so callers make
// sure that at + 4 does not exceed the size.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

std::string scmControlName(uint32_t code) {
  switch (code) {
    case scm::kControlStop: return "STOP";
    case scm::kControlInterrogate: return "INTERROGATE";
    case scm::kControlShutdown: return "SHUTDOWN";
    case scm::kControlSessionChange: return "SESSIONCHANGE";
    case scm::kControlPreshutdown: return "PRESHUTDOWN";
    // An unknown code is shown as its number, for example "code=200", so the log line still
    // identifies it.
    default: return fmt::format("code={}", code);
  }
}

uint32_t parseSessionChange(const scm::ChangeRequest& r) {
  // WTSSESSION_NOTIFICATION: cbSize, then dwSessionId.
  if (r.event_data.size() < 8) return 0;
  // The size test above covers both 4-byte fields. The bytes 08 00 00 00 03 00 00 00 give session
  // 3.
  return U32(r.event_data, 4);
}

Result<std::vector<PrivilegeEntry>> getTokenPrivileges(const TokenAPI& api, const priv::Token& token) {
  uint32_t needed = 0;
  // The first call passes no buffer and only asks for the size, so "insufficient buffer" is the
  // expected answer and other errors are real ones.
  if (auto st = api.get_information(token, nullptr, &needed); !st && !st.error().Is(priv::ErrInsufficientBuffer)) {
    return Fail(st.error());
  }
  if (needed == 0) return std::vector<PrivilegeEntry>{};
  std::vector<uint8_t> buf(needed);
  QM_CHECK(api.get_information(token, &buf, &needed));
  std::vector<PrivilegeEntry> out;
  if (buf.size() < 4) return out;
  const uint32_t count = U32(buf, 0);
  // The data is a 4-byte count followed by 12-byte entries: the LUID's low and high halves, then
  // the attributes. The bound also holds against the bytes received: with a count of 2 but only 16
  // bytes, one entry is read, since the second would need 28.
  for (uint32_t i = 0; i < count && 4 + 12 * (size_t{i} + 1) <= buf.size(); ++i) {
    const size_t at = 4 + 12 * size_t{i};
    out.push_back({priv::Luid{U32(buf, at), static_cast<int32_t>(U32(buf, at + 4))}, U32(buf, at + 8)});
  }
  return out;
}

Result<std::string> lookupPrivilegeName(const TokenAPI& api, const priv::Luid& luid) {
  return api.lookup_name(luid, 256);
}

void logEnabledPrivileges(const TokenAPI& api, const priv::Token& token) {
  auto privs = getTokenPrivileges(api, token);
  if (!privs) {
    base::Logf("[service] privilege harden: GetTokenInformation failed: {}", privs.error());
    return;
  }
  std::vector<std::string> names;
  for (const auto& [luid, attrs] : *privs) {
    if (!(attrs & (priv::kSePrivilegeEnabled | priv::kSePrivilegeEnabledByDefault))) continue;
    // A privilege whose name cannot be found is left out of the list; the others are still logged.
    if (auto name = lookupPrivilegeName(api, luid)) names.push_back(*name);
  }
  base::Logf("[service] privileges enabled at startup: [{}]", fmt::join(names, " "));
}

Result<bool> disablePrivilegeByName(const TokenAPI& api, const priv::Token& token, const std::string& name) {
  // Windows takes the name as a NUL-terminated string, so text after an embedded NUL would be
  // silently ignored and a different name looked up.
  if (name.find('\0') != std::string::npos) return Fail("invalid argument");
  auto luid = api.lookup_value(name);
  if (!luid) return Fail(Wrap(luid.error(), "LookupPrivilegeValue"));
  auto last_error = api.adjust(token, *luid, 0);
  if (!last_error) return Fail(Wrap(last_error.error(), "AdjustTokenPrivileges"));
  // Adjusting can succeed as a call and still report that the token does not hold the privilege.
  // That case gives false, not an error.
  return *last_error != priv::kErrorNotAllAssigned;
}

void hardenDaemonPrivileges(const TokenAPI& api) {
  // Query access is needed to list the privileges and adjust access to disable them.
  auto token = api.open(priv::kTokenQuery | priv::kTokenAdjustPrivileges);
  if (!token) {
    base::Logf("[service] privilege harden: OpenProcessToken failed: {}", token.error());
    return;
  }
  // Logged before the loop below changes anything, so the list shows the token as the process
  // received it.
  logEnabledPrivileges(api, *token);
  std::vector<std::string_view> names;
  for (const Hardened& h : kHardened) names.push_back(h.name);
  base::Logf("[service] privileges disabled: [{}]", fmt::join(names, " "));
  for (const Hardened& h : kHardened) {
    auto changed = disablePrivilegeByName(api, *token, h.name);
    // Each privilege is handled by itself: a failure is noted and the loop goes on to the next
    // one.
    if (!changed) {
      base::Logf("[service] privilege harden: {} -> note: {}", h.name, changed.error());
    } else if (*changed) {
      base::Logf("[service] privilege harden: {} disabled (rationale: {})", h.name, h.reason);
    } else {
      base::Logf("[service] privilege harden: {} was already disabled or absent", h.name);
    }
  }
  api.close(*token);
}

scm::ExecuteResult qmeshService::Execute(const std::vector<std::string>&, scm::RequestQueue& requests,
                                         const scm::StatusReporter& report) {
  report({scm::State::StartPending});
  const Services& s = services_;
  if (auto path = s.setupDaemonLog()) {
    base::Logf("[service] logging to {}", *path);
  } else {
    base::Logf("[service] file logging disabled: {}", path.error());
  }
  // Done before the two threads start, so the daemon and the supervisor begin with the reduced
  // token.
  hardenDaemonPrivileges(s.tokens);
  std::string server_url;
  if (auto settings = settingsOrNone(s)) server_url = settings->URL;

  // Both tasks get this context, so one cancel() asks both to stop.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The supervisor sets it for every worker start; the service's worker
  // routes check it.
  auto worker_token = std::make_shared<workerauth::TokenSlot>();
  // Task A: the background service. Its end is signalled through a context of
  // its own so the control loop can wait for it and for requests at once.
  auto [daemon_done, mark_daemon_done] = base::WithCancel(base::Context::Background());
  std::optional<Status> daemon_result;
  std::mutex daemon_mu;
  // Both tasks are joined below before a state is reported; their owners
  // also join them should this function be left any other way.
  std::jthread daemon_task([&, ctx = ctx, mark = mark_daemon_done] {
    Status st = s.runDaemon(ctx, kServicePort, server_url, true, s.version, worker_token);
    {
      std::lock_guard l(daemon_mu);
      daemon_result = std::move(st);
    }
    // Signalled after the result is stored, so when the control loop wakes up daemon_result has a
    // value.
    mark();
  });
  // Task B: the screen-share supervisor.
  std::shared_ptr<Supervisor> supervisor = s.newSupervisor(kServicePort, worker_token);
  // The supervisor logs its own failures.
  std::jthread supervisor_task([supervisor, ctx = ctx] { (void)supervisor->Run(ctx); });

  report({scm::State::Running, scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptSessionChange});

  for (;;) {
    // Waits for a control request or for the end of the daemon, whichever comes first; an empty
    // result means the latter.
    std::optional<scm::ChangeRequest> req = requests.Pop(daemon_done);
    if (!req) {
      // The background service ended by itself.
      cancel();
      // The supervisor is still running at this point and ends through the cancel() above, so the
      // join must come after it.
      supervisor_task.join();
      daemon_task.join();
      report({scm::State::Stopped});
      // Read without the mutex, because the thread that writes it has been joined. A clean end
      // returns {false, 0}, a failed one {true, 1}.
      if (*daemon_result) return {false, 0};
      base::Logf("[service] daemon exited: {}", daemon_result->error());
      return {true, 1};
    }
    switch (req->cmd) {
      case scm::kControlStop:
      case scm::kControlShutdown:
        base::Logf("[service] received SCM control {}, shutting down", scmControlName(req->cmd));
        // Reported before the joins, which may take a while, so the service manager knows that the
        // stop is under way.
        report({scm::State::StopPending});
        cancel();
        daemon_task.join();
        supervisor_task.join();
        report({scm::State::Stopped});
        return {false, 0};
      case scm::kControlInterrogate:
        report(req->current_status);
        break;
      case scm::kControlSessionChange: {
        const uint32_t session = parseSessionChange(*req);
        base::Logf("[service] session change: type={} session={}", req->event_type, session);
        // Sign-ins, sign-outs and similar events are passed on to the supervisor, and the loop
        // goes on waiting.
        supervisor->HandleSessionChange(req->event_type, session);
        break;
      }
      default:
        base::Logf("[service] unexpected control: {}", scm::FormatRequest(*req));
        break;
    }
  }
}

}  // namespace qmesh::cmd
