/*
 * Drives a VNC host from actions that it polls from the local daemon over HTTP, and posts the
 * host's state back. Main runs serve, which loads two tokens, wires the client, host and detector
 * together, then polls until a stop request or too many failures in a row. An enable that cannot
 * succeed yet becomes a retry chain whose attempts run on the timer task, while disables and
 * password changes run on the poll thread. Both sides share the retry state under one mutex, and a
 * generation number tells a stale attempt that its chain has ended.
 */
#include "client/internal/screenshare/worker/worker.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/threads.h"
#include "base/time.h"
#include "client/internal/config/config.h"
#include "client/internal/daemonauth/daemonauth.h"
#include "client/internal/logging/logging.h"
#include "client/internal/screenshareipc/pipe.h"
#include "client/internal/vnc/vnc.h"
#include "platform/console/console.h"
#include "platform/wts/wts.h"

namespace qmesh::screenshare::worker {

using screenshareapi::ScreenShareStatus;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void Log(const std::string& l) { base::LogLine(l); }

// The path part of a request URL.
std::string_view URLPath(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "/";
  }
  std::string_view rest = url.substr(start);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  return rest;
}

bool HasHeader(const DaemonRequest& r, std::string_view name) { return r.Header(name).has_value(); }

std::string Rounded(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // Go's Duration.Round: halves away from zero.
  const int64_t u = unit.count();
  int64_t n = d.count();
  // Take 1.5 ms rounded to 1 ms: r is 500,000 ns and r + r equals u, so it goes up to 2 ms. One
  // nanosecond less would go down to 1 ms.
  const int64_t r = n % u;
  n = r + r < u ? n - r : n + (u - r);
  return base::GoDuration(std::chrono::nanoseconds(n));
}

}  // namespace

namespace {

// Adapts a queue timer to the Timer interface, so the retry code needs only an AfterFunc and can
// be given another source of timers.
struct QueuedTimer final : Timer {
  explicit QueuedTimer(base::TimerQueue::Timer t) : timer(std::move(t)) {}
  bool Stop() override { return timer.Cancel(); }
  base::TimerQueue::Timer timer;
};

}  // namespace

TimerTask::TimerTask() : queue_("qm-worker-timer") {}

TimerTask::~TimerTask() = default;

std::shared_ptr<Timer> TimerTask::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  return std::make_shared<QueuedTimer>(
      queue_.After(std::chrono::duration_cast<base::TimerQueue::Clock::duration>(d), std::move(fn)));
}

// The comparison is exact, so the caller must cut off host and query first, as RoundTrip does with
// URLPath. A route missing from this list is sent the daemon token instead of the worker's.
bool isWorkerAuthPath(std::string_view path) {
  return path == "/screenshare/system-mode" || path == "/screenshare-worker/hello" ||
         path == "/screenshare/system-input" || path == "/screenshare/system-capture" ||
         path == "/tray/screenshare-status" || path == "/screenshare-worker/actions";
}

Result<DaemonResponse> workerBearerTransport::RoundTrip(const DaemonRequest& req, std::chrono::milliseconds timeout) {
  // The request is const and may need a context and a header added, so the changes go into a copy
  // and the caller's request stays as it was.
  DaemonRequest copy = req;
  if (!copy.ctx) copy.ctx = base::Context::Background();
  const std::string& token = isWorkerAuthPath(URLPath(copy.url)) ? systemHelperWorkerTk : daemonToken;
  // A header set by the caller wins, as in postWorkerHello, which brings its own. With an empty
  // token the request goes out without any Authorization header.
  if (!token.empty() && !HasHeader(copy, "Authorization")) copy.headers.emplace_back("Authorization", "Bearer " + token);
  return base->RoundTrip(copy, timeout);
}

Result<std::string> readWorkerDaemonAuthToken() {
  const std::string path = daemonauth::TokenPath();
  auto text = base::ReadFile(path);
  if (!text) return Fail(Wrapf(text.error(), "read {}: {}", path, text.error()));
  // Trimming keeps a trailing newline in the file out of the header value. An empty result has to
  // fail here, because RoundTrip would silently leave the header off for it.
  std::string token(base::TrimSpace(*text));
  if (token.empty()) return Failf("daemon auth token file {} is empty", path);
  return token;
}

uint32_t getSessionID() {
  auto s = platform::wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid()));
  // A failed lookup also reads as 0, so callers cannot tell it from a process that really runs in
  // session 0.
  return s ? *s : 0;
}

// Tries at most twice and blocks the caller meanwhile. With a 5 s limit on each attempt and the
// default 500 ms pause, that is about 10.5 s at worst. A failure is only logged, since the poll
// loop works without the hello.
void postWorkerHello(const DaemonHTTPClient& client, const std::string& baseURL, const std::string& workerToken,
                     std::chrono::milliseconds retryDelay) {
  base::Json body = base::Json::object();
  body["pid"] = static_cast<int64_t>(::getpid());
  body["sessionId"] = getSessionID();
  const std::string text = base::ToJSON(body);
  auto attempt = [&]() -> Result<DaemonResponse> {
    DaemonRequest req;
    req.method = "POST";
    req.url = baseURL + "/screenshare-worker/hello";
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Authorization", "Bearer " + workerToken);
    req.body = text;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    req.ctx = ctx;
    auto res = client.Do(req);
    cancel();
    return res;
  };
  auto res = attempt();
  // Only a request that got no response is retried. Any HTTP status, even an error one, counts as
  // posted and shows up in the log line at the end.
  if (!res) {
    Log(fmt::format("[screenshare-worker] hello post failed: {} — retrying once after 500ms", res.error()));
    std::this_thread::sleep_for(retryDelay);
    res = attempt();
    if (!res) {
      Log(fmt::format("[screenshare-worker] hello post failed: {} — continuing, action-queue poll is safety net",
                      res.error()));
      return;
    }
  }
  Log(fmt::format("[screenshare-worker] hello posted (HTTP {})", res->status));
}

// The client and the host are held by reference and must outlive the worker; the base URL is its
// own copy.
Worker::Worker(const DaemonHTTPClient& client, std::string baseURL, vnc::ScreenShareHost& host, Settings s)
    : settings(std::move(s)), client_(client), baseURL_(std::move(baseURL)), host_(host) {}

// This drops a pending timer but does not wait for an attempt that is already running, so the
// owner must end the timer task before the worker is destroyed.
Worker::~Worker() { clearEnableRetry(); }

// Whether `chain` is the chain in flight (0 is no chain and always current).
bool Worker::chainCurrentLocked(uint64_t chain) const {
  // Say chain 3 is cleared by a disable and a new enable starts chain 4. A late attempt of chain 3
  // then fails the comparison, although a chain is active again.
  return chain == 0 || (retry_.active && retry_.generation == chain);
}

// The caller holds retry_.mu. lastGeneration is left alone on purpose: resetting it would hand an
// old number to a new chain, and a stale attempt would pass as current.
void Worker::clearEnableRetryLocked() {
  RetryState& r = retry_;
  if (r.timer) {
    r.timer->Stop();
    r.timer.reset();
  }
  r.active = false;
  r.startedAt.reset();
  r.generation = 0;
}

// Fails only when the request fails or the status is not 200, as the caller counts failures to
// decide whether the daemon is gone. An unreadable body still proves that the daemon answers, so
// it is logged and returned as success.
Status Worker::pollOnce() {
  QM_TRY(DaemonResponse res, client_.Get(baseURL_ + "/screenshare-worker/actions"));
  if (res.status != 200) return Failf("/screenshare-worker/actions HTTP {}", res.status);
  auto parsed = base::ParseJSON(res.body);
  std::vector<std::string> types;
  std::optional<Error> bad;
  if (!parsed) {
    bad = parsed.error();
  } else {
    struct ActionsResp {
      std::vector<screenshareapi::TrayAction> actions;
    };
    static const auto table =
        base::JsonTable<ActionsResp>("main.actionsResp")
            .ListOf<screenshareapi::TrayAction>(
                "actions", &ActionsResp::actions, "screenshareapi.TrayAction",
                [](const base::Json& a) -> Result<screenshareapi::TrayAction> {
                  // Null is let through to the action parser; any other value that is not an
                  // object is refused with the message Go's decoder would give.
                  if (!a.is_null() && !a.is_object())
                    return Failf("json: cannot unmarshal {} into Go struct field main.actionsResp.actions of type "
                                 "screenshareapi.TrayAction",
                                 base::JsonKindName(a));
                  return screenshareapi::TrayActionFromJson(a);
                });
    auto read = table.Read(*parsed);
    if (!read) bad = read.error();
    else
      for (auto& a : read->actions) types.push_back(std::move(a.Type));
  }
  if (bad) {
    Log(fmt::format("[screenshare-worker] /screenshare-worker/actions: bad JSON: {}", *bad));
    return Ok();
  }
  if (!types.empty()) Log(fmt::format("[screenshare-worker] draining {} action(s)", types.size()));
  // Handlers run one after the other on the poll thread, in queue order. A direct enable and a
  // disable therefore never overlap; only attempts made by the timer task can run beside a
  // disable.
  for (const std::string& t : types) {
    if (t == "screenshare-enable") {
      handleEnable();
    } else if (t == "screenshare-disable") {
      handleDisable();
    } else if (t == "screenshare-password-changed") {
      handlePasswordChanged();
    } else if (t == "screenshare-approval-request") {
      Log("[screenshare-worker] unexpected approval-request on worker queue (tray handles UI prompts) — ignored");
    } else {
      Log(fmt::format("[screenshare-worker] unknown action {}", base::GoQuote(t)));
    }
  }
  // Comes after the actions, so a status posted by a handler has already updated the count and is
  // not sent a second time.
  reportViewerChange();
  return Ok();
}

void Worker::reportViewerChange() {
  // The approval window stays open while viewers stay connected, which the
  // service can only tell from the count in the last report.
  const ScreenShareStatus st = host_.Status();
  // If the last status carried 1 viewer and the host now has 2, this posts once and postStatus
  // stores the 2, so the next poll stays silent until the number changes again.
  if (!st.Enabled || st.ActiveConnections == postedViewers_.load()) return;
  postStatus("", st);
}

void Worker::handleEnable() {
  std::optional<std::chrono::nanoseconds> since;
  {
    std::lock_guard lk(retry_.mu);
    // Only the elapsed time is taken under the lock; logging happens after it is released.
    // Starting a second attempt here would run beside the chain and its timer.
    if (retry_.active) since = settings.now() - retry_.startedAt.value_or(settings.now());
  }
  if (since) {
    Log(fmt::format("[screenshare-worker] handleEnable: retry already in flight (started {} ago), ignoring duplicate "
                    "enable",
                    Rounded(*since, 1ms)));
    return;
  }
  // Chain 0 marks a direct attempt. It gets a generation only if it fails in a way that is worth
  // retrying.
  tryEnable(1, 0);
}

// Attempt 1 runs on the poll thread, later ones on the timer task. The lock is never held across a
// request or a call to the host, so a disable can get in during any slow step. That is why the
// chain is checked again after each of them, and a stale attempt returns without posting over the
// newer state.
void Worker::tryEnable(int attempt, uint64_t chain) {
  {
    std::lock_guard lk(retry_.mu);
    // An attempt of a chain that has ended does nothing.
    if (!chainCurrentLocked(chain)) return;
  }
  if (host_.Status().Enabled) {
    Log("[screenshare-worker] enable: already running, re-publishing status");
    {
      std::lock_guard lk(retry_.mu);
      if (!chainCurrentLocked(chain)) return;
      clearEnableRetryLocked();
    }
    postStatus("", host_.Status());
    return;
  }
  // An empty address means either no tunnel or a failed query; both are taken as temporary and
  // retried.
  const std::string ip = firstActiveTunnelIP(client_, baseURL_);
  if (ip.empty()) {
    scheduleEnableRetry(attempt, chain);
    return;
  }
  auto pw = ensurePassword(client_, baseURL_);
  if (!pw) {
    Log(fmt::format("[screenshare-worker] enable: ensure-password failed: {}", pw.error()));
    {
      // A password failure ends the chain at once, unlike a missing tunnel. Clearing it lets the
      // next enable action start afresh instead of being ignored as a duplicate.
      std::lock_guard lk(retry_.mu);
      if (!chainCurrentLocked(chain)) return;
      clearEnableRetryLocked();
    }
    postStatus(fmt::format("ensure screen-share password: {}", pw.error()), ScreenShareStatus{});
    return;
  }
  {
    // Last check before the listener opens. A disable that arrives during Start itself is caught
    // by the check after it.
    std::lock_guard lk(retry_.mu);
    if (!chainCurrentLocked(chain)) return;
  }
  // Length and hash prefix are enough to match this line with the password-changed ones without
  // writing the password to the log.
  Log(fmt::format("[screenshare-worker] enable: starting on {}:{} (pwLen={} hash={})", ip, settings.vncPort,
                  pw->size(), config::ScreenSharePasswordHashPrefix(*pw)));
  if (auto st = host_.Start(ip, settings.vncPort, *pw); !st) {
    Log(fmt::format("[screenshare-worker] enable: Start failed: {}", st.error()));
    // The port is still held (a worker of an earlier service run, or its
    // socket going away): it frees up, so the chain tries again. So does a
    // session's compositor that is still starting, and a capture whose
    // picture has not come yet (the host listens on none without one).
    if (vnc::IsAddressInUse(st.error()) || st.error().Is(helperbacked::ErrCompositorNotUp) ||
        st.error().Is(vnc::ErrCaptureNotUp)) {
      {
        std::lock_guard lk(retry_.mu);
        if (!chainCurrentLocked(chain)) return;
      }
      // The service hears why sharing is off while the port frees up.
      postStatus(st.error().message(), ScreenShareStatus{});
      // The cause goes along because it selects both how long the chain may last and what the log
      // says.
      scheduleEnableRetry(attempt, chain, st.error());
      return;
    }
    {
      std::lock_guard lk(retry_.mu);
      if (!chainCurrentLocked(chain)) return;
      clearEnableRetryLocked();
    }
    postStatus(st.error().message(), ScreenShareStatus{});
    return;
  }
  bool ended = false;
  {
    // Checking and clearing under one lock closes the race with handleDisable, which ends the
    // chain first and stops the host second. If it cleared the chain before this point, the
    // mismatch is seen here and the listener is stopped below. If it comes later, its own Stop
    // finds the listener running.
    std::lock_guard lk(retry_.mu);
    if (chainCurrentLocked(chain)) {
      clearEnableRetryLocked();
    } else {
      ended = true;
    }
  }
  if (ended) {
    // A disable came while this attempt ran: it must not leave a listener.
    Log("[screenshare-worker] enable: retry chain ended while starting — stopping the listener again");
    (void)host_.Stop();  // the status posted says what is left
    postStatus("", host_.Status());
    return;
  }
  Log(fmt::format("[screenshare-worker] handleEnable: tunnel up, listener bound on {}:{}", ip, settings.vncPort));
  postStatus("", host_.Status());
}

// With the default settings, attempts 1 to 5 are followed by waits of 2 s and later ones by 5 s.
// The last wait is cut to what is left: at 57 s of 60 s it is 3 s, so one more attempt falls right
// at the limit. The caller must have ruled out an elapsed time at or past the limit, or the result
// would not be positive.
std::chrono::nanoseconds enableRetryDelayFor(const Settings& settings, int attempt, std::chrono::nanoseconds elapsed,
                                             std::optional<std::chrono::nanoseconds> maxWait) {
  std::chrono::nanoseconds d =
      attempt > settings.enableRetryFastAttempts ? settings.enableRetrySlowDelay : settings.enableRetryFastDelay;
  const auto left = maxWait.value_or(settings.enableRetryMaxWait) - elapsed;
  if (left < d) d = left;
  return d;
}

// Starts a chain if none is active, otherwise continues the one given. The clock runs from the
// chain's first failure and does not restart when the cause changes. A chain that waited 90 s for
// a compositor and then finds the port in use is already past that cause's 60 s and gives up at
// once.
void Worker::scheduleEnableRetry(int attempt, uint64_t chain, std::optional<Error> cause) {
  std::chrono::nanoseconds elapsed{0};
  uint64_t gen = 0;
  {
    std::lock_guard lk(retry_.mu);
    RetryState& r = retry_;
    if (!chainCurrentLocked(chain)) return;
    if (!r.active) {
      r.active = true;
      r.startedAt = settings.now();
      // Incrementing first makes the earliest generation 1, which keeps 0 free to mean no chain.
      r.generation = ++r.lastGeneration;
    }
    gen = r.generation;
    // startedAt is set and reset together with active, so it holds a value here. For a new chain
    // the elapsed time is close to zero.
    elapsed = settings.now() - *r.startedAt;
  }
  const bool compositor = cause && cause->Is(helperbacked::ErrCompositorNotUp);
  // A capture without a picture is a compositor not answering yet, or
  // another source still coming up: waited for as long.
  const bool noPicture = !compositor && cause && cause->Is(vnc::ErrCaptureNotUp);
  const auto maxWait = compositor || noPicture ? settings.compositorRetryMaxWait : settings.enableRetryMaxWait;
  if (elapsed >= maxWait) {
    Log(fmt::format("[screenshare-worker] handleEnable: {} after {} — giving up (attempt {})",
                    compositor  ? "the session's compositor still not up"
                    : noPicture ? "the screen capture still has no picture"
                    : cause     ? "port still in use"
                                : "tunnel still not up",
                    Rounded(elapsed, 1s), attempt));
    {
      std::lock_guard lk(retry_.mu);
      // Compares gen, not chain: on the first failure chain is still 0, which would always pass,
      // even after the chain made above had been cleared.
      if (!chainCurrentLocked(gen)) return;
      clearEnableRetryLocked();
    }
    // No cause means that the wait was for a tunnel, and in that case the limit that applied is
    // enableRetryMaxWait.
    postStatus(cause ? cause->message()
                     : fmt::format("tunnel not connected after {}", base::GoDuration(settings.enableRetryMaxWait)),
               ScreenShareStatus{});
    return;
  }
  const auto delay = enableRetryDelayFor(settings, attempt, elapsed, maxWait);
  Log(fmt::format("[screenshare-worker] handleEnable: {}, requeuing in {} (attempt {}, elapsed {}/{})",
                  compositor  ? fmt::format("the session's compositor not up ({})", cause->message())
                  : noPicture ? fmt::format("the screen capture has no picture yet ({})", cause->message())
                  : cause     ? fmt::format("port in use ({})", cause->message())
                              : std::string("tunnel not up yet"),
                  base::GoDuration(delay), attempt, Rounded(elapsed, 100ms), base::GoDuration(maxWait)));
  std::lock_guard lk(retry_.mu);
  RetryState& r = retry_;
  // A clear that came meanwhile ended the chain: arm nothing.
  if (!chainCurrentLocked(gen)) return;
  // On a later attempt this is normally the handle of the timer that started it. It is dropped so
  // that a single timer belongs to the chain.
  if (r.timer) {
    r.timer->Stop();
    r.timer.reset();
  }
  if (!settings.afterFunc) {
    Log("[screenshare-worker] handleEnable: no timer task to requeue on — dropping the retry");
    // Leaving the chain active with no timer behind it would make handleEnable ignore every later
    // enable as a duplicate.
    clearEnableRetryLocked();
    return;
  }
  // Armed with the lock held: even a very short delay cannot overtake the assignment, because
  // tryEnable takes the same lock first. The callback carries gen, so it does nothing once that
  // chain has ended, and the plain this pointer is why the worker must outlive the timer task.
  r.timer = settings.afterFunc(delay, [this, attempt, gen] { tryEnable(attempt + 1, gen); });
}

void Worker::clearEnableRetry() {
  std::lock_guard lk(retry_.mu);
  clearEnableRetryLocked();
}

EnableRetryState Worker::enableRetryStateForTest() {
  std::lock_guard lk(retry_.mu);
  // timerPending says only that a handle is held, which stays true for a timer that has fired
  // until its attempt clears or replaces it.
  return EnableRetryState{retry_.active, retry_.generation, retry_.timer != nullptr};
}

void Worker::handleDisable() {
  Log("[screenshare-worker] disable");
  // The chain must end before the host stops. In the other order, an attempt on the timer task
  // could open the listener after the Stop and still find its chain current.
  clearEnableRetry();
  (void)host_.Stop();  // the status posted says what is left
  postStatus("", ScreenShareStatus{});
}

void Worker::handlePasswordChanged() {
  // A stopped host needs nothing here, since tryEnable fetches the password anew before each
  // start.
  if (!host_.Status().Enabled) {
    Log("[screenshare-worker] password-changed: host not running, ignoring");
    return;
  }
  auto pw = ensurePassword(client_, baseURL_);
  // On failure the host keeps running with the password it already has.
  if (!pw) {
    Log(fmt::format("[screenshare-worker] password-changed: ensure-password failed: {}", pw.error()));
    return;
  }
  Log(fmt::format("[screenshare-worker] password-changed: ensurePassword returned (pwLen={} hash={}), calling "
                  "SetPassword",
                  pw->size(), config::ScreenSharePasswordHashPrefix(*pw)));
  const ScreenShareStatus st = host_.SetPassword(*pw);
  Log(fmt::format("[screenshare-worker] password-changed: hot-swapped (pwLen={} hash={})", pw->size(),
                  config::ScreenSharePasswordHashPrefix(*pw)));
  postStatus("", st);
}

// Takes the first entry with a non-empty vpnIP, in the order of the answer; nothing else about a
// tunnel is looked at. For entries with an empty address, then A, then B, the result is A.
std::string firstActiveTunnelIP(const DaemonHTTPClient& client, const std::string& baseURL) {
  auto res = client.Get(baseURL + "/tunnels");
  if (!res) return "";
  auto parsed = base::ParseJSON(res->body);
  if (!parsed || !parsed->is_object()) return "";
  // Any fault in the answer reads as no tunnel.
  struct TunnelEntry {
    std::string vpnIP;
  };
  struct TunnelsResp {
    std::vector<TunnelEntry> tunnels;
  };
  static const auto entry_table = base::JsonTable<TunnelEntry>("main.tunnelEntry").Str("vpnIP", &TunnelEntry::vpnIP);
  static const auto table = base::JsonTable<TunnelsResp>("main.tunnelsResp")
                                .ListOf<TunnelEntry>("tunnels", &TunnelsResp::tunnels, "main.tunnelEntry",
                                                     [](const base::Json& t) -> Result<TunnelEntry> {
                                                       if (!t.is_null() && !t.is_object()) return Fail("not an object");
                                                       return entry_table.Read(t);
                                                     });
  auto read = table.Read(*parsed);
  if (!read) return "";
  std::vector<std::string> ips;
  for (const auto& t : read->tunnels) ips.push_back(t.vpnIP);
  for (const auto& ip : ips)
    if (!ip.empty()) return ip;
  return "";
}

Result<std::string> ensurePassword(const DaemonHTTPClient& client, const std::string& baseURL) {
  DaemonRequest req;
  req.method = "POST";
  req.url = baseURL + "/screen-share/ensure-password";
  auto res = client.Do(req);
  if (!res) return Fail(Wrapf(res.error(), "POST /screen-share/ensure-password: {}", res.error()));
  if (res->status != 200) return Failf("/screen-share/ensure-password HTTP {}", res->status);
  auto parsed = base::ParseJSON(res->body);
  // A body of the wrong kind is turned into a parse error, so it shares the decode message below
  // with malformed JSON. Null is left for the table to read.
  if (parsed && !parsed->is_object() && !parsed->is_null()) {
    parsed = std::unexpected(Errorf("json: cannot unmarshal {} into Go value of type main.ensurePasswordResp",
                                    base::JsonKindName(*parsed)));
  }
  if (!parsed) return Fail(Wrapf(parsed.error(), "decode ensure-password response: {}", parsed.error()));
  struct EnsurePasswordResp {
    std::string password, error;
  };
  static const auto table = base::JsonTable<EnsurePasswordResp>("main.ensurePasswordResp")
                                .Str("password", &EnsurePasswordResp::password)
                                .Str("error", &EnsurePasswordResp::error);
  auto read = table.Read(*parsed);
  if (!read) return Fail(Wrapf(read.error(), "decode ensure-password response: {}", read.error()));
  // The service can report a failure inside a 200 answer, and a non-empty error wins even if a
  // password came with it.
  if (!read->error.empty()) return Fail(read->error);
  return read->password;
}

void Worker::postStatus(const std::string& errText, const ScreenShareStatus& status) {
  if (!errText.empty()) Log(fmt::format("[screenshare-worker] posting error: {}", errText));
  // Atomic because retry attempts post from the timer task while the poll thread compares the
  // count in reportViewerChange.
  postedViewers_.store(status.ActiveConnections);
  auto res = client_.Post(baseURL_ + "/tray/screenshare-status", "application/json",
                         base::ToJSON(screenshareapi::ToJson(status)));
  if (!res) Log(fmt::format("[screenshare-worker] /tray/screenshare-status POST failed: {}", res.error()));
}

// ---- the program ----

std::string usageText() {
  return "Usage of qmesh-screenshare-worker:\n  -port int\n    \tDaemon localhost IPC port (default 9876)\n";
}

namespace {

// Go's strconv.ParseInt(s, 0, 64) as the flag package reads an int.
std::optional<int64_t> ParseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix picks the base: "0x1F" is 31, "0b101" is 5, and "010" is octal 8. A lone "0" is too
  // short for this branch and is read as decimal.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty() && base == 8) return 0;
  // Reached by an empty string, a lone sign, or a bare "0x" or "0b".
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so v never wraps. The bound is a magnitude of 2^63: in base 10, v
    // = 922337203685477580 still accepts the digit 8 but not 9. The check after the loop then
    // refuses 2^63 for a number without a minus sign.
    if (v > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / base) return std::nullopt;
    v = v * base + d;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

}  // namespace

// Reads flags from left to right and stops at the first error or help request. One or two dashes
// are accepted, with the value after "=" or in the next argument, so "-port=9876" and "--port
// 0x2694" mean the same. A repeated flag overrides the earlier one.
ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    if (a == "--") break;
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses a third dash, as in "---port", and a flag without a name, as in "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = fmt::format("bad flag syntax: {}", a);
      return out;
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      out.help = true;
      return out;
    }
    if (name != "port") {
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = "flag needs an argument: -port";
        return out;
      }
      // The next argument is taken whatever it looks like, so in "-port -5" the second word is the
      // value and not a flag.
      value = args[++i];
    }
    auto v = ParseGoInt(*value);
    if (!v) {
      out.error = fmt::format("invalid value {} for flag -port: parse error", base::GoQuote(*value));
      return out;
    }
    if (*v < INT32_MIN || *v > INT32_MAX) {
      out.error = fmt::format("invalid value {} for flag -port: value out of range", base::GoQuote(*value));
      return out;
    }
    out.port = static_cast<int>(*v);
  }
  return out;
}

namespace {

// Returns 0 for help or a stop request, 1 when the daemon stays unreachable, 2 for a bad command
// line or a missing worker token, and 3 when the daemon token cannot be read. Locals are destroyed
// in reverse order and many hold references to earlier ones, so moving a declaration can leave a
// callback pointing at something already gone.
int serve(const std::vector<std::string>& args, const std::string& version, const Services& services) {
  const ParsedArgs parsed = parseArgs(args);
  if (parsed.help) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText().c_str());
    return 2;
  }
  const int port = parsed.port;
  auto logPath = logging::SetupScreenshareWorker();
  const int pid = ::getpid();
  const uint32_t session = getSessionID();
  Log(fmt::format("[screenshare-worker] starting — version={} log={} os=windows port={} pid={} sessionID={}", version,
                  logPath.value_or(""), port, pid, session));
  // Losing the log file is not fatal; the worker carries on without it.
  if (!logPath) Log(fmt::format("[screenshare-worker] file logging disabled: {}", logPath.error()));

  const std::string workerToken = screenshareipc::EnvWorkerAuthToken.Get();
  if (workerToken.empty()) {
    Log(fmt::format("[screenshare-worker] FATAL: {} env var is missing or empty — worker cannot authenticate to "
                    "daemon's SYSTEM-helper endpoints",
                    screenshareipc::EnvWorkerAuthToken.String()));
    return 2;
  }
  Log(fmt::format("[screenshare-worker] worker auth token loaded (len={})", workerToken.size()));
  const std::string baseURL = fmt::format("https://127.0.0.1:{}", port);
  Log(fmt::format("[screenshare-worker] daemon base URL: {} (insecure={})", baseURL, false));
  auto bare = localapi::newDaemonBareTransport();
  auto daemonToken = readWorkerDaemonAuthToken();
  if (!daemonToken) {
    Log(fmt::format("[screenshare-worker] FATAL: cannot read daemon auth token: {}", daemonToken.error()));
    return 3;
  }
  Log(fmt::format("[screenshare-worker] daemon auth token loaded (len={})", daemonToken->size()));
  auto transport = std::make_shared<workerBearerTransport>();
  transport->base = bare;
  transport->daemonToken = *daemonToken;
  transport->systemHelperWorkerTk = workerToken;
  const DaemonHTTPClient client(5s, transport);

  // The detector's reports; made first, as the helper link below asks it
  // where the input is for as long as the host lives.
  auto fallback = uacdetect::newFallbackMode([&client, baseURL, workerToken](bool enabled, const std::string& desktop,
                                                                             const std::string& reason) {
    uacdetect::postSystemMode(client, baseURL, workerToken, enabled, desktop, reason);
  });
  helperbacked::Settings linkSettings = services.helperLink;
  // On a compositor desktop the capture follows the detector's input desktop.
  linkSettings.secureDesktop = [f = fallback.get()] { return uacdetect::IsSecureDesktop(f->Desktop()); };
  // Outlives the host: the pairs the host makes call back into it.
  helperbacked::HelperLink link(std::move(linkSettings));
  vnc::HostOptions hostOptions;
  const bool installed = link.helperBackedHostOptions(&hostOptions);
  auto host = vnc::NewScreenShareHostWithPrefix("host:worker", std::move(hostOptions));
  Log(fmt::format("[screenshare-worker] helper-backed capture installed={}", installed));
  // Tells the helper the rate the viewers ask for; ends before the host.
  std::optional<helperbacked::RateWatcher> rates;
  // Without the helper-backed options there is no watcher, and the optional stays empty.
  if (installed) rates.emplace(link, host.get());

  auto [root, cancelRoot] = base::WithCancel(base::Context::Background());
  uacdetect::Detector detector(services.detector);
  const uacdetect::StopFunc stopDetector = detector.Start(root);
  auto sub = detector.Subscribe();
  // Joined in shutdown; should the poll loop throw, its end closes the
  // queue so that Run returns and the task is joined all the same.
  std::jthread fallbackTask([&fallback, r = root, sub](std::stop_token st) {
    std::stop_callback closeQueue(st, [&sub] { sub->Channel->Close(); });
    fallback->Run(r, sub);
  });

  // The service's actions for the host, and the enable retries' timers:
  // the timers call into the worker, so their task ends first.
  Worker worker(client, baseURL, *host);
  TimerTask timers;
  worker.settings.afterFunc = [&timers](std::chrono::nanoseconds d, std::function<void()> fn) {
    return timers.After(d, std::move(fn));
  };

  // Ending the retry chain first keeps a pending timer from reopening the listener, and an attempt
  // in progress stops it again by itself. The root context has to be cancelled before the join,
  // which waits for the detector's reporting task to return.
  auto shutdown = [&] {
    worker.clearEnableRetry();
    (void)host->Stop();  // shutting down regardless
    cancelRoot();
    fallbackTask.join();
    stopDetector();
    sub->Close();
    worker.settings.afterFunc = nullptr;
  };

  // Stop requests on a queue of one; the poll loop below waits on it.
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopRequested = false;
  // Declared after the mutex, condition variable and flag that it captures, so it is destroyed
  // before them.
  platform::console::ScopedCtrlHandler ctrl(
      [&](platform::console::CtrlEvent) {
        std::lock_guard lk(stopMu);
        stopRequested = true;
        stopCv.notify_all();
      },
      true);

  postWorkerHello(client, baseURL, workerToken, worker.settings.helloRetryDelay);

  int failures = 0;
  const Settings& settings = worker.settings;
  auto next = SteadyClock::now() + settings.pollInterval;
  for (;;) {
    {
      std::unique_lock lk(stopMu);
      // The flag stays set, so a stop that arrives during the hello or a poll is not lost: the
      // next wait returns at once.
      if (stopCv.wait_until(lk, next, [&] { return stopRequested; })) break;
    }
    next += settings.pollInterval;
    // Keeps a steady rhythm but does not catch up on missed ticks. With a 2 s interval, if the
    // poll due at 2 s lasts until 7 s, the next one runs at once and the one after it is due at 9
    // s, not in a burst.
    if (const auto now = SteadyClock::now(); next < now) next = now + settings.pollInterval;
    try {
      if (worker.pollOnce()) {
        // Only consecutive failures count. At the defaults, 30 quick failures 2 s apart take about
        // a minute to reach the limit.
        failures = 0;
      } else if (++failures >= settings.pollFailureLimit) {
        Log(fmt::format("[screenshare-worker] daemon unreachable for {} ticks, exiting for supervisor respawn",
                        failures));
        shutdown();
        return 1;
      }
    } catch (const std::exception& e) {
      // Logged here because the rethrow leaves serve without going through shutdown.
      Log(fmt::format("[screenshare-worker] FATAL PANIC: {}", e.what()));
      throw;
    }
  }
  Log("[screenshare-worker] received shutdown signal — stopping host");
  shutdown();
  return 0;
}

}  // namespace

Services SystemServices() { return Services{helperbacked::SystemSettings(), uacdetect::SystemSettings()}; }

int Main(const std::vector<std::string>& args, const std::string& version, const Services& services) {
  // serve is a function of its own so that its locals, and the threads they own, are gone before
  // logging stops and the remaining threads are reported.
  const int code = serve(args, version, services);
  logging::Stop();
  base::ReportThreadsAtExit(std::cerr);
  return code;
}

}  // namespace qmesh::screenshare::worker
