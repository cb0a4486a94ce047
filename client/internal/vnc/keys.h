// Viewers' key events as SendInput keyboard records, for every injection
// target: the worker's local desktop, the helper on the input desktop and the
// service on a named desktop all send a keysym the same way.
//
// A keysym of the virtual-key table goes as its virtual key when the Shift
// the viewer holds gives that very keysym; the keypad, function and lock keys
// go as their virtual keys; every other keysym with a character goes as that
// character (KEYEVENTF_UNICODE). So each keysym arrives as itself whatever
// the viewer holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "platform/input/input.h"

namespace qmesh::vnc {

class KeyRecords {
 public:
  // The record for a press or release of `keysym`; none when nothing is to
  // be sent (a keysym with no key and no character, a release of a key not
  // pressed). A release sends what its press sent, so a key never stays
  // down because Shift changed in between; a letter's release also lets go
  // of its other case. Not thread-safe: the caller serialises.
  std::optional<platform::input::KEYBDINPUT> Key(uint32_t keysym, bool down);

 private:
  std::optional<platform::input::KEYBDINPUT> Press(uint32_t keysym) const;

  std::set<uint32_t> shift_;
  std::map<uint32_t, platform::input::KEYBDINPUT> pressedAs_;
};

// The 86-entry table from X keysym to Windows virtual key: the letters,
// digits, space, the editing and arrow keys and the modifiers. A key record
// between worker and helper carries its virtual key (0 for every keysym
// outside it) along with the keysym.
const std::map<uint32_t, uint16_t>& KeysymVKTable();

}  // namespace qmesh::vnc
