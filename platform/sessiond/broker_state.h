// The session broker's state: sessions with their desktops and users, the
// console session, and which Linux sessions belong to which session. Requests
// arrive as lines and leave answers and events; the displays themselves are
// started through the given functions, so the state can be driven without X.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/sessiond/logind.h"

namespace qmesh::sessiond {

inline constexpr uint32_t kNoSession = 0xFFFFFFFF;
// Numbers from here on are given to logind sessions whose ids are not numbers.
inline constexpr uint32_t kOwnNumbers = 0x40000000;

struct Desktop {
  std::string name;
  std::string display;     // ":N"
  std::string xauthority;  // cookie file
  pid_t server = -1;       // the display server's pid
  // A compositor's desktop (GNOME on Wayland), display empty: the session
  // user's ids (its bus takes only connections made under them), the
  // user's session bus and runtime folder.
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string session_bus;
  std::string runtime_dir;
  // No display of ours: what the seat's display device shows (a Wayland
  // lock screen or greeter), read from the kernel.
  bool seat = false;
};

struct Session {
  uint32_t id = 0;
  std::string station;
  bool has_user = false;
  std::string user;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int width = 1024;
  int height = 768;
  std::vector<Desktop> desktops;
  std::string input = "Default";
  // A session of logind: its id and object there.
  std::string logind_id;
  std::string logind_path;
  // Its display is Wayland's: shared only through a compositor that offers
  // screen-cast and remote-desktop sessions on the user's bus.
  bool wayland = false;
  bool sign_in = false;      // a display manager's greeter or lock screen
  std::string runtime_path;  // the user's runtime folder, from logind
};

// The interfaces a Wayland session's compositor must offer on the user's
// session bus for its screen to be shared.
inline constexpr const char* kScreenCastName = "org.gnome.Mutter.ScreenCast";
inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";

struct BrokerOptions {
  std::string machine_env;
  // Starts one desktop's display for a session.
  std::function<Result<Desktop>(const Session& s, const std::string& name)> start_display;
  std::function<void(Desktop& d)> stop_display;
  // Hands a desktop's cookie to an account (uid 0 takes it back).
  std::function<void(const Desktop& d, uint32_t uid, uint32_t gid)> grant_display;
  // Account lookup: uid and gid of a user name.
  std::function<Result<std::pair<uint32_t, uint32_t>>(const std::string& user)> lookup_user;
  // The sessions are logind's (ApplyLogind): the requests that script
  // sessions are refused.
  bool follows_logind = false;
  // The authority file of an X display that another program started.
  std::function<Result<std::string>(const std::string& display)> find_authority;
  // logind's session id of a process.
  std::function<Result<std::string>(uint32_t pid)> logind_session_of;
  // Which of `names` nobody owns on the session bus `bus`, asked under the
  // account uid/gid; an error when the bus cannot be reached.
  std::function<Result<std::vector<std::string>>(const std::string& bus, uint32_t uid, uint32_t gid,
                                                 const std::vector<std::string>& names)>
      bus_names_missing;
};

class BrokerState {
 public:
  explicit BrokerState(BrokerOptions opts) : opts_(std::move(opts)) {}
  ~BrokerState();
  BrokerState(const BrokerState&) = delete;
  BrokerState& operator=(const BrokerState&) = delete;

  // One request line; the answer, with the events it causes appended to
  // `events`. "subscribe" is the connection's business and answered by the
  // caller.
  base::Json Handle(std::string_view line, std::vector<base::Json>& events);
  void SetSubscribers(size_t n) { subscribers_ = n; }
  // The compositor desktop whose session bus the process `caller` may be
  // handed: only a process of the console session, and only that session's
  // Default desktop when it is a compositor's.
  Result<Desktop> SessionBusOf(pid_t caller);
  // Stops every display.
  void Shutdown();

  uint32_t StateOf(const Session& s) const;

  // Takes logind's view: the graphical sessions of seat0 appear and go, and
  // the console follows seat0's active session.
  void ApplyLogind(const LogindView& view, std::vector<base::Json>& events);
  // logind's SessionRemoved: the session goes at once, even if a later view
  // lists a session of that id again.
  void LogindRemoved(const std::string& logind_id, std::vector<base::Json>& events);
  // logind's Lock or Unlock of the session object `path`.
  void LogindLock(const std::string& path, bool lock, std::vector<base::Json>& events);

 private:
  Result<base::Json> Dispatch(const base::Json& req, std::vector<base::Json>& events);
  Result<Session*> Find(const base::Json& req);
  Result<Desktop*> EnsureDesktop(Session& s, const std::string& name);
  void SetInput(Session& s, const std::string& name, std::vector<base::Json>& events);
  // The signed-in user (or, without one, nobody but root) may use the Default desktop.
  void GrantDefault(const Session& s);

  // The number of a logind session: its own id when that is a number below
  // kOwnNumbers, else one of ours; kept for the session's life.
  uint32_t NumberFor(const std::string& logind_id);
  std::vector<Desktop> LogindDesktops(const LogindSession& ls) const;
  Result<Desktop*> FindDesktop(Session& s, const std::string& name);
  // The session of the Linux session `ls` (the service's starts), else the
  // one logind gives the process `pid`; 0 for none.
  uint32_t SessionOfProcess(uint32_t ls, uint32_t pid);
  // The Default desktop of a Wayland session whose compositor can share it.
  Result<Desktop*> CompositorDesktop(Session& s, const std::string& name);

  BrokerOptions opts_;
  std::map<std::string, uint32_t> logind_numbers_;
  uint32_t next_own_ = kOwnNumbers;
  std::map<uint32_t, Session> sessions_;
  uint32_t next_id_ = 1;
  uint32_t console_ = kNoSession;
  std::map<int64_t, uint32_t> linux_sessions_;
  size_t subscribers_ = 0;
};

}  // namespace qmesh::sessiond
