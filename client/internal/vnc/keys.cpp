/*
 * Turns X keysyms into keyboard records, either as a virtual key or as a UTF-16 character. Key is
 * the entry point and holds the state: for a press it asks Press for a record and remembers it
 * under the keysym, and for a release it replays that record with the key-up flag. Press chooses
 * between the two forms from injectTable, KeysymChar and the Shift keys currently held.
 * KeysymVKTable exposes only the smaller base table, without the extended flag.
 */
#include "client/internal/vnc/keys.h"

#include <utility>

namespace qmesh::vnc {

namespace pi = platform::input;

namespace {

struct VKey {
  uint16_t vk;
  // Tells apart keys that share a virtual key: the left arrow 0xFF51 and the keypad's 0xFF96 both
  // give 0x25, but only the arrow is extended.
  bool ext;
};

constexpr uint32_t kShiftL = 0xFFE1, kShiftR = 0xFFE2;

// The letters, digits, space, editing keys and modifiers.
std::map<uint32_t, VKey> baseTable() {
  std::map<uint32_t, VKey> m;
  // Both cases of a letter share one virtual key, so 'a' (0x61) becomes 0x41 just as 'A' does;
  // Press decides whether Shift makes it the right one.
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
  };
  for (auto& [k, v] : fixed) m[k] = v;
  return m;
}

// The base table and the keys that have no character to go by: insert, the
// keypad, function and lock keys.
const std::map<uint32_t, VKey>& injectTable() {
  // Built once on first use, under the language's own guard for static locals, and never freed, so
  // the reference stays valid until the process ends.
  static const auto* m = [] {
    auto* t = new std::map<uint32_t, VKey>(baseTable());
    const std::pair<uint32_t, VKey> more[] = {
        {0xFF63, {0x2D, true}},  {0xFF9E, {0x2D, false}}, {0xFF9F, {0x2E, false}}, {0xFF95, {0x24, false}},
        {0xFF96, {0x25, false}}, {0xFF97, {0x26, false}}, {0xFF98, {0x27, false}}, {0xFF99, {0x28, false}},
        {0xFF9A, {0x21, false}}, {0xFF9B, {0x22, false}}, {0xFF9C, {0x23, false}}, {0xFF8D, {0x0D, true}},
        {0xFFAA, {0x6A, false}}, {0xFFAB, {0x6B, false}}, {0xFFAC, {0x6C, false}}, {0xFFAD, {0x6D, false}},
        {0xFFAE, {0x6E, false}}, {0xFFAF, {0x6F, true}},  {0xFFE5, {0x14, false}}, {0xFF7F, {0x90, true}},
        {0xFF14, {0x91, false}}, {0xFF13, {0x13, false}}, {0xFF61, {0x2C, true}},  {0xFF67, {0x5D, true}},
    };
    for (auto& [k, v] : more) (*t)[k] = v;
    for (uint32_t i = 0; i < 10; i++) (*t)[0xFFB0 + i] = {uint16_t(0x60 + i), false};
    // Covers 0xFFBE to 0xFFD5, giving virtual keys 0x70 to 0x87.
    for (uint32_t i = 0; i < 24; i++) (*t)[0xFFBE + i] = {uint16_t(0x70 + i), false};
    return t;
  }();
  return *m;
}

// The UTF-16 unit of a keysym with a character, or 0.
uint16_t KeysymChar(uint32_t k) {
  if ((k >= 0x20 && k < 0x7f) || (k >= 0xa0 && k <= 0xff)) return uint16_t(k);
  if (k >= 0x20a0 && k <= 0x20ac) return uint16_t(k);
  // Keysyms of the form 0x01000000 plus a code point: 0x010020AC gives 0x20AC. Code points above
  // 0xFFFF need two UTF-16 units and give 0.
  if ((k & 0xff000000u) == 0x01000000u && (k & 0xffffff) <= 0xffff) return uint16_t(k & 0xffff);
  return 0;
}

bool IsShift(uint32_t k) { return k == kShiftL || k == kShiftR; }

// The other case of an ASCII letter, or 0.
uint32_t OtherCase(uint32_t k) {
  if (k >= 'a' && k <= 'z') return k - 0x20;
  if (k >= 'A' && k <= 'Z') return k + 0x20;
  return 0;
}

}  // namespace

std::optional<pi::KEYBDINPUT> KeyRecords::Press(uint32_t k) const {
  const bool shift = !shift_.empty();
  const auto& keymap = injectTable();
  auto it = keymap.find(k);
  bool vkFits = it != keymap.end();
  // A letter or digit keeps its virtual key only if the held Shift state yields that character.
  // 'A' without Shift, as Caps Lock at the viewer produces, goes as a character instead, and so
  // does '1' with Shift held.
  if (vkFits && k >= 'a' && k <= 'z') vkFits = !shift;
  if (vkFits && k >= 'A' && k <= 'Z') vkFits = shift;
  if (vkFits && k >= '0' && k <= '9') vkFits = !shift;
  pi::KEYBDINPUT ki{};
  if (vkFits) {
    ki.wVk = it->second.vk;
    ki.dwFlags = it->second.ext ? pi::KEYEVENTF_EXTENDEDKEY : 0;
    return ki;
  }
  if (uint16_t c = KeysymChar(k); c != 0) {
    ki.wScan = c;
    ki.dwFlags = pi::KEYEVENTF_UNICODE;
    return ki;
  }
  return std::nullopt;
}

std::optional<pi::KEYBDINPUT> KeyRecords::Key(uint32_t keysym, bool down) {
  if (!down) {
    auto it = pressedAs_.find(keysym);
    if (it == pressedAs_.end()) {
      // Shift may be let go before the letter: a press of 'A' can be followed by a release of 'a',
      // which finds the record stored under 'A'.
      if (uint32_t twin = OtherCase(keysym); twin != 0) it = pressedAs_.find(twin);
      if (it == pressedAs_.end()) return std::nullopt;
    }
    // Copied before the erase below invalidates the iterator.
    pi::KEYBDINPUT ki = it->second;
    ki.dwFlags |= pi::KEYEVENTF_KEYUP;
    pressedAs_.erase(it);
    if (IsShift(keysym)) shift_.erase(keysym);
    return ki;
  }
  // A press of a key already down (auto-repeat) sends what the first press
  // sent.
  if (auto it = pressedAs_.find(keysym); it != pressedAs_.end()) return it->second;
  auto ki = Press(keysym);
  if (!ki) return std::nullopt;
  pressedAs_[keysym] = *ki;
  // A set of keysyms rather than a flag, so with both Shift keys down, releasing one still leaves
  // Shift held.
  if (IsShift(keysym)) shift_.insert(keysym);
  return ki;
}

const std::map<uint32_t, uint16_t>& KeysymVKTable() {
  static const auto* t = [] {
    auto* out = new std::map<uint32_t, uint16_t>;
    for (const auto& [sym, key] : baseTable()) (*out)[sym] = key.vk;
    return out;
  }();
  return *t;
}

}  // namespace qmesh::vnc
