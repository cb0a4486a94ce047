// The firewall's caches, the interfaces' owners and the reconcile passes.
#include <algorithm>

#include "client/internal/daemon/firewall/detail.h"

namespace qmesh::daemon::firewall {

// ---- Rules, statuses, flags -----------------------------------------------

void RulesCache::set(const std::string& agent_id, std::vector<agentapi::FirewallRule> rules) {
  // Replaces the agent's whole set, so a rule absent from the new list is gone from the cache.
  std::unique_lock lk(mu_);
  byAgent_[agent_id] = std::move(rules);
}

std::vector<CachedRule> RulesCache::snapshot() const {
  std::vector<CachedRule> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [agent, rules] : byAgent_)
      for (const auto& r : rules) out.push_back({agent, r});
  }
  // Sorts the copy after the lock is released. Pairs (b,1), (a,2), (a,1) come out as (a,1), (a,2),
  // (b,1); equal pairs keep their order.
  std::stable_sort(out.begin(), out.end(), [](const CachedRule& a, const CachedRule& b) {
    if (a.AgentID != b.AgentID) return a.AgentID < b.AgentID;
    return a.Rule.RuleID < b.Rule.RuleID;
  });
  return out;
}

void RulesCache::dropAgent(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  byAgent_.erase(agent_id);
}

void StatusCache::set(const std::string& agent_id, std::vector<StatusReport> reports) {
  std::unique_lock lk(mu_);
  byAgent_[agent_id] = std::move(reports);
}

// Hands each stored set out once: a second take returns nothing until the next set. It needs the
// exclusive lock because it erases.
std::vector<StatusReport> StatusCache::take(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  auto it = byAgent_.find(agent_id);
  if (it == byAgent_.end()) return {};
  auto out = std::move(it->second);
  byAgent_.erase(it);
  return out;
}

void StatusCache::drop(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  byAgent_.erase(agent_id);
}

// Copies without clearing, unlike take. If an agent has two reports for one rule, the later one
// wins.
std::map<std::string, std::map<std::string, StatusReport>> StatusCache::latest() const {
  std::map<std::string, std::map<std::string, StatusReport>> out;
  std::shared_lock lk(mu_);
  for (const auto& [agent, reports] : byAgent_)
    for (const auto& r : reports) out[agent][r.RuleID] = r;
  return out;
}

void OrgFlags::set(const std::string& agent_id, bool enabled) {
  std::unique_lock lk(mu_);
  byAgent_[agent_id] = enabled;
}

void OrgFlags::drop(const std::string& agent_id) {
  std::unique_lock lk(mu_);
  byAgent_.erase(agent_id);
}

bool OrgFlags::any() const {
  std::shared_lock lk(mu_);
  return std::any_of(byAgent_.begin(), byAgent_.end(), [](const auto& kv) { return kv.second; });
}

// ---- Interface ownership ----------------------------------------------------

uint64_t IfaceOwnership::NewGeneration() {
  std::lock_guard lk(mu_);
  return ++next_;
}

std::shared_ptr<std::mutex> IfaceOwnership::lockFor(const std::string& ifname) {
  std::lock_guard lk(mu_);
  // The mutex is shared so that a caller can lock it after mu_ is released. None of these methods
  // erases an entry, so Names also lists interfaces whose owner has gone.
  auto& l = locks_[ifname];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// The newest generation wins. If 7 has claimed the interface, a call with 5 returns false without
// running fn, and a call with 8 takes over.
bool IfaceOwnership::WithClaim(const std::string& ifname, uint64_t gen, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  // Held until fn returns, while mu_ covers just the table, so slow work on one interface does not
  // hold up another. fn must not ask for the same interface's lock again, or it would deadlock.
  std::lock_guard held(*l);
  {
    std::lock_guard lk(mu_);
    auto& o = owners_[ifname];
    if (gen < o.gen) return false;
    if (gen > o.gen || !o.running) o = Owner{gen, true};
  }
  fn();
  return true;
}

void IfaceOwnership::WithLock(const std::string& ifname, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  std::lock_guard held(*l);
  fn();
}

bool IfaceOwnership::WithUnowned(const std::string& ifname, const std::function<void()>& fn) {
  auto l = lockFor(ifname);
  std::lock_guard held(*l);
  {
    std::lock_guard lk(mu_);
    auto it = owners_.find(ifname);
    // Checked under the interface's lock, so no claim can start work while fn runs. An interface
    // counts as unowned if it has no entry or its owner was released.
    if (it != owners_.end() && it->second.running) return false;
  }
  fn();
  return true;
}

void IfaceOwnership::Release(const std::string& ifname, uint64_t gen) {
  std::lock_guard lk(mu_);
  auto it = owners_.find(ifname);
  // A late release from a replaced generation changes nothing. The number is kept, so older
  // generations stay refused after a release.
  if (it != owners_.end() && it->second.gen == gen) it->second.running = false;
}

std::vector<std::string> IfaceOwnership::Names() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, l] : locks_) out.push_back(name);
  return out;
}

// ---- Reconcile passes -------------------------------------------------------

uint64_t SyncPasses::Join() {
  std::lock_guard lk(mu_);
  tasks_[++next_] = Task{};
  return next_;
}

void SyncPasses::Leave(uint64_t task) {
  {
    std::lock_guard lk(mu_);
    tasks_.erase(task);
  }
  // A waiter counts a departed task as answered, so it must wake and look again.
  cv_.notify_all();
}

void SyncPasses::Pass(uint64_t task, const std::function<void()>& reconcile) {
  uint64_t answers = 0;
  {
    std::lock_guard lk(mu_);
    // Read before reconciling, so a request that arrives mid-pass is not counted as served. If
    // asked goes from 1 to 2 during the pass, done becomes 1 and the waiter for 2 waits for
    // another pass.
    if (auto it = tasks_.find(task); it != tasks_.end()) answers = it->second.asked;
  }
  reconcile();
  {
    std::lock_guard lk(mu_);
    if (auto it = tasks_.find(task); it != tasks_.end()) it->second.done = std::max(it->second.done, answers);
  }
  cv_.notify_all();
}

bool SyncPasses::AskAllAndWait(std::chrono::milliseconds limit, const std::function<void()>& wake) {
  std::map<uint64_t, uint64_t> want;
  {
    std::lock_guard lk(mu_);
    // Fixes what each current task must reach; tasks that join later are not waited for. With no
    // tasks the wait returns true at once.
    for (auto& [id, t] : tasks_) want[id] = ++t.asked;
  }
  // Called without mu_, since the woken tasks need it in Pass, and after the counts are raised, so
  // the passes it triggers see them.
  wake();
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    for (const auto& [id, asked] : want) {
      auto it = tasks_.find(id);
      if (it != tasks_.end() && it->second.done < asked) return false;
    }
    return true;
  });
}

}  // namespace qmesh::daemon::firewall
