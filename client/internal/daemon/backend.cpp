#include "client/internal/daemon/backend.h"

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/testswitches.h"
#include "client/internal/daemon/authhealth.h"
#include "client/internal/daemon/enroll.h"
#include "client/internal/daemon/fwsync.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/sharing/consoledesktop.h"
#include "client/internal/daemon/tunnels_internal.h"
#include "client/internal/workerauth/workerauth.h"

namespace qmesh::daemon {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The forwarders' way to the running backend.
std::mutex runningMu;
Backend* running = nullptr;

// End-to-end tests shorten the dispatcher's round and the stay window's times.
void applyTestTimings(sharing::Timings& t) {
  const base::TestSwitches sw = base::TestSwitchesFromEnv();
  const std::pair<const std::optional<std::chrono::milliseconds>*, sharing::Duration*> slots[] = {
      {&sw.shareDispatchPeriod, &t.dispatcherPeriod}, {&sw.shareStayWindow, &t.stayWindow},
      {&sw.shareViewerWatch, &t.viewerWatchInterval}, {&sw.shareRecheck, &t.teardownRecheckInterval},
      {&sw.shareCeiling, &t.stayWindowCeiling},
  };
  for (const auto& [value, slot] : slots)
    if (*value) *slot = **value;
}

}  // namespace

Backend::Options ServiceOptions(const std::string& server_url, const std::string& version) {
  Backend::Options o;  // fresh production tables
  o.serverURL = server_url;
  o.version = version;
  o.newScreenShare = [](Backend& backend) {
    // Test runs without a supervisor hand the scripted worker its token here.
    if (const std::string t = base::Getenv("QMESH_TEST_WORKER_TOKEN"); !t.empty()) backend.WorkerToken().SetToken(t);
    auto s = std::make_shared<sharing::ScreenShare>(screenShareServices(backend), nullptr,
                                                    sharing::NewConsoleDesktopPlatform());
    applyTestTimings(s->timings);
    return s;
  };
  return o;
}

Backend::Backend(Options options)
    : options_(std::move(options)),
      tunnels_(std::make_unique<TunnelManager>()),
      auth_(std::make_unique<AuthHealth>()),
      firewall_(std::make_unique<FirewallCaches>()),
      // The service's accepted router keys live with its data.
      bridge_(options_.serverURL, dashboard::SettingsFromEnvironment(),
              [this] { return Hooks().dataDir ? Hooks().dataDir() + "/known_hosts" : std::string(); }),
      share_(std::move(options_.screenShare)) {
  if (!options_.workerToken) options_.workerToken = std::make_shared<workerauth::TokenSlot>();
  tunnels_->entryTasks = serviceEntryTasks(*this);
}

Backend::~Backend() {
  Stop();
  Leave();
  base::SecureZero(localToken_);
}

void Backend::SetLocalToken(std::string token) {
  std::lock_guard lk(mu_);
  base::SecureZero(localToken_);
  localToken_ = std::move(token);
}

Status Backend::CheckLocalToken(std::string_view authorization) const {
  std::string expected;
  {
    std::lock_guard lk(mu_);
    expected = localToken_;
  }
  auto st = Hooks().validateToken ? Hooks().validateToken(authorization, expected)
                                  : Status(Fail("no local API token check"));
  base::SecureZero(expected);
  return st;
}

void Backend::StartScreenShare() {
  if (!options_.newScreenShare) return;
  std::lock_guard lk(mu_);
  if (!share_ && !stopped_) {
    share_ = options_.newScreenShare(*this);
    ownsShare_ = share_ != nullptr;
  }
}

std::shared_ptr<sharing::ScreenShare> Backend::ScreenShare() const {
  std::lock_guard lk(mu_);
  return share_;
}

void Backend::StopScreenShare() {
  std::shared_ptr<sharing::ScreenShare> s;
  bool owned;
  {
    std::lock_guard lk(mu_);
    s = std::exchange(share_, nullptr);
    owned = std::exchange(ownsShare_, false);
  }
  if (s && owned) s->Stop();
}

bool Backend::Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  return tasks_.Spawn(std::move(name), std::move(fn));
}

void Backend::StartBackground() {
  const auto& d = Hooks();
  if (base::EnvSwitch("QUILLMESH_PPROF")) Spawn("qm-pprof", [this](std::stop_token st) { runPprof(*this, st); });
  if (d.stopTunnelHelper) d.stopTunnelHelper();
  removeStaleTempFiles(base::JoinPath(d.dataDir(), "tunnels"));
  SweepDuplicateTunnels(*this);
  HydrateAuthHealth(Auth());
  Spawn("qm-fw-sweep", [this](std::stop_token) { SweepOrphanFirewallRules(*this); });
  gc_ = StartFirewallOrphanGC(*this);
  // Unattended registration; whatever its outcome, the screen-share
  // signalling starts after it.
  Spawn("qm-autoconnect",
        [this](std::stop_token st) { AutoConnect(*this, base::WithStopToken(base::Context::Background(), st)); });
}

void Backend::SetServing(http::Server* server) {
  std::lock_guard lk(mu_);
  serving_ = server;
  port_ = server ? server->Port() : 0;
}

int Backend::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

void Backend::StopServing() {
  std::lock_guard lk(mu_);
  if (serving_) serving_->Shutdown(kShutdownGrace);
}

void Backend::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Tunnels first: their tasks remove the interfaces' filters.
  shutdownTunnels(Tunnels());
  if (gc_) gc_->StopAndJoin();
  tasks_.StopAndJoin(kShutdownGrace);
  StopScreenShare();
}

Backend* Backend::Running() {
  std::lock_guard lk(runningMu);
  return running;
}

Backend& Backend::RunningFor(std::string_view what) {
  if (auto* b = Running()) return *b;
  base::Logf("[daemon] {} reached with no service running", what);
  std::abort();
}

void Backend::Enter() {
  std::lock_guard lk(runningMu);
  if (running) return;
  running = this;
}

void Backend::Leave() {
  std::lock_guard lk(runningMu);
  if (running == this) running = nullptr;
}

}  // namespace qmesh::daemon
