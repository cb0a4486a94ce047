// The service side of screen sharing: what is wanted and what the worker
// last reported, the action queues of the tray and the worker, the
// administrators' requests from the control plane with the user's approval,
// the approval stay window, the auto-start watcher, the local routes and
// the secure-desktop capture and input.
//
// One ScreenShare object holds all of it and owns every thread it starts;
// Stop (or the destructor) ends and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "client/internal/config/config.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/sharing/clock.h"
#include "client/internal/daemon/sharing/sysdesktop.h"
#include "client/internal/screenshareapi/screenshareapi.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::daemon::sharing {

using screenshareapi::PendingRequestSnapshot;
using screenshareapi::ScreenShareStatus;
using screenshareapi::TrayAction;
using Duration = Clock::Duration;
using namespace std::chrono_literals;

// One live tunnel as screen sharing reads it.
struct LiveTunnel {
  std::string agentId;
  std::string siteName;
  std::string serverUrl;
  std::string vpnIP;  // of the running tunnel; "" when none runs
};

// What screen sharing uses of the rest of the service.
struct Services {
  std::function<std::vector<LiveTunnel>()> activeTunnels;
  std::function<Result<config::TunnelConfig>(const std::string& agent_id)> loadTunnel;
  std::function<bool(const std::string& agent_id)> isAgentUnauthorized;
  // The count of consecutive 401s and whether this one made the agent broken.
  std::function<std::pair<int, bool>(const std::string& agent_id)> markAgentUnauthorized;
  std::function<bool()> workerInstalled;
  std::function<Status(std::string_view authorization)> validateWorkerToken;
  // Certificate authorities for the control-plane calls ("": the system's).
  std::string caFile;
};

// The fixed times. Unit tests run a FakeClock; end-to-end runs shorten a
// few through the service's test switches (daemon/screenshare.cpp).
struct Timings {
  Duration dispatcherPeriod = 30s;
  Duration longPollTimeout = 75s;
  Duration backoffMin = 1s;
  Duration backoffMax = 60s;
  Duration authBrokenBackoff = 300s;
  Duration userWait = 30s;
  Duration decisionPostTimeout = 10s;
  Duration listenerConfirmTimeout = 6s;
  Duration listenerConfirmStep = 100ms;
  Duration reissueGrace = 500ms;
  Duration reissueWindow = 60s;
  int reissueBudget = 5;
  Duration stayWindow = 5min;
  Duration viewerWatchInterval = 15s;
  Duration stayWindowCeiling = 1h;
  Duration teardownRecheckInterval = 60s;
  Duration autoStartPollInterval = 5s;
  Duration autoStartSlowInterval = 60s;
  int autoStartMaxAttempts = 12;
};

// One session request from the control plane.
struct SessionRequest {
  std::string requestId;
  std::string fromAdminEmail;
};

enum class PollKind { Request, None, Unauthorized, Error };
struct PollResult {
  PollKind kind = PollKind::Error;
  SessionRequest request;
  std::optional<Error> error;
};

class ScreenShare {
 public:
  // Replaceable steps; each left empty at construction is the controller's
  // own (the decision post, config.yaml, the first live tunnel's address,
  // its own enable, disable and status).
  struct Hooks {
    std::function<void(const config::TunnelConfig&, const std::string& request_id, const std::string& decision,
                       const std::string& password)>
        sendDecision;
    std::function<Result<config::Config>()> loadSettings;
    std::function<std::string()> lookupActiveVpnIP;
    std::function<ScreenShareStatus()> enableManual;
    std::function<Result<ScreenShareStatus>()> disableForTeardown;
    std::function<ScreenShareStatus()> readScreenShareStatus;
  };

  // What it is built with besides its services. Without a clock the wall
  // clock is used; without a desktop platform the secure-desktop operations
  // answer "system helper unsupported on this platform".
  struct Options {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<DesktopPlatform> desktop;
    Timings timings;
    Hooks hooks;
  };

  // Every service is set: a controller built without one stops the program
  // at its start. The hooks and timings are its own from here on.
  ScreenShare(Services services, Options options);
  explicit ScreenShare(Services services, std::shared_ptr<Clock> clock = nullptr,
                       std::shared_ptr<DesktopPlatform> desktop = nullptr);
  ~ScreenShare();
  ScreenShare(const ScreenShare&) = delete;
  ScreenShare& operator=(const ScreenShare&) = delete;

  // Starts the request dispatcher and the auto-start watcher; only the
  // first call does anything.
  void StartScreenShareSignaling();
  // Ends and joins every task and timer; safe to call twice.
  void Stop();

  // ---- Wanted state, the worker's report, queues, capabilities ----------
  bool VNCCapable();
  ScreenShareStatus enableScreenShareWithSource(const std::string& source);
  ScreenShareStatus DisableScreenShare();
  ScreenShareStatus ScreenShareStatusNow();
  bool ScreenShareAutoAllowNow();
  Status SetScreenShareRequireApproval(bool on);
  Status SetScreenShareAutoStart(bool on);
  std::vector<std::string> agentCapabilities();
  void SetTrayScreenShareStatus(const ScreenShareStatus& s);

  // ---- The administrators' requests ----------------------------------------
  std::vector<PendingRequestSnapshot> ListPendingRequests();
  Status DecidePendingRequest(const std::string& request_id, const std::string& decision);

  // ---- Routes ---------------------------------------------------------------
  // The handlers the route table names; it checks the method (and, for the
  // worker's and the helper's routes, checkWorkerToken) first.
  Status checkWorkerToken(const http::Request& req);
  void routeStatus(const http::Request& req, http::Response& res);
  void routeEnable(const http::Request& req, http::Response& res);
  void routeDisable(const http::Request& req, http::Response& res);
  void routePending(const http::Request& req, http::Response& res);
  void routeDecide(const http::Request& req, http::Response& res);
  void routeApproveDecision(const http::Request& req, http::Response& res);
  void routeAutoAllow(const http::Request& req, http::Response& res);
  void routeConfig(const http::Request& req, http::Response& res);
  void routeRegeneratePassword(const http::Request& req, http::Response& res);
  void routeSetPassword(const http::Request& req, http::Response& res);
  void routeEnsurePassword(const http::Request& req, http::Response& res);
  void routeInstalled(const http::Request& req, http::Response& res);
  void routeTrayActions(const http::Request& req, http::Response& res);
  void routeTrayScreenShareStatus(const http::Request& req, http::Response& res);
  void routeWorkerActions(const http::Request& req, http::Response& res);
  void routeWorkerHello(const http::Request& req, http::Response& res);
  void routeSystemCapture(const http::Request& req, http::Response& res);
  void routeSystemInput(const http::Request& req, http::Response& res);
  void routeSystemMode(const http::Request& req, http::Response& res);

 private:
  // The tests' window on the steps below (sharing/test_access.h).
  friend class ScreenShareTestAccess;

  // ---- Its own steps, which no other file calls ---------------------------
  // Intent, queues and the worker's report.
  std::string screenShareEnableSource();
  bool screenShareWanted();
  void reissueEnableIfWanted(const std::string& reason);
  void resetScreenShareIntentReissues();
  void appendTrayAction(std::string_view type, const std::string& request_id, const std::string& email);
  std::vector<TrayAction> drainTrayActions();
  std::vector<TrayAction> drainWorkerActions();
  size_t pendingWorkerActionCount();
  // Stay window, viewer watch and auto-start.
  void extendStayWindow();
  void invalidateStayWindow();
  bool stayWindowOpen();
  int viewerWatchersRunning() const { return watchers_.load(); }
  void screenShareAutoStartWatcher(std::stop_token stop);
  // The secure desktop's capture, as its route serves it.
  Result<SystemCaptureResult> systemCapture(const std::string& desktop);
  std::string firstActiveTunnelVpnIP();
  void HotSwapScreenSharePassword(const std::string& password);
  void setScreenShareIntent(bool wanted, const std::string& source);
  void resetWorkerReportedStatus();
  // Stay window and viewer watch.
  void extendStayWindowFromWatcher();
  void teardownTick();
  void teardownNow();
  void viewerPresenceWatcher(std::stop_token stop);
  // Signalling: one dispatcher round returns the agents with a long-poll loop.
  std::vector<std::string> dispatchOnce();
  void signalingDispatcher(std::stop_token stop);
  void longPollLoop(const LiveTunnel& tc, std::stop_token stop, std::stop_token agent_stop);
  PollResult doLongPoll(const base::Context& ctx, const platform::httpclient::Client& client,
                        const std::string& url, const std::string& token);
  void handleSessionRequest(const config::TunnelConfig& tc, const std::string& request_id, const std::string& email,
                            std::stop_token stop);
  Status ensureListenerUp(std::stop_token stop);
  void postDecision(const config::TunnelConfig& tc, const std::string& request_id, const std::string& decision,
                    const std::string& password);
  Status systemInjectInput(const std::string& desktop, const std::vector<SystemInputEvent>& events);

  struct SysRequest {
    std::string desktop;
    base::Json body;
  };
  void decide(const http::Request& req, http::Response& res, bool from_tray);
  std::optional<SysRequest> sysPrelude(const http::Request& req, http::Response& res, size_t limit,
                                       bool check_empty_desktop);

  struct Intent {
    bool wanted = false;
    Clock::Time setAt{};
    std::string source;
    std::vector<Clock::Time> reissueTimes;
  };
  struct Pending {
    SessionRequest req;
    Clock::Time receivedAt{};
    std::stop_source decided;
    std::string decision;
    config::TunnelConfig tc;
  };
  struct Stay {
    Clock::Time stayUntil{};
    Clock::Time stayStartedAt{};
    std::optional<Clock::TimerId> teardownTimer;
    // Approval was switched on since the last approval: nothing reopens
    // the window until the next one.
    bool invalidated = false;
  };

  void armTeardownLocked(Duration d);
  void withdrawSessionEnable();
  void handleDecided(const config::TunnelConfig& tc, const std::string& request_id, bool approved,
                     std::stop_token stop);

  Services services_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<DesktopPlatform> desktop_;
  // Named as the public members they were, so the files reading them stay as
  // they are; set whole in the constructor, never changed after.
  const Timings timings;
  Hooks hooks;
  base::TaskGroup tasks_;
  std::once_flag started_;

  std::mutex intentMu_;
  Intent intent_;
  std::mutex statusMu_;
  ScreenShareStatus status_;
  // Fired (and replaced) at every worker report: the listener wait looks
  // again at once instead of at its next step.
  std::stop_source statusChanged_;
  std::mutex trayMu_;
  std::vector<TrayAction> trayQueue_;
  std::mutex workerMu_;
  std::vector<TrayAction> workerQueue_;
  std::mutex capableMu_;
  bool vncCapable_ = false;

  std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;

  // An approval's bring-up and extension, and an expiry's decision and
  // disable, one at a time: an expiry never undoes an approval made
  // meanwhile. Taken before any other lock here.
  std::mutex sessionMu_;
  std::mutex stayMu_;
  Stay stay_;
  std::atomic<int> watchers_{0};

  // The dispatcher's loops by agent id (dispatcher task only).
  std::map<std::string, std::shared_ptr<std::stop_source>> loops_;
};

// Go's Duration text: 100ms, 6s, 1m0s, 1h0m0s.
std::string goDuration(Duration d);

}  // namespace qmesh::daemon::sharing
