// XTest injection of Windows input records. Keys are turned into keysyms and
// those into keycodes of the display's keymap: Shift is pressed or released
// around a press whose keysym needs the other level, and a keysym the keymap
// lacks is bound to a spare keycode for a moment and then restored.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xconnect.h"
#include "platform/input/input.h"

namespace qmesh::platform::input {

namespace {

using Clock = std::chrono::steady_clock;
// How long a spare keycode keeps its keysym after the release: a client
// reads the event with the keymap as it is when it reads it, and a busy one
// can be late.
constexpr auto kHoldAfterRelease = std::chrono::seconds(2);

constexpr uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2;

uint32_t VkKeysym(uint16_t vk, bool ext, bool shift) {
  if (vk >= 0x41 && vk <= 0x5A) return shift ? vk : vk + 0x20;
  if (vk >= 0x30 && vk <= 0x39) return vk;
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);
  if (vk >= 0x6A && vk <= 0x6F) return 0xffaa + (vk - 0x6A);
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);
  switch (vk) {
    case 0x08: return 0xff08;
    case 0x09: return 0xff09;
    case 0x0C: return 0xff0b;
    case 0x0D: return ext ? 0xff8d : 0xff0d;
    case 0x10: return kShiftL;
    case 0x11: return 0xffe3;
    case 0x12: return 0xffe9;
    case 0x13: return 0xff13;
    case 0x14: return 0xffe5;
    case 0x1B: return 0xff1b;
    case 0x20: return 0x20;
    case 0x21: return ext ? 0xff55 : 0xff9a;
    case 0x22: return ext ? 0xff56 : 0xff9b;
    case 0x23: return ext ? 0xff57 : 0xff9c;
    case 0x24: return ext ? 0xff50 : 0xff95;
    case 0x25: return ext ? 0xff51 : 0xff96;
    case 0x26: return ext ? 0xff52 : 0xff97;
    case 0x27: return ext ? 0xff53 : 0xff98;
    case 0x28: return ext ? 0xff54 : 0xff99;
    case 0x2C: return 0xff61;
    case 0x2D: return ext ? 0xff63 : 0xff9e;
    case 0x2E: return ext ? 0xffff : 0xff9f;
    case 0x5B: return 0xffeb;
    case 0x5C: return 0xffec;
    case 0x5D: return 0xff67;
    case 0x90: return 0xff7f;
    case 0x91: return 0xff14;
    case 0xA0: return kShiftL;
    case 0xA1: return kShiftR;
    case 0xA2: return 0xffe3;
    case 0xA3: return 0xffe4;
    case 0xA4: return 0xffe9;
    case 0xA5: return 0xffea;
    default: return 0;
  }
}

uint32_t UnicodeKeysym(uint16_t cp) {
  if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  if (cp >= 0x20a0 && cp <= 0x20ac) return cp;  // the currency keysyms equal their code points
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;
  return 0x01000000u | cp;
}

struct Display {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  uint8_t minKc = 8, maxKc = 255;
  int perKc = 0;
  std::vector<xcb_keysym_t> map;  // (maxKc-minKc+1) * perKc
  std::vector<uint8_t> spare;     // keycodes with no symbols at all
  struct Bound {
    uint32_t keysym;
    bool down;
    Clock::time_point releasedAt;
  };
  std::map<uint8_t, Bound> bound;
  std::map<uint32_t, uint8_t> pressed;  // record identity -> keycode
  std::set<uint8_t> shiftHeld;          // Shift keycodes our records hold down
  uint8_t shiftKc = 0;

  ~Display() {
    if (c == nullptr) return;
    RestoreBound(true);
    xcb_disconnect(c);
  }

  xcb_keysym_t Sym(uint8_t kc, int col) const {
    if (kc < minKc || kc > maxKc || col >= perKc) return 0;
    return map[size_t(kc - minKc) * perKc + col];
  }

  bool LoadMap() {
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, minKc, uint8_t(maxKc - minKc + 1)), nullptr);
    if (r == nullptr) return false;
    perKc = r->keysyms_per_keycode;
    xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
    map.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
    free(r);
    return true;
  }

  void SetMapping(uint8_t kc, xcb_keysym_t sym) {
    std::vector<xcb_keysym_t> syms(perKc, sym);
    if (sym == 0) std::fill(syms.begin(), syms.end(), 0);
    xcb_change_keyboard_mapping(c, 1, kc, uint8_t(perKc), syms.data());
    for (int i = 0; i < perKc; i++) map[size_t(kc - minKc) * perKc + i] = syms[i];
  }

  // Spare keycodes go back to no symbols a while after their release, so
  // clients have read the event with the binding still in place.
  void RestoreBound(bool all) {
    const auto now = Clock::now();
    for (auto it = bound.begin(); it != bound.end();) {
      if (all || (!it->second.down && now - it->second.releasedAt > kHoldAfterRelease)) {
        SetMapping(it->first, 0);
        it = bound.erase(it);
      } else {
        ++it;
      }
    }
    xcb_flush(c);
  }

  void Fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
  }

  // Finds a keycode for the keysym: (keycode, whether Shift must be down).
  std::optional<std::pair<uint8_t, bool>> Find(uint32_t sym) {
    for (int kc = minKc; kc <= maxKc; kc++) {
      if (Sym(uint8_t(kc), 0) == sym) return std::make_pair(uint8_t(kc), false);
    }
    // Keypad keys reach their second level through NumLock, not Shift: those
    // keysyms get a spare keycode of their own instead.
    if (sym >= 0xff80 && sym <= 0xffbd) return std::nullopt;
    for (int kc = minKc; kc <= maxKc; kc++) {
      if (Sym(uint8_t(kc), 1) == sym) return std::make_pair(uint8_t(kc), true);
    }
    return std::nullopt;
  }

  std::optional<uint8_t> BindSpare(uint32_t sym) {
    for (uint8_t kc : spare) {
      auto it = bound.find(kc);
      if (it == bound.end()) {
        SetMapping(kc, sym);
        bound[kc] = Bound{sym, true, {}};
        return kc;
      }
    }
    // Every spare is in use: take back the one released longest ago.
    uint8_t best = 0;
    for (auto& [kc, b] : bound) {
      if (!b.down && (best == 0 || b.releasedAt < bound[best].releasedAt)) best = kc;
    }
    if (best == 0) return std::nullopt;
    SetMapping(best, sym);
    bound[best] = Bound{sym, true, {}};
    return best;
  }

  static bool IsModifierSym(uint32_t s) { return s >= 0xffe1 && s <= 0xffee; }

  void Key(uint32_t id, uint32_t sym, bool down) {
    if (!down) {
      auto it = pressed.find(id);
      if (it == pressed.end()) return;
      const uint8_t kc = it->second;
      pressed.erase(it);
      Fake(XCB_KEY_RELEASE, kc);
      shiftHeld.erase(kc);
      if (auto b = bound.find(kc); b != bound.end()) {
        b->second.down = false;
        b->second.releasedAt = Clock::now();
      }
      return;
    }
    if (sym == 0) return;
    if (auto it = pressed.find(id); it != pressed.end()) {
      Fake(XCB_KEY_PRESS, it->second);  // auto-repeat of a held key
      return;
    }
    bool needShift = !shiftHeld.empty();
    uint8_t kc;
    if (auto f = Find(sym)) {
      kc = f->first;
      needShift = f->second;
      // A keysym that is the same on both levels needs no Shift change.
      if (Sym(kc, 0) == Sym(kc, 1)) needShift = !shiftHeld.empty();
    } else if (auto s = BindSpare(sym)) {
      kc = *s;
      xcb_flush(c);
    } else {
      return;
    }
    const bool shiftNow = !shiftHeld.empty();
    if (IsModifierSym(sym) || needShift == shiftNow) {
      Fake(XCB_KEY_PRESS, kc);
    } else if (needShift) {
      Fake(XCB_KEY_PRESS, shiftKc);
      Fake(XCB_KEY_PRESS, kc);
      Fake(XCB_KEY_RELEASE, shiftKc);
    } else {
      for (uint8_t s : shiftHeld) Fake(XCB_KEY_RELEASE, s);
      Fake(XCB_KEY_PRESS, kc);
      for (uint8_t s : shiftHeld) Fake(XCB_KEY_PRESS, s);
    }
    pressed[id] = kc;
    if (sym == kShiftL || sym == kShiftR) shiftHeld.insert(kc);
  }
};

// Never destroyed: the restorer task may still want them while the process
// ends.
struct Displays {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Display>> byName;
};
Displays& gDisplays = *new Displays;

// Puts spare keycodes back a while after their release, also when no
// further input comes; its task ends once nothing is bound and starts again
// with the next binding. The owner joins it when the process ends.
class Restorer {
 public:
  ~Restorer() {
    // A child forked while the task ran holds its handle but not its thread.
    if (::getpid() != owner_) {
      (void)thread_.release();
      return;
    }
    thread_.reset();  // stops and joins it
  }
  // Called with gDisplays.mu held.
  void Ensure() {
    if (running_) return;
    // The previous task has left its loop (it cleared running_ under gDisplays.mu
    // and takes it no more): joining it cannot wait for us.
    thread_.reset();
    running_ = true;
    owner_ = ::getpid();
    thread_ = std::make_unique<std::jthread>([this](std::stop_token stop) { Run(stop); });
  }

 private:
  void Run(std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any cv;
    for (;;) {
      {
        // Nothing notifies it: the wait ends after the pause or at the stop.
        std::unique_lock wl(waitMu);
        (void)cv.wait_for(wl, stop, std::chrono::milliseconds(250), [] { return false; });
        if (stop.stop_requested()) return;
      }
      std::lock_guard lk(gDisplays.mu);
      bool any = false;
      for (auto& [name, d] : gDisplays.byName) {
        if (xcb_connection_has_error(d->c)) continue;
        d->RestoreBound(false);
        any = any || !d->bound.empty();
      }
      if (!any) {
        running_ = false;
        return;
      }
    }
  }

  bool running_ = false;  // under gDisplays.mu
  pid_t owner_ = 0;
  std::unique_ptr<std::jthread> thread_;
};

void EnsureRestorer() {
  static Restorer restorer;
  restorer.Ensure();
}

Result<Display*> Get() {
  const std::string name = desktop::ThreadDisplay();
  auto it = gDisplays.byName.find(name);
  if (it != gDisplays.byName.end()) {
    if (!xcb_connection_has_error(it->second->c)) return it->second.get();
    gDisplays.byName.erase(it);
  }
  auto d = std::make_unique<Display>();
  int screenNum = 0;
  QM_TRY(d->c, desktop::ConnectThreadDisplay(&screenNum));
  xcb_screen_t* scr = desktop::ScreenOf(d->c, screenNum);
  if (scr == nullptr) return Failf("display {} has no screen", name);
  d->root = scr->root;
  const xcb_setup_t* setup = xcb_get_setup(d->c);
  d->minKc = setup->min_keycode;
  d->maxKc = setup->max_keycode;
  xcb_test_get_version_reply_t* v = xcb_test_get_version_reply(d->c, xcb_test_get_version(d->c, 2, 2), nullptr);
  if (v == nullptr) return Fail("display has no XTEST");
  free(v);
  if (!d->LoadMap()) return Fail("cannot read the keyboard mapping");
  for (int kc = d->minKc; kc <= d->maxKc; kc++) {
    bool none = true;
    for (int col = 0; col < d->perKc; col++) none = none && d->Sym(uint8_t(kc), col) == 0;
    if (none) d->spare.push_back(uint8_t(kc));
    if (d->shiftKc == 0 && d->Sym(uint8_t(kc), 0) == kShiftL) d->shiftKc = uint8_t(kc);
  }
  // Spares from the top, away from keycodes a keyboard might really have.
  std::reverse(d->spare.begin(), d->spare.end());
  Display* raw = d.get();
  gDisplays.byName[name] = std::move(d);
  return raw;
}

// The display of the calling thread with its root's size. A kept connection
// may outlive its server (a session's display ended and a new one took its
// name): one that no longer answers is replaced once, before anything is sent.
Result<std::pair<Display*, std::pair<int, int>>> GetSized() {
  for (int attempt = 0;; ++attempt) {
    QM_TRY(Display * d, Get());
    if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(d->c, xcb_get_geometry(d->c, d->root), nullptr)) {
      const std::pair<int, int> size{g->width, g->height};
      free(g);
      return std::make_pair(d, size);
    }
    gDisplays.byName.erase(desktop::ThreadDisplay());
    if (attempt == 1) return Fail("X connection lost");
  }
}

Status Sync(Display* d) {
  xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(d->c, xcb_get_input_focus(d->c), nullptr);
  if (r == nullptr) return Fail("X connection lost");
  free(r);
  return Ok();
}

}  // namespace

uint32_t KeysymOfRecord(const KEYBDINPUT& ki, bool shiftHeld) {
  if (ki.dwFlags & KEYEVENTF_UNICODE) return UnicodeKeysym(ki.wScan);
  return VkKeysym(ki.wVk, (ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0, shiftHeld);
}

Result<uint32_t> SendInput(std::span<const INPUT> records) {
  std::lock_guard lk(gDisplays.mu);
  QM_TRY(auto sized, GetSized());
  Display* d = sized.first;
  const auto [w, h] = sized.second;
  d->RestoreBound(false);
  uint32_t n = 0;
  for (const INPUT& in : records) {
    if (in.type == INPUT_MOUSE) {
      const MOUSEINPUT& m = in.mi;
      if (m.dwFlags & MOUSEEVENTF_MOVE) {
        if (m.dwFlags & MOUSEEVENTF_ABSOLUTE) {
          auto map = [](int32_t v, int size) {
            long p = std::lround(double(v) * size / 65535.0);
            return int16_t(std::clamp<long>(p, 0, std::max(size - 1, 0)));
          };
          d->Fake(XCB_MOTION_NOTIFY, 0, map(m.dx, w), map(m.dy, h));
        } else {
          xcb_test_fake_input(d->c, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, int16_t(m.dx), int16_t(m.dy), 0);
        }
      }
      const std::pair<uint32_t, std::pair<uint8_t, uint8_t>> buttons[] = {
          {MOUSEEVENTF_LEFTDOWN, {XCB_BUTTON_PRESS, 1}},   {MOUSEEVENTF_LEFTUP, {XCB_BUTTON_RELEASE, 1}},
          {MOUSEEVENTF_RIGHTDOWN, {XCB_BUTTON_PRESS, 3}},  {MOUSEEVENTF_RIGHTUP, {XCB_BUTTON_RELEASE, 3}},
          {MOUSEEVENTF_MIDDLEDOWN, {XCB_BUTTON_PRESS, 2}}, {MOUSEEVENTF_MIDDLEUP, {XCB_BUTTON_RELEASE, 2}}};
      for (auto& [flag, ev] : buttons) {
        if (m.dwFlags & flag) d->Fake(ev.first, ev.second);
      }
      if (m.dwFlags & (MOUSEEVENTF_WHEEL | MOUSEEVENTF_HWHEEL)) {
        const int32_t data = int32_t(m.mouseData);
        const bool horiz = m.dwFlags & MOUSEEVENTF_HWHEEL;
        const uint8_t b = horiz ? (data > 0 ? 7 : 6) : (data > 0 ? 4 : 5);
        const int notches = std::max(1, std::abs(data) / 120);
        for (int i = 0; i < notches && data != 0; i++) {
          d->Fake(XCB_BUTTON_PRESS, b);
          d->Fake(XCB_BUTTON_RELEASE, b);
        }
      }
    } else if (in.type == INPUT_KEYBOARD) {
      const KEYBDINPUT& k = in.ki;
      const uint32_t id = (k.dwFlags & KEYEVENTF_UNICODE) ? (0x80000000u | k.wScan)
                                                           : (uint32_t(k.wVk) | ((k.dwFlags & KEYEVENTF_EXTENDEDKEY) << 16));
      d->Key(id, KeysymOfRecord(k, !d->shiftHeld.empty()), !(k.dwFlags & KEYEVENTF_KEYUP));
    }
    n++;
  }
  if (Status s = Sync(d); !s) {
    gDisplays.byName.erase(desktop::ThreadDisplay());
    return Fail(s.error());
  }
  if (!d->bound.empty()) EnsureRestorer();
  return n;
}

Result<std::pair<int, int>> GetCursorPos() {
  std::lock_guard lk(gDisplays.mu);
  QM_TRY(Display * d, Get());
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(d->c, xcb_query_pointer(d->c, d->root), nullptr);
  if (r == nullptr) {
    gDisplays.byName.erase(desktop::ThreadDisplay());
    return Fail("QueryPointer failed");
  }
  std::pair<int, int> p{r->root_x, r->root_y};
  free(r);
  return p;
}

Result<std::pair<int, int>> GetScreenSize() {
  std::lock_guard lk(gDisplays.mu);
  QM_TRY(auto sized, GetSized());
  return sized.second;
}

int GetSystemMetrics(int index) {
  auto size = GetScreenSize();
  if (!size) return 0;
  return index == SM_CXSCREEN ? size->first : index == SM_CYSCREEN ? size->second : 0;
}

void ResetForTest() {
  std::lock_guard lk(gDisplays.mu);
  gDisplays.byName.clear();
}

}  // namespace qmesh::platform::input
