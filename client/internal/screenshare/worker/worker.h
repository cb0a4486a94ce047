// The screen-share worker's body: it follows the service's worker action
// queue over the local API (enable, disable, password change), serves VNC
// on the first tunnel's address through its screen-share host, reports the
// listener's state, and runs the secure-desktop detector with its reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/timerqueue.h"
#include "client/cmd/daemonclient.h"
#include "client/internal/screenshareapi/screenshareapi.h"
#include "client/internal/vnc/host/host.h"

namespace qmesh::screenshare::worker {

using cmd::DaemonHTTPClient;
using cmd::DaemonRequest;
using cmd::DaemonResponse;
using cmd::RoundTripper;

// The routes whose handlers check the worker token instead of the bearer
// guard's service token (exact, case-sensitive paths).
bool isWorkerAuthPath(std::string_view path);

// Attaches the right token to every request that carries none.
struct workerBearerTransport final : RoundTripper {
  std::shared_ptr<RoundTripper> base;
  std::string daemonToken;
  std::string systemHelperWorkerTk;
  Result<DaemonResponse> RoundTrip(const DaemonRequest& req, std::chrono::milliseconds timeout) override;
};

// A one-shot timer; Stop keeps it from firing (false when it already has).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};
using AfterFunc = std::function<std::shared_ptr<Timer>(std::chrono::nanoseconds, std::function<void()>)>;

struct Settings {
  int vncPort = 5900;
  std::chrono::nanoseconds enableRetryFastDelay = std::chrono::seconds(2);
  int enableRetryFastAttempts = 5;
  std::chrono::nanoseconds enableRetrySlowDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds enableRetryMaxWait = std::chrono::seconds(60);
  AfterFunc afterFunc;  // set by Main to its timer task
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds pollInterval{2000};
  int pollFailureLimit = 30;
  std::chrono::milliseconds helloRetryDelay{500};
};
extern Settings settings;

// The worker's timers: one task runs them all, in the order they are due.
// Its destruction ends the task; timers still pending then never fire.
class TimerTask {
 public:
  TimerTask();
  ~TimerTask();
  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;
  // `fn` runs on the task after `d`, unless the timer is stopped first.
  std::shared_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn);

 private:
  base::TimerQueue queue_;
};

Result<std::string> readWorkerDaemonAuthToken();
uint32_t getSessionID();
void postWorkerHello(const DaemonHTTPClient& client, const std::string& baseURL, const std::string& workerToken);
Status pollOnce(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host);
// Posts the host's status when it is up and its number of viewers differs
// from the last status posted (every poll calls it).
void reportViewerChange(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host);
void handleEnable(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host);
void handleDisable(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host);
void handlePasswordChanged(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host);
// `chain` is the retry chain the attempt belongs to (0: not from a chain).
void tryEnable(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host, int attempt,
               uint64_t chain = 0);
// `cause`: the start failed on a port still in use (none: no tunnel yet).
void scheduleEnableRetry(const DaemonHTTPClient& client, const std::string& baseURL, vnc::ScreenShareHost& host,
                         int attempt, uint64_t chain = 0, std::optional<Error> cause = std::nullopt);
void clearEnableRetry();
std::chrono::nanoseconds enableRetryDelayFor(int attempt, std::chrono::nanoseconds elapsed);
std::string firstActiveTunnelIP(const DaemonHTTPClient& client, const std::string& baseURL);
Result<std::string> ensurePassword(const DaemonHTTPClient& client, const std::string& baseURL);
void postStatus(const DaemonHTTPClient& client, const std::string& baseURL, const std::string& errText,
                const screenshareapi::ScreenShareStatus& status);

// The retry state as tests look at it.
struct EnableRetryState {
  bool active = false;
  uint64_t generation = 0;
  bool timerPending = false;
};
EnableRetryState enableRetryStateForTest();

struct ParsedArgs {
  int port = 9876;
  bool help = false;
  std::string error;  // a malformed command line
};
ParsedArgs parseArgs(const std::vector<std::string>& args);
std::string usageText();

// The program; its exit status: 0 after a stop request, 1 after the poll
// failures. Every task it starts has ended when it returns.
int Main(const std::vector<std::string>& args, const std::string& version);

}  // namespace qmesh::screenshare::worker
