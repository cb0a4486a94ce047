/*
 * Watches for the secure desktop and for high-integrity foreground windows, and publishes each
 * change to subscribers' bounded queues. A message-pump thread receives window event hooks, a
 * poller thread catches desktop switches the hooks did not report, and a summary thread logs the
 * accumulated times. The pump and the poller share the desktop state under deskMu, while the
 * foreground interval lives in atomics. Start launches the three threads and returns a function
 * that stops and joins them. FallbackMode is a consumer: it reads one subscriber's queue and turns
 * events into an on/off state with a desktop name.
 */
#include "client/internal/uacdetect/detector.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/internal/uacdetect/integrity.h"
#include "platform/desktop/desktop.h"
#include "platform/process/query.h"
#include "platform/winevent/winevent.h"

namespace qmesh::uacdetect {

namespace we = platform::winevent;
namespace proc = platform::process;
using Clock = std::chrono::system_clock;

namespace {

// Any failure gives an empty name. The poller skips such a reading, while the hook path records it
// as an unknown desktop that is not secure.
std::string currentInputDesktopNameDefault() {
  auto desk = platform::desktop::OpenInputDesktop(0, false, 0x0001 /* DESKTOP_READOBJECTS */);
  if (!desk) return "";
  auto name = platform::desktop::GetUserObjectInformationW(*desk, platform::desktop::kUOIName);
  (void)platform::desktop::CloseDesktop(*desk);  // the name is read already
  if (!name) return "";
  // Up to the first zero unit, as the 256-unit buffer holds it.
  std::string n = *name;
  if (auto z = n.find('\0'); z != std::string::npos) n.resize(z);
  // A 256-unit buffer has room for 255 units before its terminator.
  if (n.size() > 255) n.resize(255);
  return n;
}

int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The system clock can be set back between the two readings; a negative span counts as zero, so
// the totals never shrink.
int64_t WholeMillis(Clock::time_point from, Clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : ms;
}

std::string OrUnknown(const std::string& s) { return s.empty() ? "<unknown>" : s; }

std::string DesktopReason(const std::string& name) {
  if (IsSecureDesktop(name)) return "desktop=Winlogon";
  if (name.empty()) return "desktop=<unknown>";
  return "desktop=" + name;
}

// Accepts both slash kinds: "C:\Windows\notepad.exe" gives "notepad.exe", and a path ending in a
// slash gives "<unknown>".
std::string BaseName(const std::string& path) {
  if (path.empty()) return "<unknown>";
  const auto slash = path.find_last_of("/\\");
  std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
  return b.empty() ? "<unknown>" : b;
}

}  // namespace

// Shared by the Detector, its running detector and, through a reference that must be locked first,
// each Subscriber. An entry stays alive in the list until its Close removes it.
struct SubscriberList {
  std::mutex mu;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
};

// Works on a copy of the list, so the list lock is released before a subscriber's lock is taken.
// Subscriber::Close takes the two in the opposite order, and holding both here could deadlock with
// it.
void publishTo(SubscriberList& list, const Event& ev) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lk(list.mu);
    subs = list.subscribers;
  }
  for (const auto& s : subs) {
    std::shared_ptr<EventQueue> ch;
    {
      std::lock_guard lk(s->mu_);
      if (s->closed_) continue;
      ch = s->Channel;
    }
    if (ch) (void)ch->TryPush(ev);  // a full channel drops the event
  }
}

namespace {

// State of one Start. Each thread's callable holds a shared reference, so the object outlives the
// threads that use it. A set lastSecureAt or a nonzero lastHighStart means that interval is open;
// the two millisecond counters hold only what has been booked since the last summary.
class detector : public std::enable_shared_from_this<detector> {
 public:
  detector(base::Context c, Settings s, std::shared_ptr<SubscriberList> subs)
      : ctx(std::move(c)), settings(std::move(s)), subs_(std::move(subs)) {}
  base::Context ctx;
  const Settings settings;
  const std::shared_ptr<SubscriberList> subs_;
  base::CancelFunc cancel;
  std::atomic<int64_t> secureDesktopMillis{0}, highIntegrityFgMillis{0};
  std::mutex deskMu;
  std::string lastDeskName;
  std::optional<Clock::time_point> lastDeskAt;
  std::optional<Clock::time_point> lastSecureAt;
  bool pollerSeen = false;
  std::atomic<we::HWND> lastFgHWnd{0};
  std::atomic<int64_t> lastHighStart{0};
  std::atomic<uint32_t> pumpThreadID{0};
  std::atomic<bool> hookActive{false};
  std::atomic<int64_t> lastHookSwitchAt{0};
  std::mutex hookNameMu;
  std::optional<std::string> lastHookSwitchName;
  std::jthread pump, poller, summary;

  std::optional<std::string> hookName() {
    std::lock_guard lk(hookNameMu);
    return lastHookSwitchName;
  }
  // Looks only at the last name the hook reported, under its own small mutex, so foreground events
  // need not take deskMu. Before the first hook report the answer is false.
  bool hookNameIsSecure() {
    auto n = hookName();
    return n && IsSecureDesktop(*n);
  }

  // Closes the open secure interval at `now` (deskMu held).
  void closeSecureLocked(Clock::time_point now) {
    if (lastSecureAt) {
      secureDesktopMillis.fetch_add(WholeMillis(*lastSecureAt, now));
      lastSecureAt.reset();
    }
  }

  // Makes `name` the current input desktop (deskMu held), opening or closing
  // the secure interval; gives the desktop before and how long it was current.
  std::pair<std::string, Clock::duration> switchDesktopLocked(const std::string& name, Clock::time_point now) {
    // The first switch has no predecessor and reports zero elapsed time.
    const auto elapsed = lastDeskAt ? now - *lastDeskAt : Clock::duration::zero();
    if (IsSecureDesktop(name)) {
      lastSecureAt = now;
    } else {
      closeSecureLocked(now);
    }
    std::string previous = std::move(lastDeskName);
    lastDeskName = name;
    lastDeskAt = now;
    return {std::move(previous), elapsed};
  }

  void publish(const Event& ev) { publishTo(*subs_, ev); }
  void runMessagePump();
  void onWinEvent(uint32_t event, we::HWND hwnd);
  void onDesktopSwitch();
  void onForegroundChange(we::HWND hwnd);
  void markHighWindowOpen(Clock::time_point now);
  void maybeCloseHighWindow(Clock::time_point now);
  void runPoller(std::stop_token st);
  void runSummary(std::stop_token st);
  void summaryTick(Clock::time_point now);
};

void detector::onWinEvent(uint32_t event, we::HWND hwnd) {
  if (event == we::EVENT_SYSTEM_FOREGROUND) onForegroundChange(hwnd);
  if (event == we::EVENT_SYSTEM_DESKTOPSWITCH) onDesktopSwitch();
}

// Installs the hooks and serves them on one thread. Out-of-context hooks deliver to the thread
// that set them, so that thread has to keep fetching messages, and it must also be the one that
// removes them.
void detector::runMessagePump() {
  // The queue exists before the id is published, so a quit posted from the
  // moment the id is known is kept.
  we::EnsureThreadQueue();
  const uint32_t tid = we::GetCurrentThreadId();
  pumpThreadID.store(tid);
  we::HWINEVENTHOOK fg = 0, desk = 0;
  // A stop that came before the id was known cannot have posted the quit:
  // the cancelled context ends the thread instead.
  if (!ctx.Done()) {
    // The callbacks run on this thread, inside GetMessageW, before the hooks go.
    const we::WINEVENTPROC callback = [this](we::HWINEVENTHOOK, uint32_t event, we::HWND hwnd, int32_t, int32_t,
                                             uint32_t, uint32_t) { onWinEvent(event, hwnd); };
    fg = we::SetWinEventHook(we::EVENT_SYSTEM_FOREGROUND, we::EVENT_SYSTEM_FOREGROUND, nullptr, callback, 0, 0,
                             we::WINEVENT_OUTOFCONTEXT | we::WINEVENT_SKIPOWNPROCESS, settings.foregroundDesktop);
    desk = we::SetWinEventHook(we::EVENT_SYSTEM_DESKTOPSWITCH, we::EVENT_SYSTEM_DESKTOPSWITCH, nullptr, callback, 0,
                               0, we::WINEVENT_OUTOFCONTEXT | we::WINEVENT_SKIPOWNPROCESS, settings.foregroundDesktop);
    // Both hooks must be in place before the poller may treat a switch as already reported by the
    // hook.
    hookActive.store(fg != 0 && desk != 0);
    base::LogLine(fmt::format("[uac-detect] starting (hook={} poll=true) hookFg={:#x} hookDesk={:#x} tid={}",
                              hookActive.load(), fg, desk, tid));
    while (!ctx.Done()) {
      we::MSG msg;
      const int r = we::GetMessageW(&msg, 0, 0, 0);
      // Zero means WM_QUIT, which the stop function posts to wake a pump that is blocked with no
      // messages.
      if (r == 0) break;
      if (r == -1) {
        base::LogLine("[uac-detect] GetMessageW returned -1, exiting message pump");
        break;
      }
      we::TranslateMessage(&msg);
      we::DispatchMessageW(&msg);
    }
  }
  if (fg) we::UnhookWinEvent(fg);
  if (desk) we::UnhookWinEvent(desk);
}

void detector::onDesktopSwitch() {
  const std::string name = settings.currentInputDesktopName ? settings.currentInputDesktopName() : "";
  const auto now = Clock::now();
  std::lock_guard lk(deskMu);
  // Repeated notifications for the same desktop end here. The first one always passes, even with
  // an empty name, because lastDeskAt is not set yet.
  if (lastDeskAt && name == lastDeskName) return;
  const auto [previous, elapsed] = switchDesktopLocked(name, now);
  base::LogLine(fmt::format("[uac-detect] desktop switch: input={} previous={} elapsed_since_last={}", OrUnknown(name),
                            OrUnknown(previous),
                            base::GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  // Time and name are both written with deskMu held, and the poller reads them under the same
  // lock, so it sees a matching pair.
  lastHookSwitchAt.store(UnixNanos(now));
  {
    std::lock_guard nk(hookNameMu);
    lastHookSwitchName = name;
  }
  publish(Event{IsSecureDesktop(name), lastHighStart.load() != 0, DesktopReason(name)});
}

// Classifies the new foreground window by its process. A level below 0x3000 closes the
// high-integrity interval, and 0x3000 or above opens it: 0x2000 closes, 0x3000 and 0x4000 open. A
// level that cannot be read is treated as high.
void detector::onForegroundChange(we::HWND hwnd) {
  if (hwnd == 0) return;
  // Remembers the window and drops repeats in one step, before the costlier process query.
  if (lastFgHWnd.exchange(hwnd) == hwnd) return;
  const uint32_t pid = we::GetWindowThreadProcessId(hwnd, nullptr);
  if (pid == 0) {
    maybeCloseHighWindow(Clock::now());
    return;
  }
  const ProcessIntegrity pi = queryProcessIntegrity(pid);
  const auto now = Clock::now();
  if (pi.read && pi.rid < 0x3000) maybeCloseHighWindow(now);
  if (pi.read && pi.rid >= 0x3000) {
    base::LogLine(fmt::format("[uac-detect] foreground HIGH-integrity: pid={} exe={} integrity={}", pid,
                              BaseName(pi.image), IntegrityLevel{pi.rid}.String()));
    markHighWindowOpen(now);
  }
  if (!pi.read) {
    base::LogLine(fmt::format("[uac-detect] foreground unknown-integrity: pid={} exe={} (token query failed)", pid,
                              BaseName(pi.image)));
    markHighWindowOpen(now);
  }
}

// Only the change from zero opens an interval and publishes. Moving from one high window to
// another keeps the first start time and sends nothing.
void detector::markHighWindowOpen(Clock::time_point now) {
  int64_t expected = 0;
  if (!lastHighStart.compare_exchange_strong(expected, UnixNanos(now))) return;
  publish(Event{hookNameIsSecure(), true, "high-integrity foreground"});
}

void detector::maybeCloseHighWindow(Clock::time_point now) {
  // Taking the start and clearing it in one step means that an interval is booked and its end
  // published once; with none open, nothing happens.
  const int64_t old = lastHighStart.exchange(0);
  if (old == 0) return;
  const int64_t ms = (UnixNanos(now) - old) / 1'000'000;
  highIntegrityFgMillis.fetch_add(ms < 0 ? 0 : ms);
  publish(Event{hookNameIsSecure(), false, "foreground returned to medium-or-lower"});
}

// Samples the desktop name at the configured interval until stopped. It takes the same state as
// the hook path but marks its reasons with "(poll)".
void detector::runPoller(std::stop_token st) {
  while (!st.stop_requested() && !ctx.WaitFor(settings.poll)) {
    const std::string name = settings.currentInputDesktopName ? settings.currentInputDesktopName() : "";
    if (name.empty()) continue;
    const auto now = Clock::now();
    std::unique_lock lk(deskMu);
    // The first readable sample only sets the baseline, with no event; if that desktop is secure,
    // its interval starts now.
    if (!pollerSeen) {
      pollerSeen = true;
      lastDeskName = name;
      lastDeskAt = now;
      if (IsSecureDesktop(name)) lastSecureAt = now;
      continue;
    }
    if (name == lastDeskName) continue;
    const int64_t hookAt = lastHookSwitchAt.load();
    const auto hn = hookName();
    // The hook published this name less than a second ago, so only the bookkeeping is brought in
    // line. A hook report 700 ms old is passed over silently; at 1300 ms the poller would publish
    // the switch itself.
    if (hookActive.load() && hn && *hn == name && hookAt > 0 && UnixNanos(now) - hookAt < 1'000'000'000) {
      if (IsSecureDesktop(name)) {
        // An interval already running keeps its start; overwriting it would lose the time since
        // then.
        if (!lastSecureAt) lastSecureAt = now;
      } else {
        closeSecureLocked(now);
      }
      lastDeskName = name;
      lastDeskAt = now;
      continue;
    }
    const auto [previous, elapsed] = switchDesktopLocked(name, now);
    // The shared state is settled, so logging and publishing need not hold up the hook thread.
    lk.unlock();
    base::LogLine(fmt::format("[uac-detect] desktop switch: input={} previous={} elapsed_since_last={} (poll)", name,
                              OrUnknown(previous),
                              base::GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
    publish(Event{IsSecureDesktop(name), lastHighStart.load() != 0, DesktopReason(name) + " (poll)"});
  }
}

// Books the elapsed part of intervals that are still open, then reports and resets the totals. A
// secure desktop opened 50 s before the tick adds 50,000 ms and goes on from the tick, so its
// later close adds only the remainder.
void detector::summaryTick(Clock::time_point now) {
  {
    std::lock_guard lk(deskMu);
    if (lastSecureAt) {
      secureDesktopMillis.fetch_add(WholeMillis(*lastSecureAt, now));
      lastSecureAt = now;
    }
  }
  // Restarted only if still the same interval: a close in between wins.
  int64_t start = lastHighStart.load();
  const int64_t nowNs = UnixNanos(now);
  if (start != 0 && nowNs > start && lastHighStart.compare_exchange_strong(start, nowNs)) {
    highIntegrityFgMillis.fetch_add((nowNs - start) / 1'000'000);
  }
  const int64_t sec = secureDesktopMillis.exchange(0), high = highIntegrityFgMillis.exchange(0);
  // Quiet periods log nothing. Whole seconds are printed, so 1,500 ms shows as 1 and the rest is
  // not carried over.
  if (sec != 0 || high != 0) {
    base::LogLine(fmt::format("[uac-detect] last_minute: secure_desktop_seconds={} high_integrity_foreground_seconds={}",
                              sec / 1000, high / 1000));
  }
}

void detector::runSummary(std::stop_token st) {
  while (!st.stop_requested() && !ctx.WaitFor(settings.summary)) summaryTick(Clock::now());
}

}  // namespace

Settings SystemSettings() {
  Settings s;
  s.currentInputDesktopName = currentInputDesktopNameDefault;
  s.foregroundDesktop = we::DefaultForegroundDesktop;
  return s;
}

// Case is ignored: "WinLogon" matches, while "Default" and an empty name do not.
bool IsSecureDesktop(std::string_view name) { return base::ToLower(name) == "winlogon"; }

// Never waits for room. When the queue is full the new event is refused and the older ones stay,
// so a slow reader cannot stall the detector's threads.
bool EventQueue::TryPush(const Event& e) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

std::optional<Event> EventQueue::TryReceive() {
  std::lock_guard lk(mu_);
  if (q_.empty()) return std::nullopt;
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// Waits for an event, a close or a cancelled context. A closed queue still hands out what it
// holds, but a cancelled context returns nothing even if events remain.
std::optional<Event> EventQueue::Receive(const base::Context& ctx) {
  // Registered before mu_ is taken and removed after it is released, because the callback locks
  // mu_ itself. That lock also keeps a cancel from falling between the loop's check and its wait.
  const uint64_t id = ctx.OnCancel([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::optional<Event> out;
  {
    std::unique_lock lk(mu_);
    // The deadline of a context fires lazily: look again now and then.
    while (q_.empty() && !closed_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(200));
    if (!q_.empty() && !ctx.Done()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  ctx.RemoveOnCancel(id);
  return out;
}

void EventQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Detector::Detector(Settings settings) : settings_(std::move(settings)), subs_(std::make_shared<SubscriberList>()) {}

Detector::~Detector() {
  if (stop_) stop_();
}

std::shared_ptr<Subscriber> Detector::Subscribe() {
  auto s = std::make_shared<Subscriber>();
  // Set before the subscriber enters the list, so Close can find the list again. Only events
  // published after the insertion reach it.
  s->list_ = subs_;
  std::lock_guard lk(subs_->mu);
  subs_->subscribers.push_back(s);
  return s;
}

void Detector::publish(const Event& ev) { publishTo(*subs_, ev); }

void Subscriber::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  auto list = list_.lock();
  if (!list) return;
  std::lock_guard sl(list->mu);
  auto& subs = list->subscribers;
  auto it = std::find_if(subs.begin(), subs.end(), [this](const auto& s) { return s.get() == this; });
  if (it != subs.end()) subs.erase(it);
}

// Leaves read false whenever a step fails, so callers must check it before using rid. The image
// path is filled in before the token is opened, and a failed token query can still be logged with
// the program's name.
ProcessIntegrity queryProcessIntegrity(uint32_t pid) {
  ProcessIntegrity out;
  auto h = proc::OpenProcess(proc::kProcessQueryLimitedInformation, false, pid);
  if (!h) return out;
  if (auto image = proc::QueryFullProcessImageNameW(*h, 0)) out.image = *image;
  auto token = proc::OpenProcessToken(*h, 0x0008 /* TOKEN_QUERY */);
  if (!token) {
    proc::CloseHandle(*h);
    return out;
  }
  uint32_t size = 0;
  // Asked only for the size.
  (void)proc::GetTokenInformation(*token, proc::kTokenIntegrityLevelClass, nullptr, 0, &size);
  std::vector<uint8_t> buf;
  // On 64-bit Windows the label starts with a 16-byte pointer-and-attributes part, followed by the
  // SID, whose fixed head takes 8 more; hence at least 24. A 28-byte answer passes the last 12
  // bytes to the parser.
  if (size != 0 && size <= 4096 && proc::GetTokenInformation(*token, proc::kTokenIntegrityLevelClass, &buf, size, &size) &&
      size >= 24 && buf.size() >= size) {
    if (auto rid = ParseIntegritySIDBytes(std::span<const uint8_t>(buf.data() + 16, size - 16))) {
      out.rid = *rid;
      out.read = true;
    }
  }
  proc::CloseHandle(*h);
  return out;
}

StopFunc Detector::Start(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto d = std::make_shared<detector>(ctx, settings_, subs_);
  d->cancel = cancel;
  d->pump = std::jthread([d] {
    ::pthread_setname_np(::pthread_self(), "qm-uac-hook");
    d->runMessagePump();
  });
  d->poller = std::jthread([d](std::stop_token st) { d->runPoller(st); });
  d->summary = std::jthread([d](std::stop_token st) { d->runSummary(st); });
  auto once = std::make_shared<std::once_flag>();
  StopFunc stop = [d, once] {
    // Runs once however often it is called, and a concurrent second caller waits for the first to
    // finish. It joins all three threads, so it must not be called from one of them, for instance
    // inside the desktop-name callback.
    std::call_once(*once, [&] {
      // Cancelling comes before reading the thread id: a pump that has not published its id yet
      // will find the context cancelled instead of getting the quit message.
      d->cancel();
      if (const uint32_t tid = d->pumpThreadID.load(); tid != 0) {
        we::PostThreadMessageW(tid, we::WM_QUIT, 0, 0);
      }
      if (d->pump.joinable()) d->pump.join();
      d->poller.request_stop();
      if (d->poller.joinable()) d->poller.join();
      d->summary.request_stop();
      if (d->summary.joinable()) d->summary.join();
      base::LogLine("[uac-detect] stopped");
    });
  };
  stop_ = stop;
  return stop;
}

std::string FallbackMode::Desktop() const {
  std::lock_guard lk(desktopMu_);
  return desktop_;
}

// Handles events one at a time on the caller's thread, and returns when the context is cancelled
// or the queue is closed and empty.
void FallbackMode::Run(const base::Context& ctx, const std::shared_ptr<Subscriber>& sub) {
  if (!sub || !sub->Channel) return;
  for (;;) {
    auto ev = sub->Channel->Receive(ctx);
    if (!ev) return;
    handleEvent(*ev);
  }
}

// The secure desktop decides the name, and either flag enables the mode. Going from secure to
// merely high integrity keeps it enabled but changes "Winlogon" to "Default", which still counts
// as a change and is logged as "enter".
void FallbackMode::handleEvent(const Event& ev) {
  const bool enabled = ev.SecureDesktop || ev.HighIntegrityForeground;
  const std::string desktop = ev.SecureDesktop ? "Winlogon" : "Default";
  const bool prevEnabled = active_.exchange(enabled);
  std::string prevDesktop;
  {
    std::lock_guard lk(desktopMu_);
    prevDesktop = desktop_;
    desktop_ = desktop;
  }
  if (prevEnabled == enabled && prevDesktop == desktop) return;
  base::LogLine(fmt::format("[fallback-mode] {}: desktop={} prev_desktop={} reason={}", enabled ? "enter" : "exit",
                            desktop, prevDesktop, base::GoQuote(ev.Reason)));
  maybeAudit(enabled, desktop, ev.Reason);
}

// Compares with the last pair recorded here and skips a repeat. The callback runs after auditMu_
// is released, so a slow one does not hold the lock.
void FallbackMode::maybeAudit(bool enabled, const std::string& desktop, const std::string& reason) {
  {
    std::lock_guard lk(auditMu_);
    if (enabled == lastAuditEnabled_ && desktop == lastAuditDesktop_) return;
    lastAuditEnabled_ = enabled;
    lastAuditDesktop_ = desktop;
  }
  if (audit_) audit_(enabled, desktop, reason);
}

std::unique_ptr<FallbackMode> newFallbackMode(AuditFunc audit) { return std::make_unique<FallbackMode>(std::move(audit)); }

}  // namespace qmesh::uacdetect
