// Input into the seat through virtual devices of our own (uinput): a
// keyboard and an absolute pointer over the screen, for screens whose
// compositor takes no injected input (its lock screen, the display
// manager's greeter). The SendInput records are turned into evdev events;
// characters go by the US layout the greeter and a new lock screen start
// with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/input/input.h"

namespace qmesh::platform::input {

struct EvdevEvent {
  uint16_t type = 0, code = 0;
  int32_t value = 0;
  bool operator==(const EvdevEvent&) const = default;
};

// Which of the two devices an event goes to.
enum class UinputTarget { kKeyboard, kPointer };

struct EvdevBatch {
  UinputTarget target = UinputTarget::kKeyboard;
  std::vector<EvdevEvent> events;  // ends with a SYN_REPORT
};

// Turns records into events for a w x h screen. It remembers the keys and
// buttons it holds down, so that a character needing another Shift state
// than the one held is typed with it and the held state comes back after.
class EvdevEncoder {
 public:
  EvdevEncoder(int w, int h) : w_(w), h_(h) {}
  // None for a record with nothing to send (a character the layout cannot
  // type, an unknown virtual key, a release of something not held).
  std::optional<EvdevBatch> Encode(const INPUT& rec);
  // Whether the record only lets go of something this encoder holds down.
  bool IsRelease(const INPUT& rec) const;
  // Releases of everything held, for a clean end.
  std::vector<EvdevBatch> ReleaseAll();
  int Width() const { return w_; }
  int Height() const { return h_; }

 private:
  std::optional<EvdevBatch> Key(const KEYBDINPUT& ki);
  std::optional<EvdevBatch> Mouse(const MOUSEINPUT& mi);

  int w_, h_;
  std::set<uint16_t> keys_;     // codes held down
  std::set<uint16_t> buttons_;  // buttons held down
};

// The evdev key code of a virtual key (`ext` for the extended-key flag);
// 0 when there is none.
uint16_t EvdevKeyOfVK(uint16_t vk, bool ext);
// The key and Shift that type a character on the US layout; code 0 when it
// has none.
struct TypedChar {
  uint16_t code = 0;
  bool shift = false;
};
TypedChar EvdevKeyOfChar(uint16_t ch);

// Whether a process other than this one has the device node open.
bool NodeOpenedByAnother(const std::string& node);

// The two devices. Made when the first record is sent (so that none exists
// until the secure desktop needs it), removed when this object goes.
// `allowed` says whether input may go to the seat now: while it says no,
// records are dropped, except releases of what the devices hold down, so no
// key stays down in a session that follows.
class UinputInjector {
 public:
  struct Options {
    std::string path = "/dev/uinput";
    std::string name = "Quillmesh remote";
    std::function<bool()> allowed;
    std::function<Result<std::pair<int, int>>()> screenSize;
    // Whether another process holds a device node open: a new device is
    // used once the compositor has it (or takeWait has passed).
    std::function<bool(const std::string& node)> openedElsewhere = NodeOpenedByAnother;
    std::chrono::milliseconds takeWait{5000};
  };
  explicit UinputInjector(Options opts);
  ~UinputInjector();
  UinputInjector(const UinputInjector&) = delete;
  UinputInjector& operator=(const UinputInjector&) = delete;

  // The number of records sent (0 when dropped), or why the devices could
  // not be made or written.
  Result<uint32_t> Send(std::span<const INPUT> records);
  bool DevicesExist() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmesh::platform::input
