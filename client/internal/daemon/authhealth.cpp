/*
 * Counts 401 answers per agent in a map and mirrors the map to a JSON file after changes. The
 * marking calls alter the map under mu_, release it and then call persist, which logs a failure
 * and leaves the map in force. A write takes the Persistor's mutex first and mu_ second, and
 * replaces the file through a temporary one. At start the writer is attached before the file is
 * loaded; loading drops agents that the tunnel store no longer lists and works out the broken flag
 * from the count.
 */
#include "client/internal/daemon/authhealth.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "client/internal/daemon/agent.h"
#include "base/pieces.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "platform/acl/acl.h"

namespace qmesh::daemon {

namespace {

// A protected access list that takes nothing from the parent folder: full access for the system
// account and administrators, read access for ordinary users. It is applied as the temporary file
// is created, and the rename carries it over.
constexpr const char* kAuthHealthSDDL = "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(const std::optional<base::SystemTime>& t) {
  return t ? base::FormatRFC3339Nano(*t, /*utc=*/false) : std::string(kZeroTime);
}

std::optional<base::SystemTime> parseTime(const base::Json& j) {
  if (!j.is_string()) return std::nullopt;
  const std::string text = j.get<std::string>();
  // An unset time is recognised by its prefix, so a fraction or another offset after it is
  // accepted too. Values that are not strings or do not parse also end up unset, which keeps one
  // bad field from discarding the entry.
  if (text.starts_with("0001-01-01T00:00:00")) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// An entry reset by MarkAuthOK has neither count nor time, and is left out of the file this way
// while staying in the map. nextRetryAt alone does not keep an entry.
bool qualifies(const AuthHealth::Entry& e) { return e.consecutive401 != 0 || e.lastUnauthorizedAt.has_value(); }

}  // namespace

AuthHealth::AuthHealth(Services services) : AuthHealth(std::move(services), Hooks{}) {}

namespace {

// Applied in the constructor's initialiser list, since services_ and hooks_ are const and cannot
// be completed later.
AuthHealth::Services complete(AuthHealth::Services s) {
  base::RequirePieces("auth health", {{"services.storedAgentIDs", bool(s.storedAgentIDs)}});
  if (!s.statePath) s.statePath = daemonauth::AuthHealthStatePath;
  return s;
}

AuthHealth::Hooks complete(AuthHealth::Hooks h) {
  base::RequirePieces("auth health", {{"hooks.now", bool(h.now)}});
  return h;
}

}  // namespace

AuthHealth::AuthHealth(Services services, Hooks hooks)
    : services_(complete(std::move(services))), hooks_(complete(std::move(hooks))) {}

std::string encodeAuthHealth(const std::map<std::string, AuthHealth::Entry>& entries) {
  base::Json per = base::Json::object();
  for (const auto& [id, e] : entries) {  // std::map: sorted keys
    if (!qualifies(e)) continue;
    per[id] = base::Json{{"consecutiveUnauthorized", e.consecutive401},
                         {"lastUnauthorizedAt", timeText(e.lastUnauthorizedAt)},
                         {"nextRetryAt", timeText(e.nextRetryAt)}};
  }
  return base::ToJSONIndent(base::Json{{"perAgent", std::move(per)}});
}

// The first two failures in a row set the next retry 60 seconds ahead, the third and later ones
// 300 seconds. The second result is true only on the step to broken: the calls return (1, false),
// (2, false), (3, true), (4, false), so a caller can announce the change once.
std::pair<int, bool> AuthHealth::MarkUnauthorized(const std::string& agent_id) {
  int count = 0;
  bool became = false;
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[agent_id];
    const bool was = e.broken;
    e.consecutive401 += 1;
    if (e.consecutive401 >= kAuthBrokenThreshold) e.broken = true;
    const auto at = hooks_.now();
    e.lastUnauthorizedAt = at;
    e.nextRetryAt = at + (e.broken ? kAuthBackoffInterval : kAuthCheckinInterval);
    count = e.consecutive401;
    became = e.broken && !was;
  }
  // Must stay outside the block above: write() locks mu_ again for its snapshot and would deadlock
  // if it were still held.
  persist(false);
  return {count, became};
}

bool AuthHealth::MarkAuthOK(const std::string& agent_id) {
  bool was = false, changed = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(agent_id);
    if (it == entries_.end()) return false;
    Entry& e = it->second;
    was = e.broken;
    // Successes on an agent with no failures counted change nothing worth saving, so a healthy
    // agent does not cause a disk write on each heartbeat.
    changed = e.broken || e.consecutive401 > 0;
    // The entry is emptied, not erased, so Get still returns one, with count 0. Clear is what
    // removes it.
    e = Entry{};
  }
  if (changed) persist(false);
  return was;
}

bool AuthHealth::IsUnauthorized(const std::string& agent_id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(agent_id);
  return it != entries_.end() && it->second.broken;
}

void AuthHealth::Clear(const std::string& agent_id) {
  bool had = false;
  {
    std::lock_guard lk(mu_);
    had = entries_.erase(agent_id) > 0;
  }
  if (had) persist(false);
}

std::optional<AuthHealth::Entry> AuthHealth::Get(const std::string& agent_id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(agent_id);
  if (it == entries_.end()) return std::nullopt;
  // Returned by value, so the caller can use it after the lock is released.
  return it->second;
}

void AuthHealth::AttachPersistor(std::function<std::string()> path) {
  auto p = std::make_shared<Persistor>();
  p->path = std::move(path);
  persistor_ = std::move(p);
}

void AuthHealth::ResetForTest() {
  std::lock_guard lk(mu_);
  entries_.clear();
  persistor_.reset();
}

// `gc` only selects the log wording.
void AuthHealth::persist(bool gc) {
  if (!persistor_) return;
  auto st = write();
  if (st) return;
  if (gc)
    base::Logf("[auth-health] gc-persist failed: {}", st.error());
  else
    base::Logf("[auth-health] persist failed: {}", st.error());
}

Status AuthHealth::write() {
  std::shared_ptr<Persistor> p = persistor_;
  // The writer's lock comes first and the snapshot is taken under it, so a
  // write that started later also holds the later table: writes of two
  // changes can never land older-last.
  std::lock_guard wl(p->mu);
  std::string bytes;
  {
    // mu_ is held just for encoding, so other threads can go on marking while this one waits for
    // the disk.
    std::lock_guard lk(mu_);
    bytes = encodeAuthHealth(entries_);
  }
  const std::string path = p->path();
  const std::string dir = base::DirName(path);
  if (auto st = daemonauth::EnsureSecureStateDir(dir); !st) return Fail(Wrapf(st.error(), "mkdir {}: {}", dir, st.error()));

  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the target in one step; a reader sees the old table or the new one, not half of
  // either.
  const std::string tmp = path + ".tmp";
  (void)base::RemoveIfExists(tmp);  // left over from an interrupted write
  auto writeTmp = [&]() -> Status {
    auto sd = platform::acl::ParseSDDL(kAuthHealthSDDL);
    if (!sd) return Fail(Wrapf(sd.error(), "parse auth-health SDDL: {}", sd.error()));
    auto enc = platform::acl::EncodePath(tmp);
    if (!enc) return Fail(Wrapf(enc.error(), "encode auth-health path: {}", enc.error()));
    auto f = platform::acl::CreateFile(*enc, *sd, platform::acl::Disposition::kCreateAlways);
    if (!f) return Fail(Wrapf(f.error(), "CreateFile {}: {}", tmp, f.error()));
    auto cleanup = [&](const Error& e) {
      (void)base::RemoveIfExists(tmp);  // cleanup, best effort
      return Fail(e);
    };
    if (auto st = f->Write(bytes); !st) return cleanup(Wrapf(st.error(), "write auth-health bytes: {}", st.error()));
    // The bytes must be on disk before the rename, or a crash could leave the final name pointing
    // at an empty or partial file. errno is saved before Close, which may overwrite it.
    if (::fsync(f->fd()) != 0) {
      const Error e = ErrnoError(errno);
      (void)f->Close();  // the fsync failure is what is reported
      return cleanup(Wrapf(e, "fsync auth-health: {}", e));
    }
    if (auto st = f->Close(); !st) return cleanup(Wrapf(st.error(), "close auth-health: {}", st.error()));
    return Ok();
  };
  if (auto st = writeTmp(); !st) return Fail(Wrapf(st.error(), "write {}: {}", tmp, st.error()));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error e = ErrnoError(errno);
    (void)base::RemoveIfExists(tmp);  // cleanup, best effort
    return Fail(Wrapf(e, "rename {} -> {}: {}", tmp, path, e));
  }
  return Ok();
}

int AuthHealth::Hydrate() {
  if (!persistor_) return 0;
  const std::string path = persistor_->path();
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is normal before the first failure has been recorded, so it is not logged.
    if (!text.error().Is(base::ErrNotExist))
      base::Logf("[auth-health] read {} failed: {} (continuing with empty state)", path, text.error());
    return 0;
  }
  auto parsed = base::ParseJSON(*text);
  // Valid JSON of another type, such as an array, is turned into an error here so that it shares
  // the parse-failure path below.
  if (parsed && !parsed->is_object()) parsed = std::unexpected(Error("json: cannot unmarshal into a state object"));
  if (!parsed) {
    base::Logf("[auth-health] parse {} failed: {} (treating as empty)", path, parsed.error());
    return 0;
  }
  auto per = parsed->find("perAgent");
  if (per == parsed->end() || per->is_null() || !per->is_object()) return 0;

  // Unset means the store could not be listed, and then each entry is kept. An empty list is
  // different: it says no tunnels exist and drops them all.
  std::optional<std::vector<std::string>> stored;
  if (auto ids = services_.storedAgentIDs()) {
    stored = std::move(*ids);
  } else {
    base::Logf("[auth-health] hydrate: ListTunnelMetadata failed ({}) — skipping GC pass", ids.error());
  }
  auto isStored = [&](const std::string& id) {
    if (!stored) return true;
    for (const auto& s : *stored)
      if (s == id) return true;
    return false;
  };

  int loaded = 0, dropped = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, v] : per->items()) {
      if (!isStored(id)) {
        ++dropped;
        continue;
      }
      Entry e;
      if (v.is_object()) {
        if (auto c = v.find("consecutiveUnauthorized"); c != v.end() && c->is_number_integer())
          e.consecutive401 = c->get<int>();
        if (auto t = v.find("lastUnauthorizedAt"); t != v.end()) e.lastUnauthorizedAt = parseTime(*t);
        if (auto t = v.find("nextRetryAt"); t != v.end()) e.nextRetryAt = parseTime(*t);
      }
      // The flag is not in the file; a stored count of 5 loads as broken, a count of 2 does not
      // and needs one more 401.
      e.broken = e.consecutive401 >= kAuthBrokenThreshold;
      entries_[id] = e;
      ++loaded;
    }
  }
  if (loaded > 0 || dropped > 0)
    base::Logf("[auth-health] hydrated {} entries from {} ({} stale dropped)", loaded, path, dropped);
  // Rewrites the file without the dropped agents, after mu_ is released because write() takes it
  // again.
  if (dropped > 0) persist(true);
  return loaded;
}

void AuthHealth::HydrateFromStateFile() {
  // Attaching comes first, because Hydrate returns 0 at once without a writer to name the path.
  AttachPersistor(services_.statePath);
  Hydrate();
}

// The decision rests on the status code carried in the error chain, not on its text; an error that
// merely mentions 401 does not count.
bool isUnauthorizedError(const Error& err) { return agentAPIStatusCode(err) == 401; }

}  // namespace qmesh::daemon
