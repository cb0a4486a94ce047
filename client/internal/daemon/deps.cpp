/*
 * Implements the stop signal and the background task handle, and wires the table of replaceable
 * functions to the real packages. Spawn hands one StopSignal to both the task object and the
 * function on its thread, so StopAndJoin can end that function by giving the signal and then wait
 * for it.
 */
#include "client/internal/daemon/deps.h"

#include "base/file.h"
#include "client/internal/config/paths.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "client/internal/winacl/winacl.h"
#include "client/internal/daemon/tunnels.h"
#include "client/internal/daemon/tunnels_internal.h"

namespace qmesh::daemon {

StopSignal::StopSignal() : StopSignal(base::WithCancel(base::Context::Background())) {}

// WithCancel returns the context and its cancel function as a pair; the public constructor
// delegates here so that both members come from the same call.
StopSignal::StopSignal(std::pair<base::Context, base::CancelFunc> c)
    : ctx_(std::move(c.first)), cancel_(std::move(c.second)), gives_(std::make_shared<std::atomic<int>>(0)) {}

void StopSignal::Give() {
  // Counted before the cancel, so a task woken by the context already sees the raised count.
  gives_->fetch_add(1);
  cancel_();
}

std::shared_ptr<TunnelTask> TunnelTask::Spawn(const std::string& name, StopPtr stop,
                                              std::function<void(const StopPtr&)> fn) {
  auto t = std::make_shared<TunnelTask>(stop);
  t->thread_ = std::make_shared<base::TaskGroup>();
  // fn carries whatever it works on; the thread knows no backend.
  t->thread_->Spawn(name, [fn = std::move(fn), stop](std::stop_token) { fn(stop); });
  return t;
}

void TunnelTask::StopAndJoin() {
  if (!stop_->Given()) stop_->Give();
  // A task built directly from its constructor has no thread, and then there is nothing to wait
  // for.
  if (thread_) thread_->StopAndJoin();
}

namespace {

// The throughput sampler of one live tunnel.
class EnginePoller final : public StatsPoller {
 public:
  explicit EnginePoller(std::unique_ptr<wgstats::Poller> p) : p_(std::move(p)) {}
  Result<std::vector<PeerSnapshot>> Snapshot(std::chrono::seconds window) override { return p_->Snapshot(window); }
  void Stop() override { p_->Stop(); }

 private:
  std::unique_ptr<wgstats::Poller> p_;
};

}  // namespace

Deps DefaultDeps() {
  Deps d;
  d.dataDir = config::Dir;
  d.ensureACLs = winacl::EnsureQuillmeshACLs;
  d.writeKeyFileSecure = winacl::WriteKeyFileSecure;
  d.tokenPath = daemonauth::TokenPath;
  d.loadOrCreateTokenFile = daemonauth::LoadOrCreateTokenFile;
  d.validateToken = daemonauth::ValidateAgainst;
  d.listTunnels = []() -> Result<std::vector<ConfigPtr>> {
    QM_TRY(auto listed, config::ListTunnels());
    std::vector<ConfigPtr> out;
    out.reserve(listed.size());
    for (auto& t : listed) out.push_back(std::make_shared<const TunnelConfig>(std::move(t)));
    return out;
  };
  d.loadTunnel = [](const std::string& id) -> Result<ConfigPtr> {
    QM_TRY(auto t, config::LoadTunnel(id));
    return std::make_shared<const TunnelConfig>(std::move(t));
  };
  d.removeTunnel = [](const std::string& id) { return config::RemoveTunnel(id, config::SystemKeystore()); };
  d.startTunnel = [](const tunnel::Config& c) { return tunnel::Start(c, tunnel::SystemPlatform()); };
  d.newStatsPoller = [](const TunnelPtr& tun, const std::string& endpoint, const std::string& pubkey) -> PollerPtr {
    std::shared_ptr<tunnel::StatsProvider> source;
    // An engine without stats leaves source null; the sampler is still made, so the caller gets a
    // PollerPtr either way.
    if (tun->SupportsStats()) source = tun;
    auto p = wgstats::Poller::New(std::move(source), wgstats::Duration(0), 0);
    p->SetServer(endpoint, pubkey);
    p->Start(base::Context::Background());
    return std::make_shared<EnginePoller>(std::move(p));
  };
  d.stopTunnelHelper = stopTunnelHelperDefault;
  // No tray here: the backend is ignored and serve runs on the calling thread, so the call returns
  // when serving ends.
  d.runWithTray = [](Backend&, std::function<void()> serve) { serve(); };
  return d;
}

}  // namespace qmesh::daemon
