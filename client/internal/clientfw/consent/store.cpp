/*
 * Keeps decisions, killswitch and policy in memory and in one JSON file that several stores and
 * processes may write. A setter changes memory, then, under a mutex per path and a lock file,
 * reads the file afresh, applies the same change and saves the merged result, which becomes the
 * new memory. A save goes through a temporary file and a rename, so a reader finds the old text or
 * the new one. Getters answer from memory and do not read the file again.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/clientfw/consent/consent.h"

namespace qmesh::clientfw::consent {

namespace {

// One mutex per file path for the writers of this process; a lock file beside
// the consent file serialises them with other processes.
std::shared_ptr<std::mutex> PathMutex(const std::string& path) {
  // Guards the table only, and is released on return. Entries stay for the life of the process, so
  // callers with the same path text share one mutex.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard lk(mu);
  auto& m = table[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The lock belongs to the open descriptor, so closing it in the destructor lets the next writer
// in. The lock file itself stays on disk.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // The lock sits on a file of its own because a save replaces the consent file by rename; a
    // lock on the replaced file would not hold off a writer that opens the new one.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A signal can interrupt the wait, and only then is the call repeated.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// The comparison is exact, so "AUTO-APPROVE" is not accepted. ResolvePolicy asks this about the
// environment value, not about the stored one.
bool IsValidPolicy(const std::string& p) { return p == PolicyPrompt || p == PolicyBlockNew || p == PolicyAutoApprove; }

std::string EncodeContent(const std::map<std::string, RuleDecision>& rules, const std::string& killswitch,
                          const std::string& policy) {
  // Begins as an object, so that a store without rules still writes one under "rules".
  base::Json r = base::Json::object();
  for (const auto& [id, d] : rules) {
    r[id] = {{"decision", d.Decision},
             {"decidedAt", base::FormatRFC3339Nano(d.DecidedAt)},
             {"decidedBy", d.DecidedBy}};
  }
  base::Json root = base::Json::object();
  root["rules"] = r;
  root["killswitch"] = killswitch;
  root["policy"] = policy;
  return base::ToJSONIndent(root);
}

// unparsable, which may be null, tells why a read failed: true for text that was read but not
// accepted, false for a read error. It is also false on success and for a missing or empty file,
// which both give the defaults.
Result<Store::Content> Store::ReadContent(const std::string& path, bool* unparsable) {
  Content c;
  if (unparsable) *unparsable = false;
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return c;
    return Fail(Wrapf(text.error(), "consent: read {}: {}", path, text.error().message()));
  }
  if (text->empty()) return c;
  // Set ahead of the checks, so each early return below leaves it true; only the last step clears
  // it.
  if (unparsable) *unparsable = true;
  auto j = base::ParseJSON(*text);
  if (!j) return Fail(Wrapf(j.error(), "consent: parse {}: {}", path, j.error().message()));
  if (!j->is_object()) {
    const Error e(fmt::format("json: cannot unmarshal {} into Go value of type consent.fileFormat",
                              base::JsonKindName(*j)));
    return Fail(Wrapf(e, "consent: parse {}: {}", path, e.message()));
  }
  // The rules map is read first, key by key, its kind checked below; then
  // the other keys.
  struct FileRules {
    base::Json rules;
  };
  struct FileFormat {
    std::string killswitch, policy;
  };
  struct DecisionWire {
    std::string decision, decidedBy, decidedAt;
  };
  // The tables are built at the first call and shared by later ones. The names given to them
  // appear in error messages, as in "RuleDecision.decision".
  static const auto rules_table = base::JsonTable<FileRules>("consent.fileFormat").Any("rules", &FileRules::rules);
  static const auto file_table = base::JsonTable<FileFormat>("consent.fileFormat")
                                     .Str("killswitch", &FileFormat::killswitch)
                                     .Str("policy", &FileFormat::policy);
  static const auto decision_table = base::JsonTable<DecisionWire>("RuleDecision")
                                         .Str("decision", &DecisionWire::decision)
                                         .Str("decidedBy", &DecisionWire::decidedBy)
                                         .Str("decidedAt", &DecisionWire::decidedAt);
  const base::Json all_rules = rules_table.Read(*j).value_or(FileRules{}).rules;
  // A missing "rules" key and a null one both mean no rules.
  const base::Json* rules = all_rules.is_null() ? nullptr : &all_rules;
  if (rules != nullptr) {
    if (!rules->is_object()) {
      const Error e(fmt::format("json: cannot unmarshal {} into Go struct field fileFormat.rules of type "
                                "map[string]consent.RuleDecision",
                                base::JsonKindName(*rules)));
      return Fail(Wrapf(e, "consent: parse {}: {}", path, e.message()));
    }
    for (const auto& [id, v] : rules->items()) {
      // Skipped and not stored as an empty decision, so the rule reads as undecided.
      if (v.is_null()) continue;
      if (!v.is_object()) {
        const Error e(fmt::format("json: cannot unmarshal {} into Go value of type consent.RuleDecision",
                                  base::JsonKindName(v)));
        return Fail(Wrapf(e, "consent: parse {}: {}", path, e.message()));
      }
      auto d = decision_table.Read(v);
      if (!d) return Fail(Wrapf(d.error(), "consent: parse {}: {}", path, d.error().message()));
      RuleDecision rd;
      rd.Decision = d->decision;
      rd.DecidedBy = d->decidedBy;
      const std::string& at = d->decidedAt;
      // A missing or empty date leaves DecidedAt at its default; only a date that is given has to
      // parse.
      if (!at.empty()) {
        auto t = base::ParseRFC3339(at);
        if (!t) return Fail(Wrapf(t.error(), "consent: parse {}: {}", path, t.error().message()));
        rd.DecidedAt = *t;
      }
      c.rules[id] = rd;
    }
  }
  auto file = file_table.Read(*j);
  if (!file) return Fail(Wrapf(file.error(), "consent: parse {}: {}", path, file.error().message()));
  const std::string ks = file->killswitch;
  const std::string pol = file->policy;
  // Empty strings leave the defaults of Content in place, so "killswitch":"" reads as "on".
  if (!ks.empty()) c.killswitch = ks;
  if (!pol.empty()) c.policy = pol;
  if (unparsable) *unparsable = false;
  return c;
}

Result<std::unique_ptr<Store>> Store::Load(const std::string& path) {
  QM_TRY(Content c, ReadContent(path));
  std::unique_ptr<Store> s(new Store(path));
  s->content_ = std::move(c);
  return s;
}

Status Store::Save(const Content& c) const {
  // A store without a path lives in memory only, and saving it succeeds without doing anything.
  if (path_.empty()) return Ok();
  const std::string dir = base::DirName(path_);
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return Fail(Wrapf(st.error(), "consent: mkdir {}: {}", dir, st.error().message()));
  }
  const std::string text = EncodeContent(c.rules, c.killswitch, c.policy);
  auto rnd = base::RandomHex(8);
  if (!rnd) return Fail(Wrapf(rnd.error(), "consent: create temp: {}", rnd.error().message()));
  // The temporary file shares the target's folder, because rename cannot move a file to another
  // filesystem.
  const std::string tmp = base::JoinPath(dir, "firewall-consent-" + *rnd + ".json.tmp");
  // O_EXCL refuses a name that already exists, so the text goes into a file created by this call.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const Error e = base::PathError("open", tmp, errno);
    return Fail(Wrapf(e, "consent: create temp: {}", e.message()));
  }
  // The temporary name goes on every way out; after the rename it names
  // nothing any more.
  struct Cleanup {
    const std::string& p;
    ~Cleanup() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  if (auto st = base::WriteAll(fd, text); !st) {
    ::close(fd);
    const Error e = Wrapf(st.error(), "write {}: {}", tmp, st.error().message());
    return Fail(Wrapf(e, "consent: write temp: {}", e.message()));
  }
  // The umask can take bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // The error takes errno before close can change it.
    const Error e = base::PathError("chmod", tmp, errno);
    ::close(fd);
    return Fail(Wrapf(e, "consent: chmod temp: {}", e.message()));
  }
  ::fsync(fd);
  // Some filesystems report a failed write only at close. Returning here skips the rename, so the
  // previous file stays as it was.
  if (::close(fd) != 0) {
    const Error e = base::PathError("close", tmp, errno);
    return Fail(Wrapf(e, "consent: close temp: {}", e.message()));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    const Error e = base::PathError("rename", tmp + " " + path_, errno);
    return Fail(Wrapf(e, "consent: rename: {}", e.message()));
  }
  return Ok();
}

// The caller holds mu_. change can run twice, on memory and on the fresh content, so it must set
// or erase fixed values, as the setters do, and not build on an earlier run.
Status Store::Update(const std::function<void(Content&)>& change) {
  // Done first, so that the change holds in this process even if the file cannot be read or saved.
  change(content_);
  if (path_.empty()) return Ok();
  auto pathMu = PathMutex(path_);
  std::lock_guard plk(*pathMu);
  FileLock flk(path_);
  bool unparsable = false;
  auto fresh = ReadContent(path_, &unparsable);
  if (!fresh) {
    // A file that no longer parses is replaced by this store's view; one
    // that cannot be read is left alone.
    if (!unparsable) return Fail(fresh.error());
    return Save(content_);
  }
  change(*fresh);
  if (auto st = Save(*fresh); !st) return st;
  // Memory now also takes in what other stores wrote: if the file held r1 and this call set r2,
  // both are here afterwards.
  content_ = std::move(*fresh);
  return Ok();
}

std::pair<std::string, bool> Store::GetDecision(const std::string& ruleID) const {
  std::lock_guard lk(mu_);
  auto it = content_.rules.find(ruleID);
  if (it == content_.rules.end()) return {"", false};
  return {it->second.Decision, true};
}

Status Store::SetDecision(const std::string& ruleID, const std::string& decision, const std::string& decidedBy) {
  std::lock_guard lk(mu_);
  // The time is taken once, outside the change, so memory and file get the same one.
  const RuleDecision d{decision, std::chrono::system_clock::now(), decidedBy};
  return Update([&](Content& c) { c.rules[ruleID] = d; });
}

Status Store::ClearDecision(const std::string& ruleID) {
  std::lock_guard lk(mu_);
  if (!content_.rules.count(ruleID)) return Ok();
  // Erasing a rule that the fresh content lacks does nothing, so it does not matter if another
  // store cleared it first.
  return Update([&](Content& c) { c.rules.erase(ruleID); });
}

std::string Store::Killswitch() const {
  std::lock_guard lk(mu_);
  return content_.killswitch;
}

Status Store::SetKillswitch(const std::string& value) {
  std::lock_guard lk(mu_);
  return Update([&](Content& c) { c.killswitch = value; });
}

std::string Store::Policy() const {
  std::lock_guard lk(mu_);
  return content_.policy;
}

Status Store::SetPolicy(const std::string& value) {
  std::lock_guard lk(mu_);
  return Update([&](Content& c) { c.policy = value; });
}

// Returns a copy made under the lock, so the caller can walk it while other threads write.
std::map<std::string, RuleDecision> Store::AllDecisions() const {
  std::lock_guard lk(mu_);
  return content_.rules;
}

// A valid environment value wins: "auto-approve" over a stored "prompt" gives "auto-approve" and
// is passed to persist. An unknown one is logged and the stored value is used.
std::string ResolvePolicy(const std::string& envValue, const std::string& storedIn, const PersistFunc& persist) {
  const std::string stored = storedIn.empty() ? std::string(PolicyPrompt) : storedIn;
  if (envValue.empty()) return stored;
  if (!IsValidPolicy(envValue)) {
    base::Logf("[firewall-policy] QMESH_FIREWALL_POLICY={} is not a recognised policy; using stored {}",
               base::GoQuote(envValue), base::GoQuote(stored));
    return stored;
  }
  // With nothing stored, stored is already "prompt" here, so an environment value of "prompt"
  // causes no write.
  if (envValue == stored) return envValue;
  if (persist) {
    if (auto st = persist(envValue); !st) {
      base::Logf("[firewall-policy] failed to persist policy {}: {} (continuing with env value)",
                 base::GoQuote(envValue), st.error().message());
    }
  }
  return envValue;
}

}  // namespace qmesh::clientfw::consent
