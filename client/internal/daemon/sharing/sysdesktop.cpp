/*
 * Captures the screen of a named Windows desktop and injects mouse and keyboard input into it.
 * Both operations run on a short-lived thread, because a desktop is attached to a thread: it opens
 * the desktop, attaches itself, reads the display size, and then copies pixels or sends events in
 * order. Events arrive as JSON, are range-checked and narrowed, and are turned into byte records
 * laid out like the Windows INPUT structure. The keys held down are state kept on the platform
 * object, separately for each desktop, so they outlast a single call.
 */
#include "client/internal/daemon/sharing/sysdesktop.h"

#include <cstring>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/json_table.h"
#include "base/strings.h"

namespace qmesh::daemon::sharing {

base::Json ToJson(const SystemCaptureResult& r) {
  base::Json j = base::Json::object();
  j["width"] = r.Width;
  j["height"] = r.Height;
  j["stride"] = r.Stride;
  j["bgra"] = base::Base64Encode(r.BGRA.data(), r.BGRA.size());
  return j;
}

namespace {

// The event as sent: button and keysym are range-checked once every field
// has its type.
struct InputEventWire {
  // 64-bit fields hold values too large for the final types, so the check can report them instead
  // of letting them wrap.
  std::string type;
  int64_t x = 0, y = 0, button = 0;
  bool down = false;
  int64_t keysym = 0;
};

const base::JsonTable<InputEventWire>& inputEventTable() {
  // Built on first use and then shared; C++ makes the initialisation of a local static
  // thread-safe.
  static const auto t =
      base::JsonTable<InputEventWire>("daemon.SystemInputEvent")
          .Str("type", &InputEventWire::type)
          .Int("x", &InputEventWire::x)
          .Int("y", &InputEventWire::y)
          .Int("button", &InputEventWire::button)
          .Bool("down", &InputEventWire::down)
          .Int("keysym", &InputEventWire::keysym)
          .Check([](const InputEventWire& w) -> Status {
            // The range is that of uint8: 255 passes here and 256 is refused. Whether the button
            // means anything is decided later by buttonFlags.
            if (w.button < 0 || w.button > 0xFF)
              return Failf("json: cannot unmarshal number {} into Go struct field SystemInputEvent.button of type uint8",
                           w.button);
            if (w.keysym < 0 || w.keysym > 0xFFFFFFFFLL)
              return Failf(
                  "json: cannot unmarshal number {} into Go struct field SystemInputEvent.keysym of type uint32",
                  w.keysym);
            return Ok();
          });
  return t;
}

}  // namespace

Result<SystemInputEvent> InputEventFromJson(const base::Json& j) {
  QM_TRY(const InputEventWire w, inputEventTable().Read(j));
  // The casts lose nothing, because the table's check has already limited both values to the
  // target ranges.
  return SystemInputEvent{w.type, w.x, w.y, static_cast<uint8_t>(w.button), w.down, static_cast<uint32_t>(w.keysym)};
}

namespace {

// Copies sizeof(T) bytes in the machine's byte order, so the argument's type decides the field's
// width. The offset is not checked: off plus that size must fit in the record.
template <typename T>
void put(InputRecord& r, size_t off, T v) {
  std::memcpy(r.data() + off, &v, sizeof v);
}
template <typename T>
T get(const InputRecord& r, size_t off) {
  T v;
  std::memcpy(&v, r.data() + off, sizeof v);
  return v;
}

}  // namespace

// type u32 @0; the union at 8. Mouse: dx @8, dy @12, data @16, flags @20,
// time @24, extra @32. Keyboard: vk @8, scan @10, flags @12, time @16,
// extra @24.
InputRecord mouseRecord(int32_t dx, int32_t dy, int32_t data, uint32_t flags, uint32_t time, uint64_t extra) {
  // Zero-filled first, so the gaps at 4 and 28, which exist to align the 8-byte extra field, hold
  // zeros.
  InputRecord r{};
  put<uint32_t>(r, 0, kInputMouse);
  put(r, 8, dx);
  put(r, 12, dy);
  put(r, 16, data);
  put(r, 20, flags);
  put(r, 24, time);
  put(r, 32, extra);
  return r;
}

InputRecord keybdRecord(uint16_t vk, uint16_t scan, uint32_t flags, uint32_t time, uint64_t extra) {
  // The keyboard part is shorter than the mouse part of the union; the bytes after it stay zero.
  InputRecord r{};
  put<uint32_t>(r, 0, kInputKeyboard);
  put(r, 8, vk);
  put(r, 10, scan);
  put(r, 12, flags);
  put(r, 16, time);
  put(r, 24, extra);
  return r;
}

// Reads the records back at the offsets used by the two builders. A type other than mouse is read
// as keyboard, and time and extra are not returned.
DecodedInput decodeInputRecord(const InputRecord& r) {
  DecodedInput d;
  d.type = get<uint32_t>(r, 0);
  if (d.type == kInputMouse) {
    d.dx = get<int32_t>(r, 8);
    d.dy = get<int32_t>(r, 12);
    d.mouseData = get<int32_t>(r, 16);
    d.flags = get<uint32_t>(r, 20);
  } else {
    d.vk = get<uint16_t>(r, 8);
    d.scan = get<uint16_t>(r, 10);
    d.flags = get<uint32_t>(r, 12);
  }
  return d;
}

Status validateSystemDesktop(const std::string& name) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // that character.
  if (name.empty() || name.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos) return Fail(ErrInvalidDesktop);
  // The match is exact and case-sensitive, so "default" is refused.
  if (name != "Default" && name != "Winlogon") return Fail(ErrInvalidDesktop);
  return Ok();
}

std::optional<uint16_t> keysymToVK(uint32_t keysym) {
  const auto& table = vnc::KeysymVKTable();
  auto it = table.find(keysym);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<platform::input::KEYBDINPUT> HeldKeys::Key(const std::string& desktop, uint32_t keysym, bool down) {
  std::lock_guard lk(mu_);
  // Indexing creates an empty key state the first time a desktop is named. States are separate, so
  // a key held on one desktop does not affect the other; the lock covers both the lookup and the
  // change.
  return byDesktop_[desktop].Key(keysym, down);
}

// Gives the event flags and the mouse data, in that order. Buttons 3 and 4 are the wheel: a press
// is one notch of 120 up or down, and a release gives nothing, since a wheel has no release event.
std::optional<std::pair<uint32_t, int32_t>> buttonFlags(uint8_t button, bool down) {
  switch (button) {
    case 0: return std::pair<uint32_t, int32_t>{down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP, 0};
    case 1: return std::pair<uint32_t, int32_t>{down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP, 0};
    case 2: return std::pair<uint32_t, int32_t>{down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP, 0};
    case 3:
      if (down) return std::pair<uint32_t, int32_t>{MOUSEEVENTF_WHEEL, 120};
      return std::nullopt;
    case 4:
      if (down) return std::pair<uint32_t, int32_t>{MOUSEEVENTF_WHEEL, -120};
      return std::nullopt;
    default: return std::nullopt;
  }
}

int32_t absoluteCoord(int64_t pos, int size) {
  // size must be above zero, as the next line divides by it; systemInjectInputLocked checks this
  // first. On a 1920 wide display, 960 gives 960 * 65535 / 1920 = 32767, and a position beyond the
  // edge is cut to 1920 and gives 65535.
  pos = std::clamp<int64_t>(pos, 0, size);
  return static_cast<int32_t>(pos * 65535 / size);
}

namespace {

// Owns the open session, so it must live as long as the capture or injection that uses it.
struct OpenedDesktop {
  std::unique_ptr<DesktopSession> session;
  int width = 0;
  int height = 0;
};

// The first three steps of both operations: open the desktop, move this
// thread to it, read the display size.
Result<OpenedDesktop> openForThisThread(DesktopPlatform& p, const std::string& desktop) {
  if (!p.Supported()) return Fail(ErrSystemHelperUnsupported);
  auto d = p.OpenDesktop(desktop, kDesktopAccess);
  if (!d) {
    // Passed on unwrapped, so the caller gets the same plain error as from the Supported() check;
    // other failures gain the name of the call and the desktop.
    if (d.error().SameAs(ErrSystemHelperUnsupported)) return Fail(d.error());
    return Fail(Wrapf(d.error(), "OpenDesktopW({}): {}", base::GoQuote(desktop), d.error()));
  }
  // Changes the desktop of the calling thread, which is why the public functions go through
  // onOwnThread.
  if (auto st = (*d)->SetThreadDesktop(); !st)
    return Fail(Wrapf(st.error(), "SetThreadDesktop({}): {}", base::GoQuote(desktop), st.error()));
  auto size = (*d)->PrimaryDisplaySize();
  if (!size) return Fail(Wrapf(size.error(), "GetSystemMetrics: {}", size.error()));
  return OpenedDesktop{std::move(*d), size->first, size->second};
}

}  // namespace

Result<SystemCaptureResult> systemCaptureLocked(DesktopPlatform& p, const std::string& desktop) {
  QM_TRY(auto d, openForThisThread(p, desktop));
  const int w = d.width, h = d.height;
  if (w <= 0 || h <= 0) return Failf("zero-size display ({}x{})", w, h);
  QM_TRY(auto pixels, d.session->CopyScreen(w, h));
  // Four bytes per pixel, so a 1920 wide screen has a stride of 7680. The int64 factor makes the
  // product 64-bit.
  return SystemCaptureResult{w, h, int64_t{4} * w, std::move(pixels)};
}

Status systemInjectInputLocked(DesktopPlatform& p, const std::string& desktop,
                               const std::vector<SystemInputEvent>& events) {
  QM_TRY(auto d, openForThisThread(p, desktop));
  auto& session = *d.session;
  const int w = d.width, h = d.height;
  // Events are sent one by one in order. The first failed send ends the batch, but the events
  // before it have already taken effect. Unknown event types are skipped.
  for (const auto& e : events) {
    if (e.Type == "mouse-move") {
      // A move can't be scaled without a display size, so it is dropped, while clicks and keys in
      // the same batch still go through.
      if (w <= 0 || h <= 0) continue;
      auto rec = mouseRecord(absoluteCoord(e.X, w), absoluteCoord(e.Y, h), 0, MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                             0, 0);
      if (auto st = session.SendInput(rec); !st) return Fail(Wrapf(st.error(), "SendInput(mouse): {}", st.error()));
    } else if (e.Type == "mouse-button") {
      auto f = buttonFlags(e.Button, e.Down);
      if (!f) continue;
      // The pair holds flags first and data second, while mouseRecord takes data first. Without
      // the move flag the zero coordinates leave the pointer where the last move put it.
      if (auto st = session.SendInput(mouseRecord(0, 0, f->second, f->first, 0, 0)); !st)
        return Fail(Wrapf(st.error(), "SendInput(mouse): {}", st.error()));
    } else if (e.Type == "key") {
      // The held-key state may be updated even if the send below fails. No key input back means
      // there is nothing to send for this event.
      auto ki = p.keys.Key(desktop, e.Keysym, e.Down);
      if (!ki) continue;
      if (auto st = session.SendInput(keybdRecord(ki->wVk, ki->wScan, ki->dwFlags, 0, 0)); !st)
        return Fail(Wrapf(st.error(), "SendInput(kbd): {}", st.error()));
    }
  }
  return Ok();
}

namespace {

// Runs `fn` on a new thread that ends with it and waits for the result: the
// caller's thread never changes its desktop.
template <typename R>
R onOwnThread(std::function<R()> fn) {
  // A packaged task also carries an exception from fn over to get(), where it is thrown on the
  // caller's thread.
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  std::jthread t(std::move(task));
  // Joined before the result is handed back, so the thread and its desktop attachment are gone
  // when the caller goes on.
  t.join();
  return result.get();
}

}  // namespace

Result<SystemCaptureResult> systemCapture(const std::shared_ptr<DesktopPlatform>& p, const std::string& desktop) {
  if (!p) return Fail(ErrSystemHelperUnsupported);
  return onOwnThread<Result<SystemCaptureResult>>([p, desktop] { return systemCaptureLocked(*p, desktop); });
}

Status systemInjectInput(const std::shared_ptr<DesktopPlatform>& p, const std::string& desktop,
                         const std::vector<SystemInputEvent>& events) {
  // Checked before a thread is started or a desktop opened, so a batch over the limit injects none
  // of its events.
  if (events.size() > kMaxInputEvents) return Fail(ErrTooManyInputEvents);
  if (!p) return Fail(ErrSystemHelperUnsupported);
  // events can be captured by reference because onOwnThread does not return until the thread has
  // finished.
  return onOwnThread<Status>([p, desktop, &events] { return systemInjectInputLocked(*p, desktop, events); });
}

}  // namespace qmesh::daemon::sharing
