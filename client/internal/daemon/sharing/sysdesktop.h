// Secure-desktop capture and input: one picture of a named desktop and a
// batch of pointer and key events injected there, each on a thread of its
// own that ends with the operation (the thread's desktop goes with it).
//
// The desktop calls go through DesktopPlatform, the small seam in front of
// the platform's desktops, screen copy and SendInput.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/internal/vnc/keys.h"
#include "platform/input/input.h"

namespace qmesh::daemon::sharing {

inline const Error ErrInvalidDesktop("invalid desktop name (allowed: Default, Winlogon)");
inline const Error ErrSystemHelperUnsupported("system helper unsupported on this platform");
inline const Error ErrTooManyInputEvents("too many input events in one request");

inline constexpr size_t kMaxInputEvents = 256;
inline constexpr uint32_t kDesktopAccess = 0xC1;  // read objects, enumerate, write objects

struct SystemCaptureResult {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Stride = 0;          // always 4 × Width
  std::vector<uint8_t> BGRA;   // Height rows, top row first
};

struct SystemInputEvent {
  std::string Type;  // "mouse-move", "mouse-button", "key"; others are skipped
  int64_t X = 0;
  int64_t Y = 0;
  uint8_t Button = 0;
  bool Down = false;
  uint32_t Keysym = 0;
};

// {"width","height","stride","bgra" (standard Base64)}.
base::Json ToJson(const SystemCaptureResult& r);
Result<SystemInputEvent> InputEventFromJson(const base::Json& j);

// One 40-byte INPUT record as SendInput takes it (x86-64 layout).
using InputRecord = std::array<uint8_t, 40>;
// The record constants are the SendInput stand-in's own.
inline constexpr uint32_t kInputMouse = platform::input::INPUT_MOUSE;
inline constexpr uint32_t kInputKeyboard = platform::input::INPUT_KEYBOARD;
using platform::input::KEYEVENTF_KEYUP;
using platform::input::MOUSEEVENTF_ABSOLUTE;
using platform::input::MOUSEEVENTF_LEFTDOWN;
using platform::input::MOUSEEVENTF_LEFTUP;
using platform::input::MOUSEEVENTF_MIDDLEDOWN;
using platform::input::MOUSEEVENTF_MIDDLEUP;
using platform::input::MOUSEEVENTF_MOVE;
using platform::input::MOUSEEVENTF_RIGHTDOWN;
using platform::input::MOUSEEVENTF_RIGHTUP;
using platform::input::MOUSEEVENTF_WHEEL;

InputRecord mouseRecord(int32_t dx, int32_t dy, int32_t data, uint32_t flags, uint32_t time, uint64_t extra);
InputRecord keybdRecord(uint16_t vk, uint16_t scan, uint32_t flags, uint32_t time, uint64_t extra);

// The fields of a record (for the platform side that carries it out).
struct DecodedInput {
  uint32_t type = 0;
  int32_t dx = 0, dy = 0;
  int32_t mouseData = 0;
  uint16_t vk = 0, scan = 0;
  uint32_t flags = 0;
};
DecodedInput decodeInputRecord(const InputRecord& r);

// A desktop opened for the calling thread.
class DesktopSession {
 public:
  virtual ~DesktopSession() = default;
  // Moves the calling thread to this desktop.
  virtual Status SetThreadDesktop() = 0;
  // Width and height of the primary display.
  virtual Result<std::pair<int, int>> PrimaryDisplaySize() = 0;
  // A full copy of the screen: rows top-down, 4 bytes a pixel (B, G, R, X).
  virtual Result<std::vector<uint8_t>> CopyScreen(int width, int height) = 0;
  // One SendInput call with one record.
  virtual Status SendInput(const InputRecord& record) = 0;
};

// What the keys held on each desktop were sent as: a batch may press a key
// that a later one lets go of, and the release must send what the press sent.
class HeldKeys {
 public:
  // The keyboard record of a key event on a desktop, or none to send.
  std::optional<platform::input::KEYBDINPUT> Key(const std::string& desktop, uint32_t keysym, bool down);

 private:
  std::mutex mu_;
  std::map<std::string, vnc::KeyRecords> byDesktop_;  // only the allowed desktops
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // False where the platform has no desktops to open.
  virtual bool Supported() = 0;
  virtual Result<std::unique_ptr<DesktopSession>> OpenDesktop(const std::string& name, uint32_t access) = 0;

  HeldKeys keys;
};

Status validateSystemDesktop(const std::string& name);
// The virtual key of an X11 keysym in the virtual-key table, when it has
// one. Keys are injected by the shared key records, which send the keysyms
// outside the table too.
std::optional<uint16_t> keysymToVK(uint32_t keysym);
// Flags and wheel data of a mouse button change; nullopt sends nothing.
std::optional<std::pair<uint32_t, int32_t>> buttonFlags(uint8_t button, bool down);
// The absolute coordinate 0..65535 of a pixel position, clamped to the
// display first.
int32_t absoluteCoord(int64_t pos, int size);

// The thread-bound parts (run on the operation's own thread).
Result<SystemCaptureResult> systemCaptureLocked(DesktopPlatform& p, const std::string& desktop);
Status systemInjectInputLocked(DesktopPlatform& p, const std::string& desktop,
                               const std::vector<SystemInputEvent>& events);

// Runs each operation on a new thread and waits for it.
Result<SystemCaptureResult> systemCapture(const std::shared_ptr<DesktopPlatform>& p, const std::string& desktop);
Status systemInjectInput(const std::shared_ptr<DesktopPlatform>& p, const std::string& desktop,
                         const std::vector<SystemInputEvent>& events);

}  // namespace qmesh::daemon::sharing
