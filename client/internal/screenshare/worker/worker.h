// The screen-share worker's body: it follows the service's worker action
// queue over the local API (enable, disable, password change), serves VNC
// on the first tunnel's address through its screen-share host, reports the
// listener's state, and runs the secure-desktop detector with its reports.
#pragma once

#include <atomic>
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
#include "client/internal/localapi/localapi.h"
#include "client/internal/screenshare/helperbacked/helperbacked.h"
#include "client/internal/screenshareapi/screenshareapi.h"
#include "client/internal/uacdetect/detector.h"
#include "client/internal/vnc/host/host.h"

namespace qmesh::screenshare::worker {

using localapi::DaemonHTTPClient;
using localapi::DaemonRequest;
using localapi::DaemonResponse;
using localapi::RoundTripper;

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

// The worker's port, retry and poll timings, and its clock; each Worker
// holds its own.
struct Settings {
  int vncPort = 5900;
  std::chrono::nanoseconds enableRetryFastDelay = std::chrono::seconds(2);
  int enableRetryFastAttempts = 5;
  std::chrono::nanoseconds enableRetrySlowDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds enableRetryMaxWait = std::chrono::seconds(60);
  // A session's compositor still starting is waited for longer: a slow
  // machine's GNOME takes minutes to its shell after a sign-in.
  std::chrono::nanoseconds compositorRetryMaxWait = std::chrono::minutes(5);
  AfterFunc afterFunc;  // set by Main to its timer task
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds pollInterval{2000};
  int pollFailureLimit = 30;
  std::chrono::milliseconds helloRetryDelay{500};
};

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
void postWorkerHello(const DaemonHTTPClient& client, const std::string& baseURL, const std::string& workerToken,
                     std::chrono::milliseconds retryDelay = Settings{}.helloRetryDelay);
// The wait before the next try; `maxWait` (else the settings') bounds the chain.
std::chrono::nanoseconds enableRetryDelayFor(const Settings& settings, int attempt, std::chrono::nanoseconds elapsed,
                                             std::optional<std::chrono::nanoseconds> maxWait = std::nullopt);
std::string firstActiveTunnelIP(const DaemonHTTPClient& client, const std::string& baseURL);
Result<std::string> ensurePassword(const DaemonHTTPClient& client, const std::string& baseURL);

// The retry state as tests look at it.
struct EnableRetryState {
  bool active = false;
  uint64_t generation = 0;
  bool timerPending = false;
};

// The worker's side of the service's action queue for one host: the enable
// retry chain and the viewers last reported are this object's. Timers it
// arms call back into it, so the timer task ends before it goes.
class Worker {
 public:
  Worker(const DaemonHTTPClient& client, std::string baseURL, vnc::ScreenShareHost& host, Settings settings = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Status pollOnce();
  // Posts the host's status when it is up and its number of viewers differs
  // from the last status posted (every poll calls it).
  void reportViewerChange();
  void handleEnable();
  void handleDisable();
  void handlePasswordChanged();
  // `chain` is the retry chain the attempt belongs to (0: not from a chain).
  void tryEnable(int attempt, uint64_t chain = 0);
  // `cause`: the start failed on a port still in use (none: no tunnel yet).
  void scheduleEnableRetry(int attempt, uint64_t chain = 0, std::optional<Error> cause = std::nullopt);
  void clearEnableRetry();
  void postStatus(const std::string& errText, const screenshareapi::ScreenShareStatus& status);
  EnableRetryState enableRetryStateForTest();

  // Set before the first poll; afterFunc may be cleared when the timer task goes.
  Settings settings;

 private:
  bool chainCurrentLocked(uint64_t chain) const;
  void clearEnableRetryLocked();

  const DaemonHTTPClient& client_;
  const std::string baseURL_;
  vnc::ScreenShareHost& host_;
  struct RetryState {
    std::mutex mu;
    bool active = false;
    std::optional<std::chrono::steady_clock::time_point> startedAt;
    std::shared_ptr<Timer> timer;
    uint64_t generation = 0;  // of the chain in flight; every chain has its own
    uint64_t lastGeneration = 0;
  } retry_;
  // Viewers in the last status posted; the service learns of viewers only
  // from these reports.
  std::atomic<int64_t> postedViewers_{0};
};

struct ParsedArgs {
  int port = 9876;
  bool help = false;
  std::string error;  // a malformed command line
};
ParsedArgs parseArgs(const std::vector<std::string>& args);
std::string usageText();

// What the program takes from its main: the helper link's local capture,
// input and compositor queries, and the detector's desktop queries, each
// with its timings (the secure desktop of the link is the program's own
// detector's).
struct Services {
  helperbacked::Settings helperLink;
  uacdetect::Settings detector;
};
// The real ones, as qmesh-screenshare-worker's main hands them in.
Services SystemServices();

// The program; its exit status: 0 after a stop request, 1 after the poll
// failures. Every task it starts has ended when it returns.
int Main(const std::vector<std::string>& args, const std::string& version, const Services& services);

}  // namespace qmesh::screenshare::worker
