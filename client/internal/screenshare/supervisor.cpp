/*
 * Keeps a worker process, and a helper beside it, in the session that owns the physical console.
 * Run's loop, the console poll, the retry loop and the session-change handler all meet in
 * tryStartWorker and terminateWorker, and agree through the session id, worker slot and helper
 * slot guarded by mu_. A started worker is also queued for Run, which waits for its end, cleans up
 * and starts the next one after a pause. IPC names are tracked under namesMu_, which may be taken
 * while mu_ is held, so mu_ must not be taken under namesMu_. At shutdown, starts are barred
 * first, then processes killed, then tasks joined.
 */
#include "client/internal/screenshare/supervisor.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/config/paths.h"
#include "client/internal/workerauth/workerauth.h"
#include "platform/wts/wts.h"

namespace qmesh::screenshare {

namespace wts = platform::wts;
using namespace std::chrono_literals;

namespace {

// kRestartDelay separates a worker's end from its replacement. The kRetry values pace
// retrySpawnLoop, which runs when there is no usable console session or a spawn failed.
constexpr auto kRestartDelay = 2s;
constexpr auto kRetryFirst = 2s;
constexpr auto kRetryFast = 3s;
constexpr auto kRetryFastFor = 60s;
constexpr auto kRetrySlow = 30s;
constexpr auto kConsolePoll = 3s;
constexpr auto kKillWait = 5s;

// Session-change codes as Windows numbers them in its WTS_ notifications. A code without a name
// here reaches the default branch of HandleSessionChange and does nothing beyond the log line.
constexpr uint32_t kConsoleConnect = 1;
constexpr uint32_t kConsoleDisconnect = 2;
constexpr uint32_t kSessionLogon = 5;
constexpr uint32_t kSessionLogoff = 6;
constexpr uint32_t kSessionUnlock = 8;

// The folder of the service's run records in its data folder.
std::string RunRecordFolder() { return config::Dir() + "/screenshare-runs"; }

}  // namespace

// The table follows the order of the Windows WTS_CONNECTSTATE_CLASS values, so the state is the
// index. The bound 10 must stay equal to the number of names: 9 gives "Init", 10 gives
// "Unknown(10)".
std::string stateName(uint32_t state) {
  static const char* names[] = {"Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
                                "Idle",   "Listen",    "Reset",        "Down",   "Init"};
  if (state < 10) return names[state];
  return fmt::format("Unknown({})", state);
}

Result<std::vector<sessionEntry>> listSessions() {
  auto sessions = wts::WTSEnumerateSessions(0, 0, 1);
  if (!sessions) return Fail(Wrapf(sessions.error(), "WTSEnumerateSessions: {}", sessions.error().message()));
  std::vector<sessionEntry> out;
  for (const auto& s : *sessions) out.push_back({s.SessionId, s.State});
  return out;
}

// "No console" is a successful result holding kNoSession, distinct from a failed enumeration, so
// callers have to test for both. Id 0 counts as none because Windows keeps session 0 for services.
// The session's state is not looked at here; pollConsoleOnce is stricter.
Result<uint32_t> resolveConsoleSession() {
  const uint32_t console = wts::WTSGetActiveConsoleSessionId();
  if (console == kNoSession || console == 0) return kNoSession;
  auto sessions = listSessions();
  if (!sessions) return Fail(sessions.error());
  for (const auto& s : *sessions)
    if (s.ID == console) return console;
  return kNoSession;
}

// Enumerates for itself instead of calling listSessions, because the line also shows the station
// name, which sessionEntry does not carry.
void dumpSessions(const std::string& label) {
  auto sessions = wts::WTSEnumerateSessions(0, 0, 1);
  if (!sessions) {
    base::Logf("[supervisor] {} WTSEnumerateSessions failed: {}", label, sessions.error());
    return;
  }
  const uint32_t console = wts::WTSGetActiveConsoleSessionId();
  std::string items;
  for (const auto& s : *sessions) {
    if (!items.empty()) items += ", ";
    items += fmt::format("[id={} state={} station={} current_console={}]", s.SessionId, stateName(s.State),
                         base::GoQuote(s.WinStationName),
                         console != kNoSession && s.SessionId == console ? "YES" : "NO");
  }
  base::Logf("[supervisor] {} count={} entries={}", label, sessions->size(), items);
}

// workerExe_ and installed_ are read from programs_, so programs_ must stay declared before them
// in the class. Whether the worker is installed is settled once here; a worker file added later is
// not noticed by this object.
Supervisor::Supervisor(int daemonPort, std::shared_ptr<workerauth::TokenSlot> workerToken, Programs programs,
                       std::string runFolder)
    : daemonPort_(daemonPort),
      // Without a shared slot no route would take its workers' tokens.
      workerToken_(workerToken ? std::move(workerToken) : std::make_shared<workerauth::TokenSlot>()),
      programs_(std::move(programs)),
      workerExe_(programs_.WorkerExePath()),
      installed_(programs_.WorkerInstalled()) {
  // With no folder ledger_ stays null, which is why its uses are guarded by a null test.
  if (!runFolder.empty()) ledger_ = std::make_unique<RunLedger>(std::move(runFolder));
}

// Covers a supervisor whose Run did not get as far as its own teardown. The kill comes before the
// join because terminateHelper waits for the helper's waiter task to clear helper_.
Supervisor::~Supervisor() {
  terminateWorker();
  tasks_.StopAndJoin();
}

std::unique_ptr<Supervisor> NewSupervisor(int daemonPort, std::shared_ptr<workerauth::TokenSlot> workerToken,
                                          Programs programs) {
  // Read before `programs` is moved into the supervisor below.
  const bool installed = programs.WorkerInstalled();
  auto s = std::make_unique<Supervisor>(daemonPort, std::move(workerToken), std::move(programs), RunRecordFolder());
  if (!installed)
    base::Logf("[supervisor] screen-share disabled at install time (no {} next to qmesh.exe)", kWorkerFileName);
  return s;
}

Status Supervisor::Run(const base::Context& ctx) {
  if (!installed_) {
    // Without a worker Run still blocks until the context ends, so its caller sees the same
    // lifetime either way.
    ctx.Wait();
    return Ok();
  }
  base::Logf("[supervisor] starting; worker={} daemonPort={}", workerExe_, daemonPort_);
  // What a killed run left: its processes first, then the names they held.
  if (ledger_) ledger_->ReapEarlierRuns();
  SweepIpcLeftovers();
  // The callback takes and drops mu_ before it notifies. Without that, a cancel falling between
  // the test of ctx.Done() in the wait below and the thread going to sleep would wake nobody, and
  // Run would hang.
  const uint64_t wake = ctx.OnCancel([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  {
    // Set before the first start is tried: scheduleRetrySpawnLocked refuses to schedule anything
    // while runCtx_ is empty.
    std::lock_guard lk(mu_);
    runCtx_ = ctx;
  }
  (void)tasks_.Spawn("ss-console-poll", [this, ctx](std::stop_token st) {
    consolePollLoop(base::WithStopToken(ctx, st));
  });  // nothing stops the group before Run does

  auto boot = resolveConsoleSession();
  if (boot && *boot != kNoSession) {
    {
      std::lock_guard lk(mu_);
      sessionID_ = *boot;
    }
    base::Logf("[supervisor] boot console session id={}, attempting initial spawn", *boot);
    tryStartWorker();
  } else {
    if (!boot) base::Logf("[supervisor] boot: console session resolution error: {}", boot.error());
    base::Logf("[supervisor] boot: no console session yet, scheduling retry + waiting for SESSIONCHANGE");
    std::lock_guard lk(mu_);
    scheduleRetrySpawnLocked();
  }

  while (!ctx.Done()) {
    std::shared_ptr<ProcessRecord> watched;
    std::shared_ptr<ExitSignal> done;
    {
      // Workers are watched in start order, so one started and ended during
      // the restart delay is still seen.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !started_.empty() || ctx.Done(); });
      // Still empty after the wait means that the context ended.
      if (started_.empty()) break;
      // Copied, not popped: the entry stays queued until its end has been seen below.
      watched = started_.front().first;
      done = started_.front().second;
    }
    if (!done->Wait(ctx)) break;
    uint32_t session;
    {
      std::lock_guard lk(mu_);
      std::erase_if(started_, [&](const auto& w) { return w.second == done; });
      // terminateWorker gave up waiting for this worker, which may still be running. Its ledger
      // entry and names are therefore left alone, and its end does not cause a restart.
      if (done->Forgotten()) continue;
      // By now the slot may be empty or hold a newer worker, so it is cleared only if it still
      // holds the one that ended.
      if (cmd_ == watched && cmdDone_ == done) {
        cmd_.reset();
        cmdDone_.reset();
      }
      session = sessionID_;
    }
    if (ledger_) ledger_->Remove(watched->process->Pid());
    tidyNames(watched->ipcKey, true);
    if (auto err = done->Value()) {
      base::Logf("[supervisor] worker exited: {} (sessionID={})", *err, session);
    } else {
      base::Logf("[supervisor] worker exited cleanly (sessionID={})", session);
    }
    // After a console disconnect there is no session to restart in; a later notification or poll
    // starts the next worker.
    if (session == kNoSession) continue;
    // True means the context ended during the pause. mu_ is free meanwhile, so a session change
    // may start a worker first; tryStartWorker then finds cmd_ set and returns.
    if (ctx.WaitFor(kRestartDelay)) break;
    tryStartWorker();
  }

  {
    // Nothing starts from here on.
    std::lock_guard lk(mu_);
    // tryStartWorker tests this flag and fills cmd_ under one hold of mu_. A start already under
    // way therefore finishes first and is found by terminateWorker below, and a later one returns
    // at once.
    stopped_ = true;
  }
  terminateWorker();  // and waits until the helper's waiter reaped it
  // Joined after the kills, because the helper's waiter has to be running to clear helper_. The
  // last tidy and the ledger's close follow, once the tasks that use them are gone.
  tasks_.StopAndJoin();
  tidyNames();
  if (ledger_) ledger_->Close();
  // The callback captures `this`, so it must not outlive the supervisor.
  ctx.RemoveOnCancel(wake);
  return Ok();
}

// Starts a worker for sessionID_ unless one is there, then its helper. mu_ is held from the tests
// through the spawn, so of two callers at once one starts the worker and the other sees cmd_ set.
// Callers must not hold mu_.
void Supervisor::tryStartWorker() {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  if (sessionID_ == kNoSession) {
    base::Logf("[supervisor] tryStartWorker: no console session, skip");
    return;
  }
  // A worker counts as present whatever session it runs in; code that changes the session calls
  // terminateWorker first.
  if (cmd_) return;
  const uint32_t used = sessionID_;
  auto start = spawnWorkerInConsoleSession(used, workerExe_, daemonPort_, *workerToken_, tasks_, programs_);
  if (!start) {
    base::Logf("[supervisor] spawn into console session {} failed: {}", used, start.error());
    scheduleRetrySpawnLocked();
    return;
  }
  cmd_ = start->record;
  cmdDone_ = start->done;
  // Queued apart from cmd_, so that Run still sees this worker's end when the slot has been
  // cleared or refilled by then.
  started_.emplace_back(cmd_, cmdDone_);
  const uint32_t pid = static_cast<uint32_t>(start->record->process->Pid());
  base::Logf("[supervisor] worker spawned: pid={} consoleSession={}", pid, used);
  {
    std::lock_guard nl(namesMu_);
    names_.push_back({used, start->record->ipcKey});
  }
  // Released because maybeSpawnHelper locks mu_ itself and the mutex is not recursive.
  lk.unlock();
  cv_.notify_all();
  // Recorded after the line and outside the lock: the record's write holds
  // back neither.
  if (ledger_) ledger_->Add(static_cast<pid_t>(pid), workerExe_, "worker", used, start->record->ipcKey);

  maybeSpawnHelper(used, start->token, start->record->ipcKey, pid);

  lk.lock();
  // mu_ was free while the helper started, so the worker may have ended or the console moved. Say
  // the worker went into session 2 and a flip to 3 ran terminateWorker before helper_ was set: the
  // helper for 2 would outlive its worker and hold the one helper slot, so it is killed here.
  if (!cmd_ || sessionID_ != used) {
    base::Logf(
        "[supervisor] tryStartWorker: post-spawn state mismatch (cmd={} sessionID={} expected={}) — terminating "
        "just-spawned helper",
        FormatRecord(cmd_.get()), sessionID_, used);
    lk.unlock();
    terminateHelper();
  }
}

// Gives the helper the worker's own session, token and IPC key. A failure is logged and the worker
// runs on alone; the helper is next tried when a worker is next started.
void Supervisor::maybeSpawnHelper(uint32_t session, const std::string& token, const std::string& ipcKey,
                                  uint32_t workerPid) {
  if (!programs_.HelperInstalled()) {
    std::call_once(notInstalledLogOnce_, [] {
      base::Logf(
          "[supervisor] helper not installed (no {} next to qmesh.exe) — re-run installer with the screen-share "
          "component selected to drop the helper",
          kHelperFileName);
    });
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (helper_) return;
  }
  // The answer only selects a log line. With the worker in session 2 and the console now at 3, the
  // helper still goes into 2.
  auto console = resolveConsoleSession();
  if (!console) {
    base::Logf("[supervisor] helper spawn: resolveConsoleSession error: {} (proceeding with workerSession={})",
               console.error(), session);
  } else if (*console != kNoSession && *console != session) {
    base::Logf(
        "[supervisor] helper spawn: console flipped {} -> {} between worker spawn and helper spawn; landing helper in "
        "worker's session {} to keep IPC names aligned",
        session, *console, session);
  }
  auto rec = spawnHelperInConsoleSession(session, programs_.HelperExePath(), token, ipcKey, workerPid);
  if (!rec) {
    base::Logf("[supervisor] helper spawn failed: consoleSession={} err={} (worker continues with local capture fallback)",
               session, rec.error());
    return;
  }
  const auto helper = *rec;
  const int pid = helper->process->Pid();
  bool stopping;
  {
    std::lock_guard lk(mu_);
    helper_ = helper;
    // Read under the same lock that publishes helper_. Either the shutdown's terminateHelper finds
    // this helper, or this read sees stopped_; no helper slips between the two.
    stopping = stopped_;
    base::Logf("[supervisor] helper spawned: pid={} consoleSession={} (matches worker session)", pid, session);
  }
  // Recorded after the line: the record's disk write must not hold it back.
  if (ledger_) ledger_->Add(pid, helper->path, "helper", session, ipcKey);
  {
    std::lock_guard nl(namesMu_);
    // While this flag is set, tidyNames leaves the pair's names alone.
    for (auto& n : names_)
      if (n.key == ipcKey) n.helper = true;
  }
  // A stop that came while it started has already killed what it found.
  // Its waiter starts below, so nothing waits for the reap here.
  if (stopping) terminateHelper(false);
  // Shared by the waiter task and by the path below where no waiter could be started. Clearing
  // helper_ and then notifying is what releases a terminateHelper that awaits the reap.
  auto ended = [this, helper, pid, ipcKey](const Result<std::optional<int>>& r) {
    if (ledger_) ledger_->Remove(pid);
    // Its section and pipe lock go with it (the worker may hold the
    // section a while longer; then they go when the worker ends).
    tidyNames(ipcKey, false);
    {
      std::lock_guard lk(mu_);
      if (helper_ == helper) helper_.reset();
    }
    cv_.notify_all();
    // A signal or a non-zero status is an end that did not go well.
    if (!r) {
      base::Logf("[supervisor] helper exited: pid={} err={}", pid, r.error());
    } else if (auto failure = helper->process->EndFailure()) {
      base::Logf("[supervisor] helper exited: pid={} err={}", pid, *failure);
    } else {
      base::Logf("[supervisor] helper exited cleanly: pid={}", pid);
    }
  };
  const bool waiting = tasks_.Spawn("ss-helper-wait", [helper, ended](std::stop_token st) {
    auto r = helper->process->Wait(st);
    if (r && !r->has_value()) return;  // stopped with the supervisor
    ended(r);
  });
  if (!waiting) {
    // The supervisor is stopping: nobody would wait for it, so it ends here.
    terminateHelper(false);
    // Waits with a token that is never stopped, then does the waiter's bookkeeping on this thread,
    // so that the helper slot and the ledger entry are still cleared.
    ended(helper->process->Wait(std::stop_token()));
  }
}

// The caller holds mu_. retryActive_ keeps it to one loop at a time: when tryStartWorker fails
// inside the retry loop it calls this again, which returns here, and the running loop carries on.
void Supervisor::scheduleRetrySpawnLocked() {
  if (retryActive_) return;
  if (!runCtx_) {
    base::Logf("[supervisor] scheduleRetrySpawnLocked: runCtx nil, skipping");
    return;
  }
  retryActive_ = true;
  base::Logf("[supervisor] scheduling spawn retry (fast every {} for {}, then slow every {})", "3s", "1m0s", "30s");
  const base::Context ctx = *runCtx_;
  if (!tasks_.Spawn("ss-spawn-retry", [this, ctx](std::stop_token st) { retrySpawnLoop(base::WithStopToken(ctx, st)); }))
    retryActive_ = false;  // stopping: there is nothing left to retry for
}

void Supervisor::retrySpawnLoop(const base::Context& ctx) {
  // Clears the flag on whichever return is taken, so that a later failure can schedule a new loop.
  // Its destructor locks mu_; the returns below that sit under a lock_guard work because that
  // inner guard is destroyed first.
  struct ClearActive {
    Supervisor* s;
    ~ClearActive() {
      std::lock_guard lk(s->mu_);
      s->retryActive_ = false;
    }
  } clear{this};
  if (ctx.WaitFor(kRetryFirst)) return;
  const auto deadline = std::chrono::steady_clock::now() + kRetryFastFor;
  for (int attempts = 0;;) {
    {
      std::lock_guard lk(mu_);
      // Another path, such as a session change, may have started the worker during the pause.
      if (cmd_) {
        base::Logf("[supervisor] spawn retry: worker is up, exiting retry loop (attempts={})", attempts);
        return;
      }
    }
    auto resolved = resolveConsoleSession();
    ++attempts;
    uint32_t session = kNoSession;
    if (!resolved) {
      base::Logf("[supervisor] spawn retry attempt {}: console session resolve error: {}", attempts, resolved.error());
    } else {
      session = *resolved;
    }
    if (session == kNoSession) {
      // The once flags belong to the supervisor, so the dump is written once in its life, not once
      // per retry loop.
      std::call_once(dumpOnceNoConsole_, [] { dumpSessions("session dump (no console session found):"); });
      base::Logf("[supervisor] spawn retry attempt {}: no console session, will retry", attempts);
    } else {
      {
        std::lock_guard lk(mu_);
        if (session != sessionID_) {
          base::Logf("[supervisor] spawn retry attempt {}: switching console session {} -> {}", attempts, sessionID_,
                     session);
          sessionID_ = session;
        }
      }
      base::Logf("[supervisor] spawn retry attempt {} (consoleSession={})", attempts, session);
      tryStartWorker();
      {
        std::lock_guard lk(mu_);
        if (cmd_) {
          base::Logf("[supervisor] spawn retry attempt {} succeeded", attempts);
          return;
        }
      }
      std::call_once(dumpOnceSpawnFailed_, [] { dumpSessions("session dump (spawn failed after console resolve):"); });
    }
    // The first attempt comes 2 s after scheduling and the 60 s are counted from there. At 3 s
    // apart that makes about twenty attempts, after which they come every 30 s with no limit on
    // their number.
    const auto pause = std::chrono::steady_clock::now() > deadline ? kRetrySlow : kRetryFast;
    if (ctx.WaitFor(pause)) return;
  }
}

void Supervisor::consolePollLoop(const base::Context& ctx) {
  while (!ctx.WaitFor(kConsolePoll)) {
    pollConsoleOnce();
    // A worker that outlives its helper lets go of the section when it
    // swaps to local capture; the names go at the next tick.
    tidyNames();
  }
}

// Catches console changes that no notification reported. Returns true when it took up a new
// session, even if the start then failed, since tryStartWorker schedules its own retry.
bool Supervisor::pollConsoleOnce() {
  const uint32_t console = wts::WTSGetActiveConsoleSessionId();
  // No console at this moment is not taken as a disconnect: a running worker is left alone.
  if (console == kNoSession || console == 0) return false;
  uint32_t cached;
  {
    std::lock_guard lk(mu_);
    cached = sessionID_;
  }
  if (cached == kNoSession) {
    // A connect notification may have been missed: take a console session
    // that is listed as usable.
    auto sessions = listSessions();
    if (!sessions) return false;
    for (const auto& s : *sessions) {
      if (s.ID != console || (s.State != wts::kActive && s.State != wts::kConnected)) continue;
      {
        std::lock_guard lk(mu_);
        // Looked at again because a notification may have set the session while the list was being
        // read.
        if (sessionID_ != kNoSession) return false;
        sessionID_ = console;
      }
      base::Logf("[supervisor] console session {} ({}) found by poll while none was cached; starting worker", console,
                 stateName(s.State));
      tryStartWorker();
      return true;
    }
    return false;
  }
  if (cached == console) return false;
  base::Logf(
      "[supervisor] console session flip detected: was={} now={} (FUS or physical login); respawning worker+helper",
      cached, console);
  // Nothing is started here. With 1 cached and the console at 3, the worker in 1 is killed and 3
  // is stored; Run sees that worker end, pauses for kRestartDelay and starts the next one in 3.
  terminateWorker();
  std::lock_guard lk(mu_);
  sessionID_ = console;
  return true;
}

// Ends the helper, then the worker, each with a wait of up to kKillWait, so a call can block for
// about 10 s. It must be called without mu_, which it and the tasks it waits for need.
void Supervisor::terminateWorker() {
  terminateHelper();
  std::shared_ptr<ProcessRecord> rec;
  std::shared_ptr<ExitSignal> done;
  {
    std::lock_guard lk(mu_);
    rec = cmd_;
    done = cmdDone_;
  }
  if (!rec || !rec->process) return;
  base::Logf("[supervisor] terminating worker pid={}", rec->process->Pid());
  (void)rec->process->Kill();  // the wait below tells whether it ended
  const bool ended = done && done->WaitFor(kKillWait);
  if (!ended) base::Logf("[supervisor] worker did not exit within 5s of terminate");
  // Run does the same cleanup when it sees the end. It is done here too because at shutdown Run
  // has already left its loop.
  if (ended) {
    if (ledger_) ledger_->Remove(rec->process->Pid());
    tidyNames(rec->ipcKey, true);
  }
  std::lock_guard lk(mu_);
  // Forgotten: its end, when it comes, means nothing to Run.
  if (!ended && done) done->Forget();
  // The slot is freed even if the worker did not end in time, so that a new one can start. A newer
  // worker already in it is left there.
  if (cmd_ == rec) {
    cmd_.reset();
    cmdDone_.reset();
  }
}

// Does not clear helper_ itself; the `ended` step of maybeSpawnHelper does that after the reap.
// Callers must not hold mu_.
void Supervisor::terminateHelper(bool awaitReap) {
  std::shared_ptr<ProcessRecord> helper;
  {
    std::lock_guard lk(mu_);
    helper = helper_;
  }
  if (!helper || !helper->process) return;
  base::Logf("[supervisor] terminating helper pid={}", helper->process->Pid());
  (void)helper->process->Kill();  // a helper already gone is fine
  if (!awaitReap) return;
  std::unique_lock lk(mu_);
  // Compared with the helper that was killed, so a successor in the slot also ends the wait. After
  // kKillWait it returns whether or not the helper is gone.
  cv_.wait_for(lk, kKillWait, [&] { return helper_ != helper; });
}

void Supervisor::tidyNames(const std::string& key, bool worker) {
  std::lock_guard lk(namesMu_);
  for (auto& n : names_) {
    if (n.key != key) continue;
    (worker ? n.worker : n.helper) = false;
  }
  // A pair's names are tried once its helper is gone (the worker may still
  // hold the section) and let go once both are gone and nothing is left.
  std::erase_if(names_, [](const ipcNames& n) {
    if (n.helper) return false;
    return RemoveIpcLeftovers(n.session, n.key) && !n.worker;
  });
}

// Works on the caller's thread, so a change that replaces the worker can hold the caller for as
// long as terminateWorker waits.
void Supervisor::HandleSessionChange(uint32_t eventType, uint32_t sessionID) {
  if (!installed_) return;
  base::Logf("[supervisor] session change: event={} session={}", eventType, sessionID);
  switch (eventType) {
    // The resolved console session decides here; the event's own session id is just logged.
    case kConsoleConnect: {
      auto resolved = resolveConsoleSession();
      if (!resolved) {
        base::Logf("[supervisor] CONSOLE_CONNECT: resolveConsoleSession error: {} (will retry on next event/tick)",
                   resolved.error());
        return;
      }
      if (*resolved == kNoSession) {
        base::Logf("[supervisor] CONSOLE_CONNECT: resolver says no console available yet (event session={}), waiting",
                   sessionID);
        return;
      }
      uint32_t cached;
      {
        std::lock_guard lk(mu_);
        cached = sessionID_;
      }
      if (cached != kNoSession && cached != *resolved) {
        base::Logf("[supervisor] CONSOLE_CONNECT: console session changed {} -> {}, respawning worker+helper", cached,
                   *resolved);
        terminateWorker();
      }
      {
        std::lock_guard lk(mu_);
        sessionID_ = *resolved;
      }
      // Starts at once instead of leaving it to Run's restart delay. If the session did not change
      // and a worker is running, this does nothing.
      tryStartWorker();
      return;
    }
    case kConsoleDisconnect: {
      uint32_t cached;
      {
        std::lock_guard lk(mu_);
        cached = sessionID_;
      }
      if (sessionID != cached) {
        base::Logf("[supervisor] CONSOLE_DISCONNECT: event session={} != cached console={}, ignoring", sessionID,
                   cached);
        return;
      }
      base::Logf("[supervisor] CONSOLE_DISCONNECT: tearing down worker+helper bound to session {}", sessionID);
      terminateWorker();
      std::lock_guard lk(mu_);
      // Cleared after the kill, so Run may already have read the old id for a restart.
      // tryStartWorker reads sessionID_ again after the pause and skips.
      sessionID_ = kNoSession;
      return;
    }
    case kSessionLogon:
    case kSessionLogoff:
      base::Logf("[supervisor] LOGON/LOGOFF event={} session={} ignored (worker is console-bound, not user-bound)",
                 eventType, sessionID);
      return;
    case kSessionUnlock: {
      uint32_t cached;
      {
        std::lock_guard lk(mu_);
        cached = sessionID_;
      }
      // Gives a missing worker another chance at once; a running one is not touched.
      if (sessionID == cached) {
        tryStartWorker();
      } else {
        base::Logf("[supervisor] SESSION_UNLOCK: event session={} != console={}, ignoring (RDP unlock)", sessionID,
                   cached);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace qmesh::screenshare
