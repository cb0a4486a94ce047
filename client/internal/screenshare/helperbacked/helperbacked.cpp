/*
 * Lets the worker take its frames from the helper process and send its input there, with the
 * worker's own capture and input as the other choice. HelperLink holds the shared state: the
 * current helper pipe and the last frame rate, which capture, input and the rate watcher reach
 * from their own threads. The capture must be made before the input, because making it clears the
 * old pipe and, without a compositor, dials the new one that the input then binds to. On a
 * compositor desktop the members change with the secure desktop; elsewhere the helper is used
 * until it fails, and the local member from then on.
 */
#include "client/internal/screenshare/helperbacked/helperbacked.h"

#include <execinfo.h>
#include <unistd.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/screenshareipc/remote.h"
#include "client/internal/screenshareipc/shm.h"
#include "client/internal/screenshareipc/wire.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/input.h"
#include "platform/desktop/desktop.h"

namespace qmesh::screenshare::helperbacked {

namespace ipc = screenshareipc;
using SteadyClock = std::chrono::steady_clock;

Settings SystemSettings() {
  Settings s;
  s.localCapture = [] { return vnc::newPlatformCapture(); };
  s.localInput = [] { return vnc::NewInput(); };
  s.onCompositor = [] { return platform::desktop::ThreadCompositor().has_value(); };
  s.inputOnCompositorSession = [] { return platform::desktop::InputOnCompositorSession(); };
  return s;
}

namespace {

// A plain integer, so that the time of the last send can sit in an atomic. The steady clock keeps
// the keep-alive interval right when the wall clock is changed.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

void Log(const std::string& l) { base::LogLine(l); }

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // One allocation holds the array and its strings, so a single free releases both. It is null
  // when memory runs out; the frames are then printed as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

// A member's BGRA frame; a member with only Frame is converted.
Result<vnc::FrameChanges> MemberBGRA(vnc::Capture& c, vnc::BGRAFrame& frame) {
  if (auto* b = dynamic_cast<vnc::BGRACapture*>(&c)) return b->FrameBGRA(frame);
  QM_TRY(vnc::RGBAImage img, c.Frame());
  vnc::RGBAToBGRA(img, frame);
  return vnc::FrameChanges{};
}

// These two errors mean the screen has not changed or no frame came in time. The member stays open
// for them; any other error gets it closed and opened again.
bool NothingNew(const Error& e) { return e.Is(vnc::ErrNoNewFrame) || vnc::IsCaptureWaitTimeout(e); }

}  // namespace

// Readers on other threads get either the old holder or the new one whole. A null pipe is stored
// the same way and means that no helper is connected.
void HelperLink::storeHelperPipe(std::shared_ptr<ipc::PipeConn> pipe) {
  holder_.store(std::make_shared<pipeHolder>(pipeHolder{std::move(pipe)}));
}

// Takes exactly 64 digits of either case. The pair "a7" becomes 10 << 4 | 7 = 167. The offset in
// the error is that of the pair, so a bad character at 41 is reported at 40.
Result<std::array<uint8_t, 32>> decodeHexAuth(std::string_view text) {
  if (text.size() != 64) return Failf("expected 64-char hex, got {} chars", text.size());
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 64; i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return Failf("non-hex character at offset {}", i);
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Decodes the key, connects and then opens the section, in that order. Nothing is left open when a
// step fails. The frame size and stride come from the helper's answer.
Result<std::shared_ptr<vnc::Capture>> dialHelperOnce(const std::string& pipeName, const std::string& shmName,
                                                     const std::string& key) {
  auto k = decodeHexAuth(key);
  if (!k) return Fail(Wrapf(k.error(), "decode auth token: {}", k.error()));
  auto dialed = ipc::DialPipe(pipeName, *k, static_cast<uint32_t>(::getpid()), ipc::ProtocolVersion);
  // The decoded key is wiped as soon as the dial has used it, before the outcome is looked at, so
  // both paths are covered. The hex text stays with the caller.
  k->fill(0);
  if (!dialed) return Fail(Wrapf(dialed.error(), "dial helper pipe: {}", dialed.error()));
  const ipc::HelloAck& ack = dialed->ack;
  Log(fmt::format("[screenshare-worker] helper dial OK: dims={}x{} stride={} section={}", ack.width, ack.height,
                  ack.stride, ack.name));
  // The section the supervisor named, not the one the answer names.
  auto shm = ipc::OpenShmClient(shmName);
  if (!shm) {
    (void)dialed->conn->Close();  // the shm failure is what is reported
    return Fail(Wrapf(shm.error(), "open helper shm section {}: {}", base::GoQuote(shmName), shm.error()));
  }
  std::shared_ptr<vnc::Capture> cap =
      ipc::NewHelperCapture(dialed->conn, std::move(*shm), ack.width, ack.height, ack.stride);
  return cap;
}

// AwaitCompositor returns this wrapped, so a caller can recognise the case while the message
// carries the local capture's own reason if there is one.
const Error ErrCompositorNotUp("the session's compositor is not up");

// A session signed in to a moment ago may show its compositor only seconds
// later; the helper's frames are not its desktop, so a start there waits
// for it, and where none comes the local capture's failure says why.
Status HelperLink::AwaitCompositor() {
  // Ok means only that there is nothing to wait for: the compositor is up, or this session is not
  // known to be a compositor session. The caller therefore asks OnCompositor again.
  if (OnCompositor() || !settings.inputOnCompositorSession || !settings.inputOnCompositorSession()) return Ok();
  Log(fmt::format("[screenshare-worker] the session's compositor is not up: waiting up to {} ms for it",
                  settings.compositorWait.count()));
  const auto deadline = SteadyClock::now() + settings.compositorWait;
  while (SteadyClock::now() < deadline) {
    // The check follows the sleep, so a compositor that comes up during the last step is still
    // found, and the wait can run past its limit by up to one step. The caller is blocked
    // meanwhile.
    std::this_thread::sleep_for(settings.compositorWaitStep);
    if (OnCompositor()) return Ok();
  }
  std::string why = ErrCompositorNotUp.message();
  if (settings.localCapture) {
    // Opened only to learn why it fails. If it opens after all, it is closed again and the start
    // still fails, with the general message.
    auto local = settings.localCapture();
    if (!local) why = local.error().message();
    if (local && *local)
      if (auto* c = dynamic_cast<vnc::ClosableCapture*>(local->get())) c->Close();
  }
  return Fail(Error::Wrapping(ErrCompositorNotUp, why));
}

Result<std::shared_ptr<vnc::Capture>> HelperLink::newHelperBackedCapture(const std::string& pipeName,
                                                                         const std::string& shmName,
                                                                         const std::string& key) {
  // Clears the previous start's connection first, so that an input made after a failed dial finds
  // no pipe and goes local as well.
  storeHelperPipe(nullptr);
  if (auto st = AwaitCompositor(); !st) return Fail(st.error());
  if (OnCompositor()) {
    Log("[screenshare-worker] compositor desktop: frames from its own capture, from the helper while the secure "
        "desktop has the input");
    // Not run here: the capture calls it when the secure desktop first has the input, and again
    // after each drop. The names and key are copied because the arguments may be gone by then; the
    // link is held by pointer and must outlive the capture.
    OpenCapture helper = [this, pipeName, shmName, key]() -> Result<std::shared_ptr<vnc::Capture>> {
      QM_TRY(std::shared_ptr<vnc::Capture> cap, dialHelperOnce(pipeName, shmName, key));
      if (auto* rc = dynamic_cast<ipc::remoteCapture*>(cap.get())) {
        // The pipe is stored before the rate is sent, because the send looks the pipe up there. A
        // new connection has not been told the rate, and the watcher would otherwise see no change
        // to report.
        storeHelperPipe(rc->Pipe());
        sendCurrentTargetToFreshPipe();
      }
      return cap;
    };
    std::shared_ptr<vnc::Capture> out = std::make_shared<desktopFollowingCapture>(
        *this, [this] { return settings.localCapture(); }, helper, [this] { return SecureNow(); });
    return out;
  }
  auto primary = dialHelperOnce(pipeName, shmName, key);
  if (!primary) {
    Log(fmt::format("[screenshare-worker] helper dial failed: {} — falling back to local capture for this Start",
                    primary.error()));
    // Only this start goes local. The pipe is still null, and the next start dials again.
    return settings.localCapture();
  }
  if (auto* rc = dynamic_cast<ipc::remoteCapture*>(primary->get())) {
    storeHelperPipe(rc->Pipe());
    sendCurrentTargetToFreshPipe();
  }
  std::shared_ptr<vnc::Capture> local;
  // Built while the helper still works, so that a later failure can be answered within the same
  // frame call. Without it the helper's errors go straight to the caller.
  if (auto l = settings.localCapture()) {
    local = *l;
  } else {
    Log(fmt::format("[screenshare-worker] WARN: local capture pre-build failed: {} — helper failure will end "
                    "screen-share",
                    l.error()));
  }
  std::shared_ptr<vnc::Capture> out = std::make_shared<fallbackCapture>(*primary, local);
  return out;
}

// On a compositor desktop the pipe is looked up for each event sent to the helper, since it comes
// and goes with the secure desktop. Elsewhere it is read once, here, and this input keeps that
// pipe.
Result<std::shared_ptr<vnc::Input>> HelperLink::newHelperBackedInput() {
  if (OnCompositor()) {
    std::shared_ptr<vnc::Input> local;
    if (auto l = settings.localInput()) {
      local = *l;
    } else {
      Log(fmt::format("[screenshare-worker] WARN: local input failed: {} — input only on the secure desktop",
                      l.error()));
      local = std::make_shared<vnc::NoopInput>();
    }
    // One helper input per connection: it remembers the keys it sent.
    struct Held {
      std::mutex mu;
      std::shared_ptr<ipc::PipeConn> pipe;
      std::shared_ptr<vnc::Input> input;
    };
    auto held = std::make_shared<Held>();
    auto helper = [this, held]() -> std::shared_ptr<vnc::Input> {
      auto pipe = loadHelperPipe();
      std::lock_guard lk(held->mu);
      // Holding on to the last pipe makes the pointer comparison sound: while it is held, no new
      // connection can get the same address. A null pipe drops the old input too.
      if (pipe != held->pipe) {
        held->pipe = pipe;
        held->input = pipe ? ipc::NewHelperInput(pipe) : nullptr;
      }
      return held->input;
    };
    std::shared_ptr<vnc::Input> out =
        std::make_shared<desktopFollowingInput>(local, helper, [this] { return SecureNow(); });
    return out;
  }
  auto pipe = loadHelperPipe();
  if (!pipe) {
    Log("[screenshare-worker] input: local-only (helper dial failed this Start — input will land on worker's Default "
        "desktop)");
    return settings.localInput();
  }
  std::shared_ptr<vnc::Input> local;
  if (auto l = settings.localInput()) {
    local = *l;
  } else {
    Log(fmt::format("[screenshare-worker] WARN: local input pre-build failed: {} — helper failure will end input "
                    "injection",
                    l.error()));
    local = std::make_shared<vnc::NoopInput>();
  }
  Log("[screenshare-worker] input: helper-backed (forwarding to helper for SendInput on input desktop)");
  std::shared_ptr<vnc::Input> out = std::make_shared<fallbackInput>(ipc::NewHelperInput(pipe), local);
  return out;
}

Status HelperLink::sendSetRateToCurrentPipe(uint32_t fps, bool active) {
  auto pipe = loadHelperPipe();
  if (!pipe) return Fail("no helper pipe dialled");
  QM_CHECK(pipe->WriteMessage(ipc::MsgSetRate, ipc::EncodeSetRate(fps, active ? 1 : 0)));
  // Reached only after a successful write, so a failed one does not put off the next keep-alive.
  lastRateSentNs_.store(SteadyNs());
  return Ok();
}

void HelperLink::sendCurrentTargetToFreshPipe() {
  // The value is -1 until the watcher has settled on a rate, and then nothing is sent. After that,
  // 30 goes out as active and 1 as idle.
  const int32_t r = rate_.load();
  // A failed send is retried on the next tick.
  if (r > 0) (void)sendSetRateToCurrentPipe(static_cast<uint32_t>(r), r != 1);
}

// Runs on its own thread until stop is requested. Each tick turns the viewer count into a target
// of 30 or 1 and sends it when it differs from the last one that got through. Exceptions end here
// because one leaving the thread would end the process.
void HelperLink::viewerCountWatcher(viewerSource& src, const SendRate& send, std::stop_token stop) {
  try {
    // No target equals -1, so the first one decided is sent even if an earlier run had sent the
    // same.
    rate_.store(-1);
    std::optional<SteadyClock::time_point> idleSince;
    std::mutex m;
    std::condition_variable_any cv;
    auto next = SteadyClock::now() + settings.tick;
    for (;;) {
      {
        std::unique_lock lk(m);
        // The predicate is never true and nothing notifies, so this sleeps for a full tick unless
        // stop is requested, which wakes it at once. A plain sleep would hold up the join.
        if (cv.wait_until(lk, stop, next, [] { return false; }), stop.stop_requested()) return;
      }
      next += settings.tick;
      // With a tick of 1 s due at 10 s and the loop back only at 14.3 s, next goes from 11 s to
      // 15.3 s: one tick follows, not a burst of four.
      if (const auto now = SteadyClock::now(); next < now) next = now + settings.tick;  // missed ticks are dropped
      const int64_t viewers = src.ActiveConnections();
      int32_t target;
      const auto now = SteadyClock::now();
      if (viewers > 0) {
        target = 30;
        idleSince.reset();
      } else {
        if (!idleSince) idleSince = now;
        // Until the viewers have been gone for idleAfter, the old rate stands, so a viewer who
        // reconnects quickly causes no change. One tick with a viewer starts the count afresh.
        if (now - *idleSince < settings.idleAfter) continue;
        target = 1;
      }
      if (target == rate_.load()) {
        // The same rate again now and then: the helper ignores it but
        // counts the message, so an idle connection stays alive.
        const int64_t last = lastRateSentNs_.load();
        // Zero stands for no send so far, and then one is due at once.
        const bool due = last == 0 || SteadyNs() - last >= std::chrono::nanoseconds(settings.keepAlive).count();
        if (!due || !loadHelperPipe()) continue;
        (void)send(static_cast<uint32_t>(target), target != 1);  // a failed keep-alive shows as the next read's failure
        continue;
      }
      // The rate is recorded only once it was sent. While no helper is connected the send fails,
      // the values stay different and the next tick tries again.
      if (send(static_cast<uint32_t>(target), target != 1)) rate_.store(target);
    }
  } catch (const std::exception& e) {
    Log(fmt::format("[screenshare-worker] FATAL PANIC in viewerCountWatcher: {}\n{}", e.what(), StackTrace()));
  } catch (...) {
    Log(fmt::format("[screenshare-worker] FATAL PANIC in viewerCountWatcher: {}\n{}", "unknown exception",
                    StackTrace()));
  }
}

// All three variables are needed; with one missing, options is left as it was. The factories keep
// copies of the values and a pointer to this link, which must outlive them. The log tells only
// which are set, so the key stays out of it.
bool HelperLink::helperBackedHostOptions(vnc::HostOptions* options) {
  const std::string pipe = ipc::EnvHelperPipe.Get(), shm = ipc::EnvHelperShm.Get(), auth = ipc::EnvHelperAuth.Get();
  if (pipe.empty() || shm.empty() || auth.empty()) {
    Log(fmt::format("[screenshare-worker] helper IPC env vars not set (pipe={} shm={} auth={}) — using local capture "
                    "only",
                    !pipe.empty(), !shm.empty(), !auth.empty()));
    return false;
  }
  Log("[screenshare-worker] helper IPC env vars present — installing helper-backed capture + input factories");
  options->capture = [this, pipe, shm, auth] { return newHelperBackedCapture(pipe, shm, auth); };
  options->input = [this] { return newHelperBackedInput(); };
  return true;
}

struct RateWatcher::Task {
  explicit Task(vnc::ScreenShareHost* host) : source(host) {}
  hostViewerSource source;
  std::jthread thread;  // last: stopped and joined before the source goes
};

RateWatcher::RateWatcher(HelperLink& link, vnc::ScreenShareHost* host) : task_(std::make_unique<Task>(host)) {
  // The thread uses the source inside the Task and the link by reference. The Task is on the heap
  // and keeps its address; the link must outlive this watcher.
  task_->thread = std::jthread([&link, src = &task_->source](std::stop_token stop) {
    link.viewerCountWatcher(
        *src, [&link](uint32_t fps, bool active) { return link.sendSetRateToCurrentPipe(fps, active); }, stop);
  });
}

// Defined here, where Task is complete. Destroying its jthread requests stop and waits for the
// watcher, including a send under way.
RateWatcher::~RateWatcher() = default;

// ---- fallbackCapture ----

Result<vnc::RGBAImage> errorCapture::Frame() { return Fail("no capture available"); }

// Returns shared ownership, so the member stays alive while its frame is read without the lock,
// even if another thread swaps meanwhile.
std::shared_ptr<vnc::Capture> fallbackCapture::active() {
  std::lock_guard lk(mu_);
  if (useFallback_ && fallback_) return fallback_;
  if (primary_) return primary_;
  if (fallback_) return fallback_;
  return std::make_shared<errorCapture>();
}

vnc::Rect fallbackCapture::Bounds() {
  std::lock_guard lk(mu_);
  if (!useFallback_ && primary_) return primary_->Bounds();
  if (fallback_) return fallback_->Bounds();
  return {};
}

// One way for the life of this object. The first caller closes the primary and later ones return
// early. The pointer is kept, not reset, because the callers still compare their member with
// primary_.
void fallbackCapture::swap(const Error& cause) {
  std::lock_guard lk(mu_);
  if (useFallback_) return;
  useFallback_ = true;
  std::call_once(swapLogOnce_, [&] {
    Log(fmt::format("[screenshare-worker] helper-backed capture failed: {} — switched to local capture for rest of "
                    "session",
                    cause));
  });
  if (auto* c = dynamic_cast<vnc::ClosableCapture*>(primary_.get())) c->Close();
}

// A member's BGRA frame; a member with only Frame is converted.
Result<vnc::FrameChanges> fallbackCapture::bgraOf(vnc::Capture& c, vnc::BGRAFrame& frame, bool* supported) {
  *supported = true;
  if (dynamic_cast<errorCapture*>(&c) != nullptr) {
    *supported = false;
    return Fail("fallback capture: backend does not support BGRACapture");
  }
  return MemberBGRA(c, frame);
}

Result<vnc::FrameChanges> fallbackCapture::FrameBGRA(vnc::BGRAFrame& frame) {
  auto member = active();
  // Both parts are needed: another thread may have swapped after active() returned the primary,
  // and then this frame is still the helper's.
  const bool onFallback = useFallback_.load() && member != primary_;
  bool supported = true;
  auto r = bgraOf(*member, frame, &supported);
  if (onFallback) {
    // The viewers' last picture came from the helper: compare whole frames
    // for the rest of this start.
    if (r) {
      r->authoritative = false;
      r->rects.clear();
    }
    return r;
  }
  // A swap needs a real failure of the primary, a fallback to go to and no swap so far. An
  // unchanged screen is no failure.
  if (r || !supported || r.error().Is(vnc::ErrNoNewFrame) || useFallback_.load() || !fallback_ ||
      member != primary_) {
    return r;
  }
  const Error cause = r.error();
  swap(cause);
  // Reads again within the same call, so the caller gets a local frame in place of the helper's
  // error. Its change list is cleared because it does not relate to the helper's picture the
  // viewers have.
  auto fr = bgraOf(*fallback_, frame, &supported);
  if (fr) {
    fr->authoritative = false;
    fr->rects.clear();
  }
  return fr;
}

Result<vnc::RGBAImage> fallbackCapture::Frame() {
  auto member = active();
  auto r = member->Frame();
  if (r || r.error().Is(vnc::ErrNoNewFrame) || useFallback_.load() || !fallback_ || member != primary_) return r;
  swap(r.error());
  return fallback_->Frame();
}

void fallbackCapture::Close() {
  std::shared_ptr<vnc::Capture> p, f;
  {
    // The members are closed outside the lock, so a slow close does not block the other methods.
    // After a swap the primary is closed a second time here, which its Close has to bear.
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    p = primary_;
    f = fallback_;
  }
  if (auto* c = dynamic_cast<vnc::ClosableCapture*>(p.get())) c->Close();
  if (auto* c = dynamic_cast<vnc::ClosableCapture*>(f.get())) c->Close();
}

// ---- fallbackInput ----

std::shared_ptr<vnc::Input> fallbackInput::active() {
  std::lock_guard lk(mu_);
  if (useFallback_ && fallback_) return fallback_;
  if (primary_) return primary_;
  if (fallback_) return fallback_;
  return std::make_shared<vnc::NoopInput>();
}

// On the primary's first failure the same event is repeated on the local input, so op can run
// twice and must not use up what it captured. Unlike the capture, the failed primary stays open
// until Close.
Status fallbackInput::call(const std::function<Status(vnc::Input&)>& op) {
  auto member = active();
  auto st = op(*member);
  if (st || useFallback_.load() || !fallback_ || member != primary_) return st;
  {
    std::lock_guard lk(mu_);
    // Two threads can fail at the same time; only the first one switches and logs, but both repeat
    // their event locally.
    if (!useFallback_) {
      useFallback_ = true;
      std::call_once(swapLogOnce_, [&] {
        Log(fmt::format("[screenshare-worker] helper-backed input failed: {} — switched to local input for rest of "
                        "session (input will land on worker's Default desktop)",
                        st.error()));
      });
    }
  }
  return op(*fallback_);
}

Status fallbackInput::Button(uint8_t button, bool down) {
  return call([&](vnc::Input& i) { return i.Button(button, down); });
}
Status fallbackInput::Key(uint32_t keysym, bool down) {
  return call([&](vnc::Input& i) { return i.Key(keysym, down); });
}
Status fallbackInput::MoveMouse(int x, int y) {
  return call([&](vnc::Input& i) { return i.MoveMouse(x, y); });
}

Status fallbackInput::Close() {
  std::shared_ptr<vnc::Input> p, f;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    p = primary_;
    f = fallback_;
  }
  if (p) (void)p->Close();  // closing both regardless
  if (f) (void)f->Close();  // closing both regardless
  return Ok();
}

// ---- desktopFollowingCapture ----

desktopFollowingCapture::desktopFollowingCapture(HelperLink& link, OpenCapture local, OpenCapture helper,
                                                 std::function<bool()> secure)
    : link_(link), secure_(std::move(secure)) {
  local_.open = std::move(local);
  helper_.open = std::move(helper);
}

desktopFollowingCapture::~desktopFollowingCapture() { Close(); }

// The caller holds mu_. Dropping the helper also clears the link's pipe, so that input and rate
// messages no longer go to the connection that was closed.
void desktopFollowingCapture::drop(Member& m) {
  if (auto* c = dynamic_cast<vnc::ClosableCapture*>(m.cap.get())) c->Close();
  m.cap.reset();
  if (&m == &helper_) link_.storeHelperPipe(nullptr);
}

// The caller holds mu_, also while the member is being opened. Null means that the open failed or
// the pause after a failure is not over; the pause keeps a missing helper from being dialled for
// every frame.
std::shared_ptr<vnc::Capture> desktopFollowingCapture::ensure(Member& m, const char* what) {
  if (m.cap || !m.open) return m.cap;
  const auto now = SteadyClock::now();
  if (now < m.nextTry) return nullptr;
  auto opened = m.open();
  if (!opened || !*opened) {
    // Counted from before the attempt: with a retryOpen of 1000 ms and an open that took 400 ms,
    // 600 ms of pause are left.
    m.nextTry = now + link_.settings.retryOpen;
    const Error why = opened ? Error("none made") : opened.error();
    m.lastError = fmt::format("{} unavailable: {}", what, why);
    Log(fmt::format("[screenshare-worker] {} unavailable: {} — trying again in {} ms", what, why,
                    link_.settings.retryOpen.count()));
    return nullptr;
  }
  m.lastError.clear();
  m.cap = *opened;
  return m.cap;
}

// Asks once per call which desktop has the input and opens that member if needed. The helper is
// dropped when the user's desktop returns, while the local capture stays open during the secure
// one. If the helper cannot be opened then, the result is null, not the local capture.
std::shared_ptr<vnc::Capture> desktopFollowingCapture::current(bool* whole) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  const bool secure = secure_ && secure_();
  lastSecure_ = secure;
  if (!secure && helper_.cap) {
    drop(helper_);
    Log("[screenshare-worker] the input desktop is the user's again: frames from the worker's own capture");
  }
  std::shared_ptr<vnc::Capture> cap = secure ? ensure(helper_, "helper") : ensure(local_, "local capture");
  const bool onHelper = secure && cap;
  // Only a member that is really there counts as a change. If local frames come first and the
  // helper's follow, whole_ becomes true and stays so after the return to local. The first member
  // used does not set it, since the viewers have no earlier picture.
  if (cap && onHelper != onHelper_.load()) {
    if (onHelper) Log("[screenshare-worker] the secure desktop has the input: frames from the helper");
    if (started_) whole_ = true;
    onHelper_ = onHelper;
  }
  if (cap) started_ = true;
  // Once the viewers' picture came from the other member, every frame is
  // compared whole: a member's changes are against its own last frame.
  *whole = whole_;
  return cap;
}

void desktopFollowingCapture::broke(const std::shared_ptr<vnc::Capture>& cap, const Error& cause) {
  std::lock_guard lk(mu_);
  for (Member* m : {&helper_, &local_}) {
    // Found by pointer: if another thread has already dropped or replaced the failed capture,
    // nothing matches and the new one is left alone.
    if (m->cap != cap) continue;
    Log(fmt::format("[screenshare-worker] {} failed: {} — opened again in {} ms",
                    m == &helper_ ? "the helper's frames" : "the local capture", cause,
                    link_.settings.retryOpen.count()));
    drop(*m);
    // Without this pause, a member that opens well but fails at its first read would be opened
    // again for every frame.
    m->nextTry = SteadyClock::now() + link_.settings.retryOpen;
  }
}

// Can open a member, as reading a frame does. While there is none, or it has no size yet, the last
// known size is given, so the desktop does not shrink to nothing during a change.
vnc::Rect desktopFollowingCapture::Bounds() {
  bool whole = false;
  auto cap = current(&whole);
  const vnc::Rect b = cap ? cap->Bounds() : vnc::Rect{};
  std::lock_guard lk(mu_);
  if (!b.Empty()) lastBounds_ = b;
  return b.Empty() ? lastBounds_ : b;
}

std::string desktopFollowingCapture::WhyNoPicture() {
  std::lock_guard lk(mu_);
  if (closed_) return "the capture is closed";
  // Uses the desktop seen by the last read and asks nothing anew. An empty answer means a member
  // is open and a size is known.
  const Member& m = lastSecure_ ? helper_ : local_;
  if (m.cap) return lastBounds_.Empty() ? fmt::format("{} has no picture yet", lastSecure_ ? "helper" : "local capture") : "";
  return m.lastError;
}

Result<vnc::FrameChanges> desktopFollowingCapture::FrameBGRA(vnc::BGRAFrame& frame) {
  bool whole = false;
  auto cap = current(&whole);
  // Reported as a timeout because the gap is expected to pass: the caller can ask again, and the
  // member is retried after its pause.
  if (!cap) return Fail(vnc::MakeWaitTimeoutError("desktop capture: no member to read yet"));
  auto r = MemberBGRA(*cap, frame);
  if (!r) {
    // The error still goes to the caller, but the member is already closed, so a later call opens
    // a new one.
    if (!NothingNew(r.error())) broke(cap, r.error());
    return r;
  }
  if (whole) {
    r->authoritative = false;
    r->rects.clear();
  }
  return r;
}

Result<vnc::RGBAImage> desktopFollowingCapture::Frame() {
  bool whole = false;
  auto cap = current(&whole);
  if (!cap) return Fail(vnc::MakeWaitTimeoutError("desktop capture: no member to read yet"));
  auto r = cap->Frame();
  if (!r && !NothingNew(r.error())) broke(cap, r.error());
  return r;
}

void desktopFollowingCapture::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // From here on current() returns null, so nothing is opened again and later reads time out. The
  // pipe is cleared even if the helper was never opened.
  drop(helper_);
  drop(local_);
}

// ---- desktopFollowingInput ----

std::shared_ptr<vnc::Input> desktopFollowingInput::target() {
  // Decided anew for each event. If the secure desktop has the input but no helper is connected,
  // the event goes to the local input.
  if (secure_ && secure_()) {
    if (auto h = helper_ ? helper_() : nullptr) return h;
  }
  return local_;
}

Status desktopFollowingInput::Button(uint8_t button, bool down) { return target()->Button(button, down); }
Status desktopFollowingInput::Key(uint32_t keysym, bool down) { return target()->Key(keysym, down); }
Status desktopFollowingInput::MoveMouse(int x, int y) { return target()->MoveMouse(x, y); }
// Closes the local input alone. The helper's is kept behind the callback and is replaced or let go
// when the pipe changes.
Status desktopFollowingInput::Close() { return local_ ? local_->Close() : Ok(); }

}  // namespace qmesh::screenshare::helperbacked
