/*
 * Checks how SendInput-style records turn into evdev events, and what the injector answers when it
 * may not or cannot make its devices; no real device is needed. Small builders make the records,
 * Encoded runs them in order through one encoder, and Events splits the result by device so that
 * tables can compare exact sequences. The encoder remembers what is held from one record to the
 * next, so the order of records within a case matters.
 */
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <random>
#include <set>

#include "platform/input/uinput.h"

namespace qmesh::platform::input {
namespace {

// `ext` tells apart keys that share a virtual key: 0x0D is KEY_ENTER without it and KEY_KPENTER
// with it.
INPUT Vk(uint16_t vk, bool up = false, bool ext = false) {
  INPUT r{};
  r.type = INPUT_KEYBOARD;
  r.ki.wVk = vk;
  r.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (ext ? KEYEVENTF_EXTENDEDKEY : 0);
  return r;
}
// A character record carries its UTF-16 unit in wScan and leaves wVk at 0; KEYEVENTF_UNICODE marks
// it as a character instead of a key.
INPUT Ch(char16_t c, bool up = false) {
  INPUT r{};
  r.type = INPUT_KEYBOARD;
  r.ki.wScan = uint16_t(c);
  r.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
  return r;
}
// mouseData is unsigned, so a wheel turn downwards is passed as uint32_t(-120) and has to be read
// back as signed.
INPUT Mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, uint32_t data = 0) {
  INPUT r{};
  r.type = INPUT_MOUSE;
  r.mi.dwFlags = flags;
  r.mi.dx = dx;
  r.mi.dy = dy;
  r.mi.mouseData = data;
  return r;
}

// Readers of an evdev device take the events before a SYN_REPORT as one change, so where it stands
// is part of what the tables check.
constexpr EvdevEvent kSyn{EV_SYN, SYN_REPORT, 0};
EvdevEvent K(uint16_t code, int v) { return {EV_KEY, code, v}; }

// What a run of records writes to the devices, flattened, with the device
// each event goes to.
std::vector<std::pair<UinputTarget, EvdevEvent>> Encoded(EvdevEncoder& enc, const std::vector<INPUT>& recs) {
  std::vector<std::pair<UinputTarget, EvdevEvent>> out;
  for (const auto& r : recs) {
    auto b = enc.Encode(r);
    // A record that encodes to nothing leaves no trace here, so an empty expected list means that
    // no batch came out at all.
    if (!b) continue;
    EXPECT_EQ(b->events.back(), kSyn) << "every batch ends with a report";
    for (const auto& e : b->events) out.emplace_back(b->target, e);
  }
  return out;
}
// Gives a braced list a type, which EXPECT_EQ cannot deduce, and its parentheses keep the macro
// from splitting the list at the commas.
std::vector<EvdevEvent> Keys(std::initializer_list<EvdevEvent> e) { return e; }
// Order is kept within the chosen device; how its events interleave with the other device's is
// lost.
std::vector<EvdevEvent> Events(const std::vector<std::pair<UinputTarget, EvdevEvent>>& v, UinputTarget t) {
  std::vector<EvdevEvent> out;
  for (const auto& [target, e] : v)
    if (target == t) out.push_back(e);
  return out;
}

struct KeyCase {
  const char* name;
  std::vector<INPUT> records;
  std::vector<EvdevEvent> events;
};

// For '!' with nothing held, the press record alone gives Shift down, 1 down, Shift up, and the
// release record gives only 1 up. With Left Shift held, ',' is the mirror image: Shift is let go,
// comma goes down, Shift comes back. The function keys are picked because evdev codes have gaps
// where virtual keys run on from 0x70 (F1) to 0x87 (F24), so one fixed offset would fail.
TEST(EvdevEncoder, KeyboardRecordsBecomeTheKeysThatTypeThem) {
  const std::vector<KeyCase> cases = {
      {"letter by virtual key", {Vk('A'), Vk('A', true)}, {K(KEY_A, 1), kSyn, K(KEY_A, 0), kSyn}},
      {"digit and space", {Vk('7'), Vk('7', true), Vk(0x20)}, {K(KEY_7, 1), kSyn, K(KEY_7, 0), kSyn, K(KEY_SPACE, 1), kSyn}},
      {"enter on the main block and the keypad",
       {Vk(0x0D), Vk(0x0D, true), Vk(0x0D, false, true)},
       {K(KEY_ENTER, 1), kSyn, K(KEY_ENTER, 0), kSyn, K(KEY_KPENTER, 1), kSyn}},
      {"arrow (extended) against keypad 4", {Vk(0x25, false, true), Vk(0x25)}, {K(KEY_LEFT, 1), kSyn, K(KEY_KP4, 1), kSyn}},
      {"function keys", {Vk(0x70), Vk(0x7B), Vk(0x87)}, {K(KEY_F1, 1), kSyn, K(KEY_F12, 1), kSyn, K(KEY_F24, 1), kSyn}},
      {"unshifted character", {Ch(u'.'), Ch(u'.', true)}, {K(KEY_DOT, 1), kSyn, K(KEY_DOT, 0), kSyn}},
      {"shifted character without Shift held: Shift around it",
       {Ch(u'!'), Ch(u'!', true)},
       {K(KEY_LEFTSHIFT, 1), kSyn, K(KEY_1, 1), kSyn, K(KEY_LEFTSHIFT, 0), kSyn, K(KEY_1, 0), kSyn}},
      {"shifted character with Shift held: as it is",
       {Vk(0xA1), Ch(u'!'), Ch(u'!', true), Vk(0xA1, true)},
       {K(KEY_RIGHTSHIFT, 1), kSyn, K(KEY_1, 1), kSyn, K(KEY_1, 0), kSyn, K(KEY_RIGHTSHIFT, 0), kSyn}},
      {"unshifted character with Shift held: Shift let go around it",
       {Vk(0xA0), Ch(u','), Ch(u',', true)},
       {K(KEY_LEFTSHIFT, 1), kSyn, K(KEY_LEFTSHIFT, 0), kSyn, K(KEY_COMMA, 1), kSyn, K(KEY_LEFTSHIFT, 1), kSyn,
        K(KEY_COMMA, 0), kSyn}},
      {"capital as a character", {Ch(u'Q')}, {K(KEY_LEFTSHIFT, 1), kSyn, K(KEY_Q, 1), kSyn, K(KEY_LEFTSHIFT, 0), kSyn}},
      {"a character the US layout lacks is not sent", {Ch(u'\u20ac'), Ch(u'\u00e9'), Ch(u'\u20ac', true)}, {}},
      {"unknown virtual key", {Vk(0xE7), Vk(0xFF)}, {}},
      {"release of a key never pressed", {Vk('B', true), Ch(u'x', true)}, {}},
      {"a second press of a held key sends nothing", {Vk('C'), Vk('C'), Vk('C', true)}, {K(KEY_C, 1), kSyn, K(KEY_C, 0), kSyn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases end with a key still down; in a shared encoder, a later press of that key would
    // count as a repeat and send nothing.
    EvdevEncoder enc(1280, 800);
    const auto got = Encoded(enc, c.records);
    EXPECT_EQ(Events(got, UinputTarget::kKeyboard), c.events);
    EXPECT_TRUE(Events(got, UinputTarget::kPointer).empty());
  }
}

TEST(EvdevEncoder, EveryUSLayoutCharacterHasOneKey) {
  // Each printable ASCII character is typed by exactly one key and Shift
  // state, and no two characters share both.
  std::set<std::pair<uint16_t, bool>> seen;
  for (char16_t c = 0x20; c < 0x7f; ++c) {
    const auto t = EvdevKeyOfChar(uint16_t(c));
    // Stops at the first character without a key, since code 0 is the answer for "none" and must
    // not enter the set.
    ASSERT_NE(t.code, 0) << "char " << int(c);
    EXPECT_TRUE(seen.insert({t.code, t.shift}).second) << "char " << int(c);
  }
  // Uniqueness alone would also hold for a table with its keys swapped around, so a few known
  // pairs are fixed here.
  EXPECT_EQ(EvdevKeyOfChar('a').code, KEY_A);
  EXPECT_EQ(EvdevKeyOfChar('~').code, KEY_GRAVE);
  EXPECT_TRUE(EvdevKeyOfChar('~').shift);
  EXPECT_EQ(EvdevKeyOfChar('"').code, KEY_APOSTROPHE);
}

struct MouseCase {
  const char* name;
  std::vector<INPUT> records;
  std::vector<EvdevEvent> events;
};

TEST(EvdevEncoder, PointerRecordsBecomeAbsolutePositionsButtonsAndWheel) {
  // The helper scales pixels to 0..65535 as x*65535/w; the device is in
  // pixels again.
  auto at = [](int x, int y) {
    // The division drops the fraction, so the way back must round: 641 becomes 32818, and 32818 *
    // 1280 / 65535 is 640.99, which plain truncation would turn into 640.
    return Mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, int32_t(int64_t{x} * 65535 / 1280),
                 int32_t(int64_t{y} * 65535 / 800));
  };
  // A notch is 120 units: 240 gives 2 notches plus 240 in high resolution, while 30 gives no whole
  // notch and so only the high resolution event. When clamping, 70000 would land near row 854 and
  // is held to 799, the last row.
  const std::vector<MouseCase> cases = {
      {"corners and a middle pixel",
       {at(0, 0), at(1279, 799), at(641, 377)},
       {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 0}, kSyn, {EV_ABS, ABS_X, 1279}, {EV_ABS, ABS_Y, 799}, kSyn,
        {EV_ABS, ABS_X, 641}, {EV_ABS, ABS_Y, 377}, kSyn}},
      {"out of range is clamped", {Mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, -5, 70000)},
       {{EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 799}, kSyn}},
      {"relative moves are not sent", {Mouse(MOUSEEVENTF_MOVE, 3, 3)}, {}},
      {"left click", {Mouse(MOUSEEVENTF_LEFTDOWN), Mouse(MOUSEEVENTF_LEFTUP)},
       {K(BTN_LEFT, 1), kSyn, K(BTN_LEFT, 0), kSyn}},
      {"right and middle", {Mouse(MOUSEEVENTF_RIGHTDOWN), Mouse(MOUSEEVENTF_MIDDLEDOWN), Mouse(MOUSEEVENTF_RIGHTUP)},
       {K(BTN_RIGHT, 1), kSyn, K(BTN_MIDDLE, 1), kSyn, K(BTN_RIGHT, 0), kSyn}},
      {"release of a button not held", {Mouse(MOUSEEVENTF_LEFTUP)}, {}},
      {"wheel up and down a notch",
       {Mouse(MOUSEEVENTF_WHEEL, 0, 0, 120), Mouse(MOUSEEVENTF_WHEEL, 0, 0, uint32_t(-120))},
       {{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120}, kSyn, {EV_REL, REL_WHEEL, -1},
        {EV_REL, REL_WHEEL_HI_RES, -120}, kSyn}},
      {"part of a notch goes as high resolution only", {Mouse(MOUSEEVENTF_WHEEL, 0, 0, 30)},
       {{EV_REL, REL_WHEEL_HI_RES, 30}, kSyn}},
      {"horizontal wheel", {Mouse(MOUSEEVENTF_HWHEEL, 0, 0, 240)},
       {{EV_REL, REL_HWHEEL, 2}, {EV_REL, REL_HWHEEL_HI_RES, 240}, kSyn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvdevEncoder enc(1280, 800);
    const auto got = Encoded(enc, c.records);
    EXPECT_EQ(Events(got, UinputTarget::kPointer), c.events);
    EXPECT_TRUE(Events(got, UinputTarget::kKeyboard).empty());
  }
}

// Scaling loses less than one unit of 65535, which is under 0.06 of a pixel even at a width of
// 3840, so rounding to the nearest pixel recovers x at each of these widths.
TEST(EvdevEncoder, EveryPixelSurvivesTheScaleRoundTrip) {
  for (auto [w, h] : {std::pair{1280, 800}, std::pair{1920, 1080}, std::pair{3840, 2160}, std::pair{7, 3}}) {
    EvdevEncoder enc(w, h);
    for (int x = 0; x < w; ++x) {
      auto b = enc.Encode(Mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, int32_t(int64_t{x} * 65535 / w), 0));
      ASSERT_TRUE(b);
      ASSERT_EQ(b->events[0].value, x) << w << "x" << h;
    }
  }
}

TEST(EvdevEncoder, ReleasesAreKnownAndReleaseAllLetsGoOfEverything) {
  EvdevEncoder enc(100, 100);
  EXPECT_FALSE(enc.IsRelease(Vk('A', true))) << "nothing is held yet";
  ASSERT_TRUE(enc.Encode(Vk('A')));
  // The Shift around '!' is already up again after this record, so only KEY_1 stays held and
  // ReleaseAll has no Shift to report.
  ASSERT_TRUE(enc.Encode(Ch(u'!')));
  ASSERT_TRUE(enc.Encode(Mouse(MOUSEEVENTF_LEFTDOWN)));
  EXPECT_TRUE(enc.IsRelease(Vk('A', true)));
  EXPECT_TRUE(enc.IsRelease(Ch(u'!', true)));
  EXPECT_TRUE(enc.IsRelease(Mouse(MOUSEEVENTF_LEFTUP)));
  EXPECT_FALSE(enc.IsRelease(Vk('A')));
  EXPECT_FALSE(enc.IsRelease(Mouse(MOUSEEVENTF_RIGHTUP)));
  // The left button is held, but this record also moves the pointer. Releases pass even while
  // input is not allowed, so counting it as one would let a move through.
  EXPECT_FALSE(enc.IsRelease(Mouse(MOUSEEVENTF_LEFTUP | MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)));
  EXPECT_FALSE(enc.IsRelease(Mouse(MOUSEEVENTF_WHEEL, 0, 0, 120)));

  const auto all = enc.ReleaseAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, UinputTarget::kKeyboard);
  // The held codes sit in an ordered set, so KEY_1 (2) comes before KEY_A (30) although A was
  // pressed first.
  EXPECT_EQ(all[0].events, Keys({K(KEY_1, 0), K(KEY_A, 0), kSyn}));
  EXPECT_EQ(all[1].target, UinputTarget::kPointer);
  EXPECT_EQ(all[1].events, Keys({K(BTN_LEFT, 0), kSyn}));
  // The first call also forgets what it released, so a second one has nothing to send.
  EXPECT_TRUE(enc.ReleaseAll().empty());
}

// The injector without devices: while input is not allowed nothing is made
// and nothing sent, so a seat showing the user's session gets nothing.
TEST(UinputInjector, NothingWhileNotAllowed) {
  // Counts the questions about the screen size; it must stay 0, because that size is needed only
  // for making devices.
  int asked = 0;
  UinputInjector inj({"/nonexistent/uinput", "test", [] { return false; },
                      [&]() -> Result<std::pair<int, int>> {
                        ++asked;
                        return std::pair{100, 100};
                      }});
  // The release at the end is dropped too: the press before it never went out, so nothing is held.
  const INPUT recs[] = {Vk('A'), Mouse(MOUSEEVENTF_LEFTDOWN), Vk('A', true)};
  auto sent = inj.Send(recs);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 0u);
  EXPECT_FALSE(inj.DevicesExist());
  EXPECT_EQ(asked, 0);
}

TEST(UinputInjector, AMissingDeviceIsAnError) {
  UinputInjector inj({"/nonexistent/uinput", "test", [] { return true; },
                      []() -> Result<std::pair<int, int>> { return std::pair{100, 100}; }});
  const INPUT rec = Vk('A');
  auto sent = inj.Send(std::span(&rec, 1));
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("uinput: open /nonexistent/uinput"), std::string::npos) << sent.error().message();
  EXPECT_FALSE(inj.DevicesExist());
}

// Records come from the worker's messages: any record gives events or
// none, and every batch is well formed.
TEST(EvdevEncoder, RandomRecordsNeverCrash) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937_64 rng(47);
  // One encoder takes all the records, so held keys and buttons pile up in combinations the tables
  // do not reach.
  EvdevEncoder enc(1280, 800);
  for (int i = 0; i < 20000; ++i) {
    INPUT r{};
    // Three values for two known kinds, so records of another type reach Encode as well.
    r.type = uint32_t(rng() % 3);
    if (r.type == INPUT_MOUSE) {
      r.mi.dx = int32_t(rng());
      r.mi.dy = int32_t(rng());
      r.mi.mouseData = uint32_t(rng());
      r.mi.dwFlags = uint32_t(rng());
    } else {
      r.ki.wVk = uint16_t(rng());
      // Staying below 256 makes many of the characters ones that the US layout can type.
      r.ki.wScan = uint16_t(rng() % 256);
      r.ki.dwFlags = uint32_t(rng() % 16);
    }
    auto b = enc.Encode(r);
    if (!b) continue;
    // Must come before back(), which is undefined on an empty vector.
    ASSERT_FALSE(b->events.empty());
    EXPECT_EQ(b->events.back(), kSyn);
    for (const auto& e : b->events) {
      if (e.type == EV_ABS && e.code == ABS_X) {
        EXPECT_TRUE(e.value >= 0 && e.value < 1280);
      }
      if (e.type == EV_ABS && e.code == ABS_Y) {
        EXPECT_TRUE(e.value >= 0 && e.value < 800);
      }
    }
  }
}

}  // namespace
}  // namespace qmesh::platform::input
