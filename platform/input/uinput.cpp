/*
 * Turns Windows keyboard and mouse records into Linux evdev events and writes them to two virtual
 * uinput devices, a keyboard and an absolute pointer. Send handles the records under one mutex: it
 * creates the devices at the first permitted one, has the encoder build a batch and writes that to
 * the device the batch names. The encoder remembers by evdev code what is down, which filters
 * stray releases, decides what may still be let go without permission, and tells the destructor
 * what to release. The screen size read at creation sets both the pointer's axis range and the
 * encoder's scaling.
 */
#include "platform/input/uinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <map>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace qmesh::platform::input {

namespace {

// Readers of an evdev device take the events up to this one as a single report, so a batch without
// it at the end would stay pending.
EvdevEvent Syn() { return {EV_SYN, SYN_REPORT, 0}; }

// Virtual keys whose extended flag picks the navigation key over the keypad's.
struct VKPair {
  // Enter runs the other way round: there the extended flag picks the keypad's key.
  uint16_t plain, extended;
};
const std::map<uint16_t, VKPair>& VKTable() {
  // Built at the first call and never freed, so lookups still work while statics are being
  // destroyed at exit.
  static const auto* t = [] {
    auto* m = new std::map<uint16_t, VKPair>;
    auto both = [&](uint16_t vk, uint16_t code) { (*m)[vk] = {code, code}; };
    const char* qwerty = "QWERTYUIOP";
    const char* asdf = "ASDFGHJKL";
    const char* zxcv = "ZXCVBNM";
    // Letter virtual keys are the uppercase ASCII codes, while evdev numbers keys along the
    // keyboard rows. The strings therefore follow the rows: 'E' is at index 2, and KEY_Q + 2 is
    // KEY_E.
    for (int i = 0; qwerty[i]; ++i) both(uint16_t(qwerty[i]), uint16_t(KEY_Q + i));
    for (int i = 0; asdf[i]; ++i) both(uint16_t(asdf[i]), uint16_t(KEY_A + i));
    for (int i = 0; zxcv[i]; ++i) both(uint16_t(zxcv[i]), uint16_t(KEY_Z + i));
    for (int i = 1; i <= 9; ++i) both(uint16_t('0' + i), uint16_t(KEY_1 + i - 1));
    // evdev puts 0 after 9, as on the keyboard, so it cannot join the loop that starts at KEY_1.
    both('0', KEY_0);
    both(0x20, KEY_SPACE);
    both(0x09, KEY_TAB);
    both(0x08, KEY_BACKSPACE);
    both(0x1B, KEY_ESC);
    both(0xA0, KEY_LEFTSHIFT);
    both(0xA1, KEY_RIGHTSHIFT);
    both(0xA2, KEY_LEFTCTRL);
    both(0xA3, KEY_RIGHTCTRL);
    both(0xA4, KEY_LEFTALT);
    both(0xA5, KEY_RIGHTALT);
    both(0x5B, KEY_LEFTMETA);
    both(0x5C, KEY_RIGHTMETA);
    both(0x5D, KEY_COMPOSE);
    both(0x14, KEY_CAPSLOCK);
    both(0x90, KEY_NUMLOCK);
    both(0x91, KEY_SCROLLLOCK);
    both(0x13, KEY_PAUSE);
    both(0x2C, KEY_SYSRQ);
    (*m)[0x0D] = {KEY_ENTER, KEY_KPENTER};
    (*m)[0x2E] = {KEY_KPDOT, KEY_DELETE};
    (*m)[0x2D] = {KEY_KP0, KEY_INSERT};
    (*m)[0x24] = {KEY_KP7, KEY_HOME};
    (*m)[0x23] = {KEY_KP1, KEY_END};
    (*m)[0x21] = {KEY_KP9, KEY_PAGEUP};
    (*m)[0x22] = {KEY_KP3, KEY_PAGEDOWN};
    (*m)[0x25] = {KEY_KP4, KEY_LEFT};
    (*m)[0x26] = {KEY_KP8, KEY_UP};
    (*m)[0x27] = {KEY_KP6, KEY_RIGHT};
    (*m)[0x28] = {KEY_KP2, KEY_DOWN};
    // Keypad codes are not consecutive in evdev (7, 8 and 9 come first), hence a list instead of
    // an offset.
    const uint16_t pad[10] = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                              KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
    for (int i = 0; i < 10; ++i) both(uint16_t(0x60 + i), pad[i]);
    both(0x6A, KEY_KPASTERISK);
    both(0x6B, KEY_KPPLUS);
    both(0x6C, KEY_KPCOMMA);
    both(0x6D, KEY_KPMINUS);
    both(0x6E, KEY_KPDOT);
    both(0x6F, KEY_KPSLASH);
    const uint16_t fkeys[24] = {KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,
                                KEY_F9,  KEY_F10, KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16,
                                KEY_F17, KEY_F18, KEY_F19, KEY_F20, KEY_F21, KEY_F22, KEY_F23, KEY_F24};
    for (int i = 0; i < 24; ++i) both(uint16_t(0x70 + i), fkeys[i]);
    return m;
  }();
  return *t;
}

// The US layout's characters: each row's unshifted and shifted keys.
const std::map<uint16_t, TypedChar>& CharTable() {
  static const auto* t = [] {
    auto* m = new std::map<uint16_t, TypedChar>;
    // Index i means the same physical key in all three members, so they must keep equal lengths;
    // the fill loop below checks only codes. 'a' and 'A' both end up as KEY_A, without and with
    // Shift.
    struct Row {
      const char* plain;
      const char* shifted;
      std::vector<uint16_t> codes;
    };
    const Row rows[] = {
        {"`1234567890-=", "~!@#$%^&*()_+",
         {KEY_GRAVE, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, KEY_MINUS, KEY_EQUAL}},
        {"qwertyuiop[]\\", "QWERTYUIOP{}|",
         {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE, KEY_RIGHTBRACE,
          KEY_BACKSLASH}},
        {"asdfghjkl;'", "ASDFGHJKL:\"",
         {KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON, KEY_APOSTROPHE}},
        {"zxcvbnm,./", "ZXCVBNM<>?", {KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M, KEY_COMMA, KEY_DOT, KEY_SLASH}},
    };
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.codes.size(); ++i) {
        (*m)[uint16_t(r.plain[i])] = {r.codes[i], false};
        (*m)[uint16_t(r.shifted[i])] = {r.codes[i], true};
      }
    }
    (*m)[' '] = {KEY_SPACE, false};
    (*m)['\t'] = {KEY_TAB, false};
    (*m)['\r'] = {KEY_ENTER, false};
    (*m)['\n'] = {KEY_ENTER, false};
    return m;
  }();
  return *t;
}

bool IsShiftCode(uint16_t c) { return c == KEY_LEFTSHIFT || c == KEY_RIGHTSHIFT; }

}  // namespace

// Returns 0 for a virtual key the table lacks. That is evdev's reserved code, no real key, so
// callers use it as "nothing to send".
uint16_t EvdevKeyOfVK(uint16_t vk, bool ext) {
  const auto& t = VKTable();
  auto it = t.find(vk);
  if (it == t.end()) return 0;
  return ext ? it->second.extended : it->second.plain;
}

// The codes name key positions, so the intended character appears only where the receiving side
// applies a US layout.
TypedChar EvdevKeyOfChar(uint16_t ch) {
  const auto& t = CharTable();
  auto it = t.find(ch);
  return it == t.end() ? TypedChar{} : it->second;
}

std::optional<EvdevBatch> EvdevEncoder::Key(const KEYBDINPUT& ki) {
  const bool up = (ki.dwFlags & KEYEVENTF_KEYUP) != 0;
  uint16_t code = 0;
  // Stays empty for virtual-key records, which leave Shift as it is; just typed characters ask for
  // a particular Shift state.
  std::optional<bool> wantShift;
  if (ki.dwFlags & KEYEVENTF_UNICODE) {
    const auto tc = EvdevKeyOfChar(ki.wScan);
    code = tc.code;
    wantShift = tc.shift;
  } else {
    code = EvdevKeyOfVK(ki.wVk, (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
  }
  if (code == 0) return std::nullopt;
  EvdevBatch b{UinputTarget::kKeyboard, {}};
  if (up) {
    // A release goes out only for a code that is down. The set holds codes and not characters, so
    // the release of 'A' also ends a press that came as 'a' or as virtual key 0x41.
    if (!keys_.erase(code)) return std::nullopt;
    b.events = {{EV_KEY, code, 0}, Syn()};
    return b;
  }
  // A character typed with the Shift it needs: the held Shift keys are let
  // go of (or Shift pressed) around it, and the held state comes back.
  std::vector<uint16_t> heldShifts;
  for (uint16_t k : keys_)
    if (IsShiftCode(k)) heldShifts.push_back(k);
  const bool shiftHeld = !heldShifts.empty();
  std::vector<EvdevEvent> before, after;
  // 'A' with no Shift held becomes Shift down, report, KEY_A down, report, Shift up, report. This
  // brief Shift is not entered in keys_, since it is up again when the batch ends.
  if (wantShift && *wantShift && !shiftHeld) {
    before.push_back({EV_KEY, KEY_LEFTSHIFT, 1});
    after.push_back({EV_KEY, KEY_LEFTSHIFT, 0});
  } else if (wantShift && !*wantShift && shiftHeld) {
    // For 'a' with both Shifts held, both go up before the key and down after it. keys_ keeps them
    // throughout, so their own later releases still pass.
    for (uint16_t k : heldShifts) {
      before.push_back({EV_KEY, k, 0});
      after.push_back({EV_KEY, k, 1});
    }
  }
  if (keys_.count(code) && before.empty()) return std::nullopt;  // already down: the device repeats nothing
  for (const auto& e : before) b.events.push_back(e);
  // Shift gets a report of its own, so it has taken effect before the key arrives.
  if (!before.empty()) b.events.push_back(Syn());
  b.events.push_back({EV_KEY, code, 1});
  b.events.push_back(Syn());
  for (const auto& e : after) b.events.push_back(e);
  if (!after.empty()) b.events.push_back(Syn());
  keys_.insert(code);
  return b;
}

std::optional<EvdevBatch> EvdevEncoder::Mouse(const MOUSEINPUT& mi) {
  EvdevBatch b{UinputTarget::kPointer, {}};
  if (mi.dwFlags & MOUSEEVENTF_MOVE) {
    // A relative move, or any move while the screen size is unknown, refuses the whole record,
    // including buttons or wheel it carries.
    if (!(mi.dwFlags & MOUSEEVENTF_ABSOLUTE) || w_ <= 0 || h_ <= 0) return std::nullopt;
    // Back from the 0..65535 scale to pixels, rounded, so a pixel
    // position survives the round trip.
    auto px = [](int32_t v, int size) {
      const int64_t c = std::clamp<int64_t>(v, 0, 65535);
      // On a width of 1920, pixel 100 arrives as 3413, and (3413 * 1920 + 32767) / 65535 gives 100
      // again. The full value 65535 would give 1920, one past the edge, so it is cut to 1919.
      return int32_t(std::min<int64_t>((c * size + 32767) / 65535, size - 1));
    };
    b.events.push_back({EV_ABS, ABS_X, px(mi.dx, w_)});
    b.events.push_back({EV_ABS, ABS_Y, px(mi.dy, h_)});
  }
  const std::pair<uint32_t, std::pair<uint16_t, bool>> buttons[] = {
      {MOUSEEVENTF_LEFTDOWN, {BTN_LEFT, true}},     {MOUSEEVENTF_LEFTUP, {BTN_LEFT, false}},
      {MOUSEEVENTF_RIGHTDOWN, {BTN_RIGHT, true}},   {MOUSEEVENTF_RIGHTUP, {BTN_RIGHT, false}},
      {MOUSEEVENTF_MIDDLEDOWN, {BTN_MIDDLE, true}}, {MOUSEEVENTF_MIDDLEUP, {BTN_MIDDLE, false}},
  };
  for (const auto& [flag, btn] : buttons) {
    if (!(mi.dwFlags & flag)) continue;
    const auto [code, down] = btn;
    if (down) {
      // A second press of a held button, like a release of one that is up, skips just that button;
      // the rest of the record goes on.
      if (!buttons_.insert(code).second) continue;
    } else if (!buttons_.erase(code)) {
      continue;
    }
    b.events.push_back({EV_KEY, code, down ? 1 : 0});
  }
  if (mi.dwFlags & (MOUSEEVENTF_WHEEL | MOUSEEVENTF_HWHEEL)) {
    // mouseData is unsigned but carries a signed amount: 0xFFFFFF88 is -120, one notch down or
    // left.
    const int32_t delta = int32_t(mi.mouseData);
    const bool h = (mi.dwFlags & MOUSEEVENTF_HWHEEL) != 0;
    // 120 to a notch on both sides; up and right are positive on both.
    if (delta != 0) {
      // A delta of -240 sends -2 notches and -240 in high resolution. A part of a notch, such as
      // 40, has no whole-notch value and goes out in high resolution only.
      if (delta % 120 == 0) b.events.push_back({EV_REL, uint16_t(h ? REL_HWHEEL : REL_WHEEL), delta / 120});
      b.events.push_back({EV_REL, uint16_t(h ? REL_HWHEEL_HI_RES : REL_WHEEL_HI_RES), delta});
    }
  }
  // Everything in the record may have been filtered out, and a lone report marker would say
  // nothing.
  if (b.events.empty()) return std::nullopt;
  b.events.push_back(Syn());
  return b;
}

std::optional<EvdevBatch> EvdevEncoder::Encode(const INPUT& rec) {
  if (rec.type == INPUT_KEYBOARD) return Key(rec.ki);
  if (rec.type == INPUT_MOUSE) return Mouse(rec.mi);
  return std::nullopt;
}

// Tells whether a record does nothing but let go of things that are down, without changing the
// held state. Send relies on it when input is not permitted, so a record that does more must not
// pass.
bool EvdevEncoder::IsRelease(const INPUT& rec) const {
  if (rec.type == INPUT_KEYBOARD) {
    if (!(rec.ki.dwFlags & KEYEVENTF_KEYUP)) return false;
    const uint16_t code = (rec.ki.dwFlags & KEYEVENTF_UNICODE)
                              ? EvdevKeyOfChar(rec.ki.wScan).code
                              : EvdevKeyOfVK(rec.ki.wVk, (rec.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
    return code != 0 && keys_.count(code);
  }
  if (rec.type == INPUT_MOUSE) {
    const uint32_t f = rec.mi.dwFlags;
    const uint32_t ups = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_RIGHTUP | MOUSEEVENTF_MIDDLEUP;
    // A release combined with a move or wheel is refused. Without the zero test, an empty record
    // would pass the checks below, as none of them would apply.
    if ((f & ~ups) != 0 || f == 0) return false;
    return (!(f & MOUSEEVENTF_LEFTUP) || buttons_.count(BTN_LEFT)) &&
           (!(f & MOUSEEVENTF_RIGHTUP) || buttons_.count(BTN_RIGHT)) &&
           (!(f & MOUSEEVENTF_MIDDLEUP) || buttons_.count(BTN_MIDDLE));
  }
  return false;
}

// Gives at most one batch per device, since each has its own descriptor, and forgets the held
// state; a second call returns nothing.
std::vector<EvdevBatch> EvdevEncoder::ReleaseAll() {
  std::vector<EvdevBatch> out;
  if (!keys_.empty()) {
    EvdevBatch b{UinputTarget::kKeyboard, {}};
    for (uint16_t k : keys_) b.events.push_back({EV_KEY, k, 0});
    b.events.push_back(Syn());
    out.push_back(std::move(b));
    keys_.clear();
  }
  if (!buttons_.empty()) {
    EvdevBatch b{UinputTarget::kPointer, {}};
    for (uint16_t k : buttons_) b.events.push_back({EV_KEY, k, 0});
    b.events.push_back(Syn());
    out.push_back(std::move(b));
    buttons_.clear();
  }
  return out;
}

// ---- the devices ----

namespace {

// Reads errno when called, so it must come right after the failure it describes.
Error Errno(std::string_view what) { return Error(fmt::format("uinput: {}: {}", what, std::strerror(errno))); }

// For requests that take a plain number; those that take a structure call ioctl directly with its
// address.
int Ctl(int fd, unsigned long req, unsigned long arg) { return ::ioctl(fd, req, arg); }

// Owns one uinput descriptor and the virtual device behind it. Make hands out only a fully created
// device; on an earlier failure the destructor closes the descriptor.
class device {
 public:
  ~device() {
    if (fd_ >= 0) {
      (void)::ioctl(fd_, UI_DEV_DESTROY);
      ::close(fd_);
    }
  }
  static Result<std::unique_ptr<device>> Make(const std::string& path, const std::string& name, bool pointer, int w,
                                              int h) {
    auto d = std::unique_ptr<device>(new device);
    d->fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (d->fd_ < 0) return Fail(Errno(fmt::format("open {}", path)));
    const int fd = d->fd_;
    // Capabilities have to be declared before UI_DEV_CREATE. Once one request fails, ok keeps the
    // later ones from running, so errno still belongs to the failure when it is reported below.
    bool ok = Ctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && Ctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    if (pointer) {
      ok = ok && Ctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && Ctl(fd, UI_SET_EVBIT, EV_REL) == 0;
      for (unsigned long b : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) ok = ok && Ctl(fd, UI_SET_KEYBIT, b) == 0;
      for (unsigned long r : {REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES})
        ok = ok && Ctl(fd, UI_SET_RELBIT, r) == 0;
      ok = ok && Ctl(fd, UI_SET_ABSBIT, ABS_X) == 0 && Ctl(fd, UI_SET_ABSBIT, ABS_Y) == 0;
      for (auto [axis, size] : {std::pair{ABS_X, w}, std::pair{ABS_Y, h}}) {
        uinput_abs_setup abs{};
        abs.code = uint16_t(axis);
        abs.absinfo.minimum = 0;
        // A width of 1920 gives the range 0..1919, the same pixels the encoder produces. An
        // unknown size of 0 would give -1, so the range is kept at 0..1.
        abs.absinfo.maximum = std::max(size - 1, 1);
        ok = ok && ::ioctl(fd, UI_ABS_SETUP, &abs) == 0;
      }
    } else {
      // The kernel drops events for undeclared keys. The codes in both tables lie within this
      // range, and a new one above KEY_F24 needs a wider loop.
      for (unsigned long k = KEY_ESC; k <= KEY_F24; ++k) ok = ok && Ctl(fd, UI_SET_KEYBIT, k) == 0;
    }
    if (!ok) return Fail(Errno("setting up the device"));
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = pointer ? 0x2 : 0x1;
    const std::string full = name + (pointer ? " pointer" : " keyboard");
    // The name field has a fixed size; a longer name is cut and still terminated.
    std::snprintf(setup.name, sizeof setup.name, "%s", full.c_str());
    if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) return Fail(Errno("UI_DEV_SETUP"));
    if (::ioctl(fd, UI_DEV_CREATE) != 0) return Fail(Errno("UI_DEV_CREATE"));
    return d;
  }
  // The event node the kernel made for the device ("/dev/input/event7").
  std::string Node() const {
    // The kernel gives the name of the input device, and the event node is an entry in its sysfs
    // directory. Any failure returns an empty string, which makes Ensure skip its wait.
    char sys[64] = {};
    if (::ioctl(fd_, UI_GET_SYSNAME(sizeof sys - 1), sys) < 0) return "";
    const std::string dir = fmt::format("/sys/devices/virtual/input/{}", sys);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return "";
    std::string node;
    while (dirent* e = ::readdir(d))
      if (std::string_view(e->d_name).starts_with("event")) node = fmt::format("/dev/input/{}", e->d_name);
    ::closedir(d);
    return node;
  }
  Status Write(const std::vector<EvdevEvent>& events) {
    std::vector<input_event> raw(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      raw[i] = input_event{};
      raw[i].type = events[i].type;
      raw[i].code = events[i].code;
      raw[i].value = events[i].value;
    }
    const size_t n = raw.size() * sizeof(input_event);
    // The batch goes out in one write. Timestamps stay zero, as the kernel stamps events itself.
    const ssize_t w = ::write(fd_, raw.data(), n);
    if (w < 0) return Fail(Errno("write"));
    if (size_t(w) != n) return Failf("uinput: short write ({} of {} bytes)", w, n);
    return Ok();
  }

 private:
  device() = default;
  int fd_ = -1;
};

}  // namespace

// mu guards the other members; Ensure and Write take no lock and expect the caller to hold it.
struct UinputInjector::Impl {
  Options opts;
  std::mutex mu;
  std::unique_ptr<EvdevEncoder> enc;
  std::unique_ptr<device> keyboard, pointer;

  Status Ensure() {
    if (keyboard && pointer) return Ok();
    // Without a screenSize callback the size stays 0 by 0, and the encoder then refuses moves
    // while buttons and wheel still work.
    std::pair<int, int> size{0, 0};
    if (opts.screenSize) {
      QM_TRY(size, opts.screenSize());
    }
    // Both devices are made before either is stored. If the pointer fails, the new keyboard is
    // destroyed with k and the next call starts afresh.
    QM_TRY(auto k, device::Make(opts.path, opts.name, false, size.first, size.second));
    QM_TRY(auto p, device::Make(opts.path, opts.name, true, size.first, size.second));
    keyboard = std::move(k);
    pointer = std::move(p);
    // A new device is the compositor's only once it has opened it; what
    // comes before is lost, the first key with it.
    for (const auto* dev : {keyboard.get(), pointer.get()}) {
      const std::string node = dev->Node();
      if (node.empty() || !opts.openedElsewhere) continue;
      // Each device gets its own takeWait, so the call can take twice that, with mu held. Running
      // out of time is no error: sending goes ahead.
      const auto until = std::chrono::steady_clock::now() + opts.takeWait;
      while (!opts.openedElsewhere(node) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    enc = std::make_unique<EvdevEncoder>(size.first, size.second);
    return Ok();
  }
  Status Write(const EvdevBatch& b) {
    return (b.target == UinputTarget::kKeyboard ? keyboard : pointer)->Write(b.events);
  }
};

// Looks through the open descriptors of the other processes for the device behind the node.
// Processes whose descriptors may not be listed are passed over, so false can also mean that the
// opener was not visible.
bool NodeOpenedByAnother(const std::string& node) {
  struct stat want{};
  if (::stat(node.c_str(), &want) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (!found) {
    dirent* p = ::readdir(proc);
    if (!p) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
    // logind opens every keyboard to watch its power and sleep keys; that
    // is not the compositor taking the device.
    std::string comm;
    if (FILE* c = std::fopen(fmt::format("/proc/{}/comm", p->d_name).c_str(), "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, c)) comm = buf;
      std::fclose(c);
    }
    // The kernel ends comm with a newline and fgets keeps it. If the name cannot be read, comm is
    // empty and the process is examined like any other.
    if (comm == "systemd-logind\n") continue;
    const std::string fds = fmt::format("/proc/{}/fd", p->d_name);
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      struct stat st{};
      if (e->d_name[0] == '.' || ::stat(fmt::format("{}/{}", fds, e->d_name).c_str(), &st) != 0) continue;
      // stat follows the descriptor's link, and comparing device numbers finds the node whatever
      // path it was opened by. The number means something only for device files, hence the type
      // test.
      if (S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) {
        found = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return found;
}

UinputInjector::UinputInjector(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

// Releases what is still held while the devices exist, so no key stays stuck; write errors no
// longer matter here.
UinputInjector::~UinputInjector() {
  std::lock_guard lock(impl_->mu);
  if (impl_->enc && impl_->keyboard && impl_->pointer)
    for (const auto& b : impl_->enc->ReleaseAll()) (void)impl_->Write(b);
}

bool UinputInjector::DevicesExist() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keyboard != nullptr;
}

// Returns how many records led to a write, which can be fewer than were passed. An error ends the
// call, but the records before it have already been written.
Result<uint32_t> UinputInjector::Send(std::span<const INPUT> records) {
  std::lock_guard lock(impl_->mu);
  uint32_t sent = 0;
  for (const auto& rec : records) {
    // Asked anew for each record, so a permission withdrawn midway takes effect at the next one.
    // No callback means permitted.
    const bool allowed = !impl_->opts.allowed || impl_->opts.allowed();
    if (!allowed) {
      // Only letting go of what the devices hold gets through.
      if (!impl_->enc || !impl_->enc->IsRelease(rec)) continue;
    } else {
      QM_CHECK(impl_->Ensure());
    }
    auto batch = impl_->enc->Encode(rec);
    if (!batch) continue;
    QM_CHECK(impl_->Write(*batch));
    ++sent;
  }
  return sent;
}

}  // namespace qmesh::platform::input
