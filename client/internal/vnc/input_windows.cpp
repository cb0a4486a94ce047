// windowsInput: RFB pointer positions, buttons and keysyms as SendInput
// records. Keys of the virtual-key table go as virtual keys when the Shift
// the viewer holds gives that very keysym; every other keysym with a
// character goes as that character (KEYEVENTF_UNICODE), so each keysym
// arrives as itself whatever the viewer holds.
#include <map>
#include <mutex>

#include "client/internal/vnc/input.h"
#include "client/internal/vnc/input_hooks.h"
#include "client/internal/vnc/server_impl.h"
#include "platform/input/input.h"

namespace qmesh::vnc {

namespace pi = platform::input;

std::function<Result<std::pair<int, int>>()> getCursorPos = [] { return pi::GetCursorPos(); };
std::function<std::function<Result<bool>(int, int)>()> openPointerMotion = []() -> std::function<Result<bool>(int, int)> {
  auto w = pi::MotionWatch::Open();
  if (!w) return nullptr;
  std::shared_ptr<pi::MotionWatch> watch = std::move(*w);
  return [watch](int timeoutMs, int wakeFd) { return watch->Wait(timeoutMs, wakeFd); };
};
std::function<Result<uint32_t>(std::span<const pi::INPUT>)> sendInputFunc = [](std::span<const pi::INPUT> r) {
  return pi::SendInput(r);
};
std::function<int(int)> getSystemMetricsFunc = [](int i) { return pi::GetSystemMetrics(i); };

namespace {

struct VKey {
  uint16_t vk;
  bool ext;
};

std::map<uint32_t, VKey> winKeysymMap() {
  std::map<uint32_t, VKey> m;
  for (uint32_t c = 'a'; c <= 'z'; c++) m[c] = {uint16_t(c - 0x20), false};
  for (uint32_t c = 'A'; c <= 'Z'; c++) m[c] = {uint16_t(c), false};
  for (uint32_t c = '0'; c <= '9'; c++) m[c] = {uint16_t(c), false};
  const std::pair<uint32_t, VKey> fixed[] = {
      {0x20, {0x20, false}},   {0xFF0D, {0x0D, false}}, {0xFF09, {0x09, false}}, {0xFF08, {0x08, false}},
      {0xFF1B, {0x1B, false}}, {0xFFFF, {0x2E, true}},  {0xFF50, {0x24, true}},  {0xFF51, {0x25, true}},
      {0xFF52, {0x26, true}},  {0xFF53, {0x27, true}},  {0xFF54, {0x28, true}},  {0xFF55, {0x21, true}},
      {0xFF56, {0x22, true}},  {0xFF57, {0x23, true}},  {0xFFE1, {0xA0, false}}, {0xFFE2, {0xA1, false}},
      {0xFFE3, {0xA2, false}}, {0xFFE4, {0xA3, true}},  {0xFFE7, {0x5B, true}},  {0xFFE8, {0x5C, true}},
      {0xFFE9, {0xA4, false}}, {0xFFEA, {0xA5, true}},  {0xFFEB, {0x5B, true}},  {0xFFEC, {0x5C, true}},
      // Beyond the letter and editing keys: insert, the keypad, function
      // and lock keys, which have no character to go by.
      {0xFF63, {0x2D, true}},  {0xFF9E, {0x2D, false}}, {0xFF9F, {0x2E, false}}, {0xFF95, {0x24, false}},
      {0xFF96, {0x25, false}}, {0xFF97, {0x26, false}}, {0xFF98, {0x27, false}}, {0xFF99, {0x28, false}},
      {0xFF9A, {0x21, false}}, {0xFF9B, {0x22, false}}, {0xFF9C, {0x23, false}}, {0xFF8D, {0x0D, true}},
      {0xFFAA, {0x6A, false}}, {0xFFAB, {0x6B, false}}, {0xFFAC, {0x6C, false}}, {0xFFAD, {0x6D, false}},
      {0xFFAE, {0x6E, false}}, {0xFFAF, {0x6F, true}},  {0xFFE5, {0x14, false}}, {0xFF7F, {0x90, true}},
      {0xFF14, {0x91, false}}, {0xFF13, {0x13, false}}, {0xFF61, {0x2C, true}},  {0xFF67, {0x5D, true}},
  };
  for (auto& [k, v] : fixed) m[k] = v;
  for (uint32_t i = 0; i < 10; i++) m[0xFFB0 + i] = {uint16_t(0x60 + i), false};
  for (uint32_t i = 0; i < 24; i++) m[0xFFBE + i] = {uint16_t(0x70 + i), false};
  return m;
}

// The UTF-16 unit of a keysym with a character, or 0.
uint16_t KeysymChar(uint32_t k) {
  if ((k >= 0x20 && k < 0x7f) || (k >= 0xa0 && k <= 0xff)) return uint16_t(k);
  if (k >= 0x20a0 && k <= 0x20ac) return uint16_t(k);
  if ((k & 0xff000000u) == 0x01000000u && (k & 0xffffff) <= 0xffff) return uint16_t(k & 0xffff);
  return 0;
}

class windowsInput : public Input {
 public:
  windowsInput() : keymap_(winKeysymMap()) {
    scrW_ = getSystemMetricsFunc(pi::SM_CXSCREEN);
    scrH_ = getSystemMetricsFunc(pi::SM_CYSCREEN);
  }

  Status MoveMouse(int x, int y) override {
    std::lock_guard lk(mu_);
    if (scrW_ <= 0 || scrH_ <= 0) return Ok();
    pi::INPUT in{};
    in.type = pi::INPUT_MOUSE;
    in.mi.dx = int32_t(int64_t(x) * 65535 / scrW_);
    in.mi.dy = int32_t(int64_t(y) * 65535 / scrH_);
    in.mi.dwFlags = pi::MOUSEEVENTF_MOVE | pi::MOUSEEVENTF_ABSOLUTE;
    return Send(in);
  }

  Status Button(uint8_t b, bool down) override {
    std::lock_guard lk(mu_);
    pi::INPUT in{};
    in.type = pi::INPUT_MOUSE;
    switch (b) {
      case 0: in.mi.dwFlags = down ? pi::MOUSEEVENTF_LEFTDOWN : pi::MOUSEEVENTF_LEFTUP; break;
      case 1: in.mi.dwFlags = down ? pi::MOUSEEVENTF_MIDDLEDOWN : pi::MOUSEEVENTF_MIDDLEUP; break;
      case 2: in.mi.dwFlags = down ? pi::MOUSEEVENTF_RIGHTDOWN : pi::MOUSEEVENTF_RIGHTUP; break;
      case 3:
      case 4:
        if (!down) return Ok();
        in.mi.dwFlags = pi::MOUSEEVENTF_WHEEL;
        in.mi.mouseData = b == 3 ? 120u : uint32_t(-120);
        break;
      default: return Ok();
    }
    return Send(in);
  }

  Status Key(uint32_t keysym, bool down) override {
    std::lock_guard lk(mu_);
    pi::INPUT in{};
    in.type = pi::INPUT_KEYBOARD;
    if (!down) {
      auto it = pressedAs_.find(keysym);
      if (it == pressedAs_.end()) return Ok();
      in.ki = it->second;
      in.ki.dwFlags |= pi::KEYEVENTF_KEYUP;
      pressedAs_.erase(it);
      if (keysym == 0xFFE1 || keysym == 0xFFE2) shift_.erase(keysym);
      return Send(in);
    }
    if (!Record(keysym, in.ki)) return Ok();
    pressedAs_[keysym] = in.ki;
    if (keysym == 0xFFE1 || keysym == 0xFFE2) shift_.insert(keysym);
    return Send(in);
  }

  Status Close() override { return Ok(); }

 private:
  bool Record(uint32_t k, pi::KEYBDINPUT& ki) {
    const bool shift = !shift_.empty();
    auto it = keymap_.find(k);
    bool vkFits = it != keymap_.end();
    if (vkFits && k >= 'a' && k <= 'z') vkFits = !shift;
    if (vkFits && k >= 'A' && k <= 'Z') vkFits = shift;
    if (vkFits && k >= '0' && k <= '9') vkFits = !shift;
    if (vkFits) {
      ki.wVk = it->second.vk;
      ki.dwFlags = it->second.ext ? pi::KEYEVENTF_EXTENDEDKEY : 0;
      return true;
    }
    if (uint16_t c = KeysymChar(k); c != 0) {
      ki.wVk = 0;
      ki.wScan = c;
      ki.dwFlags = pi::KEYEVENTF_UNICODE;
      return true;
    }
    return false;
  }

  Status Send(const pi::INPUT& in) {
    Result<uint32_t> n = sendInputFunc(std::span<const pi::INPUT>(&in, 1));
    if (!n) return Fail(Wrap(n.error(), "SendInput"));
    if (*n == 0) return Fail("SendInput: no event inserted");
    return Ok();
  }

  std::mutex mu_;
  std::map<uint32_t, VKey> keymap_;
  int32_t scrW_ = 0, scrH_ = 0;
  std::set<uint32_t> shift_;
  std::map<uint32_t, pi::KEYBDINPUT> pressedAs_;
};

}  // namespace

std::map<uint32_t, uint16_t> KeysymVKTable() {
  std::map<uint32_t, uint16_t> out;
  for (const auto& [sym, key] : winKeysymMap()) out[sym] = key.vk;
  return out;
}

Result<std::shared_ptr<Input>> NewInput() { return std::shared_ptr<Input>(std::make_shared<windowsInput>()); }

}  // namespace qmesh::vnc
