#include "client/internal/screenshare/helpercapture/helpercapture.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/time.h"
#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "platform/wts/broker.h"

namespace qmesh::screenshare::helpercapture {

namespace ipc = screenshareipc;
namespace pd = platform::desktop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Platform SystemPlatform() {
  return Platform{[] { return platform::capture::OpenKmsDevice(""); },
                  [](std::span<const platform::input::INPUT> records) { return platform::input::SendInput(records); }};
}

bool Queues::OfferInput(InputMsg m) {
  {
    std::lock_guard lock(mu_);
    if (inputs_.size() >= input_cap_) return false;
    inputs_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

bool Queues::OfferRate(uint32_t fps) {
  {
    std::lock_guard lock(mu_);
    if (rates_.size() >= rate_cap_) return false;
    rates_.push_back(fps);
  }
  cv_.notify_one();
  return true;
}

void Queues::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

Queues::Got Queues::Wait(const base::Context& ctx, Clock::time_point until, InputMsg& in, uint32_t& rate) {
  std::unique_lock lock(mu_);
  for (;;) {
    // When both are ready either may be taken; rates first keeps them cheap.
    if (!rates_.empty()) {
      rate = rates_.front();
      rates_.pop_front();
      return Got::kRate;
    }
    if (!inputs_.empty()) {
      in = std::move(inputs_.front());
      inputs_.pop_front();
      return Got::kInput;
    }
    if (woken_ || ctx.Done() || Clock::now() >= until) {
      woken_ = false;
      return Got::kNothing;
    }
    // Bounded so that a context's deadline is noticed without a callback.
    cv_.wait_until(lock, std::min(until, Clock::now() + 100ms));
  }
}

uint32_t classifyDesktop(const DesktopHandle& desktop) {
  auto name = pd::GetUserObjectInformationW(desktop, pd::kUOIName);
  if (!name || name->empty() || name->size() > 4096) return ipc::DesktopOther;
  const std::string n = name->substr(0, name->find('\0'));
  if (n == "Winlogon") return ipc::DesktopWinlogon;
  if (n == "Screen-saver") return ipc::DesktopScreenSaver;
  return ipc::DesktopOther;
}

std::pair<Picked, std::optional<Error>> PickDesktopForCurrent(const DesktopHandle& current, uint32_t currentClass,
                                                             const OpenFn& open, const CloseFn& close,
                                                             const AttachFn& attach) {
  Picked keep{current, false, current != nullptr, currentClass};
  if (!open || !close || !attach) return {keep, Error("helpercapture: nil DI fn supplied")};
  auto opened = open();
  if (!opened) {
    const Error inner = Wrapf(opened.error(), "OpenInputDesktop: {}", opened.error());
    return {keep, Wrapf(inner, "OpenInputDesktop: {}", inner)};
  }
  DesktopHandle next = *opened;
  if (!next) return {keep, Error("OpenInputDesktop returned zero handle without error")};
  const uint32_t cls = classifyDesktop(next);
  if (current && cls == currentClass) {
    (void)close(next);
    return {keep, std::nullopt};
  }
  if (auto st = attach(next); !st) {
    (void)close(next);
    const Error inner = Wrapf(st.error(), "SetThreadDesktop: {}", st.error());
    return {keep, Wrapf(inner, "SetThreadDesktop: {}", inner)};
  }
  if (current) {
    DesktopHandle prev = current;
    (void)close(prev);
  }
  return {Picked{next, true, current != nullptr, cls}, std::nullopt};
}

Status AssertNoWindowsOnCurrentThread() {
  // A thread of ours owns no window on any display: the stand-in desktops
  // give threads no windows, so there is nothing that could pin it.
  return Ok();
}

Result<vnc::BGRAFrame*> captureIntoSlot(captureSource& source, slotProvider& slots, uint32_t slot,
                                        vnc::BGRAFrame& scratch, const LogFunc& logf) {
  // The slot's seq word is 0 from here until its publication, so a reader
  // never takes half-written pixels for the frame it was told of.
  (void)slots.BeginSlot(slot);  // fails only for a bad slot, which SlotPixels reports
  auto area = slots.SlotPixels(slot);
  if (area && !area->empty()) {
    auto into = source.FrameBGRAInto(*area);
    if (into) {
      scratch.W = into->first;
      scratch.H = into->second;
      scratch.Stride = 4 * into->first;
      return &scratch;
    }
    if (logf) {
      logf(fmt::format("[helpercapture] direct-to-shm capture failed ({}); falling back to scratch+copy this iteration",
                       into.error()));
    }
  }
  QM_CHECK(source.FrameBGRA(scratch));
  if (!area) return Fail(area.error());
  if (scratch.Pix.size() > area->size()) return Failf("slot {} too small: {} < {}", slot, area->size(), scratch.Pix.size());
  std::memcpy(area->data(), scratch.Pix.data(), scratch.Pix.size());
  return &scratch;
}

// ---- input injection ----

Result<std::optional<platform::input::INPUT>> inputRecord(ipc::MsgType type, ipc::ByteView payload, int w, int h,
                                                          vnc::KeyRecords& keys) {
  namespace pi = platform::input;
  pi::INPUT rec{};
  if (type == ipc::MsgInputMouseMove) {
    QM_TRY(const auto m, ipc::DecodeInputMouseMove(payload));
    if (w <= 0 || h <= 0) return std::nullopt;
    rec.type = pi::INPUT_MOUSE;
    rec.mi.dx = static_cast<int32_t>(int64_t{m.x} * 65535 / w);
    rec.mi.dy = static_cast<int32_t>(int64_t{m.y} * 65535 / h);
    rec.mi.dwFlags = pi::MOUSEEVENTF_MOVE | pi::MOUSEEVENTF_ABSOLUTE;
    return rec;
  }
  if (type == ipc::MsgInputMouseButton) {
    QM_TRY(const auto b, ipc::DecodeInputMouseButton(payload));
    rec.type = pi::INPUT_MOUSE;
    const bool down = b.down != 0;
    switch (b.button) {
      case 1: rec.mi.dwFlags = down ? pi::MOUSEEVENTF_LEFTDOWN : pi::MOUSEEVENTF_LEFTUP; break;
      case 2: rec.mi.dwFlags = down ? pi::MOUSEEVENTF_MIDDLEDOWN : pi::MOUSEEVENTF_MIDDLEUP; break;
      case 3: rec.mi.dwFlags = down ? pi::MOUSEEVENTF_RIGHTDOWN : pi::MOUSEEVENTF_RIGHTUP; break;
      case 4:
      case 5:
        if (!down) return std::nullopt;
        rec.mi.dwFlags = pi::MOUSEEVENTF_WHEEL;
        rec.mi.mouseData = static_cast<uint32_t>(b.wheelDelta != 0 ? b.wheelDelta : (b.button == 4 ? 120 : -120));
        break;
      default: return std::nullopt;
    }
    return rec;
  }
  if (type == ipc::MsgInputKey) {
    QM_TRY(const auto k, ipc::DecodeInputKey(payload));
    rec.type = pi::INPUT_KEYBOARD;
    // The keysym tells the key, punctuation and every other character
    // included; the virtual key alone serves a record that carries none.
    if (k.keysym != 0) {
      auto ki = keys.Key(k.keysym, k.down != 0);
      if (!ki) return std::nullopt;
      rec.ki = *ki;
      return rec;
    }
    if (k.vk == 0) return std::nullopt;
    rec.ki.wVk = k.vk;
    rec.ki.dwFlags = k.down ? 0 : pi::KEYEVENTF_KEYUP;
    return rec;
  }
  return std::nullopt;
}

Injector::Injector(SendInputFn send)
    : Injector(
          [](std::function<bool()> allowed, std::function<Result<std::pair<int, int>>()> size) {
            platform::input::UinputInjector::Options o;
            o.allowed = std::move(allowed);
            o.screenSize = std::move(size);
            return std::make_unique<platform::input::UinputInjector>(std::move(o));
          },
          [] {
            const auto d = pd::ThreadDesktop();
            return d && d->seat_display;
          },
          std::move(send)) {}

Injector::Injector(SeatInputFactory seat, OnSeatFn onSeat, SendInputFn send)
    : seatFactory_(std::move(seat)), onSeat_(std::move(onSeat)), send_(std::move(send)) {}

void Injector::SetScreenSize(int w, int h) {
  std::lock_guard lock(mu_);
  if (w > 0 && h > 0) {
    w_ = w;
    h_ = h;
  }
}

void Injector::Send(const platform::input::INPUT& rec, const char* kind, bool& first, const LogFunc& logf) {
  const std::span<const platform::input::INPUT> one(&rec, 1);
  // On the seat's own display the devices of ours take the input; they
  // take nothing else while another desktop shows, but a key or button they
  // hold is let go of there, so none stays down in the session that follows.
  const bool onSeat = onSeat_ && onSeat_();
  if (onSeat && !seat_ && seatFactory_) {
    seat_ = seatFactory_(onSeat_, [this]() -> Result<std::pair<int, int>> {
      std::lock_guard lock(mu_);
      if (w_ <= 0 || h_ <= 0) return Fail("the seat's screen size is not known yet");
      return std::pair{w_, h_};
    });
  }
  Result<uint32_t> r = uint32_t{0};
  if (seat_) r = seat_->Send(one);
  if (!onSeat) r = send_(one);
  const uint32_t n = r ? *r : 0;
  std::lock_guard lock(mu_);
  if (n == 0) {
    const auto now = Clock::now();
    if (everLogged_ && now - lastLogged_ < 1s) {
      ++suppressed_;
      return;
    }
    const std::string err = r ? std::string("no event inserted") : r.error().message();
    if (logf) {
      if (suppressed_ == 0) {
        logf(fmt::format("[helpercapture] SendInput {} failed: n={} err={}", kind, n, err));
      } else {
        logf(fmt::format("[helpercapture] SendInput {} failed: n={} err={} (suppressed {} more in last 1s)", kind, n,
                         err, suppressed_));
      }
    }
    everLogged_ = true;
    lastLogged_ = now;
    suppressed_ = 0;
    return;
  }
  if (!first) {
    first = true;
    if (logf) logf(fmt::format("[helpercapture] dispatched {}: result={} (first injection on input desktop)", kind, n));
  }
}

void Injector::LogInputMessage(ipc::MsgType type, ipc::ByteView payload, const LogFunc& logf) {
  namespace pi = platform::input;
  const char* kind = type == ipc::MsgInputMouseMove ? "mouse-move" : type == ipc::MsgInputMouseButton ? "mouse-button" : "key";
  if (type == ipc::MsgInputMouseMove && !(onSeat_ && onSeat_())) {
    std::call_once(sizeOnce_, [&] {
      const int w = pi::GetSystemMetrics(pi::SM_CXSCREEN), h = pi::GetSystemMetrics(pi::SM_CYSCREEN);
      std::lock_guard lock(mu_);
      if (w_ == 0 || h_ == 0) {
        w_ = w;
        h_ = h;
      }
    });
  }
  auto rec = [&] {
    std::lock_guard lock(mu_);
    return inputRecord(type, payload, w_, h_, keys_);
  }();
  if (!rec) {
    if (logf) logf(fmt::format("[helpercapture] {} decode error: {}", kind, rec.error()));
    return;
  }
  if (!*rec) return;
  bool& first = type == ipc::MsgInputMouseMove ? firstMove_ : type == ipc::MsgInputMouseButton ? firstButton_ : firstKey_;
  Send(**rec, kind, first, logf);
}

// ---- what is captured ----

desktopSource::desktopSource(Openers openers) : open_(std::move(openers)) {}
desktopSource::~desktopSource() { Close(); }

void desktopSource::Select(bool seatDisplay) {
  seat_ = seatDisplay;
  ++gen_;
  if (x_) x_->SelectDesktop();
  // The seat's device is opened anew: the compositor that shows it may
  // have changed with the desktop.
  kms_.reset();
}

Status desktopSource::EnsureX() {
  if (x_) return Ok();
  if (!open_.x) return Fail("gdi-native: no X capture");
  QM_TRY(x_, open_.x());
  x_->SelectDesktop();
  return Ok();
}

Status desktopSource::EnsureSeat() {
  if (kms_) return Ok();
  if (!open_.seat) return Fail("kms: no display device");
  QM_TRY(auto dev, open_.seat());
  kms_ = std::make_unique<platform::capture::KmsReader>(std::move(dev));
  return Ok();
}

Result<vnc::FrameChanges> desktopSource::FrameBGRA(vnc::BGRAFrame& frame) {
  if (!seat_) {
    QM_CHECK(EnsureX());
    return x_->FrameBGRA(frame);
  }
  QM_CHECK(EnsureSeat());
  QM_TRY(const auto size, kms_->Size());
  std::vector<uint8_t> pix(size_t(size.first) * size.second * 4);
  QM_TRY(const auto r, FrameBGRAInto(pix));
  frame.Pix = std::move(pix);
  frame.W = r.first;
  frame.H = r.second;
  frame.Stride = 4 * r.first;
  return vnc::FrameChanges{};
}

Result<std::pair<int, int>> desktopSource::FrameBGRAInto(std::span<uint8_t> dst) {
  if (!seat_) {
    QM_CHECK(EnsureX());
    QM_TRY(const auto r, x_->FrameBGRAInto(dst));
    return std::pair<int, int>{r.w, r.h};
  }
  QM_CHECK(EnsureSeat());
  auto read = kms_->ReadInto(dst);
  if (!read) {
    // A device that went (the compositor's restart) is opened again next time.
    kms_.reset();
    return Fail(read.error());
  }
  if (read->cursor) platform::capture::DrawKmsCursor(dst, read->width, read->height, *read->cursor);
  return std::pair<int, int>{read->width, read->height};
}

void desktopSource::Close() {
  if (x_) x_->Close();
  kms_.reset();
}

namespace {

class sectionSlots : public slotProvider {
 public:
  explicit sectionSlots(ipc::ShmServer& s) : s_(s) {}
  Status BeginSlot(uint32_t slot) override { return s_.BeginSlot(slot); }
  Result<std::span<uint8_t>> SlotPixels(uint32_t slot) override { return s_.SlotPixels(slot); }

 private:
  ipc::ShmServer& s_;
};

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a task is doing that may take long: when it began (0: nothing) and
// its name. The loop has one; so has the task that asks the broker.
struct Step {
  std::atomic<int64_t> since{0};
  std::atomic<const char*> what{""};
  void Begin(const char* name) {
    what.store(name);
    since.store(UnixNanos());
  }
  void End() { since.store(0); }
};

// A step of the loop longer than this stops the helper serving: the
// watchdog names it.
constexpr auto kWedged = 5s;

// Reports a step that has run for more than kWedged, once per step, by its
// name: the loop's as "capture wedged: in <step>", the broker task's as a
// slow broker.
void runStuckCaptureWatchdog(std::stop_token stop, Step& loop, Step& broker, const LogFunc& logf) {
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t reported[2] = {0, 0};
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_for(lock, stop, 1s, [] { return false; });
    if (stop.stop_requested()) return;
    Step* steps[2] = {&loop, &broker};
    for (int i = 0; i < 2; ++i) {
      const int64_t started = steps[i]->since.load();
      if (started == 0 || started == reported[i]) continue;
      const auto stuck = std::chrono::nanoseconds(UnixNanos() - started);
      if (stuck <= kWedged) continue;
      reported[i] = started;
      if (!logf) continue;
      if (i == 0) {
        logf(fmt::format("[helpercapture] capture wedged: in {} for {}", steps[i]->what.load(), base::GoDuration(stuck)));
      } else {
        logf(fmt::format("[helpercapture] session broker slow: {} unanswered for {} (frames go on with the last "
                         "desktop)",
                         steps[i]->what.load(), base::GoDuration(stuck)));
      }
    }
  }
}

// Each question of the asking task (its broker calls together) has this
// long, well inside kWedged.
constexpr auto kBrokerLimit = 2000ms;
// How long a frame waits for the broker's answer to its own question; a
// broker slower than that is not waited for at all until it is quick again.
constexpr auto kAnswerWait = 1000ms;

// The input desktop as the session broker names it, asked on a task of its
// own. Each frame asks again and, while the broker answers quickly, waits
// for that answer (a switch shows within two frames, as when the loop asked
// itself); a busy broker is not waited for: the loop goes on with the
// desktop it knows and takes the answer when it comes.
class DesktopAsker {
 public:
  DesktopAsker(OpenFn ask, Step& step, const LogFunc& logf) : ask_(std::move(ask)), step_(step), logf_(logf) {
    task_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~DesktopAsker() { Stop(); }
  void Stop() {
    task_.request_stop();
    cv_.notify_all();
    if (task_.joinable()) task_.join();
  }
  // Asks again; the answer when it comes within kAnswerWait from a broker
  // that is not slow, else the latest desktop named (a handle of its own
  // each time), else why none is known.
  Result<DesktopHandle> Current() {
    std::unique_lock lk(mu_);
    const uint64_t want = ++wanted_;
    cv_.notify_all();
    const bool overrunning = inFlight_ && Clock::now() - *inFlight_ > kAnswerWait;
    if (!slow_ && !overrunning) cv_.wait_for(lk, kAnswerWait, [&] { return done_ >= want; });
    return LatestLocked();
  }
  // Waits for the broker's first answer (a desktop or a refusal, not a
  // time-out), up to `limit` or the end of ctx; false when none came.
  bool AwaitFirst(const base::Context& ctx, std::chrono::nanoseconds limit) {
    const auto until = Clock::now() + limit;
    std::unique_lock lk(mu_);
    while (!answered_ && !ctx.Done() && Clock::now() < until) cv_.wait_for(lk, 50ms);
    return answered_;
  }

 private:
  Result<DesktopHandle> LatestLocked() {
    if (latest_) return std::make_shared<pd::Desktop>(*latest_);
    return Fail(lastError_ ? *lastError_ : Error("session broker: no answer yet"));
  }

  void Loop(std::stop_token st) {
    bool failing = false;
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (wanted_ <= started_) {
        cv_.wait(lk, st, [&] { return wanted_ > started_; });
        continue;
      }
      const uint64_t gen = wanted_;
      started_ = gen;
      const auto t0 = Clock::now();
      inFlight_ = t0;
      lk.unlock();
      step_.Begin("input-desktop");
      auto got = [&] {
        const platform::wts::ScopedCallLimit bounded(kBrokerLimit);  // the question's calls together
        return ask_();
      }();
      step_.End();
      const auto took = Clock::now() - t0;
      if (!got && !failing && logf_) {
        logf_(fmt::format("[helpercapture] input desktop not known from the session broker: {} (asking again; "
                          "frames go on with the last desktop)",
                          got.error()));
      }
      if (got && failing && logf_) logf_("[helpercapture] the session broker answers again");
      failing = !got;
      lk.lock();
      inFlight_.reset();
      done_ = gen;
      slow_ = took > kAnswerWait;
      if (got && *got) {
        latest_ = **got;
        lastError_.reset();
        answered_ = true;
      } else {
        lastError_ = got ? Error("OpenInputDesktop returned zero handle without error") : got.error();
        if (lastError_->message().find("no answer") == std::string::npos) answered_ = true;
      }
      cv_.notify_all();
    }
  }

  OpenFn ask_;
  Step& step_;
  const LogFunc& logf_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t wanted_ = 1, started_ = 0, done_ = 0;  // questions asked, sent on, answered
  std::optional<Clock::time_point> inFlight_;     // when the call under way began
  bool slow_ = false;                             // the last answer took longer than kAnswerWait
  std::optional<pd::Desktop> latest_;
  std::optional<Error> lastError_;
  bool answered_ = false;
  std::jthread task_;  // last: ends before the rest goes
};

// A log line at most once a second, with the count of those held back.
struct Limited {
  int suppressed = 0;
  std::optional<Clock::time_point> last;
  template <typename F>
  void Log(const LogFunc& logf, F line) {
    const auto now = Clock::now();
    if (last && now - *last < 1s) {
      ++suppressed;
      return;
    }
    const auto since = last ? now - *last : Clock::duration::zero();
    if (logf) logf(line(suppressed, base::GoDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(since))));
    suppressed = 0;
    last = now;
  }
};

int64_t Micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

Status Run(const base::Context& ctx, ipc::ShmServer& section, ipc::PipeConn& conn, const LogFunc& logf,
           Queues& queues, Injector& injector, const OpenSeatFn& openSeat) {
  auto log = [&](const std::string& line) {
    if (logf) logf(line);
  };
  if (auto st = AssertNoWindowsOnCurrentThread(); !st) {
    return Fail(Wrapf(st.error(), "startup assertion failed: {}", st.error()));
  }
  // The X capture is made first, as before; only a desktop of the seat's
  // own display does without it.
  auto made = vnc::captureimpl::GDIBGRACapture::New();
  std::optional<Error> xFailed;
  if (!made) xFailed = made.error();
  desktopSource capture(desktopSource::Openers{
      [&made]() -> Result<std::unique_ptr<vnc::captureimpl::GDIBGRACapture>> {
        if (made && *made) return std::move(*made);
        return vnc::captureimpl::GDIBGRACapture::New();
      },
      [&openSeat]() -> Result<std::unique_ptr<platform::capture::KmsDevice>> {
        if (!openSeat) return Fail("kms: no display device opener");
        return openSeat();
      }});

  // The broker is asked off the loop, each call bounded, and the loop's
  // steps are watched by name: nothing the loop waits on stops it serving
  // for longer than the watchdog allows.
  Step loopStep, brokerStep;
  std::jthread watchdog([&](std::stop_token st) { runStuckCaptureWatchdog(st, loopStep, brokerStep, logf); });
  DesktopAsker asker([] { return pd::OpenInputDesktop(0, false, 0xC0000081); }, brokerStep, logf);
  auto stopTasks = [&] {
    asker.Stop();
    watchdog.request_stop();
    if (watchdog.joinable()) watchdog.join();
  };
  const OpenFn open = [&asker] { return asker.Current(); };
  const CloseFn close = [](DesktopHandle& d) { return pd::CloseDesktop(d); };
  const AttachFn attach = [](const DesktopHandle& d) { return pd::SetThreadDesktop(d); };
  // The first desktop is the broker's first answer (30 s at most, as one
  // call had before).
  if (!asker.AwaitFirst(ctx, 30s) && ctx.Done()) {
    stopTasks();
    capture.Close();
    log("[helpercapture] ctx done before the first desktop was known");
    return Ok();
  }
  auto [first, ferr] = PickDesktopForCurrent(nullptr, 0, open, close, attach);
  if (ferr) stopTasks();
  if (ferr && xFailed) return Fail(Wrapf(*xFailed, "init GDI capture: {}", *xFailed));
  if (ferr) {
    capture.Close();
    return Fail(Wrapf(*ferr, "initial desktop attach: {}", *ferr));
  }
  DesktopHandle desk = first.desktop;
  uint32_t cls = first.cls;
  const bool firstSeat = desk && desk->seat_display;
  if (!firstSeat && xFailed) {
    (void)pd::CloseDesktop(desk);
    return Fail(Wrapf(*xFailed, "init GDI capture: {}", *xFailed));
  }
  capture.Select(firstSeat);
  log(fmt::format("[helpercapture] initial desktop attached: state={}", cls));

  const uint64_t cancel_id = ctx.OnCancel([&queues] { queues.Wake(); });

  uint32_t rate = 30;
  auto interval = std::chrono::nanoseconds(33'333'333);
  auto next = Clock::now() + interval;
  uint64_t last_seq = 0;
  vnc::BGRAFrame scratch;
  desktopSource& source = capture;
  sectionSlots slots(section);
  Limited capErrors, pubErrors;
  bool firstFrame = false;
  uint64_t beats = 0;
  auto beatTime = Clock::now();

  auto finish = [&] {
    ctx.RemoveOnCancel(cancel_id);
    stopTasks();
    capture.Close();
    if (desk) (void)pd::CloseDesktop(desk);  // ending anyway
  };

  for (;;) {
    InputMsg in;
    uint32_t f = 0;
    const auto got = queues.Wait(ctx, next, in, f);
    if (ctx.Done()) {
      log(fmt::format("[helpercapture] ctx done, exiting capture loop after {} frames", last_seq));
      finish();
      return Ok();
    }
    if (got == Queues::Got::kRate) {
      if (f == 0 || f > 120 || f == rate) continue;
      interval = std::chrono::nanoseconds(1'000'000'000 / f);
      next = Clock::now() + interval;
      rate = f;
      log(fmt::format("[helpercapture] rate changed to {} fps (interval={})", f, base::GoDuration(interval)));
      continue;
    }
    if (got == Queues::Got::kInput) {
      loopStep.Begin(in.Type == ipc::MsgInputMouseMove     ? "SendInput mouse-move"
                     : in.Type == ipc::MsgInputMouseButton ? "SendInput mouse-button"
                                                           : "SendInput key");
      injector.LogInputMessage(in.Type, in.Payload, logf);
      loopStep.End();
      continue;
    }
    if (Clock::now() < next) continue;
    next += interval;
    if (next < Clock::now()) next = Clock::now() + interval;  // ticks that were missed are dropped

    // One frame, on the input desktop the broker last named.
    loopStep.Begin("the desktop switch");
    auto [picked, perr] = PickDesktopForCurrent(desk, cls, open, close, attach);
    if (perr) {
      log(fmt::format("[helpercapture] desktop poll error (continuing): {}", *perr));
    } else if (picked.changed) {
      desk = picked.desktop;
      cls = picked.cls;
      capture.Select(desk && desk->seat_display);
      log(fmt::format("[helpercapture] desktop transitioned: state={} gen={}{}", cls, capture.DesktopGen(),
                      capture.SeatDisplay() ? " (the seat's display)" : ""));
    }
    loopStep.End();
    const uint64_t seq = last_seq + 1;
    const uint32_t slot = ipc::SlotFor(seq);
    const auto t0 = Clock::now();
    loopStep.Begin("FrameBGRA");
    auto captured = captureIntoSlot(source, slots, slot, scratch, logf);
    loopStep.End();
    const auto t1 = Clock::now();
    if (captured) injector.SetScreenSize((*captured)->W, (*captured)->H);
    if (!captured) {
      capErrors.Log(logf, [&](int n, const std::string& since) {
        return fmt::format("[helpercapture] capture error (continuing): {} (suppressed {} more in last {})",
                           captured.error(), n, since);
      });
      continue;
    }
    loopStep.Begin("the frame's publication");
    auto published = section.Publish(slot, seq, cls, std::nullopt);
    loopStep.End();
    if (auto st = published; !st) {
      pubErrors.Log(logf, [&](int n, const std::string& since) {
        return fmt::format("[helpercapture] shm publish error: {} (suppressed {} more in last {})", st.error(), n,
                           since);
      });
      continue;
    }
    const auto t2 = Clock::now();
    loopStep.Begin("the pipe write");
    auto written = conn.WriteMessage(ipc::MsgFramePublished, ipc::EncodeFramePublished(slot, seq, cls, std::nullopt));
    loopStep.End();
    if (auto st = written; !st) {
      log(fmt::format("[helpercapture] pipe write error (worker disconnected): {}", st.error()));
      finish();
      return Ok();
    }
    const auto t3 = Clock::now();
    if (t3 - t0 >= 500ms) {
      log(fmt::format("[helpercapture] slow iteration: capture={}us shmpub={}us pipewrite={}us total={}us",
                      Micros(t1 - t0), Micros(t2 - t1), Micros(t3 - t2), Micros(t3 - t0)));
    }
    if (!firstFrame) {
      firstFrame = true;
      log(fmt::format("[helpercapture] first frame published: seq={} slot={} state={} gen={}", seq, slot, cls,
                      capture.DesktopGen()));
    }
    ++beats;
    if (t3 - beatTime >= 5s) {
      log(fmt::format("[helpercapture] capture heartbeat: seq={} frames={} state={} gen={} interval={}", seq, beats,
                      cls, capture.DesktopGen(), base::GoDuration(interval)));
      beats = 0;
      beatTime = t3;
    }
    last_seq = seq;
  }
}

}  // namespace qmesh::screenshare::helpercapture
