// The SendInput records the input target builds.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "client/internal/vnc/input.h"

namespace qmesh::vnc {
namespace {

namespace pi = platform::input;

struct Recorder {
  std::vector<pi::INPUT> sent;
  int w = 1920, h = 1080;
  // The target's platform calls, recorded.
  InputServices services{
      .sendInput = [this](std::span<const pi::INPUT> r) -> Result<uint32_t> {
        sent.insert(sent.end(), r.begin(), r.end());
        return uint32_t(r.size());
      },
      .systemMetrics = [this](int i) { return i == pi::SM_CXSCREEN ? w : h; },
  };
};

TEST(WindowsInput, PointerRecords) {
  Recorder r;
  auto in = *NewInput(r.services);
  ASSERT_TRUE(in->MoveMouse(0, 0));
  ASSERT_TRUE(in->MoveMouse(1919, 1079));
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0].mi.dx, 0);
  EXPECT_EQ(r.sent[1].mi.dx, 65500);
  EXPECT_EQ(r.sent[1].mi.dy, 65474);
  EXPECT_EQ(r.sent[1].mi.dwFlags, 0x8001u);
  r.sent.clear();
  struct B {
    uint8_t b;
    bool down;
    std::optional<std::pair<uint32_t, int32_t>> want;  // flags, mouseData
  };
  const std::vector<B> buttons = {{0, true, {{0x2, 0}}},   {0, false, {{0x4, 0}}}, {1, true, {{0x20, 0}}},
                                  {2, false, {{0x10, 0}}}, {3, true, {{0x800, 120}}}, {3, false, std::nullopt},
                                  {4, true, {{0x800, -120}}}, {5, true, std::nullopt}};
  for (const B& b : buttons) {
    r.sent.clear();
    ASSERT_TRUE(in->Button(b.b, b.down));
    if (!b.want) {
      EXPECT_TRUE(r.sent.empty()) << int(b.b);
      continue;
    }
    ASSERT_EQ(r.sent.size(), 1u) << int(b.b);
    EXPECT_EQ(r.sent[0].mi.dwFlags, b.want->first) << int(b.b);
    EXPECT_EQ(int32_t(r.sent[0].mi.mouseData), b.want->second) << int(b.b);
    EXPECT_EQ(r.sent[0].mi.dx, 0);
  }
  // An unknown screen size injects no move and is no error.
  Recorder zero;
  zero.w = 0;
  auto in0 = *NewInput(zero.services);
  ASSERT_TRUE(in0->MoveMouse(5, 5));
  EXPECT_TRUE(zero.sent.empty());
}

TEST(WindowsInput, KeyRecords) {
  Recorder r;
  auto in = *NewInput(r.services);
  struct K {
    uint32_t sym;
    bool shiftHeld;
    uint16_t vk;       // 0: a character record
    uint16_t ch;
    bool ext;
  };
  const std::vector<K> keys = {
      {'a', false, 0x41, 0, false},  {'A', true, 0x41, 0, false},   {'A', false, 0, 'A', false},
      {'1', true, 0, '1', false},    {'.', false, 0, '.', false},   {0xffbe, false, 0x70, 0, false},
      {0xff51, false, 0x25, 0, true}, {0xff96, false, 0x25, 0, false}, {0xffb7, false, 0x67, 0, false},
      {0xe9, false, 0, 0xe9, false}, {0x20ac, false, 0, 0x20ac, false}, {0x1000439, false, 0, 0x439, false},
      {0xffe3, false, 0xA2, 0, false}};
  for (const K& k : keys) {
    if (k.shiftHeld) {
      ASSERT_TRUE(in->Key(0xffe1, true));
    }
    r.sent.clear();
    ASSERT_TRUE(in->Key(k.sym, true));
    ASSERT_TRUE(in->Key(k.sym, false));
    ASSERT_EQ(r.sent.size(), 2u) << std::hex << k.sym;
    const pi::KEYBDINPUT& d = r.sent[0].ki;
    const pi::KEYBDINPUT& u = r.sent[1].ki;
    EXPECT_EQ(r.sent[0].type, pi::INPUT_KEYBOARD);
    if (k.vk != 0) {
      EXPECT_EQ(d.wVk, k.vk) << std::hex << k.sym;
      EXPECT_EQ((d.dwFlags & pi::KEYEVENTF_EXTENDEDKEY) != 0, k.ext) << std::hex << k.sym;
    } else {
      EXPECT_EQ(d.dwFlags & pi::KEYEVENTF_UNICODE, pi::KEYEVENTF_UNICODE) << std::hex << k.sym;
      EXPECT_EQ(d.wScan, k.ch) << std::hex << k.sym;
    }
    // The release is the same record with KEYUP.
    EXPECT_EQ(u.wVk, d.wVk);
    EXPECT_EQ(u.wScan, d.wScan);
    EXPECT_EQ(u.dwFlags, d.dwFlags | pi::KEYEVENTF_KEYUP);
    if (k.shiftHeld) {
      ASSERT_TRUE(in->Key(0xffe1, false));
    }
  }
  // A release without a press and a keysym with no key or character send nothing.
  r.sent.clear();
  ASSERT_TRUE(in->Key('q', false));
  ASSERT_TRUE(in->Key(0xfe03, true));
  EXPECT_TRUE(r.sent.empty());
  // The stand-in reads each record back as the keysym it came from.
  pi::KEYBDINPUT a{0x41, 0, 0, 0, 0}, kp{0x67, 0, 0, 0, 0}, home{0x24, 0, pi::KEYEVENTF_EXTENDEDKEY, 0, 0},
      euro{0, 0x20ac, pi::KEYEVENTF_UNICODE, 0, 0};
  EXPECT_EQ(pi::KeysymOfRecord(a, false), 'a');
  EXPECT_EQ(pi::KeysymOfRecord(a, true), 'A');
  EXPECT_EQ(pi::KeysymOfRecord(kp, false), 0xffb7u);
  EXPECT_EQ(pi::KeysymOfRecord(home, false), 0xff50u);
  EXPECT_EQ(pi::KeysymOfRecord(euro, false), 0x20acu);
}

// The table a key record between worker and helper carries its virtual key
// by: the 86 keysyms of the letters, digits, editing keys and modifiers.
TEST(KeyRecords, TheVirtualKeyTableHasTheEightySixKeys) {
  const auto& t = KeysymVKTable();
  EXPECT_EQ(t.size(), 86u);
  const std::pair<uint32_t, std::optional<uint16_t>> cases[] = {
      {'a', 0x41},    {'A', 0x41},    {'0', 0x30},         {0x20, 0x20},        {0xFF0D, 0x0D},
      {0xFFFF, 0x2E}, {0xFFE7, 0x5B}, {0xFFEB, 0x5B},      {0xFFEA, 0xA5},      {0xFFBE, std::nullopt},
      {'.', std::nullopt}, {0xFFB7, std::nullopt}, {0xFF63, std::nullopt}, {0xE9, std::nullopt}};
  for (const auto& [sym, vk] : cases) {
    auto it = t.find(sym);
    EXPECT_EQ(it == t.end() ? std::nullopt : std::optional<uint16_t>(it->second), vk) << std::hex << sym;
  }
}

// Each step's record: a release sends what its press sent, whatever Shift
// did in between, so no key stays down.
TEST(KeyRecords, ReleasesSendWhatThePressSent) {
  constexpr uint32_t kUni = pi::KEYEVENTF_UNICODE, kUp = pi::KEYEVENTF_KEYUP;
  const struct {
    uint32_t sym;
    bool down;
    std::optional<pi::KEYBDINPUT> want;  // wVk, wScan, dwFlags
  } steps[] = {
      {'1', true, pi::KEYBDINPUT{0x31, 0, 0, 0, 0}},
      {0xFFE1, true, pi::KEYBDINPUT{0xA0, 0, 0, 0, 0}},
      {'1', true, pi::KEYBDINPUT{0x31, 0, 0, 0, 0}},  // auto-repeat: as first pressed
      {'1', false, pi::KEYBDINPUT{0x31, 0, kUp, 0, 0}},
      {'b', true, pi::KEYBDINPUT{0, 'b', kUni, 0, 0}},
      {0xFFE1, false, pi::KEYBDINPUT{0xA0, 0, kUp, 0, 0}},
      {'b', false, pi::KEYBDINPUT{0, 'b', kUni | kUp, 0, 0}},
      {'c', true, pi::KEYBDINPUT{0x43, 0, 0, 0, 0}},
      {'C', false, pi::KEYBDINPUT{0x43, 0, kUp, 0, 0}},  // a letter's other case lets go of it
      {'c', false, std::nullopt},
      {'!', false, std::nullopt},
  };
  KeyRecords keys;
  int i = 0;
  for (const auto& s : steps) {
    auto got = keys.Key(s.sym, s.down);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << "step " << i;
    if (got) {
      EXPECT_EQ(got->wVk, s.want->wVk) << "step " << i;
      EXPECT_EQ(got->wScan, s.want->wScan) << "step " << i;
      EXPECT_EQ(got->dwFlags, s.want->dwFlags) << "step " << i;
    }
    ++i;
  }
}

// Random keysyms from a viewer: a press of a key already down repeats what
// it sent, every release sends what the press of that key (or of the
// letter's other case) sent, a release of nothing held sends nothing, and
// once each held key is let go of nothing is left down.
TEST(KeyRecords, RandomEventsKeepPressAndReleaseTogether) {
  std::mt19937 rng(11);
  const uint32_t pool[] = {'a', 'A', 'z', 'Z', '1', '!', '.', 0xE9, 0x20AC, 0x1000439, 0xFFBE, 0xFFB7, 0xFF51,
                           0xFFE1, 0xFFE2, 0xFFE3, 0xFE03, 0, 0xFFFFFFFF};
  KeyRecords keys;
  std::map<uint32_t, pi::KEYBDINPUT> held;  // keysym -> what its press sent
  auto same = [](const pi::KEYBDINPUT& a, const pi::KEYBDINPUT& b) {
    return a.wVk == b.wVk && a.wScan == b.wScan && a.dwFlags == b.dwFlags;
  };
  for (int i = 0; i < 20000; ++i) {
    const uint32_t sym = rng() % 4 == 0 ? uint32_t(rng()) : pool[rng() % std::size(pool)];
    const bool press = rng() % 2 == 0;
    auto r = keys.Key(sym, press);
    if (press) {
      if (!r) continue;
      ASSERT_EQ(r->dwFlags & pi::KEYEVENTF_KEYUP, 0u) << i;
      if (auto it = held.find(sym); it != held.end()) {
        ASSERT_TRUE(same(*r, it->second)) << "repeat, step " << i;
      }
      held[sym] = *r;
      continue;
    }
    auto it = held.find(sym);
    if (it == held.end() && ((sym | 0x20) >= 'a' && (sym | 0x20) <= 'z')) it = held.find(sym ^ 0x20);
    if (it == held.end()) {
      ASSERT_FALSE(r) << "a release of nothing held, step " << i;
      continue;
    }
    ASSERT_TRUE(r) << "step " << i;
    pi::KEYBDINPUT up = it->second;
    up.dwFlags |= pi::KEYEVENTF_KEYUP;
    ASSERT_TRUE(same(*r, up)) << "step " << i;
    held.erase(it);
  }
  for (const auto& [sym, press] : held) {
    auto r = keys.Key(sym, false);
    ASSERT_TRUE(r) << std::hex << sym;
  }
  for (uint32_t sym : pool) EXPECT_FALSE(keys.Key(sym, false)) << "nothing is left down: " << std::hex << sym;
}

}  // namespace
}  // namespace qmesh::vnc
