/*
 * Tests the secure-desktop layer from its small pure helpers up to whole batches run through the
 * public entry points. The injection tests pass events to systemInjectInput with a fake desktop
 * that logs the records it is sent, then decode that log to see what SendInput would have
 * received. Held keys live in the platform object rather than in a batch, so a test spanning
 * several batches has to keep one FakeDesktop and clear only its log. The last tests read events
 * from JSON, first with fixed cases and then with mutated text.
 */
#include "client/internal/daemon/sharing/sysdesktop.h"

#include <gtest/gtest.h>

#include "base/json.h"

#include "client/internal/daemon/sharing/fake_desktop.h"
#include "tests/support/mutate.h"

namespace qmesh::daemon::sharing {
namespace {

// The match is exact: another letter case, a path around the name or one extra character is enough
// to be refused.
TEST(SystemDesktop, OnlyDefaultAndWinlogonPass) {
  for (const std::string ok : {"Default", "Winlogon"}) EXPECT_TRUE(validateSystemDesktop(ok)) << ok;
  // The explicit length 8 keeps the trailing NUL in the string. A check that compared C strings
  // would stop at the NUL and let this name through as Default.
  for (const std::string& bad : std::vector<std::string>{"default", "winlogon", "", "Default\\x", "Winlogon/", std::string("Default\0", 8),
                                "Screen-saver", "WinSta0\\Default"}) {
    auto st = validateSystemDesktop(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrInvalidDesktop));
  }
}

// Both letter cases share one virtual key (0x61 and 0x41 give 0x41), and 0x7B, just past z at
// 0x7A, shows where the letter range ends. F1 has no entry in this table although injection does
// send it.
TEST(SystemDesktop, KeysymAndButtonTables) {
  struct K {
    uint32_t keysym;
    std::optional<uint16_t> vk;
  } keys[] = {{0x61, 0x41},   {0x41, 0x41},   {0x7A, 0x5A},   {0x30, 0x30},   {0x20, 0x20},
              {0xFF0D, 0x0D}, {0xFF1B, 0x1B}, {0xFF51, 0x25}, {0xFF56, 0x22}, {0xFFE1, 0xA0},
              {0xFFE7, 0x5B}, {0xFFEB, 0x5B}, {0xFFEC, 0x5C}, {0xFFEA, 0xA5}, {0xFFFF, 0x2E},
              {0xFFBE, std::nullopt} /* F1 */, {0x7B, std::nullopt}, {0, std::nullopt}};
  for (const auto& k : keys) EXPECT_EQ(keysymToVK(k.keysym), k.vk) << std::hex << k.keysym;

  using P = std::pair<uint32_t, int32_t>;
  // Buttons 3 and 4 are wheel steps: the press carries one notch of 120 or -120 and the release
  // sends nothing, so a press and release pair scrolls once.
  struct B {
    uint8_t button;
    bool down;
    std::optional<P> want;
  } buttons[] = {{0, true, P{0x0002, 0}},   {0, false, P{0x0004, 0}},  {1, true, P{0x0020, 0}},
                 {1, false, P{0x0040, 0}},  {2, true, P{0x0008, 0}},   {2, false, P{0x0010, 0}},
                 {3, true, P{0x0800, 120}}, {3, false, std::nullopt},  {4, true, P{0x0800, -120}},
                 {4, false, std::nullopt},  {5, true, std::nullopt},   {255, true, std::nullopt}};
  // The cast to int makes the failure message show a number; a uint8_t would print as a character.
  for (const auto& b : buttons) EXPECT_EQ(buttonFlags(b.button, b.down), b.want) << int(b.button) << b.down;
}

TEST(SystemDesktop, CoordinatesAreClampedBeforeScaling) {
  EXPECT_EQ(absoluteCoord(0, 1920), 0);
  // 1919 * 65535 / 1920 is 65500 in integer division, so the last pixel stays below the maximum.
  // Only a position equal to the size or beyond it reaches 65535, which means the clamp is to
  // 0..size and not to size - 1.
  EXPECT_EQ(absoluteCoord(1919, 1920), 1919 * 65535 / 1920);
  EXPECT_LT(absoluteCoord(1919, 1920), 65535);
  EXPECT_EQ(absoluteCoord(1920, 1920), 65535);
  // Multiplying 2^62 by 65535 would overflow int64_t, so the clamp has to come before the scaling.
  EXPECT_EQ(absoluteCoord(int64_t{1} << 62, 1920), 65535) << "no overflow";
  EXPECT_EQ(absoluteCoord(-5, 1920), 0);
}

TEST(SystemDesktop, RecordsHaveTheFortyByteLayout) {
  auto m = mouseRecord(100, -7, -120, 0x8001, 0, 0);
  auto d = decodeInputRecord(m);
  EXPECT_EQ(d.type, kInputMouse);
  EXPECT_EQ(d.dx, 100);
  EXPECT_EQ(d.dy, -7);
  EXPECT_EQ(d.mouseData, -120);
  EXPECT_EQ(d.flags, 0x8001u);
  // Raw bytes are checked as well as decoded fields, because an offset wrong in both encoder and
  // decoder would survive the round trip. The union starts at byte 8, and the mouse flags at byte
  // 20 are little-endian: 0x8001 is stored as 0x01, 0x80.
  EXPECT_EQ(m[8], 100);
  EXPECT_EQ(m[20], 0x01);
  EXPECT_EQ(m[21], 0x80);
  auto k = keybdRecord(0x41, 0, KEYEVENTF_KEYUP, 0, 0);
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(k[8], 0x41);
  // Keyboard flags sit at byte 12, after the two 16-bit fields for virtual key and scan code.
  EXPECT_EQ(k[12], 0x02);
  EXPECT_EQ(decodeInputRecord(k).vk, 0x41);
}

// Nine events give six records: the wheel release, the unknown button 5 and the unknown type
// "scroll" are skipped without failing the batch. The log therefore holds two moves, one wheel
// step, a key press, a key release and F1, in that order.
TEST(SystemDesktop, InjectSendsWhatTheTablesSayAndStopsAtAFailure) {
  auto p = std::make_shared<FakeDesktop>(1920, 1080);
  const std::vector<SystemInputEvent> events = {
      {"mouse-move", 1919, 1079, 0, false, 0}, {"mouse-move", 1920, 5000, 0, false, 0},
      {"mouse-button", 0, 0, 3, true, 0},      {"mouse-button", 0, 0, 3, false, 0},
      {"mouse-button", 0, 0, 5, true, 0},      {"key", 0, 0, 0, true, 0x61},
      {"key", 0, 0, 0, false, 0x41},           {"key", 0, 0, 0, true, 0xFFBE},
      {"scroll", 0, 0, 0, true, 0},
  };
  ASSERT_TRUE(systemInjectInput(p, "Default", events));
  ASSERT_EQ(p->sent.size(), 6u);
  auto r0 = decodeInputRecord(p->sent[0]);
  EXPECT_EQ(r0.flags, 0x8001u);
  EXPECT_EQ(r0.dx, 1919 * 65535 / 1920);
  EXPECT_EQ(r0.dy, 1079 * 65535 / 1080);
  auto r1 = decodeInputRecord(p->sent[1]);
  // x 1920 equals the width and y 5000 is far below the screen; both clamp to the far edge.
  EXPECT_EQ(r1.dx, 65535);
  EXPECT_EQ(r1.dy, 65535);
  auto r2 = decodeInputRecord(p->sent[2]);
  EXPECT_EQ(r2.flags, 0x0800u);
  EXPECT_EQ(r2.mouseData, 120);
  EXPECT_EQ(decodeInputRecord(p->sent[3]).vk, 0x41);
  EXPECT_EQ(decodeInputRecord(p->sent[3]).flags, 0u);
  EXPECT_EQ(decodeInputRecord(p->sent[4]).flags, KEYEVENTF_KEYUP);
  EXPECT_EQ(decodeInputRecord(p->sent[5]).vk, 0x70) << "F1, outside the table, goes as its virtual key";
  EXPECT_EQ(decodeInputRecord(p->sent[5]).flags, 0u);

  auto failing = std::make_shared<FakeDesktop>(1920, 1080);
  // The fake accepts one record and refuses the next, so the second key fails and the third is
  // never tried.
  failing->failAfter = 1;
  auto st = systemInjectInput(failing, "Default", {{"key", 0, 0, 0, true, 0x61}, {"key", 0, 0, 0, true, 0x62},
                                                   {"key", 0, 0, 0, true, 0x63}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SendInput(kbd): Access is denied.");
  EXPECT_EQ(failing->sent.size(), 1u) << "the earlier event stays sent, the later ones are not sent";

  // 257 is one more than kMaxInputEvents.
  std::vector<SystemInputEvent> many(257, {"key", 0, 0, 0, true, 0x61});
  auto p2 = std::make_shared<FakeDesktop>(10, 10);
  auto too = systemInjectInput(p2, "Default", many);
  ASSERT_FALSE(too);
  EXPECT_TRUE(too.error().Is(ErrTooManyInputEvents));
  EXPECT_TRUE(p2->opened.empty()) << "refused before anything is opened";
}

// Every key the worker's own desktop sends is sent here too, the same way;
// a key pressed in one batch and let go of in a later one is released as it
// was pressed, on its own desktop only.
TEST(SystemDesktop, KeysOutsideTheTableAreSentAndReleasedAcrossBatches) {
  // A Unicode record has virtual key 0 and carries the character in the scan field; the release
  // repeats that character with the key-up flag added.
  constexpr uint32_t kUni = platform::input::KEYEVENTF_UNICODE, kUp = KEYEVENTF_KEYUP;
  struct Want {
    uint16_t vk, scan;
    uint32_t flags;
  };
  auto key = [](uint32_t sym, bool down) { return SystemInputEvent{"key", 0, 0, 0, down, sym}; };
  // The batches run in order on one platform, and each relies on the keys the earlier ones left
  // held. With Shift down, virtual keys 0x41 and 0x31 would type A and !, so a and 1 go as
  // Unicode. Their releases keep that form even though Shift is already up by then.
  const struct {
    const char* what;
    std::string desktop;
    std::vector<SystemInputEvent> batch;
    std::vector<Want> want;
  } batches[] = {
      {"punctuation, accents, currency, a function key",
       "Winlogon",
       {key(0x2E, true), key(0x2E, false), key(0x2C, true), key(0x2C, false), key(0x21, true), key(0x21, false),
        key(0xE9, true), key(0xE9, false), key(0x20AC, true), key(0x20AC, false), key(0xFFBE, true),
        key(0xFFBE, false)},
       {{0, 0x2E, kUni}, {0, 0x2E, kUni | kUp}, {0, 0x2C, kUni}, {0, 0x2C, kUni | kUp}, {0, 0x21, kUni},
        {0, 0x21, kUni | kUp}, {0, 0xE9, kUni}, {0, 0xE9, kUni | kUp}, {0, 0x20AC, kUni}, {0, 0x20AC, kUni | kUp},
        {0x70, 0, 0}, {0x70, 0, kUp}}},
      {"shift held, then A, a and 1", "Winlogon",
       {key(0xFFE1, true), key(0x41, true), key(0x61, true), key(0x31, true)},
       {{0xA0, 0, 0}, {0x41, 0, 0}, {0, 0x61, kUni}, {0, 0x31, kUni}}},
      {"another desktop knows nothing of those", "Default", {key(0x61, false), key(0xFFE1, false)}, {}},
      {"shift let go, then the keys", "Winlogon",
       {key(0xFFE1, false), key(0x41, false), key(0x61, false), key(0x31, false)},
       {{0xA0, 0, kUp}, {0x41, 0, kUp}, {0, 0x61, kUni | kUp}, {0, 0x31, kUni | kUp}}},
      {"nothing for a keysym with no key and no character, nor a second release", "Winlogon",
       {key(0xFE03, true), key(0x41, false)}, {}},
  };
  auto p = std::make_shared<FakeDesktop>(1920, 1080);
  for (const auto& b : batches) {
    // Empties the log only; the record of held keys in the platform must survive into the next
    // batch.
    p->sent.clear();
    ASSERT_TRUE(systemInjectInput(p, b.desktop, b.batch)) << b.what;
    ASSERT_EQ(p->sent.size(), b.want.size()) << b.what;
    for (size_t i = 0; i < b.want.size(); ++i) {
      const auto d = decodeInputRecord(p->sent[i]);
      EXPECT_EQ(d.type, kInputKeyboard) << b.what << " " << i;
      EXPECT_EQ(d.vk, b.want[i].vk) << b.what << " " << i;
      EXPECT_EQ(d.scan, b.want[i].scan) << b.what << " " << i;
      EXPECT_EQ(d.flags, b.want[i].flags) << b.what << " " << i;
    }
  }
}

// A capture without pixels is an error, but a mouse move on such a display succeeds and sends
// nothing, as there is no size to scale the position by.
TEST(SystemDesktop, ZeroSizeDisplayFailsTheCaptureOnly) {
  auto p = std::make_shared<FakeDesktop>(0, 0);
  auto cap = systemCapture(p, "Default");
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "zero-size display (0x0)");
  EXPECT_TRUE(systemInjectInput(p, "Default", {{"mouse-move", 1, 1, 0, false, 0}}));
  EXPECT_TRUE(p->sent.empty());
}


// What one event of the secure-desktop input route reads as.
TEST(SystemDesktop, InputEventsDecodeAsGoDoes) {
  // Field names match in any letter case, null leaves a field at its default, and 2.0 passes as an
  // integer while 1.5 does not. A wrong type and a value out of range produce differently worded
  // errors, so the texts are compared whole.
  struct Case {
    const char* doc;
    const char* err;  // empty: accepted as `want`
    SystemInputEvent want;
  } cases[] = {
      {R"({"type":"key","keysym":65,"down":true})", "", {"key", 0, 0, 0, true, 65}},
      {R"({"type":"mouse-move","x":10,"y":-3,"extra":[1]})", "", {"mouse-move", 10, -3, 0, false, 0}},
      {R"({"Type":"mouse-button","BUTTON":3,"x":2.0})", "", {"mouse-button", 2, 0, 3, false, 0}},
      {R"({"button":255,"keysym":4294967295})", "", {"", 0, 0, 255, false, 0xFFFFFFFFu}},
      {"null", "", {}},
      {R"({"type":null,"x":null})", "", {}},
      {"[]", "json: cannot unmarshal array into Go value of type daemon.SystemInputEvent", {}},
      {"7", "json: cannot unmarshal number into Go value of type daemon.SystemInputEvent", {}},
      {R"({"x":"1"})", "json: cannot unmarshal string into Go struct field daemon.SystemInputEvent.x of type int", {}},
      {R"({"x":1.5})", "json: cannot unmarshal number into Go struct field daemon.SystemInputEvent.x of type int", {}},
      {R"({"down":"true"})",
       "json: cannot unmarshal string into Go struct field daemon.SystemInputEvent.down of type bool", {}},
      {R"({"button":256})", "json: cannot unmarshal number 256 into Go struct field SystemInputEvent.button of type uint8",
       {}},
      {R"({"button":-1})", "json: cannot unmarshal number -1 into Go struct field SystemInputEvent.button of type uint8",
       {}},
      {R"({"keysym":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field SystemInputEvent.keysym of type uint32", {}},
      // Every field's type is checked before any range.
      {R"({"button":300,"keysym":"a"})",
       "json: cannot unmarshal string into Go struct field daemon.SystemInputEvent.keysym of type int", {}},
      {R"({"keysym":-1,"button":300})",
       "json: cannot unmarshal number 300 into Go struct field SystemInputEvent.button of type uint8", {}},
  };
  // Range checks follow a fixed field order, not the order in the document: with keysym -1 written
  // before button 300, the error is about button.
  for (const auto& c : cases) {
    auto j = base::ParseJSON(c.doc);
    ASSERT_TRUE(j) << c.doc;
    auto e = InputEventFromJson(*j);
    if (*c.err == '\0') {
      ASSERT_TRUE(e) << c.doc << ": " << e.error().message();
      EXPECT_EQ(e->Type, c.want.Type) << c.doc;
      EXPECT_EQ(e->X, c.want.X) << c.doc;
      EXPECT_EQ(e->Y, c.want.Y) << c.doc;
      EXPECT_EQ(e->Button, c.want.Button) << c.doc;
      EXPECT_EQ(e->Down, c.want.Down) << c.doc;
      EXPECT_EQ(e->Keysym, c.want.Keysym) << c.doc;
    } else {
      ASSERT_FALSE(e) << c.doc;
      EXPECT_EQ(e.error().message(), c.err) << c.doc;
    }
  }
}

TEST(SystemDesktop, RandomInputEventsAreReadOrRefused) {
  const std::string seed = R"({"type":"mouse-button","x":12,"y":34,"button":1,"down":true,"keysym":65})";
  const std::string alphabet = "{}[]:,\"-.0123456789tfnul e";
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(0xdeadbeef);
  for (int round = 0; round < 3000; round++) {
    const std::string s = testsupport::Mutated(rng, seed, alphabet, 4);
    auto j = base::ParseJSON(s);
    // Text that is no longer valid JSON is skipped, since the reader only takes parsed values.
    // What does parse must be read or be refused with an unmarshal error.
    if (!j) continue;
    auto e = InputEventFromJson(*j);
    if (!e) {
      EXPECT_TRUE(e.error().message().starts_with("json: cannot unmarshal ")) << s;
    }
  }
}

}  // namespace
}  // namespace qmesh::daemon::sharing
