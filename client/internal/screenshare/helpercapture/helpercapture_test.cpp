/*
 * Exercises the helper's capture loop piece by piece and then whole: desktop choice, translation
 * of input messages to records, injection, the capture sources and the queues each run against
 * in-memory fakes, with no real display or input device. The fakes hold public error fields and
 * call records, so a test sets a failure between two calls and then reads what was attempted.
 * Several tables feed one key memory from row to row, which makes the order of their rows part of
 * the test. The last two tests start the loop on its own thread with a rig of socket broker, fake
 * seat device and frame section; what the two threads share there is atomic or behind a mutex.
 */
#include "client/internal/screenshare/helpercapture/helpercapture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "platform/filemapping/filemapping.h"
#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "platform/capture/kms_fake_test.h"

namespace qmesh::screenshare::helpercapture {
namespace {

namespace ipc = screenshareipc;
namespace pi = platform::input;

// A new handle on each call, even for the same name, so comparing two handles for equality tells
// whether it is the same opened desktop and not just a desktop of that name.
DesktopHandle Desk(const std::string& name) { return std::make_shared<platform::desktop::Desktop>(platform::desktop::Desktop{1, name, ":9", ""}); }

// The match is exact: another case or a trailing space makes the name an ordinary desktop of class
// 0.
TEST(HelperCaptureTest, ClassifyDesktopByExactName) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"Winlogon", 1}, {"Screen-saver", 2}, {"Default", 0}, {"winlogon", 0}, {"Winlogon ", 0}, {"", 0},
  };
  for (const auto& [name, cls] : cases) EXPECT_EQ(classifyDesktop(Desk(name)), cls) << name;
  // A null handle counts as class 0 too, so the class alone cannot tell "no desktop yet" from an
  // ordinary one.
  EXPECT_EQ(classifyDesktop(nullptr), 0u);
}

// A fake input desktop: open hands out the named desktop, close and attach
// are recorded.
struct Fake {
  // Read at each open, so assigning it between two picks plays a desktop switch.
  std::string input = "Default";
  // An error stays in force for later calls until it is reset.
  std::optional<Error> openErr, attachErr;
  // Names in call order. A failed attach leaves no entry, so `attached` holds successes only.
  std::vector<std::string> closed, attached;
  OpenFn open = [this]() -> Result<DesktopHandle> {
    if (openErr) return Fail(*openErr);
    return Desk(input);
  };
  CloseFn close = [this](DesktopHandle& d) {
    closed.push_back(d->name);
    return Ok();
  };
  AttachFn attach = [this](const DesktopHandle& d) -> Status {
    if (attachErr) return Fail(*attachErr);
    attached.push_back(d->name);
    return Ok();
  };
};

// Each pick is handed the desktop and class that an earlier one returned, as a caller following
// the desktop would do, so the steps cannot be reordered.
TEST(HelperCaptureTest, PickDesktopFollowsTheInputByClass) {
  Fake f;
  // Old and new class are both 0 here, and the pick still attaches: it is the null current handle
  // that forces the first attach.
  auto [p0, e0] = PickDesktopForCurrent(nullptr, 0, f.open, f.close, f.attach);
  ASSERT_FALSE(e0);
  EXPECT_TRUE(p0.changed);
  EXPECT_FALSE(p0.hadPrevious);
  EXPECT_EQ(f.attached, std::vector<std::string>{"Default"});

  // Another ordinary desktop: the same class, so the thread stays.
  f.input = "Other";
  // "Default" and "Other" are both class 0. The handle just opened for the comparison is not kept,
  // so the pick has to close it; the current one stays open.
  auto [p1, e1] = PickDesktopForCurrent(p0.desktop, p0.cls, f.open, f.close, f.attach);
  ASSERT_FALSE(e1);
  EXPECT_FALSE(p1.changed);
  EXPECT_EQ(p1.desktop, p0.desktop);
  EXPECT_EQ(f.closed, std::vector<std::string>{"Other"});

  f.input = "Winlogon";
  // Class 0 to class 1 is a real switch: the new desktop is attached and the old handle closed.
  auto [p2, e2] = PickDesktopForCurrent(p1.desktop, p1.cls, f.open, f.close, f.attach);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(p2.changed);
  EXPECT_TRUE(p2.hadPrevious);
  EXPECT_EQ(p2.cls, 1u);
  EXPECT_EQ(f.attached.back(), "Winlogon");
  EXPECT_EQ(f.closed.back(), "Default") << "the previous handle goes";

  // A failed attach keeps the current desktop and closes the new handle.
  f.input = "Default";
  f.attachErr = Error("denied");
  // The attach is tried because the class would go from 1 to 0. After its failure the returned
  // class must still be 1 along with the old handle; a class of 0 would make the next pick believe
  // the switch was done.
  auto [p3, e3] = PickDesktopForCurrent(p2.desktop, p2.cls, f.open, f.close, f.attach);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->message(), "SetThreadDesktop: SetThreadDesktop: denied");
  EXPECT_EQ(p3.desktop, p2.desktop);
  EXPECT_EQ(p3.cls, 1u);
  EXPECT_EQ(f.closed.back(), "Default");

  // The attach error is still set, but the open fails first, so its message is the one that comes
  // back.
  f.openErr = Error("no broker");
  auto [p4, e4] = PickDesktopForCurrent(p2.desktop, p2.cls, f.open, f.close, f.attach);
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->message(), "OpenInputDesktop: OpenInputDesktop: no broker");
  EXPECT_EQ(p4.desktop, p2.desktop);
  // An empty function is reported as an error; calling an empty std::function would throw instead.
  EXPECT_EQ(PickDesktopForCurrent(nullptr, 0, nullptr, f.close, f.attach).second->message(),
            "helpercapture: nil DI fn supplied");
}

// Absolute moves are scaled to 65535 across the screen and cut toward zero: 960 of 1920 gives
// 32767.5, so 32767; -10 gives -341.3, so -341; 2160 of 1080 gives 131070, twice the range, and is
// passed on as it is.
TEST(HelperCaptureTest, InputRecords) {
  const struct {
    const char* what;
    ipc::MsgType type;
    ipc::Bytes payload;
    // None means the message decodes but injects nothing, which is a different outcome from a
    // decode error.
    std::optional<std::pair<uint32_t, uint32_t>> flags_data;  // dwFlags, mouseData (or wVk for keys)
    // Left at zero for buttons and wheel, whose records are expected to carry no movement.
    int dx = 0, dy = 0;
  } cases[] = {
      {"move to the far edge", ipc::MsgInputMouseMove, ipc::EncodeInputMouseMove(1920, 1080), std::pair{0x8001u, 0u}, 65535, 65535},
      {"move to the middle", ipc::MsgInputMouseMove, ipc::EncodeInputMouseMove(960, 540), std::pair{0x8001u, 0u}, 32767, 32767},
      {"move outside is not clamped", ipc::MsgInputMouseMove, ipc::EncodeInputMouseMove(-10, 2160), std::pair{0x8001u, 0u}, -341, 131070},
      {"left down", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 1, 0), std::pair{0x0002u, 0u}},
      {"left up", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 0, 0), std::pair{0x0004u, 0u}},
      {"middle down", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(2, 7, 0), std::pair{0x0020u, 0u}},
      {"middle up", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(2, 0, 0), std::pair{0x0040u, 0u}},
      {"right down", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(3, 1, 0), std::pair{0x0008u, 0u}},
      {"right up", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(3, 0, 0), std::pair{0x0010u, 0u}},
      {"wheel up, default step", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(4, 1, 0), std::pair{0x0800u, 120u}},
      {"wheel up, 240", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(4, 1, 240), std::pair{0x0800u, 240u}},
      {"wheel up released", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(4, 0, 0), std::nullopt},
      {"wheel down, default step", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(5, 1, 0), std::pair{0x0800u, static_cast<uint32_t>(-120)}},
      {"button 6", ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(6, 1, 0), std::nullopt},
      {"key A down", ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 1, 0x61), std::pair{0u, 0x41u}},
      {"key A up", ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 0, 0x61), std::pair{2u, 0x41u}},
      {"vk 0", ipc::MsgInputKey, ipc::EncodeInputKey(0, 1, 0x1234), std::nullopt},
      {"frame ack is no input", ipc::MsgFrameAck, ipc::EncodeFrameAck(1), std::nullopt},
  };
  // Shared by all rows: "key A up" yields a record only because "key A down" ran before it and was
  // remembered.
  vnc::KeyRecords keys;
  for (const auto& c : cases) {
    auto r = inputRecord(c.type, c.payload, 1920, 1080, keys);
    // There are two layers to check: the outer result fails when the payload does not decode, and
    // the inner optional is empty when there is nothing to inject.
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(r->has_value(), c.flags_data.has_value()) << c.what;
    if (!*r) continue;
    const pi::INPUT& in = **r;
    if (c.type == ipc::MsgInputKey) {
      EXPECT_EQ(in.type, pi::INPUT_KEYBOARD) << c.what;
      EXPECT_EQ(in.ki.dwFlags, c.flags_data->first) << c.what;
      EXPECT_EQ(in.ki.wVk, c.flags_data->second) << c.what;
      // These keys go out as virtual keys, so the scan field, which carries the character in a
      // Unicode record, stays 0.
      EXPECT_EQ(in.ki.wScan, 0) << c.what;
    } else {
      EXPECT_EQ(in.type, pi::INPUT_MOUSE) << c.what;
      EXPECT_EQ(in.mi.dwFlags, c.flags_data->first) << c.what;
      EXPECT_EQ(in.mi.mouseData, c.flags_data->second) << c.what;
      EXPECT_EQ(in.mi.dx, c.dx) << c.what;
      EXPECT_EQ(in.mi.dy, c.dy) << c.what;
    }
  }
  // Without a width there is nothing to scale a position to, so the move is dropped as "nothing to
  // inject" and is not an error.
  EXPECT_FALSE(inputRecord(ipc::MsgInputMouseMove, ipc::EncodeInputMouseMove(1, 1), 0, 1080, keys).value());
  // Seven bytes are too few for each of the three messages, and the error keeps its identity so a
  // caller can test for it.
  for (auto t : {ipc::MsgInputMouseMove, ipc::MsgInputMouseButton, ipc::MsgInputKey}) {
    auto r = inputRecord(t, ipc::Bytes(7), 1920, 1080, keys);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ipc::errShortPayload));
  }
}

// Key messages go by their keysym, as the worker's own desktop sends them:
// keys outside the virtual-key table (vk 0) arrive too.
TEST(HelperCaptureTest, KeysGoByTheirKeysym) {
  constexpr uint32_t kUni = pi::KEYEVENTF_UNICODE, kUp = pi::KEYEVENTF_KEYUP, kExt = pi::KEYEVENTF_EXTENDEDKEY;
  // Steps of one typing session, in order. Shift counts as held from its press to its release,
  // which is why keysym 0x61 with virtual key 0x41 goes as a character in between, while 0x41 goes
  // as the key.
  const struct {
    const char* what;
    uint16_t vk;
    bool down;
    uint32_t keysym;
    // The last two fields of a record are filler and are not compared. A Unicode keysym loses its
    // 0x1000000 offset on the way: 0x1000439 becomes scan value 0x439.
    std::optional<pi::KEYBDINPUT> want;  // wVk, wScan, dwFlags
  } steps[] = {
      {"full stop", 0, true, 0x2E, pi::KEYBDINPUT{0, 0x2E, kUni, 0, 0}},
      {"full stop up", 0, false, 0x2E, pi::KEYBDINPUT{0, 0x2E, kUni | kUp, 0, 0}},
      {"comma", 0, true, 0x2C, pi::KEYBDINPUT{0, 0x2C, kUni, 0, 0}},
      {"e acute", 0, true, 0xE9, pi::KEYBDINPUT{0, 0xE9, kUni, 0, 0}},
      {"euro", 0, true, 0x20AC, pi::KEYBDINPUT{0, 0x20AC, kUni, 0, 0}},
      {"cyrillic short i", 0, true, 0x1000439, pi::KEYBDINPUT{0, 0x439, kUni, 0, 0}},
      {"F1", 0, true, 0xFFBE, pi::KEYBDINPUT{0x70, 0, 0, 0, 0}},
      {"keypad 7", 0, true, 0xFFB7, pi::KEYBDINPUT{0x67, 0, 0, 0, 0}},
      {"left arrow", 0x25, true, 0xFF51, pi::KEYBDINPUT{0x25, 0, kExt, 0, 0}},
      {"shift", 0xA0, true, 0xFFE1, pi::KEYBDINPUT{0xA0, 0, 0, 0, 0}},
      {"! under shift", 0, true, 0x21, pi::KEYBDINPUT{0, 0x21, kUni, 0, 0}},
      {"A under shift", 0x41, true, 0x41, pi::KEYBDINPUT{0x41, 0, 0, 0, 0}},
      {"a under shift is its character", 0x41, true, 0x61, pi::KEYBDINPUT{0, 0x61, kUni, 0, 0}},
      {"shift up", 0xA0, false, 0xFFE1, pi::KEYBDINPUT{0xA0, 0, kUp, 0, 0}},
      {"A released after shift: what its press sent", 0x41, false, 0x41, pi::KEYBDINPUT{0x41, 0, kUp, 0, 0}},
      {"a release never pressed", 0x51, false, 0x71, std::nullopt},
      {"no key, no character", 0, true, 0xFE03, std::nullopt},
      {"no keysym: the virtual key", 0x5A, true, 0, pi::KEYBDINPUT{0x5A, 0, 0, 0, 0}},
      {"no keysym, no virtual key", 0, true, 0, std::nullopt},
  };
  // Holds what each press was sent as. The release with keysym 0x41 must find the press with that
  // keysym, sent as virtual key 0x41, and not the later press of 0x61, which had the same virtual
  // key but went out as a character.
  vnc::KeyRecords keys;
  for (const auto& s : steps) {
    auto r = inputRecord(ipc::MsgInputKey, ipc::EncodeInputKey(s.vk, s.down ? 1 : 0, s.keysym), 1920, 1080, keys);
    ASSERT_TRUE(r) << s.what;
    ASSERT_EQ(r->has_value(), s.want.has_value()) << s.what;
    if (!*r) continue;
    EXPECT_EQ((*r)->type, pi::INPUT_KEYBOARD) << s.what;
    EXPECT_EQ((*r)->ki.wVk, s.want->wVk) << s.what;
    EXPECT_EQ((*r)->ki.wScan, s.want->wScan) << s.what;
    EXPECT_EQ((*r)->ki.dwFlags, s.want->dwFlags) << s.what;
  }
}

// The limit is on the log lines alone: every one of the ten presses still reaches the injection
// call, repeats of a held key included.
TEST(HelperCaptureTest, InjectionFailuresAreLoggedOnceASecond) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  // Counts attempts apart from log lines, so a dropped line cannot be mistaken for a dropped
  // injection.
  int calls = 0;
  bool failing = true;
  Injector injector([&](std::span<const pi::INPUT>) -> Result<uint32_t> {
    ++calls;
    if (failing) return Fail(Error("display gone"));
    return 1u;
  });
  for (int i = 0; i < 10; ++i) injector.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 1, 0x61), logf);
  EXPECT_EQ(calls, 10);
  ASSERT_EQ(lines.size(), 1u) << "ten failures within a second, one line";
  EXPECT_EQ(lines[0], "[helpercapture] SendInput key failed: n=0 err=display gone");
  // Nothing is injected for vk 0, and nothing logged.
  injector.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0, 1, 0x1234), logf);
  EXPECT_EQ(calls, 10);
  // Three bytes do not decode, so the injection call is never reached. The line appears although a
  // failure was logged moments before.
  injector.LogInputMessage(ipc::MsgInputKey, ipc::Bytes(3), logf);
  EXPECT_EQ(lines.back(), "[helpercapture] key decode error: screenshareipc: payload shorter than expected");
  // The first success of a kind is told once.
  failing = false;
  // Press and release both succeed and are of the same kind, so only the first of them is told.
  injector.LogInputMessage(ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 1, 0), logf);
  injector.LogInputMessage(ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 0, 0), logf);
  EXPECT_EQ(lines.back(), "[helpercapture] dispatched mouse-button: result=1 (first injection on input desktop)");
  // Looking at the last line alone would also pass if the same line had been written twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines.back()), 1);
}

// An injector's memory is its own: a helper's second injector (or a test's)
// starts afresh, and a key pressed through one is let go through the same one.
TEST(HelperCaptureTest, EachInjectorKeepsItsOwnState) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  // Filled by both injectors in call order: 0 is the press through `a`, 1 the press through `b`, 2
  // the release through `a`.
  std::vector<pi::INPUT> sent;
  const SendInputFn send = [&](std::span<const pi::INPUT> in) -> Result<uint32_t> {
    sent.insert(sent.end(), in.begin(), in.end());
    return 1u;
  };
  // The two share the injection call and nothing else.
  Injector a(send), b(send);
  a.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 1, 0x61), logf);
  b.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 1, 0x61), logf);
  // Two lines, one from each injector, because the "first injection" mark belongs to the injector
  // and not to the process.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[helpercapture] dispatched key: result=1 (first injection on input desktop)"),
            2);
  a.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, 0, 0x61), logf);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].type, pi::INPUT_KEYBOARD);
  EXPECT_EQ(sent[2].ki.wVk, sent[0].ki.wVk);
  EXPECT_EQ(sent[2].ki.wScan, sent[0].ki.wScan);
  EXPECT_NE(sent[2].ki.dwFlags & pi::KEYEVENTF_KEYUP, 0u) << "let go as it was pressed";
}

// On the seat's own display the input goes to the helper's devices and
// never to the X path; elsewhere the devices are not even made.
TEST(HelperCaptureTest, SeatInputGoesToTheHelpersDevicesOnlyOnTheSeatsDisplay) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  int xCalls = 0, made = 0;
  const SendInputFn send = [&](std::span<const pi::INPUT>) -> Result<uint32_t> {
    ++xCalls;
    return 1u;
  };
  // Captured by reference and asked again for later input, so flipping it mid-test moves the same
  // injector from the X path to the seat.
  bool onSeat = false;
  Injector injector(
      [&](std::function<bool()> allowed, std::function<Result<std::pair<int, int>>()> size) {
        ++made;
        pi::UinputInjector::Options o;
        // No such device exists, so the seat path can be followed up to its error without creating
        // an input device on the test machine.
        o.path = "/nonexistent/uinput";
        o.allowed = std::move(allowed);
        o.screenSize = std::move(size);
        return std::make_unique<pi::UinputInjector>(std::move(o));
      },
      [&] { return onSeat; }, send);
  const auto key = [&](bool down) {
    injector.LogInputMessage(ipc::MsgInputKey, ipc::EncodeInputKey(0x41, down ? 1 : 0, 0x61), logf);
  };
  key(true);
  key(false);
  EXPECT_EQ(xCalls, 2);
  EXPECT_EQ(made, 0) << "no device while the user's session shows";

  onSeat = true;
  key(true);
  EXPECT_EQ(xCalls, 2) << "nothing of the seat's input on the X path";
  EXPECT_EQ(made, 1);
  ASSERT_FALSE(lines.empty());
  // No screen size was ever set, and that is found out before the device path is opened; otherwise
  // the error would be about the missing path. Seat failures use the same log line as those of the
  // X path.
  EXPECT_EQ(lines.back(), "[helpercapture] SendInput key failed: n=0 err=the seat's screen size is not known yet");

  // The press failed, yet its device object is kept: the release must not make a second one.
  key(false);
  EXPECT_EQ(made, 1) << "one set of devices for the helper's life";
  EXPECT_EQ(xCalls, 2);
}

TEST(HelperCaptureTest, SeatDevicesAreMadeForTheCapturedScreensSize) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  // Stays empty unless the devices ask for the size.
  std::optional<std::pair<int, int>> sized;
  // The desktop always counts as the seat's here, so the system's own injection call is passed
  // along but not used.
  Injector injector(
      [&](std::function<bool()> allowed, std::function<Result<std::pair<int, int>>()> size) {
        pi::UinputInjector::Options o;
        o.path = "/nonexistent/uinput";
        o.allowed = std::move(allowed);
        // Wraps the injector's size callback to note what it answered. The callback is copied in
        // because this lambda lives on in the options after the factory returns.
        o.screenSize = [&sized, size] {
          auto got = size();
          if (got) sized = *got;
          return got;
        };
        return std::make_unique<pi::UinputInjector>(std::move(o));
      },
      [] { return true; }, SystemPlatform().sendInput);
  // Has to come before the input: the devices ask for the size when they are first needed.
  injector.SetScreenSize(1280, 800);
  injector.LogInputMessage(ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 1, 0), logf);
  EXPECT_EQ(sized, (std::pair<int, int>{1280, 800}));
  // A failed attempt must not also be reported as the first successful injection.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[helpercapture] SendInput mouse-button failed: n=0 err=uinput: open /nonexistent/uinput: No such file "
            "or directory");
}

// The helper's capture on the seat's own display: the kernel's picture with
// the cursor drawn in, no X display needed; back on an X desktop, X again.
TEST(HelperCaptureTest, DesktopSourceReadsTheSeatsDisplayWithTheCursor) {
  namespace pc = platform::capture;
  std::vector<uint8_t> screen(4 * 3 * 4);
  // The largest value is 47 * 3 = 141, so nothing wraps and all 48 bytes differ; a pixel that
  // lands in the wrong place shows up.
  for (size_t i = 0; i < screen.size(); ++i) screen[i] = uint8_t(i * 3);
  auto state = pc::Screen(pc::Fourcc("XR24"), 4, 3, 16, screen);
  pc::KmsFramebuffer cur;
  cur.id = 50;
  cur.width = 1;
  cur.height = 1;
  cur.format = pc::Fourcc("AR24");
  // The cursor is found through a chain: the plane names framebuffer 50, and that names buffer 8,
  // which holds the single pixel.
  cur.handles[0] = 8;
  cur.pitches[0] = 4;
  state.fbs[50] = cur;
  state.buffers[8] = {0x11, 0x22, 0x33, 0xff};
  state.planes = {pc::KmsPlane{62, 31, 50, true, 2, 1}};
  int xOpened = 0, seatOpened = 0;
  // Each opener counts its calls, and the X one fails, so an X display opened by mistake shows
  // twice over.
  desktopSource src(desktopSource::Openers{
      [&]() -> Result<std::unique_ptr<vnc::captureimpl::GDIBGRACapture>> {
        ++xOpened;
        return Fail("no X display here");
      },
      [&]() -> Result<std::unique_ptr<pc::KmsDevice>> {
        ++seatOpened;
        return std::unique_ptr<pc::KmsDevice>(new pc::fakeDevice(state));
      }});
  src.Select(true);
  // 4 x 3 pixels of 4 bytes, filled with a value the picture never has at any place, so bytes left
  // unwritten stand out.
  std::vector<uint8_t> dst(48, 0xEE);
  auto got = src.FrameBGRAInto(dst);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::pair<int, int>{4, 3}));
  auto want = screen;
  // The pixel starts at byte (1 * 4 + 2) * 4 = 24. Three bytes are copied and not four: byte 27
  // keeps the screen's own value, 81, since the cursor's alpha only steers the drawing.
  std::copy_n(state.buffers[8].begin(), 3, want.begin() + (1 * 4 + 2) * 4);  // the opaque cursor pixel at (2,1)
  EXPECT_EQ(dst, want);
  // The second way of capturing must give the same picture, cursor included.
  vnc::BGRAFrame frame;
  ASSERT_TRUE(src.FrameBGRA(frame));
  EXPECT_EQ(frame.Pix, want);
  EXPECT_EQ(frame.Stride, 16);
  EXPECT_EQ(xOpened, 0);
  // Two frames, one opening: the device is kept while the desktop stays the same.
  EXPECT_EQ(seatOpened, 1);

  // A buffer the reader refuses is an error that names it; nothing
  // scrambled reaches the frame.
  state.fbs[42].flags = pc::kKmsFbModifiers;
  state.fbs[42].modifier[0] = 0x0100000000000001;
  // Refilled so that a refused read which still wrote something would be noticed.
  std::fill(dst.begin(), dst.end(), 0xEE);
  auto refused = src.FrameBGRAInto(dst);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("XR24 with modifier 0x0100000000000001"), std::string::npos);
  EXPECT_EQ(dst, std::vector<uint8_t>(48, 0xEE));

  // Leaving the seat makes the next frame try the X opener, whose error comes back unchanged.
  src.Select(false);
  auto x = src.FrameBGRAInto(dst);
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "no X display here");
  EXPECT_EQ(xOpened, 1);
  src.Select(true);
  // Clearing the flag is enough to make the buffer readable again; the modifier value left in
  // place is then not consulted.
  state.fbs[42].flags = 0;
  ASSERT_TRUE(src.FrameBGRAInto(dst));
  EXPECT_EQ(seatOpened, 2) << "opened again after the desktop switch";
}

// The two ways of capturing write different bytes, 0x33 directly and 0x5A through the frame, so
// the slot's content tells which one ran. `calls` counts the frame way only.
struct FakeSource : captureSource {
  std::optional<Error> intoErr, frameErr;
  int calls = 0;
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& f) override {
    ++calls;
    if (frameErr) return Fail(*frameErr);
    f.W = 2, f.H = 2, f.Stride = 8;
    f.Pix.assign(16, 0x5A);
    return vnc::FrameChanges{};
  }
  Result<std::pair<int, int>> FrameBGRAInto(std::span<uint8_t> dst) override {
    if (intoErr) return Fail(*intoErr);
    // Writes 16 bytes whatever the size of `dst`, so an area smaller than that may only be used
    // with `intoErr` set.
    std::memset(dst.data(), 0x33, 16);
    return std::pair{2, 2};
  }
};
// One area stands in for every slot; which slot was meant is seen from `begun` alone.
struct FakeSlots : slotProvider {
  std::vector<uint8_t> area = std::vector<uint8_t>(32, 0);
  std::optional<Error> err;
  std::vector<uint32_t> begun;
  Status BeginSlot(uint32_t slot) override {
    begun.push_back(slot);
    return Ok();
  }
  Result<std::span<uint8_t>> SlotPixels(uint32_t) override {
    if (err) return Fail(*err);
    return std::span<uint8_t>(area);
  }
};

TEST(HelperCaptureTest, CaptureIntoSlotAndItsFallback) {
  std::vector<std::string> lines;
  LogFunc logf = [&](std::string_view l) { lines.emplace_back(l); };
  vnc::BGRAFrame scratch;
  {
    FakeSource src;
    FakeSlots slots;
    auto r = captureIntoSlot(src, slots, 2, scratch, logf);
    ASSERT_TRUE(r);
    EXPECT_EQ(slots.area[0], 0x33);
    // The direct way leaves the pixels in the slot but still describes them in the scratch frame:
    // 2 pixels of 4 bytes make a stride of 8.
    EXPECT_EQ(scratch.Stride, 8);
    EXPECT_EQ(src.calls, 0) << "straight into the slot";
    EXPECT_EQ(slots.begun, std::vector<uint32_t>{2}) << "the slot is marked before it is written";
  }
  {
    FakeSource src;
    src.intoErr = Error("blt");
    FakeSlots slots;
    ASSERT_TRUE(captureIntoSlot(src, slots, 0, scratch, logf));
    // Byte 15 is the last of the 2 x 2 picture, so the copy covered all of it.
    EXPECT_EQ(slots.area[15], 0x5A);
    EXPECT_EQ(lines.back(), "[helpercapture] direct-to-shm capture failed (blt); falling back to scratch+copy this iteration");
  }
  {
    FakeSource src;
    src.intoErr = Error("blt");
    FakeSlots slots;
    // One byte short of stride 8 times height 2. The copy has to be refused, as it would run past
    // the slot's end.
    slots.area.resize(15);
    EXPECT_EQ(captureIntoSlot(src, slots, 1, scratch, logf).error().message(), "slot 1 too small: 15 < 16");
  }
  {
    FakeSource src;
    FakeSlots slots;
    // An unavailable slot area also leads to the scratch capture, and the slot's error surfaces
    // only after it, hence the one call counted below.
    slots.err = Error("screenshareipc: slot 0 not mapped");
    EXPECT_EQ(captureIntoSlot(src, slots, 0, scratch, logf).error().message(), "screenshareipc: slot 0 not mapped");
    EXPECT_EQ(src.calls, 1);
    // With both failing, the capture's own error wins over the slot's.
    src.frameErr = Error("gdi-native: capture is closed");
    EXPECT_EQ(captureIntoSlot(src, slots, 0, scratch, logf).error().message(), "gdi-native: capture is closed");
  }
}

TEST(HelperCaptureTest, QueuesDropWhenFullAndWake) {
  Queues q;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(q.OfferInput({ipc::MsgInputKey, {}}));
  // A full queue turns the newest message away and returns at once; the reader offering it must
  // not be held up by a busy loop.
  EXPECT_FALSE(q.OfferInput({ipc::MsgInputKey, {}}));
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(q.OfferRate(30));
  EXPECT_FALSE(q.OfferRate(60));
  InputMsg in;
  uint32_t rate = 0;
  // Both queues hold something and the deadline has already passed: a waiting item is still handed
  // out, and a rate goes before input.
  EXPECT_EQ(q.Wait(base::Context::Background(), std::chrono::steady_clock::now(), in, rate), Queues::Got::kRate);
  EXPECT_EQ(rate, 30u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ended before the wait begins. With a deadline an hour away, only the context can make the wait
  // return.
  cancel();
  Queues empty;
  EXPECT_EQ(empty.Wait(ctx, std::chrono::steady_clock::now() + std::chrono::hours(1), in, rate),
            Queues::Got::kNothing);
}

// ---- the loop against a session broker that answers slowly ----

// The session broker on a socket of its own, one request at a time as the
// real one, each answer after `delay`: the helper's session is 7, its input
// desktop the seat's display (read from a fake device, not an X display).
class SlowBroker {
 public:
  explicit SlowBroker(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path ends in a null byte as long as it is shorter than
    // `sun_path`.
    std::memcpy(a.sun_path, path.data(), path.size());
    // Listening starts before the thread does, so a request made early waits in the backlog and is
    // not refused.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    task_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~SlowBroker() {
    // The thread must be gone before the socket is closed; it would otherwise poll a descriptor
    // that is closed or already reused.
    task_.request_stop();
    task_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Set by the test while the serving thread runs; it applies from the next request on, not to a
  // delay already under way.
  std::atomic<int> delayMs{0};
  std::atomic<int> asked{0};

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the thread notice a stop request while no one connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char buf[512];
      // A request is one line and may arrive in pieces. A client that stays silent for a second is
      // answered from what came so far.
      while (line.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 1000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, size_t(n));
      }
      ++asked;
      // The delay is slept in 5 ms pieces so that tearing down does not have to sit out a 5 s
      // answer.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs.load());
           std::chrono::steady_clock::now() < until && !st.stop_requested();)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Without a newline the whole text is parsed; anything that is not an object with an "op"
      // ends as an unknown operation.
      auto req = base::ParseJSON(line.substr(0, line.find('\n')));
      std::string op = req && req->is_object() && req->contains("op") ? (*req)["op"].get<std::string>() : "";
      std::string answer = "{\"ok\":false,\"error\":\"unknown op\"}\n";
      if (op == "session-of") answer = "{\"ok\":true,\"session\":7}\n";
      if (op == "input-desktop") answer = "{\"ok\":true,\"desktop\":\"Winlogon\"}\n";
      // No display name but the seat flag set: this is what sends the loop to the fake device and
      // not to X.
      if (op == "desktop") answer = "{\"ok\":true,\"display\":\"\",\"xauthority\":\"\",\"seat_display\":true}\n";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::jthread task_;
};

// The worker's end as the loop sees it: the frames announced to it.
struct CountingConn : screenshareipc::PipeConn {
  Status Close() override { return Ok(); }
  Result<screenshareipc::Message> ReadMessage() override { return Fail("nothing to read"); }
  Status WriteMessage(screenshareipc::MsgType type, screenshareipc::ByteView) override {
    // Other messages of the loop are accepted but not counted, so the number stands for announced
    // frames.
    if (type == screenshareipc::MsgFramePublished) ++frames;
    return Ok();
  }
  std::atomic<int> frames{0};
};

// Everything Run needs but a display: the broker above, the seat's display
// a fake device, the frame section in a folder of the test's.
struct LoopRig {
  LoopRig() {
    ::chmod(tmp.path().c_str(), 0755);
    // Width, height and stride are those of the fake screen below. On failure the section stays
    // null, which the tests check before starting the loop.
    auto s = screenshareipc::NewShmServer("loop-test", "", 4, 3, 16, sections);
    if (s) section = std::move(*s);
  }
  ~LoopRig() {
    // Closed here, while the folder still exists: the members, the folder among them, are
    // destroyed after this body.
    if (section) section->Close();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool Logged(const std::string& part) {
    // Works on a copy, so the lock is not held during the search and the loop can go on logging.
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Declared first because later members build their paths from it, and so destroyed last.
  base::TempDir tmp{"qmesh-helper-loop"};
  const platform::filemapping::Namespace sections{tmp / "s"};
  // Unset for the life of the rig, so a display of the machine running the test cannot be picked
  // up.
  base::ScopedEnv display{"DISPLAY", std::nullopt};
  base::ScopedEnv brokerPath{"QMESH_SESSION_BROKER", tmp / "broker.sock"};
  SlowBroker broker{tmp / "broker.sock"};
  platform::capture::FakeState screen =
      platform::capture::Screen(platform::capture::Fourcc("XR24"), 4, 3, 16, std::vector<uint8_t>(48, 0x42));
  OpenSeatFn openSeat = [this]() -> Result<std::unique_ptr<platform::capture::KmsDevice>> {
    return std::unique_ptr<platform::capture::KmsDevice>(new platform::capture::fakeDevice(screen));
  };
  // The desktop's own injection call; a test replaces it before the loop runs.
  SendInputFn send = SystemPlatform().sendInput;
  std::unique_ptr<screenshareipc::ShmServer> section;
  CountingConn conn;
  Queues queues{64, 4};
  // Input by the desktop's own injection call, not the seat's devices.
  Injector injector{nullptr, [] { return false; },
                    [this](std::span<const platform::input::INPUT> r) { return send(r); }};
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc logf = [this](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
};

// Polls on the calling thread every 10 ms. The check after the loop counts a condition that came
// true during the last sleep.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Under load the broker took its time with every answer: the loop, which
// asked it for the input desktop before each frame, published nothing until
// the answers came, and saw its connection end only after them. The loop
// goes on with the desktop it knows, and ends within seconds of its end.
TEST(HelperCaptureLoop, ABrokerThatAnswersSlowlyNeitherStopsTheFramesNorHoldsTheEnd) {
  LoopRig rig;
  ASSERT_TRUE(rig.broker.ok());
  ASSERT_TRUE(rig.section);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Written before `ended` is set, so it can be read once `ended` is seen true.
  std::optional<Status> result;
  std::atomic<bool> ended{false};
  std::thread loop([&, c = ctx] {
    result = helpercapture::Run(c, *rig.section, rig.conn, rig.logf, rig.queues, rig.injector, rig.openSeat);
    ended = true;
  });
  // An early return of the loop ends the wait as well, so its error is shown at once and not after
  // 20 s.
  ASSERT_TRUE(WaitFor([&] { return rig.conn.frames.load() >= 3 || ended; }, std::chrono::seconds(20)))
      << testing::PrintToString(rig.Lines());
  ASSERT_FALSE(ended) << (result && !*result ? result->error().message() : "") << testing::PrintToString(rig.Lines());
  // State 1 is the class of "Winlogon", the desktop the broker names.
  EXPECT_TRUE(rig.Logged("[helpercapture] initial desktop attached: state=1"));

  // Every answer now takes 5 s (twice the broker's answers of a frame
  // would be well past the helper's own 5 s watchdog).
  rig.broker.delayMs = 5000;
  // Lets the slow answers take hold before counting begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int before = rig.conn.frames.load();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int during = rig.conn.frames.load() - before;
  // At 30 a second about 90 frames fit in 3 s, so 10 leaves room for a loaded machine. A loop that
  // waited for a 5 s answer before each frame would reach none.
  EXPECT_GE(during, 10) << "frames in 3 s of a slow broker (30 a second asked for)";

  // The worker goes: the loop ends at once, so the pipe is back for the next.
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  // Waits far longer than the bound checked below, so that a late end is measured and reported.
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, std::chrono::seconds(20)));
  const auto took = std::chrono::steady_clock::now() - t0;
  loop.join();
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::fprintf(stderr, "slow broker: %d frames in 3 s, %d broker requests; the loop ended %lld ms after its end\n",
               during, rig.broker.asked.load(), static_cast<long long>(tookMs));
  // Less than one 5000 ms answer, so an end that had to wait for a whole new answer would fail.
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << tookMs << " ms";
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(rig.Logged("[helpercapture] ctx done, exiting capture loop after "));
}

// A step of the loop that overruns the watchdog's 5 s (an injection the
// display does not take) is named in its line, not only the capture.
TEST(HelperCaptureLoop, TheWatchdogNamesAStepThatOverruns) {
  LoopRig rig;
  ASSERT_TRUE(rig.broker.ok());
  ASSERT_TRUE(rig.section);
  std::atomic<bool> release{false};
  // Blocks the loop's own thread inside an injection. The 30 s limit lets the thread finish even
  // if it is never released.
  rig.send = [&](std::span<const platform::input::INPUT> r) -> Result<uint32_t> {
    WaitFor([&] { return release.load(); }, std::chrono::seconds(30));
    return uint32_t(r.size());
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] {
    (void)helpercapture::Run(c, *rig.section, rig.conn, rig.logf, rig.queues, rig.injector, rig.openSeat);
  });
  // A first frame proves the loop is running, so the overrun that follows belongs to the injection
  // and not to start-up.
  ASSERT_TRUE(WaitFor([&] { return rig.conn.frames.load() >= 1; }, std::chrono::seconds(20)))
      << testing::PrintToString(rig.Lines());
  ASSERT_TRUE(rig.queues.OfferInput({ipc::MsgInputMouseButton, ipc::EncodeInputMouseButton(1, 1, 0)}));
  // 9 s covers the watchdog's 5 s with some margin and is well under the 30 s block, so the line
  // must appear while the step is still stuck.
  EXPECT_TRUE(WaitFor([&] { return rig.Logged("[helpercapture] capture wedged: in SendInput mouse-button for"); },
                      std::chrono::seconds(9)))
      << testing::PrintToString(rig.Lines());
  // Comes before the join: the blocked call does not look at the context, so cancelling alone
  // would leave the join waiting for the 30 s limit.
  release = true;
  cancel();
  loop.join();
}

}  // namespace
}  // namespace qmesh::screenshare::helpercapture
