/*
 * Turns questions about sessions, users and desktops into single requests to the session broker
 * and its JSON answers into the callers' types. Nothing is kept between calls, so an answer is as
 * fresh as the broker's. Broker failures and missing numbers come back as errors, while a missing
 * text just becomes empty. The console session and the machine environment file have fixed
 * fallbacks instead of errors. The SID and integrity level are worked out from the token's uid
 * without asking the broker.
 */
#include "platform/wts/wts.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/wts/broker.h"

namespace qmesh::platform::wts {

namespace {

// An unsigned 32-bit field of an answer.
Result<uint32_t> U32Field(const base::Json& j, const char* key) {
  const auto v = JsonU32(j, key);
  if (!v) return Failf("session broker: malformed answer (field {})", key);
  return *v;
}

std::string StrField(const base::Json& j, const char* key) { return JsonStr(j, key); }

}  // namespace

uint32_t WTSGetActiveConsoleSessionId() {
  auto answer = BrokerCall({{"op", "console-session"}});
  // Both an unreachable broker and a malformed number fold into kNoSession, so a caller cannot
  // tell them from an empty console.
  if (!answer) return kNoSession;
  return U32Field(*answer, "session").value_or(kNoSession);
}

Result<std::vector<SessionInfo>> WTSEnumerateSessions(uintptr_t server, uint32_t reserved, uint32_t version) {
  if (server != 0 || reserved != 0 || version != 1) return Fail("The parameter is incorrect.");
  QM_TRY(const base::Json answer, BrokerCall({{"op", "list"}}));
  const auto sessions = answer.find("sessions");
  // An empty array is a valid answer and gives an empty list; only a missing or non-array field
  // fails.
  if (sessions == answer.end() || !sessions->is_array()) return Fail("session broker: malformed answer");
  std::vector<SessionInfo> out;
  for (const auto& s : *sessions) {
    if (!s.is_object()) return Fail("session broker: malformed answer");
    SessionInfo info;
    // One bad entry fails the whole listing rather than being left out.
    QM_TRY(info.SessionId, U32Field(s, "id"));
    QM_TRY(info.State, U32Field(s, "state"));
    info.WinStationName = StrField(s, "station");
    out.push_back(std::move(info));
  }
  return out;
}

Result<Token> WTSQueryUserToken(uint32_t session) {
  QM_TRY(const base::Json answer, BrokerCall({{"op", "user"}, {"session", session}}));
  Token t;
  QM_TRY(t.uid, U32Field(answer, "uid"));
  QM_TRY(t.gid, U32Field(answer, "gid"));
  t.session = session;
  return t;
}

Result<uint32_t> ProcessIdToSessionId(uint32_t pid) {
  // This is the kernel's session id (the leader's pid), not a broker session. A pid that no longer
  // exists fails here, before the broker is asked.
  const pid_t sid = ::getsid(static_cast<pid_t>(pid));
  if (sid < 0) return Fail(SysError(fmt::format("ProcessIdToSessionId({})", pid), errno));
  QM_TRY(const base::Json answer, BrokerCall({{"op", "session-of"}, {"linux_session", sid}, {"pid", pid}}));
  return U32Field(answer, "session");
}

Status RegisterLinuxSession(pid_t linux_session, uint32_t session) {
  QM_CHECK(BrokerCall({{"op", "register"}, {"linux_session", linux_session}, {"session", session}}));
  return Ok();
}

std::string TokenUserSid(const Token& token) {
  if (token.uid == 0) return "S-1-5-18";
  return fmt::format("S-1-5-21-0-0-0-{}", token.uid);
}

uint32_t TokenIntegrityLevel(const Token& token) { return token.uid == 0 ? kIntegritySystem : kIntegrityMedium; }

std::string MachineEnvironmentFile() {
  if (auto answer = BrokerCall({{"op", "info"}})) {
    const std::string path = StrField(*answer, "machine_env");
    if (!path.empty()) return path;
  }
  return "/etc/environment";
}

Result<DesktopDisplay> SessionDesktopDisplay(uint32_t session, const std::string& desktop) {
  QM_TRY(const base::Json answer, BrokerCall({{"op", "desktop"}, {"session", session}, {"desktop", desktop}}));
  DesktopDisplay d{StrField(answer, "display"), StrField(answer, "xauthority")};
  d.session_bus = StrField(answer, "session_bus");
  // The ids are required only with a bus address; otherwise uid and gid stay 0, which here means
  // unset, not root.
  if (!d.session_bus.empty()) {
    QM_TRY(d.uid, U32Field(answer, "uid"));
    QM_TRY(d.gid, U32Field(answer, "gid"));
    d.runtime_dir = StrField(answer, "runtime_dir");
  }
  const auto seat = answer.find("seat_display");
  // Anything but a JSON true, including an absent field, counts as false.
  d.seat_display = seat != answer.end() && seat->is_boolean() && seat->get<bool>();
  return d;
}

Result<int> SessionBusSocket(std::string& address) {
  QM_TRY(auto answer, BrokerCallForFd({{"op", "session-bus"}}));
  // Written only on success; after a failed call the caller's string is unchanged.
  address = StrField(answer.first, "session_bus");
  return answer.second;
}

Result<int> SessionPipeWireSocket(std::string& path) {
  QM_TRY(auto answer, BrokerCallForFd({{"op", "session-pipewire"}}));
  path = StrField(answer.first, "path");
  return answer.second;
}

}  // namespace qmesh::platform::wts
