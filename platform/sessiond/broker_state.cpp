#include "platform/sessiond/broker_state.h"

#include <signal.h>

#include <fmt/format.h>

#include "platform/wts/broker.h"

namespace qmesh::sessiond {

namespace {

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

bool Flag(const base::Json& req, const char* key) {
  const auto it = req.find(key);
  return it != req.end() && it->is_boolean() && it->get<bool>();
}

bool KnownDesktop(const std::string& name) {
  return name == "Default" || name == "Winlogon" || name == "Screen-saver";
}

}  // namespace

BrokerState::~BrokerState() { Shutdown(); }

void BrokerState::Shutdown() {
  for (auto& [id, s] : sessions_)
    for (auto& d : s.desktops)
      if (opts_.stop_display) opts_.stop_display(d);
  sessions_.clear();
}

uint32_t BrokerState::StateOf(const Session& s) const {
  if (console_ != s.id) return 4;  // Disconnected
  return s.has_user ? 0 : 1;       // Active : Connected
}

base::Json BrokerState::Handle(std::string_view line, std::vector<base::Json>& events) {
  auto req = base::ParseJSON(line);
  if (!req || !req->is_object()) return {{"ok", false}, {"error", "request is not a JSON object"}};
  std::vector<base::Json> caused;
  auto answer = Dispatch(*req, caused);
  if (!answer) return {{"ok", false}, {"error", answer.error().message()}};
  for (auto& e : caused) events.push_back(std::move(e));
  base::Json out = {{"ok", true}};
  for (auto& [k, v] : answer->items()) out[k] = v;
  return out;
}

Result<Session*> BrokerState::Find(const base::Json& req) {
  QM_TRY(const uint32_t id, U32(req, "session"));
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return Failf("no session {}", id);
  return &it->second;
}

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

void BrokerState::GrantDefault(const Session& s) {
  if (!opts_.grant_display) return;
  for (const auto& d : s.desktops)
    if (d.name == "Default") opts_.grant_display(d, s.has_user ? s.uid : 0, s.has_user ? s.gid : 0);
}

void BrokerState::SetInput(Session& s, const std::string& name, std::vector<base::Json>& events) {
  if (s.input == name) return;
  s.input = name;
  events.push_back({{"ev", "desktop"}, {"session", s.id}, {"desktop", name}});
}

Result<base::Json> BrokerState::Dispatch(const base::Json& req, std::vector<base::Json>& events) {
  const std::string op = Str(req, "op");
  if (op == "new") {
    Session s;
    s.id = next_id_;
    s.station = Str(req, "station");
    if (s.station.empty()) s.station = "Console";
    if (const auto w = req.find("width"); w != req.end()) {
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
        for (auto& started : s.desktops)
          if (opts_.stop_display) opts_.stop_display(started);
        return Fail(Wrap(d.error(), fmt::format("starting desktop {}", name)));
      }
    }
    GrantDefault(s);
    ++next_id_;
    sessions_.emplace(s.id, std::move(s));
    return base::Json{{"session", next_id_ - 1}};
  }
  if (op == "console") {
    QM_TRY(Session * s, Find(req));
    if (console_ == s->id) return base::Json::object();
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
    GrantDefault(*s);
    events.push_back(SessionEvent(kSessionLogon, s->id));
    return base::Json::object();
  }
  if (op == "logoff") {
    QM_TRY(Session * s, Find(req));
    s->has_user = false;
    s->user.clear();
    GrantDefault(*s);
    events.push_back(SessionEvent(kSessionLogoff, s->id));
    return base::Json::object();
  }
  if (op == "input") {
    QM_TRY(Session * s, Find(req));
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
    const std::string name = Str(req, "desktop");
    for (const auto& d : s->desktops)
      if (d.name == name) return base::Json{{"display", d.display}, {"xauthority", d.xauthority}};
    return Failf("no desktop {} in session {}", base::QuoteJSON(name), s->id);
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
    if (ls == 0 || ls > 0x7FFFFFFF) return Fail("bad linux_session");
    if (session != 0 && !sessions_.count(session)) return Failf("no session {}", session);
    if (linux_sessions_.size() >= kLinuxSessionPrune) {
      for (auto it = linux_sessions_.begin(); it != linux_sessions_.end();) {
        it = ::kill(static_cast<pid_t>(it->first), 0) != 0 ? linux_sessions_.erase(it) : std::next(it);
      }
    }
    if (linux_sessions_.size() >= 4 * kLinuxSessionPrune) return Fail("too many registered sessions");
    linux_sessions_[ls] = session;
    return base::Json::object();
  }
  if (op == "session-of") {
    QM_TRY(const uint32_t ls, U32(req, "linux_session"));
    const auto it = linux_sessions_.find(ls);
    return base::Json{{"session", it == linux_sessions_.end() ? 0u : it->second}};
  }
  if (op == "info") return base::Json{{"machine_env", opts_.machine_env}, {"subscribers", subscribers_}};
  return Failf("unknown op {}", base::QuoteJSON(op));
}

}  // namespace qmesh::sessiond
