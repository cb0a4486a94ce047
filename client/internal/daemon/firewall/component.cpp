// The component's life, its hand-offs to the tunnel manager and the
// heartbeat, and the production hooks.
#include "client/internal/daemon/firewall/firewall.h"

#include <sys/stat.h>

#include <cerrno>

#include "client/internal/agentapi/agentapi.h"
#include "client/internal/daemon/firewall/detail.h"
#include "base/pieces.h"

namespace qmesh::daemon::firewall {

namespace consent = clientfw::consent;

namespace {

// The agent client as the sync task's control plane.
class AgentControlPlane final : public ControlPlane {
 public:
  explicit AgentControlPlane(agentapi::Client c) : c_(std::move(c)) {}
  Result<agentapi::ConfigResp> GetConfig(const base::Context& ctx, const std::string& agent_token) override {
    return c_.GetConfig(ctx, agent_token);
  }

 private:
  agentapi::Client c_;
};

}  // namespace

// Replaces only the control plane factory, so it can be applied to a finished set of hooks. The
// lambda holds its own copy of ca_file, and each client it makes gets a ten-second limit.
void SetControlPlaneAuthority(Hooks& h, const std::string& ca_file) {
  h.newControlPlane = [ca_file](const std::string& url, const std::string& version) -> std::shared_ptr<ControlPlane> {
    return std::make_shared<AgentControlPlane>(agentapi::New(agentapi::TrimTrailingSlashes(url),
                                                             "quillmesh-daemon/" + version, std::chrono::seconds(10),
                                                             ca_file));
  };
}

Hooks DefaultHooks() {
  Hooks h;
  h.newDriver = clientfw::New;
  h.loadConsentStore = [](const std::string& path) -> Result<ConsentStorePtr> {
    QM_TRY(auto s, consent::Store::Load(path));
    return ConsentStorePtr(std::move(s));
  };
  SetControlPlaneAuthority(h, {});
  h.statFile = [](const std::string& path) -> Result<FileStat> {
    struct stat st {};
    // errno is read at once, before another call can change it.
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat " + path, errno));
    FileStat fs;
    // Keeps the fraction of a second, because the consent cache compares this time and the size to
    // decide whether its loaded store is still current.
    fs.modTime = base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    fs.size = st.st_size;
    return fs;
  };
  // Stores the function itself; it is called when the pending queue is first needed.
  h.queueNotifier = consent::DefaultNotifier;
  return h;
}

namespace {

// A firewall is built whole or not at all.
Hooks complete(Hooks h) {
  // The methods call these hooks without testing them first, so a new hook needs an entry here
  // too. The check runs in the constructor's initializer list, before any state is built.
  base::RequirePieces("firewall", {{"hooks.newDriver", bool(h.newDriver)},
                             {"hooks.loadConsentStore", bool(h.loadConsentStore)},
                             {"hooks.newControlPlane", bool(h.newControlPlane)},
                             {"hooks.statFile", bool(h.statFile)},
                             {"hooks.queueNotifier", bool(h.queueNotifier)}});
  return h;
}

}  // namespace

Firewall::Firewall(Services& services, Hooks hooks, Timings timings)
    : services_(services), hooks_(complete(std::move(hooks))), timings_(timings), state_(std::make_unique<State>()) {}

// Joins the background work before the members it uses are destroyed. An earlier explicit Stop
// does no harm, as the second finds no collector left.
Firewall::~Firewall() { Stop(); }

void Firewall::StartBackground() {
  std::call_once(started_, [this] {
    // Held across both starts, so a concurrent Stop either comes first and nothing starts, or
    // comes after and finds both to join. A start refused here still uses up the call_once, so a
    // stopped firewall cannot be restarted.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    tasks_.Spawn("qm-fw-sweep", [this](std::stop_token) { sweepOrphans(); });
    gc_ = StartCollector();
  });
}

void Firewall::Stop() {
  TaskPtr gc;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Taken out under the lock but joined outside it, so the join does not block others who need
    // mu_. Of two concurrent calls, just one gets the collector.
    gc = std::exchange(gc_, nullptr);
  }
  if (gc) gc->StopAndJoin();
  tasks_.StopAndJoin();
}

// Each cache has its own lock, so a reader may briefly see the agent gone from one and present in
// another. Saved consent decisions are not touched.
void Firewall::DropAgent(const std::string& agent_id) {
  state_->statuses.drop(agent_id);
  state_->rules.dropAgent(agent_id);
  state_->orgEnabled.drop(agent_id);
}

std::vector<agentapi::FirewallRuleStatusReport> Firewall::TakeStatuses(const std::string& agent_id) {
  std::vector<agentapi::FirewallRuleStatusReport> out;
  // take empties the agent's entry, so the caller then holds the only copy of these reports and
  // their strings can be moved.
  for (auto& r : state_->statuses.take(agent_id))
    out.push_back({std::move(r.RuleID), std::move(r.Status), std::move(r.LastError)});
  return out;
}

// One agent with the flag on is enough; with no agents the answer is false.
bool Firewall::EnabledForOrg() { return state_->orgEnabled.any(); }

}  // namespace qmesh::daemon::firewall
