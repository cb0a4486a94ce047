// What is wanted, what the worker last reported, the two action queues and
// the capability list.
#include "base/log.h"
#include "base/time.h"
#include "base/pieces.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

namespace {

// Bounds each of the two queues on its own, so a reader that stays away cannot make them grow
// without end.
constexpr size_t kQueueLimit = 100;

// The match is exact, case included; a type not listed here goes to the tray queue.
bool isWorkerAction(std::string_view type) {
  return type == screenshareapi::TrayActionEnable || type == screenshareapi::TrayActionDisable ||
         type == screenshareapi::TrayActionPasswordChanged;
}

}  // namespace

// Cuts to whole milliseconds before formatting; 60 s comes out as "1m0s".
std::string goDuration(Duration d) {
  return base::GoDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

namespace {

// Stops the process with the missing service's name, so a controller is not built with a gap that
// would show up much later.
Services complete(Services s) {
  base::RequirePieces("screen share", {{"services.activeTunnels", bool(s.activeTunnels)},
                                 {"services.loadTunnel", bool(s.loadTunnel)},
                                 {"services.isAgentUnauthorized", bool(s.isAgentUnauthorized)},
                                 {"services.markAgentUnauthorized", bool(s.markAgentUnauthorized)},
                                 {"services.workerInstalled", bool(s.workerInstalled)},
                                 {"services.validateWorkerToken", bool(s.validateWorkerToken)}});
  return s;
}

}  // namespace

ScreenShare::ScreenShare(Services services, std::shared_ptr<Clock> clock, std::shared_ptr<DesktopPlatform> desktop)
    : ScreenShare(std::move(services), Options{.clock = std::move(clock), .desktop = std::move(desktop)}) {}

// Without a clock in the options the controller makes a RealClock. Hooks the caller set are kept
// and the empty ones get defaults; those that capture `this` are valid only as long as this
// object.
ScreenShare::ScreenShare(Services services, Options options)
    : services_(complete(std::move(services))),
      clock_(options.clock ? std::move(options.clock) : std::make_shared<RealClock>()),
      desktop_(std::move(options.desktop)),
      timings(options.timings),
      hooks(std::move(options.hooks)) {
  auto& h = hooks;
  if (!h.sendDecision)
    h.sendDecision = [this](const config::TunnelConfig& tc, const std::string& id, const std::string& decision,
                            const std::string& password) { postDecision(tc, id, decision, password); };
  if (!h.loadSettings) h.loadSettings = [] { return config::Load(); };
  if (!h.lookupActiveVpnIP) h.lookupActiveVpnIP = [this] { return firstActiveTunnelVpnIP(); };
  if (!h.enableManual) h.enableManual = [this] { return enableScreenShareWithSource("manual"); };
  if (!h.disableForTeardown)
    h.disableForTeardown = [this]() -> Result<ScreenShareStatus> { return DisableScreenShare(); };
  if (!h.readScreenShareStatus) h.readScreenShareStatus = [this] { return ScreenShareStatusNow(); };
}

ScreenShare::~ScreenShare() { Stop(); }

// The once flag makes repeated calls harmless, but it also means that a call after Stop does not
// start the tasks again.
void ScreenShare::StartScreenShareSignaling() {
  std::call_once(started_, [this] {
    tasks_.Spawn("qm-ss-dispatch", [this](std::stop_token st) { signalingDispatcher(st); });
    tasks_.Spawn("qm-ss-watcher", [this](std::stop_token st) { screenShareAutoStartWatcher(st); });
  });
}

// Tasks are joined before the clock goes down, since they may still be using it. The destructor
// calls this again after an explicit Stop, so both steps must bear repetition.
void ScreenShare::Stop() {
  tasks_.StopAndJoin();
  clock_->Shutdown();
}

// A yes is kept for the life of the object, a no is asked again on the next call. The service is
// called with capableMu_ held, so it must not come back into this method.
bool ScreenShare::VNCCapable() {
  std::lock_guard lk(capableMu_);
  if (vncCapable_) return true;
  vncCapable_ = services_.workerInstalled && services_.workerInstalled();
  return vncCapable_;
}

std::string ScreenShare::firstActiveTunnelVpnIP() {
  if (!services_.activeTunnels) return "";
  for (const auto& t : services_.activeTunnels())
    if (!t.vpnIP.empty()) return t.vpnIP;
  return "";
}

// The intent is recorded before the action is queued. The returned status is the worker's last
// report, so it does not yet show the effect of this enable.
ScreenShareStatus ScreenShare::enableScreenShareWithSource(const std::string& source) {
  setScreenShareIntent(true, source);
  appendTrayAction(screenshareapi::TrayActionEnable, "", "");
  return ScreenShareStatusNow();
}

ScreenShareStatus ScreenShare::DisableScreenShare() {
  setScreenShareIntent(false, "");
  appendTrayAction(screenshareapi::TrayActionDisable, "", "");
  return ScreenShareStatusNow();
}

void ScreenShare::HotSwapScreenSharePassword(const std::string&) {
  // The worker reads the stored password itself when it handles this.
  appendTrayAction(screenshareapi::TrayActionPasswordChanged, "", "");
}

ScreenShareStatus ScreenShare::ScreenShareStatusNow() {
  std::lock_guard lk(statusMu_);
  return status_;
}

// Settings that cannot be loaded give false, so approval is then required.
bool ScreenShare::ScreenShareAutoAllowNow() {
  auto cfg = hooks.loadSettings();
  return cfg && !cfg->ScreenShareRequireApproval;
}

Status ScreenShare::SetScreenShareRequireApproval(bool on) {
  return config::UpdateConfig([&](config::Config& cfg) -> Status {
    const bool was = cfg.ScreenShareRequireApproval;
    // The old value is read in the same update that writes the new one. Only off to on closes the
    // stay window; setting it on twice leaves an open window alone.
    cfg.ScreenShareRequireApproval = on;
    cfg.ScreenShareAutoAllow = false;
    if (!was && on) invalidateStayWindow();
    return Ok();
  });
}

Status ScreenShare::SetScreenShareAutoStart(bool on) {
  return config::UpdateConfig([&](config::Config& cfg) -> Status {
    cfg.ScreenShareAutoStart = on;
    return Ok();
  });
}

// The checks take their locks one after another, so the list is not one atomic snapshot. With the
// worker installed, no listener and approval required it is "vnc", "os:windows".
std::vector<std::string> ScreenShare::agentCapabilities() {
  std::vector<std::string> caps;
  if (VNCCapable()) caps.emplace_back("vnc");
  if (ScreenShareStatusNow().Enabled) caps.emplace_back("vnc:enabled");
  if (ScreenShareAutoAllowNow()) caps.emplace_back("vnc:auto-allow");
  caps.emplace_back("os:windows");
  return caps;
}

// Repeating the same wish keeps the re-issue history but restarts the grace period through setAt.
// A session request does not take over a manual enable, while a manual one does replace
// "sessionRequest".
void ScreenShare::setScreenShareIntent(bool wanted, const std::string& source) {
  std::lock_guard lk(intentMu_);
  if (wanted != intent_.wanted) intent_.reissueTimes.clear();
  intent_.wanted = wanted;
  intent_.setAt = clock_->Now();
  if (!wanted)
    intent_.source.clear();
  else if (!(intent_.source == "manual" && source == "sessionRequest"))
    intent_.source = source;
}

std::string ScreenShare::screenShareEnableSource() {
  std::lock_guard lk(intentMu_);
  return intent_.source;
}

bool ScreenShare::screenShareWanted() {
  std::lock_guard lk(intentMu_);
  return intent_.wanted;
}

// Ends a listener that a session request brought up and leaves a manual one alone. The disable is
// queued under intentMu_, so the lock order is intentMu_ before workerMu_.
void ScreenShare::withdrawSessionEnable() {
  std::lock_guard lk(intentMu_);
  if (!intent_.wanted || intent_.source != "sessionRequest") return;
  intent_.wanted = false;
  intent_.source.clear();
  intent_.setAt = clock_->Now();
  intent_.reissueTimes.clear();
  appendTrayAction(screenshareapi::TrayActionDisable, "", "");
}

// Queues another enable when sharing is wanted but the worker reports no listener, up to a budget
// per rolling window. It takes statusMu_ and workerMu_ while holding intentMu_; code holding
// either of those must not take intentMu_.
void ScreenShare::reissueEnableIfWanted(const std::string& reason) {
  std::lock_guard lk(intentMu_);
  if (!intent_.wanted) return;
  if (ScreenShareStatusNow().Enabled) return;
  const auto now = clock_->Now();
  if (now - intent_.setAt < timings.reissueGrace) return;
  // An entry exactly one window old is dropped too.
  std::erase_if(intent_.reissueTimes, [&](Clock::Time t) { return !(t > now - timings.reissueWindow); });
  if (static_cast<int>(intent_.reissueTimes.size()) < timings.reissueBudget) {
    intent_.reissueTimes.push_back(now);
    appendTrayAction(screenshareapi::TrayActionEnable, "", "");
    base::Logf("[screenshare-intent] {}: intent=true, listener=false — re-issuing enable ({}/{} in rolling {})", reason,
               intent_.reissueTimes.size(), timings.reissueBudget, goDuration(timings.reissueWindow));
    return;
  }
  base::Logf("[screenshare-intent] giving up after {} re-issues; clearing intent — user must click Enable again",
             timings.reissueBudget);
  // The history may stay: the next enable turns wanted from false to true, and
  // setScreenShareIntent then clears it.
  intent_.wanted = false;
  intent_.source.clear();
}

void ScreenShare::resetScreenShareIntentReissues() {
  std::lock_guard lk(intentMu_);
  intent_.reissueTimes.clear();
}

void ScreenShare::appendTrayAction(std::string_view type, const std::string& request_id, const std::string& email) {
  const bool worker = isWorkerAction(type);
  std::lock_guard lk(worker ? workerMu_ : trayMu_);
  auto& q = worker ? workerQueue_ : trayQueue_;
  q.push_back(TrayAction{std::string(type), request_id, email});
  // Drops from the front, so the newest entries survive: after the 101st append the first one is
  // gone.
  if (q.size() > kQueueLimit) q.erase(q.begin(), q.begin() + static_cast<long>(q.size() - kQueueLimit));
}

std::vector<TrayAction> ScreenShare::drainTrayActions() {
  std::lock_guard lk(trayMu_);
  return std::exchange(trayQueue_, {});
}

std::vector<TrayAction> ScreenShare::drainWorkerActions() {
  std::lock_guard lk(workerMu_);
  return std::exchange(workerQueue_, {});
}

size_t ScreenShare::pendingWorkerActionCount() {
  std::lock_guard lk(workerMu_);
  return workerQueue_.size();
}

void ScreenShare::SetTrayScreenShareStatus(const ScreenShareStatus& s) {
  {
    std::lock_guard lk(statusMu_);
    status_ = s;
    // Swaps in a fresh stop source and fires the old one, so holders of the old token wake once
    // and later ones wait for the next report. Stop callbacks run here with statusMu_ held and
    // must not take it.
    std::exchange(statusChanged_, std::stop_source()).request_stop();
  }
  // Runs after statusMu_ is released, because reissueEnableIfWanted takes intentMu_ first and
  // statusMu_ second; nesting them the other way round could deadlock.
  if (s.Enabled) resetScreenShareIntentReissues();
}

// Unlike a report, this does not fire statusChanged_ and leaves the intent and its history as they
// are.
void ScreenShare::resetWorkerReportedStatus() {
  std::lock_guard lk(statusMu_);
  status_ = {};
}

}  // namespace qmesh::daemon::sharing
