// Terminal services as the service sees them: the console session, the
// session list, a signed-in user's token and the session of a process. The
// session broker (qmesh-sessiond) keeps the sessions (its own, or logind's);
// a process belongs to the session its Linux session was registered with,
// else to the one logind puts it in, every other process to session 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::wts {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

// Connect states, as WTS_CONNECTSTATE_CLASS numbers them.
enum ConnectState : uint32_t {
  kActive = 0,
  kConnected = 1,
  kConnectQuery = 2,
  kShadow = 3,
  kDisconnected = 4,
  kIdle = 5,
  kListen = 6,
  kReset = 7,
  kDown = 8,
  kInit = 9,
};

// A process token: who the process runs as and in which session.
struct Token {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t session = 0;
};

struct SessionInfo {
  uint32_t SessionId = 0;
  std::string WinStationName;
  uint32_t State = kDown;
};

// The console session, or kNoSession when there is none or the broker
// cannot be asked.
uint32_t WTSGetActiveConsoleSessionId();

// The sessions of the local server (handle 0, reserved 0, version 1), in the
// broker's order.
Result<std::vector<SessionInfo>> WTSEnumerateSessions(uintptr_t server = 0, uint32_t reserved = 0,
                                                      uint32_t version = 1);

// The token of the user signed in to the session.
Result<Token> WTSQueryUserToken(uint32_t session);

// The session of a process: its Linux session's registered session, else
// the session logind puts it in, else 0.
Result<uint32_t> ProcessIdToSessionId(uint32_t pid);

// The broker records `linux_session` (a session leader's pid) as belonging to
// `session`; processes in that Linux session then report it.
Status RegisterLinuxSession(pid_t linux_session, uint32_t session);

// "S-1-5-18" for root, else "S-1-5-21-0-0-0-<uid>".
std::string TokenUserSid(const Token& token);

// Mandatory integrity RIDs.
inline constexpr uint32_t kIntegrityMedium = 0x2000;
inline constexpr uint32_t kIntegrityHigh = 0x3000;
inline constexpr uint32_t kIntegritySystem = 0x4000;
// System for root, medium for every other account.
uint32_t TokenIntegrityLevel(const Token& token);

// The file of machine-wide variables the broker names (/etc/environment
// when it names none or cannot be asked).
std::string MachineEnvironmentFile();

// What reaches one of a session's desktops: DISPLAY and XAUTHORITY of an X
// desktop; for a compositor desktop (GNOME on Wayland) the session user's
// ids, the user's session bus address and runtime folder, display empty.
struct DesktopDisplay {
  std::string display;
  std::string xauthority;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string session_bus;
  std::string runtime_dir;
  // No display: the desktop is what the seat's display device shows.
  bool seat_display = false;
};
Result<DesktopDisplay> SessionDesktopDisplay(uint32_t session, const std::string& desktop);

// A socket on the console session's user bus that the broker connected and
// authenticated as the user, for a process of that session that cannot take
// the user's ids itself. It speaks messages at once (no authentication
// left); `address` is the bus it reaches. The caller owns the fd.
Result<int> SessionBusSocket(std::string& address);
// Likewise a socket on the console session's PipeWire, in the user's runtime
// folder; `path` is the socket it reaches.
Result<int> SessionPipeWireSocket(std::string& path);

}  // namespace qmesh::platform::wts
