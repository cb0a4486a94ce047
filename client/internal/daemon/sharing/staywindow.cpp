// The approval stay window (further requests approved without asking for
// 5 minutes, stretched while viewers stay, never past an hour) and the
// auto-start watcher.
#include "base/log.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon::sharing {

// The caller holds stayMu_. Cancelling the earlier timer keeps one expiry armed at a time; a tick
// that has already started is handled by teardownTick, which checks stayUntil again.
void ScreenShare::armTeardownLocked(Duration d) {
  if (stay_.teardownTimer) clock_->Cancel(*stay_.teardownTimer);
  stay_.teardownTimer = clock_->AfterFunc(d, [this] { teardownTick(); });
}

// Runs on approval: opens or renews the window for its full length and lifts an earlier
// invalidation.
void ScreenShare::extendStayWindow() {
  bool first = false;
  {
    std::lock_guard lk(stayMu_);
    const auto now = clock_->Now();
    stay_.stayUntil = now + timings.stayWindow;
    stay_.invalidated = false;
    // A zero start time means that no window session exists. Renewals leave the start alone, so
    // the ceiling counts from the first approval and no second watcher is started.
    if (stay_.stayStartedAt == Clock::Time{}) {
      stay_.stayStartedAt = now;
      first = true;
    }
    armTeardownLocked(timings.stayWindow);
  }
  if (!first) return;
  // Counted from here, so the count never misses a watcher about to start.
  watchers_.fetch_add(1);
  // The count is taken back once either way: by the task when the watcher returns, or here when
  // Spawn refuses and the task never runs.
  if (!tasks_.Spawn("qm-ss-viewers", [this](std::stop_token st) {
        viewerPresenceWatcher(st);
        watchers_.fetch_sub(1);
      }))
    watchers_.fetch_sub(1);
}

// Closes the window to new requests at once but keeps stayStartedAt and the armed timer, so a
// session in progress runs on until teardownTick decides about it.
void ScreenShare::invalidateStayWindow() {
  std::lock_guard lk(stayMu_);
  stay_.stayUntil = Clock::Time{};
  stay_.invalidated = true;
}

bool ScreenShare::stayWindowOpen() {
  std::lock_guard lk(stayMu_);
  // Strictly before: at the instant of expiry the window is already closed, which agrees with the
  // check in teardownTick.
  return clock_->Now() < stay_.stayUntil;
}

// Ends on stop, when the window has been cleared or when the listener is down. A pass without
// viewers changes nothing, so the window then runs out on its last deadline. The status hook is
// called without stayMu_ held.
void ScreenShare::viewerPresenceWatcher(std::stop_token stop) {
  while (clock_->Sleep(stop, timings.viewerWatchInterval)) {
    {
      std::lock_guard lk(stayMu_);
      if (stay_.stayStartedAt == Clock::Time{}) return;
    }
    const auto st = hooks.readScreenShareStatus();
    if (!st.Enabled) return;
    if (st.ActiveConnections > 0) extendStayWindowFromWatcher();
  }
}

void ScreenShare::extendStayWindowFromWatcher() {
  std::lock_guard lk(stayMu_);
  // After approval was switched on, viewers keep the session (the expiry
  // re-checks them) but never reopen the window for new requests.
  if (stay_.stayStartedAt == Clock::Time{} || stay_.invalidated) return;
  const auto now = clock_->Now();
  // With a 5 minute window and a 1 hour ceiling, a viewer seen at minute 57 gives min(62, 60), so
  // the timer is set for 3 minutes. Past the ceiling the difference is negative and is raised to
  // zero.
  stay_.stayUntil = std::min(now + timings.stayWindow, stay_.stayStartedAt + timings.stayWindowCeiling);
  armTeardownLocked(std::max<Duration>(stay_.stayUntil - now, Duration::zero()));
}

void ScreenShare::teardownTick() {
  // Held through the whole tick, including the disable. stayMu_ is taken inside it and only
  // briefly, so keep that lock order.
  std::lock_guard session(sessionMu_);
  Clock::Time started;
  {
    std::lock_guard lk(stayMu_);
    // An extension may have come in after this timer fired; it has armed a timer of its own, so
    // this tick can leave.
    if (clock_->Now() < stay_.stayUntil) return;
    started = stay_.stayStartedAt;
    // Already torn down (a watcher's last extension can re-arm the timer
    // as the teardown runs): nothing is switched off twice.
    if (started == Clock::Time{}) return;
  }
  const auto st = hooks.readScreenShareStatus();
  const int64_t viewers = st.ActiveConnections;
  const bool ceiling = started != Clock::Time{} && clock_->Now() - started >= timings.stayWindowCeiling;
  if (screenShareEnableSource() == "manual") {
    base::Logf(
        "[screenshare-signal] approval window expired but listener was manually enabled — keeping listener up "
        "(active viewers={}, hardCeilingHit={})",
        viewers, ceiling);
    std::lock_guard lk(stayMu_);
    // Clearing the start as well as the deadline ends the watcher at its next pass and makes the
    // next approval begin a fresh session with its own ceiling.
    stay_.stayStartedAt = Clock::Time{};
    stay_.stayUntil = Clock::Time{};
    if (stay_.teardownTimer) clock_->Cancel(*stay_.teardownTimer);
    stay_.teardownTimer.reset();
    return;
  }
  if (viewers == 0) {
    base::Logf("[screenshare-signal] approval window expired, no active viewers — disabling");
    return teardownNow();
  }
  if (ceiling) {
    base::Logf("[screenshare-signal] approval window expired and {} hard ceiling hit — disabling regardless of {} "
               "active viewer(s)",
               goDuration(timings.stayWindowCeiling), viewers);
    return teardownNow();
  }
  base::Logf("[screenshare-signal] approval window expired but {} viewer(s) still connected — re-checking in {}",
             viewers, goDuration(timings.teardownRecheckInterval));
  std::lock_guard lk(stayMu_);
  // stayUntil is left in the past, so new requests still have to ask while the present viewers
  // stay connected.
  armTeardownLocked(timings.teardownRecheckInterval);
}

void ScreenShare::teardownNow() {
  auto r = hooks.disableForTeardown();
  if (!r)
    base::Logf("[screenshare-signal] auto-disable error: {}", r.error());
  else
    base::Logf("[screenshare-signal] listener auto-disabled");
  std::lock_guard lk(stayMu_);
  // Cleared whether or not the disable worked: a failure is logged and not retried from here. The
  // zero start also makes a leftover tick return early.
  stay_.stayStartedAt = Clock::Time{};
}

// Tries to bring the listener up once auto-start is on and a tunnel exists. Only a pass whose
// enable was taken from the queue without the listener coming up counts as an attempt; the other
// waits are unlimited.
void ScreenShare::screenShareAutoStartWatcher(std::stop_token stop) {
  int attempts = 0;
  Duration interval = timings.autoStartPollInterval;
  bool slowed = false;
  while (clock_->Sleep(stop, interval)) {
    auto cfg = hooks.loadSettings();
    // Settings that can't be read are treated like auto-start being off: keep polling, so that
    // switching it on later takes effect at the next pass.
    if (!cfg || !cfg->ScreenShareAutoStart) continue;
    if (ScreenShareStatusNow().Enabled) {
      base::Logf("[screenshare-autostart] listener up; watcher exiting");
      return;
    }
    if (hooks.lookupActiveVpnIP().empty()) continue;
    const int attempt = attempts + 1;
    const auto st = hooks.enableManual();
    if (st.Enabled) {
      base::Logf("[screenshare-autostart] enabled on {}:{}", st.BindIP, st.Port);
      return;
    }
    // Actions still queued mean that no worker is fetching them, so the pass is not counted. The
    // slower interval then stays for the rest of the watcher's life, and the slowed flag keeps the
    // message to one line.
    if (const size_t queued = pendingWorkerActionCount(); queued > 0) {
      if (!slowed) {
        base::Logf(
            "[screenshare-autostart] worker hasn't drained queue ({} action(s) pending) — slowing poll to {}; will "
            "keep watching",
            queued, goDuration(timings.autoStartSlowInterval));
        interval = timings.autoStartSlowInterval;
        slowed = true;
      }
      continue;
    }
    base::Logf("[screenshare-autostart] enable queued (attempt {}/{}), waiting for confirmation", attempt,
               timings.autoStartMaxAttempts);
    // With a limit of 12, the pass that finds attempts at 11 becomes attempt 12 and is the last.
    if (attempt >= timings.autoStartMaxAttempts) {
      base::Logf("[screenshare-autostart] tray never confirmed after {} attempts; giving up",
                 timings.autoStartMaxAttempts);
      return;
    }
    attempts = attempt;
  }
}

}  // namespace qmesh::daemon::sharing
