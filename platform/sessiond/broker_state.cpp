/*
 * Keeps the table of desktop sessions and answers JSON requests about it. Handle parses a request
 * line, Dispatch carries it out, and the events it caused go back to the caller. Sessions come
 * from scripted requests such as "new", which start displays through the functions in opts_, or
 * from logind, whose views ApplyLogind folds into the same table; following logind, the scripted
 * requests are refused. console_ holds the number of the session at the console, or kNoSession.
 * Nothing here takes a lock, so calls must not overlap.
 */
#include "platform/sessiond/broker_state.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/wts/broker.h"

namespace qmesh::sessiond {

namespace {

// These are the codes Windows gives in its session change notifications; they travel in the
// event's "type" field.
constexpr uint32_t kConsoleConnect = 1;
constexpr uint32_t kConsoleDisconnect = 2;
constexpr uint32_t kSessionLogon = 5;
constexpr uint32_t kSessionLogoff = 6;
constexpr uint32_t kSessionLock = 7;
constexpr uint32_t kSessionUnlock = 8;

// Past this many registrations, those whose leader is gone are forgotten.
constexpr size_t kLinuxSessionPrune = 1024;

base::Json SessionEvent(uint32_t type, uint32_t session) {
  return {{"ev", "session"}, {"type", type}, {"session", session}};
}

Result<uint32_t> U32(const base::Json& req, const char* key) {
  const auto v = platform::wts::JsonU32(req, key);
  if (!v) return Failf("{} must be an unsigned 32-bit number", key);
  return *v;
}

std::string Str(const base::Json& req, const char* key) { return platform::wts::JsonStr(req, key); }

// A missing key or a value that is not a boolean counts as false.
bool Flag(const base::Json& req, const char* key) {
  const auto it = req.find(key);
  return it != req.end() && it->is_boolean() && it->get<bool>();
}

// The display manager's greeter, or the one it shows to unlock a session.
bool SignInScreen(const LogindSession& ls) { return ls.klass == "greeter" || ls.klass == "lock-screen"; }

// The names EnsureDesktop will start a display for; the comparison is case-sensitive.
bool KnownDesktop(const std::string& name) {
  return name == "Default" || name == "Winlogon" || name == "Screen-saver";
}

// A path as a D-Bus address value: bytes outside the plain set escaped,
// so a folder's name cannot add keys or addresses.
std::string BusAddressValue(std::string_view path) {
  // A comma, which would start another key, becomes %2c, and a semicolon, which would start
  // another address, %3b.
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02x}", c);
  }
  return out;
}

}  // namespace

BrokerState::~BrokerState() { Shutdown(); }

// Clearing the table makes a second call find nothing, so the destructor may follow an explicit
// Shutdown without stopping a display twice.
void BrokerState::Shutdown() {
  for (auto& [id, s] : sessions_)
    for (auto& d : s.desktops)
      if (opts_.stop_display) opts_.stop_display(d);
  sessions_.clear();
}

// Being off the console outweighs having a user: a signed-in session elsewhere still counts as
// disconnected.
uint32_t BrokerState::StateOf(const Session& s) const {
  if (console_ != s.id) return 4;  // Disconnected
  return s.has_user ? 0 : 1;       // Active : Connected
}

base::Json BrokerState::Handle(std::string_view line, std::vector<base::Json>& events) {
  auto req = base::ParseJSON(line);
  if (!req || !req->is_object()) return {{"ok", false}, {"error", "request is not a JSON object"}};
  // Events are gathered apart and passed on only after Dispatch succeeds, so a failed request
  // announces nothing.
  std::vector<base::Json> caused;
  auto answer = Dispatch(*req, caused);
  if (!answer) return {{"ok", false}, {"error", answer.error().message()}};
  for (auto& e : caused) events.push_back(std::move(e));
  base::Json out = {{"ok", true}};
  // The answer's fields are laid beside "ok" at the top level, not nested.
  for (auto& [k, v] : answer->items()) out[k] = v;
  return out;
}

// The pointer leads into sessions_, so callers change the stored session itself and must not use
// it after an erase.
Result<Session*> BrokerState::Find(const base::Json& req) {
  QM_TRY(const uint32_t id, U32(req, "session"));
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return Failf("no session {}", id);
  return &it->second;
}

// Returns the desktop if the session has it, otherwise starts a display for it. The pointer goes
// into s.desktops and holds only until that list grows.
Result<Desktop*> BrokerState::EnsureDesktop(Session& s, const std::string& name) {
  for (auto& d : s.desktops)
    if (d.name == name) return &d;
  if (!KnownDesktop(name)) return Failf("no desktop {} in session {}", base::QuoteJSON(name), s.id);
  if (!opts_.start_display) return Fail("no display server");
  QM_TRY(Desktop d, opts_.start_display(s, name));
  d.name = name;
  s.desktops.push_back(std::move(d));
  return &s.desktops.back();
}

// Passes the signed-in user's ids for Default, or 0 and 0 when there is no user. Callers therefore
// set or clear has_user first. Winlogon is left alone.
void BrokerState::GrantDefault(const Session& s) {
  if (!opts_.grant_display) return;
  for (const auto& d : s.desktops)
    if (d.name == "Default") opts_.grant_display(d, s.has_user ? s.uid : 0, s.has_user ? s.gid : 0);
}

// Does nothing when the name is already the input desktop, so repeated logind views cause no
// repeated events.
void BrokerState::SetInput(Session& s, const std::string& name, std::vector<base::Json>& events) {
  if (s.input == name) return;
  s.input = name;
  events.push_back({{"ev", "desktop"}, {"session", s.id}, {"desktop", name}});
}

// Gives a logind id its session number and remembers it, so the same id keeps its number until it
// is removed. A plain decimal id below kOwnNumbers is used as it is: "7" becomes 7. Others, such
// as "c2" or "07", take the next number from next_own_.
uint32_t BrokerState::NumberFor(const std::string& logind_id) {
  if (const auto it = logind_numbers_.find(logind_id); it != logind_numbers_.end()) return it->second;
  uint32_t n = 0;
  // At most ten digits, so stoull below can neither fail nor overflow.
  bool numeric = !logind_id.empty() && logind_id.size() <= 10 && logind_id[0] != '0' &&
                 logind_id.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    const unsigned long long v = std::stoull(logind_id);
    // Larger ids are renumbered too, which keeps logind's own numbers out of the range counted by
    // next_own_.
    numeric = v < kOwnNumbers;
    n = static_cast<uint32_t>(v);
  }
  if (!numeric) {
    n = next_own_++;
    // kNoSession means that no session is there, so the counter turns back before it would hand
    // that number out.
    if (next_own_ == kNoSession) next_own_ = kOwnNumbers;
  }
  logind_numbers_[logind_id] = n;
  return n;
}

std::vector<Desktop> BrokerState::LogindDesktops(const LogindSession& ls) const {
  std::vector<Desktop> out;
  // A Wayland compositor refuses to share its lock screen and the greeter:
  // those are read from the seat's display.
  if (ls.type == "wayland") {
    Desktop seat{"Winlogon", "", "", -1};
    seat.seat = true;
    out.push_back(seat);
    return out;
  }
  // Without a display name there is nothing to connect to yet; ApplyLogind asks again once the
  // display changes.
  if (ls.type != "x11" || ls.display.empty()) return out;
  std::string auth;
  if (opts_.find_authority) {
    // A failed lookup leaves the authority empty instead of dropping the desktop; FindDesktop asks
    // again when it is requested.
    if (auto a = opts_.find_authority(ls.display)) auth = *a;
  }
  // The sign-in screen is the secure desktop; capture of Default there shows it too.
  out.push_back(Desktop{"Default", ls.display, auth, -1});
  if (SignInScreen(ls)) out.push_back(Desktop{"Winlogon", ls.display, auth, -1});
  return out;
}

// Brings sessions_ in line with a full view from logind. Desktop changes are announced first, then
// logons, the console move and logoffs. When a greeter numbered 1 gives way to a user's session 2,
// the events are logon 2, disconnect 1, connect 2, with no logoff because the greeter had no user.
void BrokerState::ApplyLogind(const LogindView& view, std::vector<base::Json>& events) {
  std::set<uint32_t> seen;
  std::vector<base::Json> logons, logoffs;
  for (const auto& ls : view.sessions) {
    // A session skipped here is not marked as seen, so one that was in the table and is now
    // closing is removed further down.
    if (ls.seat != "seat0" || ls.state == "closing") continue;
    if (ls.type != "x11" && ls.type != "wayland") continue;
    const bool greeter = SignInScreen(ls);
    if (!greeter && ls.klass != "user") continue;
    const uint32_t id = NumberFor(ls.id);
    seen.insert(id);
    // Must be read before the next line, whose operator[] creates the entry.
    const bool fresh = !sessions_.count(id);
    Session& s = sessions_[id];
    // An empty desktop list compares as display "", so an X11 session that first appeared without
    // a display gets its desktops when the name arrives.
    const bool display_changed = fresh || s.wayland != (ls.type == "wayland") ||
                                 (s.desktops.empty() ? std::string() : s.desktops[0].display) != ls.display;
    if (fresh) {
      s.id = id;
      s.station = "Console";
      s.logind_id = ls.id;
      s.logind_path = ls.path;
      s.input = greeter ? "Winlogon" : "Default";
    }
    s.wayland = ls.type == "wayland";
    s.sign_in = greeter;
    s.runtime_path = ls.runtime_path.empty() ? fmt::format("/run/user/{}", ls.uid) : ls.runtime_path;
    if (display_changed) s.desktops = LogindDesktops(ls);
    // On Wayland the lock screen is the seat's secure desktop, up while
    // logind's LockedHint says so.
    if (s.wayland && !greeter) SetInput(s, ls.locked ? "Winlogon" : "Default", events);
    // has_user stays set between views, so the logon is announced once per session and not on each
    // view.
    if (!greeter && !s.has_user) {
      s.has_user = true;
      s.user = ls.user;
      s.uid = ls.uid;
      s.gid = ls.uid;
      if (opts_.lookup_user) {
        // The group is taken only if the name resolves to the uid logind reported; otherwise the
        // gid stays equal to the uid.
        if (auto ids = opts_.lookup_user(ls.user); ids && ids->first == ls.uid) s.gid = ids->second;
      }
      logons.push_back(SessionEvent(kSessionLogon, id));
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.has_user) logoffs.push_back(SessionEvent(kSessionLogoff, it->first));
    // Forgotten together with the session, so the console lookup below cannot turn up a removed
    // one.
    logind_numbers_.erase(it->second.logind_id);
    it = sessions_.erase(it);
  }
  uint32_t console = kNoSession;
  // An active session that was passed over above, such as a text console, has no number and leaves
  // the console empty.
  if (const auto it = logind_numbers_.find(view.active); !view.active.empty() && it != logind_numbers_.end())
    console = it->second;
  for (auto& e : logons) events.push_back(std::move(e));
  if (console != console_) {
    // console_ may name a session erased just above; its disconnect still goes out, ahead of its
    // logoff.
    if (console_ != kNoSession) events.push_back(SessionEvent(kConsoleDisconnect, console_));
    console_ = console;
    if (console_ != kNoSession) events.push_back(SessionEvent(kConsoleConnect, console_));
  }
  for (auto& e : logoffs) events.push_back(std::move(e));
}

// Removes one session without waiting for the next view, sending the console disconnect before the
// logoff as ApplyLogind does. An unknown id is ignored, and since the session is gone from the
// table, a later view without it announces nothing more.
void BrokerState::LogindRemoved(const std::string& logind_id, std::vector<base::Json>& events) {
  const auto n = logind_numbers_.find(logind_id);
  if (n == logind_numbers_.end()) return;
  const uint32_t id = n->second;
  logind_numbers_.erase(n);
  if (console_ == id) {
    events.push_back(SessionEvent(kConsoleDisconnect, id));
    console_ = kNoSession;
  }
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second.has_user) events.push_back(SessionEvent(kSessionLogoff, id));
  sessions_.erase(it);
}

// Only announces the lock or unlock; the input desktop of a Wayland session follows the locked
// flag in ApplyLogind. The empty path is excluded because it would match sessions that have no
// logind path.
void BrokerState::LogindLock(const std::string& path, bool lock, std::vector<base::Json>& events) {
  for (const auto& [id, s] : sessions_)
    if (!path.empty() && s.logind_path == path)
      events.push_back(SessionEvent(lock ? kSessionLock : kSessionUnlock, id));
}

// Builds the user's desktop of a Wayland session, which is reached over the session bus and has no
// X display. It is refused unless the session has a user and the compositor's bus offers both the
// screen cast and remote desktop names.
Result<Desktop*> BrokerState::CompositorDesktop(Session& s, const std::string& name) {
  if (s.sign_in)
    return Failf("session {} is a Wayland greeter: GDM's Wayland greeter refuses remote sessions, so it is not shared",
                 s.id);
  if (name != "Default") return Failf("no desktop {} in session {}", base::QuoteJSON(name), s.id);
  if (!s.has_user) return Failf("session {} is a Wayland session without a user, so it is not shared", s.id);
  // With the runtime path /run/user/1000 the address is unix:path=/run/user/1000/bus.
  Desktop d{name, "", "", -1, s.uid, s.gid, "unix:path=" + BusAddressValue(s.runtime_path + "/bus"), s.runtime_path};
  if (!opts_.bus_names_missing)
    return Failf("session {} is a Wayland session and its compositor cannot be asked, so it is not shared", s.id);
  // Asked each time: the compositor may have come up, or been replaced.
  auto missing = opts_.bus_names_missing(d.session_bus, d.uid, d.gid, {kScreenCastName, kRemoteDesktopName});
  // An error means the bus could not be asked; a list that is not empty means it answered but
  // lacks those names.
  if (!missing)
    return Failf("session {} is a Wayland session whose session bus cannot be reached ({}), so it is not shared", s.id,
                 missing.error());
  if (!missing->empty())
    return Failf("session {} is a Wayland session whose compositor lacks {}, so it is not shared", s.id,
                 fmt::join(*missing, " and "));
  // Beside the seat's secure desktop.
  for (auto& have : s.desktops)
    if (have.name == name) {
      // Overwritten in place, so repeated requests do not make the list grow.
      have = std::move(d);
      return &have;
    }
  s.desktops.push_back(std::move(d));
  return &s.desktops.back();
}

// Finds a desktop without ever starting a display, unlike EnsureDesktop.
Result<Desktop*> BrokerState::FindDesktop(Session& s, const std::string& name) {
  if (s.wayland) {
    // The lock screen and the greeter are the seat's display; the user's
    // own desktop is the compositor's.
    for (auto& d : s.desktops)
      if (d.name == name && d.seat) return &d;
    return CompositorDesktop(s, name);
  }
  for (auto& d : s.desktops) {
    if (d.name != name) continue;
    // Asked again each time: the server may have come up, or started over
    // with a new cookie, since the session appeared.
    if (opts_.follows_logind && opts_.find_authority) {
      auto a = opts_.find_authority(d.display);
      // Fails the request instead of handing out the authority remembered from before.
      if (!a) return Fail(Wrap(a.error(), fmt::format("desktop {} of session {}", name, s.id)));
      d.xauthority = *a;
    }
    return &d;
  }
  return Failf("no desktop {} in session {}", base::QuoteJSON(name), s.id);
}

// Carries out one request. The result holds the fields of the answer, and events receives what
// subscribers should hear, in order.
Result<base::Json> BrokerState::Dispatch(const base::Json& req, std::vector<base::Json>& events) {
  const std::string op = Str(req, "op");
  if (opts_.follows_logind) {
    for (const char* scripted : {"new", "console", "detach", "lock", "unlock", "logon", "logoff", "input"})
      if (op == scripted) return Failf("the sessions here are logind's: {} is refused", base::QuoteJSON(op));
  }
  if (op == "new") {
    Session s;
    s.id = next_id_;
    s.station = Str(req, "station");
    if (s.station.empty()) s.station = "Console";
    if (const auto w = req.find("width"); w != req.end()) {
      // The type is tested first, so negative numbers, fractions and strings are refused before
      // get reads them. Without the key the session keeps its default size.
      if (!w->is_number_unsigned() || w->get<uint64_t>() < 16 || w->get<uint64_t>() > 8192) return Fail("bad width");
      s.width = static_cast<int>(w->get<uint64_t>());
    }
    if (const auto h = req.find("height"); h != req.end()) {
      if (!h->is_number_unsigned() || h->get<uint64_t>() < 16 || h->get<uint64_t>() > 8192) return Fail("bad height");
      s.height = static_cast<int>(h->get<uint64_t>());
    }
    const std::string user = Str(req, "user");
    if (!user.empty()) {
      if (!opts_.lookup_user) return Fail("no account lookup");
      QM_TRY(const auto ids, opts_.lookup_user(user));
      s.has_user = true;
      s.user = user;
      s.uid = ids.first;
      s.gid = ids.second;
    }
    for (const char* name : {"Default", "Winlogon"}) {
      auto d = EnsureDesktop(s, name);
      if (!d) {
        // The session is not in sessions_ yet, so Shutdown would not find these displays; they
        // have to be stopped here.
        for (auto& started : s.desktops)
          if (opts_.stop_display) opts_.stop_display(started);
        return Fail(Wrap(d.error(), fmt::format("starting desktop {}", name)));
      }
    }
    GrantDefault(s);
    // Advanced only once both desktops are up, so a failed "new" does not use up a number.
    ++next_id_;
    sessions_.emplace(s.id, std::move(s));
    // s has been moved from by now, so its number is worked out from the counter.
    return base::Json{{"session", next_id_ - 1}};
  }
  if (op == "console") {
    QM_TRY(Session * s, Find(req));
    // Choosing the current console again succeeds without events.
    if (console_ == s->id) return base::Json::object();
    // A silent move changes console_ but tells nobody.
    const bool silent = Flag(req, "silent");
    if (console_ != kNoSession && !silent) events.push_back(SessionEvent(kConsoleDisconnect, console_));
    console_ = s->id;
    if (!silent) events.push_back(SessionEvent(kConsoleConnect, s->id));
    return base::Json::object();
  }
  if (op == "detach") {
    if (console_ == kNoSession) return Fail("no console session");
    const uint32_t old = console_;
    console_ = kNoSession;
    if (!Flag(req, "silent")) events.push_back(SessionEvent(kConsoleDisconnect, old));
    return base::Json::object();
  }
  if (op == "lock" || op == "unlock") {
    QM_TRY(Session * s, Find(req));
    // The desktop event, if the input changes, goes out before the lock or unlock event.
    SetInput(*s, op == "lock" ? "Winlogon" : "Default", events);
    events.push_back(SessionEvent(op == "lock" ? kSessionLock : kSessionUnlock, s->id));
    return base::Json::object();
  }
  if (op == "logon") {
    QM_TRY(Session * s, Find(req));
    const std::string user = Str(req, "user");
    if (user.empty()) return Fail("user required");
    if (!opts_.lookup_user) return Fail("no account lookup");
    QM_TRY(const auto ids, opts_.lookup_user(user));
    s->has_user = true;
    s->user = user;
    s->uid = ids.first;
    s->gid = ids.second;
    // Comes after the ids are stored, because GrantDefault reads them.
    GrantDefault(*s);
    events.push_back(SessionEvent(kSessionLogon, s->id));
    return base::Json::object();
  }
  if (op == "logoff") {
    QM_TRY(Session * s, Find(req));
    // The uid and gid keep their old values, so has_user must be checked before they are read.
    s->has_user = false;
    s->user.clear();
    GrantDefault(*s);
    events.push_back(SessionEvent(kSessionLogoff, s->id));
    return base::Json::object();
  }
  if (op == "input") {
    QM_TRY(Session * s, Find(req));
    // Can start a display: "new" brings up only Default and Winlogon, so Screen-saver starts on
    // its first use here.
    QM_TRY(Desktop * d, EnsureDesktop(*s, Str(req, "desktop")));
    SetInput(*s, d->name, events);
    return base::Json::object();
  }
  if (op == "input-desktop") {
    QM_TRY(Session * s, Find(req));
    return base::Json{{"desktop", s->input}};
  }
  if (op == "desktop") {
    QM_TRY(Session * s, Find(req));
    QM_TRY(const Desktop* d, FindDesktop(*s, Str(req, "desktop")));
    base::Json out{{"display", d->display}, {"xauthority", d->xauthority}};
    // Only a compositor desktop has a session bus; for an X11 desktop the display and authority
    // are the whole answer.
    if (!d->session_bus.empty()) {
      out["session_bus"] = d->session_bus;
      out["uid"] = d->uid;
      out["gid"] = d->gid;
      out["runtime_dir"] = d->runtime_dir;
    }
    if (d->seat) out["seat_display"] = true;
    return out;
  }
  if (op == "console-session") return base::Json{{"session", console_}};
  if (op == "list") {
    base::Json list = base::Json::array();
    for (const auto& [id, s] : sessions_) {
      list.push_back({{"id", id},
                      {"state", StateOf(s)},
                      {"station", s.station},
                      {"user", s.has_user ? s.user : ""},
                      {"input", s.input}});
    }
    return base::Json{{"console", console_}, {"sessions", list}};
  }
  if (op == "user") {
    QM_TRY(Session * s, Find(req));
    if (!s->has_user) return Failf("no user signed in to session {}", s->id);
    return base::Json{{"user", s->user}, {"uid", s->uid}, {"gid", s->gid}};
  }
  if (op == "register") {
    QM_TRY(const uint32_t ls, U32(req, "linux_session"));
    QM_TRY(const uint32_t session, U32(req, "session"));
    // Zero stands for no Linux session in SessionOfProcess, and the upper limit keeps the cast to
    // pid_t below positive; kill takes zero and negative numbers as process groups.
    if (ls == 0 || ls > 0x7FFFFFFF) return Fail("bad linux_session");
    // Session 0 may be registered without being in the table.
    if (session != 0 && !sessions_.count(session)) return Failf("no session {}", session);
    if (linux_sessions_.size() >= kLinuxSessionPrune) {
      for (auto it = linux_sessions_.begin(); it != linux_sessions_.end();) {
        // Signal 0 delivers nothing and only asks about the process; erase returns the next entry,
        // so the loop continues from there.
        it = ::kill(static_cast<pid_t>(it->first), 0) != 0 ? linux_sessions_.erase(it) : std::next(it);
      }
    }
    // Pruning may free nothing when the leaders are alive, so the table is closed at 4 * 1024 =
    // 4096 entries.
    if (linux_sessions_.size() >= 4 * kLinuxSessionPrune) return Fail("too many registered sessions");
    linux_sessions_[ls] = session;
    return base::Json::object();
  }
  if (op == "session-of") {
    QM_TRY(const uint32_t ls, U32(req, "linux_session"));
    // Without a usable pid 0 is passed, which skips the question to logind.
    return base::Json{{"session", SessionOfProcess(ls, platform::wts::JsonU32(req, "pid").value_or(0))}};
  }
  if (op == "info") return base::Json{{"machine_env", opts_.machine_env}, {"subscribers", subscribers_}};
  return Failf("unknown op {}", base::QuoteJSON(op));
}

// A registration wins over logind's answer. A process known to neither gets 0, as does one whose
// logind session has no number here.
uint32_t BrokerState::SessionOfProcess(uint32_t ls, uint32_t pid) {
  if (const auto it = linux_sessions_.find(ls); ls != 0 && it != linux_sessions_.end()) return it->second;
  // Not one of the service's own starts: logind knows the process's session.
  if (pid != 0 && opts_.logind_session_of) {
    if (auto id = opts_.logind_session_of(pid)) {
      if (const auto n = logind_numbers_.find(*id); n != logind_numbers_.end()) return n->second;
    }
  }
  return 0;
}

// Hands the console user's compositor desktop to a process in that same session. It returns a
// copy, so the caller holds no pointer into the table.
Result<Desktop> BrokerState::SessionBusOf(pid_t caller) {
  if (caller <= 0) return Fail("no process behind the connection: no session bus is handed");
  // A process that never had a session leader (sid 0, as under some
  // containers' init) is still known to logind by its own pid.
  const pid_t sid = ::getsid(caller);
  // A getsid result of 0 or -1 is passed as 0, which matches no registration and leaves the
  // question to logind by pid.
  const uint32_t session = SessionOfProcess(sid > 0 ? static_cast<uint32_t>(sid) : 0, static_cast<uint32_t>(caller));
  // 0 is also the answer for an unknown process, so it is refused by itself before the comparison
  // with the console.
  if (session == 0 || session != console_)
    return Failf("process {} is not in the console session: no session bus is handed to it", caller);
  QM_TRY(Session * s, Find(base::Json{{"session", session}}));
  QM_TRY(const Desktop* d, FindDesktop(*s, "Default"));
  // An X11 desktop is found by the lookup above but has no session bus, so it ends here.
  if (d->session_bus.empty()) return Failf("session {} has no compositor desktop", session);
  return *d;
}

}  // namespace qmesh::sessiond
