// The firewall caches of the current backend, the cached consent store, the
// policy and the process-wide pending queue.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/fwsync.h"
#include "client/internal/daemon/server.h"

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

FwDeps makeFwDefaults() {
  FwDeps d;
  d.newFirewallDriver = clientfw::New;
  d.loadConsentStore = [](const std::string& path) -> Result<ConsentStorePtr> {
    QM_TRY(auto s, consent::Store::Load(path));
    return ConsentStorePtr(std::move(s));
  };
  d.newFirewallAPI = [](const std::string& url) -> std::shared_ptr<firewallAPI> {
    return std::make_shared<agentFirewallAPI>(agentapi::New(agentapi::TrimTrailingSlashes(url),
                                                            "quillmesh-daemon/" + daemonVersion(),
                                                            std::chrono::seconds(10)));
  };
  d.loadTunnelConfig = [](const std::string& id) -> Result<ConfigPtr> {
    if (!hooks().loadTunnel) return Fail("no tunnel store");
    return hooks().loadTunnel(id);
  };
  d.statFile = [](const std::string& path) -> Result<FileStat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat " + path, errno));
    FileStat fs;
    fs.modTime = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    fs.size = st.st_size;
    return fs;
  };
  d.queueNotifier = consent::DefaultNotifier;
  d.isAgentUnauthorized = IsAgentUnauthorized;
  d.markAgentUnauthorized = MarkAgentUnauthorized;
  d.isUnauthorizedError = isUnauthorizedError;
  return d;
}

}  // namespace

FirewallCaches& firewallState() { return Backend::CurrentFor("the firewall state").Firewall(); }

FwDeps& fwDeps() {
  static FwDeps d = makeFwDefaults();
  return d;
}

// ---- Rules and statuses ---------------------------------------------------

void firewallRulesCache::set(const std::string& agent_id, std::vector<agentapi::FirewallRule> rules) {
  std::unique_lock lk(mu_);
  byAgent_[agent_id] = std::move(rules);
}

std::vector<firewallCachedRule> firewallRulesCache::snapshot() const {
  std::vector<firewallCachedRule> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [agent, rules] : byAgent_)
      for (const auto& r : rules) out.push_back({agent, r});
  }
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

firewallRulesCache& rulesCache() { return firewallState().rules; }
firewallStatusCache& statusCache() { return firewallState().statuses; }

void setOrgFirewallEnabled(const std::string& agent_id, bool enabled) {
  auto& f = firewallState().orgEnabled;
  std::unique_lock lk(f.mu);
  f.byAgent[agent_id] = enabled;
}

void dropOrgFirewallEnabled(const std::string& agent_id) {
  auto& f = firewallState().orgEnabled;
  std::unique_lock lk(f.mu);
  f.byAgent.erase(agent_id);
}

bool FirewallEnabledForOrg() {
  auto& f = firewallState().orgEnabled;
  std::shared_lock lk(f.mu);
  return std::any_of(f.byAgent.begin(), f.byAgent.end(), [](const auto& kv) { return kv.second; });
}

std::vector<agentapi::FirewallRuleStatusReport> takeFirewallStatusReports(const std::string& agent_id) {
  std::vector<agentapi::FirewallRuleStatusReport> out;
  for (auto& r : statusCache().take(agent_id)) out.push_back({std::move(r.RuleID), std::move(r.Status), std::move(r.LastError)});
  return out;
}

void dropFirewallCaches(const std::string& agent_id) {
  statusCache().drop(agent_id);
  rulesCache().dropAgent(agent_id);
  dropOrgFirewallEnabled(agent_id);
}

// ---- Consent ------------------------------------------------------------

std::string FirewallConsentPath() {
  const std::string dir = hooks().dataDir ? hooks().dataDir() : std::string();
  return base::JoinPath(dir, "firewall-consent.json");
}

void consentChanged() {
  auto& c = firewallState().consent;
  std::lock_guard lk(c.mu);
  ++c.generation;
  c.entry.reset();
}

Result<ConsentStorePtr> loadFirewallConsentCached(const std::string& path) {
  auto st = fwHooks().statFile(path);
  auto& c = firewallState().consent;
  std::lock_guard lk(c.mu);
  if (c.entry && (c.entry->path != path || c.entry->generation != c.generation)) c.entry.reset();
  if (st && c.entry && c.entry->modTime == st->modTime && c.entry->size == st->size) return c.entry->store;
  auto loaded = fwHooks().loadConsentStore(path);
  if (!loaded) {
    c.entry.reset();
    return Fail(loaded.error());
  }
  if (!st) {
    c.entry.reset();
    return *loaded;
  }
  c.entry = FirewallCaches::ConsentEntry{path, st->modTime, st->size, *loaded, c.generation};
  return *loaded;
}

std::string resolveFirewallPolicy() {
  const std::string env = base::Getenv("QMESH_FIREWALL_POLICY");
  auto store = fwHooks().loadConsentStore(FirewallConsentPath());
  if (!store) {
    base::Logf("[firewall-policy] consent load failed: {} (falling back to safe default {})", store.error(),
               base::GoQuote(consent::PolicyPrompt));
    if (consent::IsValidPolicy(env)) return env;
    return consent::PolicyPrompt;
  }
  ConsentStorePtr s = *store;
  return consent::ResolvePolicy(env, s->Policy(), [s](const std::string& p) { return s->SetPolicy(p); });
}

consent::PendingQueue& firewallQueue() {
  static consent::PendingQueue* q = [] {
    // Lives for the process: notification tasks may still be running at exit.
    return new consent::PendingQueue(fwHooks().queueNotifier());
  }();
  return *q;
}

}  // namespace qmesh::daemon
