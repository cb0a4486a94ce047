// A backend's firewall caches, its cached consent store, the policy and its
// pending queue; the production hooks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/fwsync.h"

namespace qmesh::daemon {

namespace consent = clientfw::consent;

namespace {

// The agent client as the sync task's control-plane interface.
class agentFirewallAPI final : public firewallAPI {
 public:
  explicit agentFirewallAPI(agentapi::Client c) : c_(std::move(c)) {}
  Result<agentapi::ConfigResp> GetConfig(const base::Context& ctx, const std::string& agent_token) override {
    return c_.GetConfig(ctx, agent_token);
  }

 private:
  agentapi::Client c_;
};

}  // namespace

FwDeps DefaultFwDeps() {
  FwDeps d;
  d.newFirewallDriver = clientfw::New;
  d.loadConsentStore = [](const std::string& path) -> Result<ConsentStorePtr> {
    QM_TRY(auto s, consent::Store::Load(path));
    return ConsentStorePtr(std::move(s));
  };
  d.newFirewallAPI = [](const std::string& url, const std::string& version) -> std::shared_ptr<firewallAPI> {
    return std::make_shared<agentFirewallAPI>(agentapi::New(agentapi::TrimTrailingSlashes(url),
                                                            "quillmesh-daemon/" + version, std::chrono::seconds(10)));
  };
  d.loadTunnelConfig = [](Backend& backend, const std::string& id) -> Result<ConfigPtr> {
    // An unset hook becomes an ordinary error here; calling an empty std::function would throw
    // std::bad_function_call.
    const auto& load = backend.Hooks().loadTunnel;
    if (!load) return Fail("no tunnel store");
    return load(id);
  };
  d.statFile = [](const std::string& path) -> Result<FileStat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat " + path, errno));
    FileStat fs;
    // Seconds and nanoseconds are added before the cast, so two writes within one second still
    // differ, as far as the file system and the clock's tick can tell them apart.
    fs.modTime = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    fs.size = st.st_size;
    return fs;
  };
  d.queueNotifier = consent::DefaultNotifier;
  d.isAgentUnauthorized = [](Backend& backend, const std::string& id) { return backend.Auth().IsUnauthorized(id); };
  d.markAgentUnauthorized = [](Backend& backend, const std::string& id) {
    return backend.Auth().MarkUnauthorized(id);
  };
  d.isUnauthorizedError = isUnauthorizedError;
  return d;
}

// ---- Rules and statuses ---------------------------------------------------

void firewallRulesCache::set(const std::string& agent_id, std::vector<agentapi::FirewallRule> rules) {
  std::unique_lock lk(mu_);
  // The agent's whole list is replaced, so a rule missing from the new one is gone from the cache
  // at once.
  byAgent_[agent_id] = std::move(rules);
}

std::vector<firewallCachedRule> firewallRulesCache::snapshot() const {
  std::vector<firewallCachedRule> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [agent, rules] : byAgent_)
      for (const auto& r : rules) out.push_back({agent, r});
  }
  // Sorting works on the copy after the lock is released, so writers wait only for the copying.
  // Ids compare as text, which puts "r10" before "r2"; rules that share agent and id keep their
  // received order.
  std::stable_sort(out.begin(), out.end(), [](const firewallCachedRule& a, const firewallCachedRule& b) {
    if (a.AgentID != b.AgentID) return a.AgentID < b.AgentID;
    return a.Rule.RuleID < b.Rule.RuleID;
  });
  return out;
}

void firewallRulesCache::dropAgent(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  byAgent_.erase(agent_id);
}

void firewallStatusCache::set(const std::string& agent_id, std::vector<FwStatusReport> reports) {
  std::unique_lock lk(mu_);
  byAgent_[agent_id] = std::move(reports);
}

// Moves the reports out and erases the entry, so a set is handed over at most once: a second call
// returns an empty list until set() stores new ones. latest() reads the same reports without using
// them up.
std::vector<FwStatusReport> firewallStatusCache::take(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  auto it = byAgent_.find(agent_id);
  if (it == byAgent_.end()) return {};
  auto out = std::move(it->second);
  byAgent_.erase(it);
  return out;
}

void firewallStatusCache::drop(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  byAgent_.erase(agent_id);
}

std::map<std::string, std::map<std::string, FwStatusReport>> firewallStatusCache::latest() const {
  std::map<std::string, std::map<std::string, FwStatusReport>> out;
  std::shared_lock lk(mu_);
  for (const auto& [agent, reports] : byAgent_)
    for (const auto& r : reports) out[agent][r.RuleID] = r;
  return out;
}

void setOrgFirewallEnabled(Backend& backend, const std::string& agent_id, bool enabled) {
  auto& f = backend.Firewall().orgEnabled;
  std::unique_lock lk(f.mu);
  f.byAgent[agent_id] = enabled;
}

void dropOrgFirewallEnabled(Backend& backend, const std::string& agent_id) {
  auto& f = backend.Firewall().orgEnabled;
  std::unique_lock lk(f.mu);
  f.byAgent.erase(agent_id);
}

bool FirewallEnabledForOrg(Backend& backend) {
  auto& f = backend.Firewall().orgEnabled;
  std::shared_lock lk(f.mu);
  // One agent with the flag set is enough, and with no entries the answer is false. A removed
  // agent must therefore be dropped, or its last true would keep the answer true.
  return std::any_of(f.byAgent.begin(), f.byAgent.end(), [](const auto& kv) { return kv.second; });
}

std::vector<agentapi::FirewallRuleStatusReport> takeFirewallStatuses(Backend& backend, const std::string& agent_id) {
  std::vector<agentapi::FirewallRuleStatusReport> out;
  for (auto& r : backend.Firewall().statuses.take(agent_id))
    out.push_back({std::move(r.RuleID), std::move(r.Status), std::move(r.LastError)});
  return out;
}

// Three separate locks are taken one after another, so a reader between them can see the agent in
// one cache and not in another. Consent decisions and the pending queue are left as they are.
void dropFirewallCaches(Backend& backend, const std::string& agent_id) {
  backend.Firewall().statuses.drop(agent_id);
  backend.Firewall().rules.dropAgent(agent_id);
  dropOrgFirewallEnabled(backend, agent_id);
}

// ---- Consent ------------------------------------------------------------

std::string FirewallConsentPath(Backend& backend) {
  const auto& data_dir = backend.Hooks().dataDir;
  return base::JoinPath(data_dir ? data_dir() : std::string(), "firewall-consent.json");
}

// Must follow a write to the consent file. Dropping the entry forces the next cached load to read
// the file even when the write left its size and modification time as they were.
void consentChanged(Backend& backend) {
  auto& c = backend.Firewall().consent;
  std::lock_guard lk(c.mu);
  ++c.generation;
  c.entry.reset();
}

Result<ConsentStorePtr> loadFirewallConsentCached(Backend& backend, const std::string& path) {
  auto& d = backend.FwHooks();
  // The stamp is taken before the file is read. If a write falls between the two, the entry pairs
  // new content with the old stamp and the next call merely loads again; the other order could pin
  // old content to a new stamp.
  auto st = d.statFile(path);
  auto& c = backend.Firewall().consent;
  std::lock_guard lk(c.mu);
  if (c.entry && (c.entry->path != path || c.entry->generation != c.generation)) c.entry.reset();
  if (st && c.entry && c.entry->modTime == st->modTime && c.entry->size == st->size) return c.entry->store;
  auto loaded = d.loadConsentStore(path);
  if (!loaded) {
    c.entry.reset();
    return Fail(loaded.error());
  }
  // A file that could be loaded but not examined leaves no stamp to compare later, so the store is
  // returned without being cached.
  if (!st) {
    c.entry.reset();
    return *loaded;
  }
  c.entry = FirewallCaches::ConsentEntry{path, st->modTime, st->size, *loaded, c.generation};
  return *loaded;
}

std::string resolveFirewallPolicy(Backend& backend) {
  const std::string env = base::Getenv("QMESH_FIREWALL_POLICY");
  // Loads a store outside the cache, since the callback passed to ResolvePolicy below can change
  // it.
  auto store = backend.FwHooks().loadConsentStore(FirewallConsentPath(backend));
  if (!store) {
    base::Logf("[firewall-policy] consent load failed: {} (falling back to safe default {})", store.error(),
               base::GoQuote(consent::PolicyPrompt));
    // An unreadable store still leaves a valid environment value in force; an unset or unknown one
    // ends in the prompt policy.
    if (consent::IsValidPolicy(env)) return env;
    return consent::PolicyPrompt;
  }
  ConsentStorePtr s = *store;
  return consent::ResolvePolicy(env, s->Policy(), [s](const std::string& p) { return s->SetPolicy(p); });
}

// Created on first use under the lock, so concurrent first callers get the same queue. The
// reference stays valid after the lock is released, since the queue, once made, is not replaced
// here.
consent::PendingQueue& firewallQueue(Backend& backend) {
  auto& p = backend.Firewall().pending;
  std::lock_guard lk(p.mu);
  if (!p.queue) {
    const auto& notifier = backend.FwHooks().queueNotifier;
    p.queue = std::make_unique<consent::PendingQueue>(notifier ? notifier() : nullptr);
  }
  return *p.queue;
}

}  // namespace qmesh::daemon
