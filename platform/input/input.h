// SendInput, GetCursorPos and the primary screen's size, standing in for the
// Windows calls: the records are the Windows INPUT records (40 bytes) and are
// injected with XTest on the display of the calling thread's desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"

namespace qmesh::platform::input {

inline constexpr uint32_t INPUT_MOUSE = 0;
inline constexpr uint32_t INPUT_KEYBOARD = 1;

inline constexpr uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr uint32_t KEYEVENTF_SCANCODE = 0x0008;

struct MOUSEINPUT {
  int32_t dx;
  int32_t dy;
  uint32_t mouseData;
  uint32_t dwFlags;
  uint32_t time;
  uint64_t dwExtraInfo;
};
struct KEYBDINPUT {
  uint16_t wVk;
  uint16_t wScan;
  uint32_t dwFlags;
  uint32_t time;
  uint64_t dwExtraInfo;
};
struct INPUT {
  uint32_t type;
  union {
    MOUSEINPUT mi;
    KEYBDINPUT ki;
  };
};
static_assert(sizeof(INPUT) == 40, "INPUT is 40 bytes on 64-bit Windows");

// Injects the records in order; the number inserted, or the error that
// stopped the first one (nothing is inserted then).
Result<uint32_t> SendInput(std::span<const INPUT> records);
// The pointer's position on the calling thread's display.
Result<std::pair<int, int>> GetCursorPos();
// SM_CXSCREEN (0) and SM_CYSCREEN (1) of the calling thread's display; 0 on
// failure.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
int GetSystemMetrics(int index);
// Both of them at once, or why the display could not be asked: callers that
// must tell a failed query from a screen of no size use this.
Result<std::pair<int, int>> GetScreenSize();
// Restores keycodes bound for keysyms the keymap lacked and lets go of the
// display connections (for a clean end and for tests).
void ResetForTest();

// The keysym a keyboard record stands for, given whether Shift is held
// (exposed for tests).
uint32_t KeysymOfRecord(const KEYBDINPUT& ki, bool shiftHeld);


// Notices that the pointer moved: XInput 2 raw motion of every device of the
// calling thread's display (the person's mouse and injected moves alike), so
// a watcher of GetCursorPos can sleep while nothing moves. Warps by programs
// are not device motion and give no notice.
class MotionWatch {
 public:
  static Result<std::unique_ptr<MotionWatch>> Open();
  ~MotionWatch();
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;
  // Returns true once motion arrived since the previous call, false when
  // `wakeFd` (when not -1) became readable or timeoutMs (-1: none) passed.
  Result<bool> Wait(int timeoutMs, int wakeFd);

 private:
  struct Impl;
  explicit MotionWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::input
