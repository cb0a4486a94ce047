// The X11 stand-ins on a private Xvfb: capture against the root's own image,
// input landing on exact pixels and keysyms.
#include <cstring>
#include <fstream>

#include "base/hooks.h"
#include <regex>

#include "tests/vnc/x11_fixture.h"

namespace qmesh::vnctest {
namespace {

using CaptureX11 = ServedDisplay;
using InputX11 = ServedDisplay;

TEST_F(CaptureX11, FramesEqualTheRootAndFailuresAreValues) {
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 7));
  auto cap = vnc::captureimpl::GDIBGRACapture::New();
  ASSERT_TRUE(cap) << cap.error().message();
  EXPECT_EQ((*cap)->Bounds(), (vnc::Rect{0, 0, W, H}));
  vnc::BGRAFrame f;
  f.Pix.reserve(size_t(W) * H * 4 + 100);
  f.Pix.resize(size_t(W) * H * 4 + 100);
  auto r = (*cap)->FrameBGRA(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->authoritative);
  EXPECT_EQ(f.Pix.size(), size_t(W) * H * 4);  // the larger buffer kept, its length shortened
  EXPECT_EQ(f.Stride, 4 * W);
  auto root = RootImage(x_->display(), W, H);
  ASSERT_TRUE(root);
  // The fourth byte carries no colour and RootImage returns it as 0, so it is cleared here before
  // whole buffers are compared.
  for (size_t i = 3; i < f.Pix.size(); i += 4) f.Pix[i] = 0;
  EXPECT_TRUE(f.Pix == *root);

  // The buffer is one byte short, 8294399 instead of 8294400 for 1920x1080. The fill value makes
  // it visible if the refused call wrote to the start of it.
  std::vector<uint8_t> into(size_t(W) * H * 4 - 1, 0xAB);
  auto short1 = (*cap)->FrameBGRAInto(into);
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().message(),
            fmt::format("gdi-native: FrameBGRAInto dst too small: {} < {} (display {}x{})", into.size(), into.size() + 1, W, H));
  EXPECT_EQ(into[0], 0xAB);
  // One more byte makes the size exact, which must be enough: no spare room is required.
  into.push_back(0);
  auto ok = (*cap)->FrameBGRAInto(into);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stride, 4 * W);

  // The counter goes from 0 to 1 with SelectDesktop, which lets a user of the capture notice the
  // switch.
  EXPECT_EQ((*cap)->DesktopGen(), 0u);
  (*cap)->SelectDesktop();
  EXPECT_EQ((*cap)->DesktopGen(), 1u);
  EXPECT_TRUE((*cap)->FrameBGRA(f));  // a new connection after the switch
  (*cap)->Close();
  (*cap)->Close();
  // After Close, which the test calls twice, a frame must come back as an error value, while
  // Bounds still answers with the last size.
  auto closed = (*cap)->FrameBGRA(f);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "gdi-native: capture is closed");
  EXPECT_EQ((*cap)->Bounds(), (vnc::Rect{0, 0, W, H}));

  // This hides the fixture's DISPLAY until the end of the test, so it has to come after everything
  // that needs the real display.
  base::ScopedEnv none("DISPLAY", ":987");
  auto bad = vnc::captureimpl::GDIBGRACapture::New();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("gdi-native: required proc \"GetDC\" unavailable: cannot open display"))
      << bad.error().message();
}

TEST_F(CaptureX11, SizeChangesBetweenFramesAndZeroSize) {
  ASSERT_TRUE(DrawScene(x_->display(), W, H, 8));
  std::pair<int, int> size{W, H};
  // The lambda reads size by reference, so assigning to that variable changes what the capture
  // sees at its next frame while the real display keeps its size.
  const vnc::captureimpl::ScreenSize readSize = [&]() -> Result<std::pair<int, int>> { return size; };
  auto cap = vnc::captureimpl::GDIBGRACapture::New(readSize);
  ASSERT_TRUE(cap);
  vnc::BGRAFrame f;
  ASSERT_TRUE((*cap)->FrameBGRA(f));
  EXPECT_EQ(f.W, W);
  size = {640, 480};
  // The same frame object is used again, so the old width, height and buffer length must all be
  // replaced: 640 * 480 * 4 = 1228800 bytes.
  ASSERT_TRUE((*cap)->FrameBGRA(f));
  EXPECT_EQ(f.W, 640);
  EXPECT_EQ(f.H, 480);
  EXPECT_EQ(f.Pix.size(), 640u * 480 * 4);
  EXPECT_EQ((*cap)->Bounds(), (vnc::Rect{0, 0, 640, 480}));
  auto root = RootImage(x_->display(), W, H);
  ASSERT_TRUE(root);
  for (int y = 0; y < 480; y += 97) {
    for (int x = 0; x < 640; x += 13) {
      // The two buffers have different row lengths, so each index uses its own width: pixel (13,
      // 97) is number 62093 in the frame and 186253 in the root.
      const uint8_t* a = &f.Pix[(size_t(y) * 640 + x) * 4];
      const uint8_t* b = &(*root)[(size_t(y) * W + x) * 4];
      ASSERT_EQ(std::memcmp(a, b, 3), 0) << x << "," << y;
    }
  }
  // A zero size is refused in two places with different messages: when a capture is created, and
  // at the next frame of one that exists already.
  size = {0, 0};
  auto zero = vnc::captureimpl::GDIBGRACapture::New(readSize);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "gdi-native: primary display has zero size (0x0)");
  auto z2 = (*cap)->FrameBGRA(f);
  ASSERT_FALSE(z2);
  EXPECT_EQ(z2.error().message(), "gdi-native: zero-size display (0x0)");
}

TEST_F(InputX11, MovesLandOnTheirPixel) {
  auto in = vnc::NewInput();
  ASSERT_TRUE(in);
  // Corners and edges are the ends of the coordinate range, where an error in scaling or rounding
  // shows first.
  const std::vector<std::pair<int, int>> points = {{0, 0}, {W - 1, H - 1}, {1, 1}, {W - 2, 0}, {0, H - 1}, {957, 541}, {503, 500}};
  for (auto [x, y] : points) {
    ASSERT_TRUE((*in)->MoveMouse(x, y));
    auto p = platform::input::GetCursorPos();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, std::make_pair(x, y));
  }
  // The sweep visits 275 columns to catch rounding errors between the ends. The row wraps at the
  // screen height, so x 1085 uses row 5, and x alone is checked.
  for (int x = 0; x < W; x += 7) {
    ASSERT_TRUE((*in)->MoveMouse(x, x % H));
    EXPECT_EQ(platform::input::GetCursorPos()->first, x);
  }
}

// KeyPress keysyms xev printed, modifiers left out.
std::vector<std::string> XevKeysyms(const std::string& out) {
  std::vector<std::string> got;
  // The keysym stands on the third line of an event. For & the groups are 26 and ampersand.
  std::regex press("KeyPress event[^\\n]*\\n[^\\n]*\\n[^\\n]*keysym 0x([0-9a-f]+), ([A-Za-z0-9_]+)\\)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), press); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if (name.starts_with("Shift") || name.starts_with("Control") || name.starts_with("Alt") || name.starts_with("ISO_"))
      continue;
    // The prefix makes the entries equal in form to the expected values, which are formatted with
    // {:#x}.
    got.push_back("0x" + std::string((*it)[1]));
  }
  return got;
}

// Starts xev on the root of `display` and waits until it listens.
testsupport::NsProcess* StartXev(ServedDisplay* t, const std::string& display, const char* events,
                                 std::function<testsupport::NsProcess*(std::vector<std::string>, std::string)> start) {
  // StartProc is protected in the fixture, so a free function cannot call it and gets it handed in
  // as a callable.
  auto* p = start({"xev", "-root", "-event", events}, display);
  if (!p) return nullptr;
  for (int i = 0; i < 100 && p->Output().find("Outer window") == std::string::npos; i++) std::this_thread::sleep_for(20ms);
  (void)t;
  return p;
}

TEST_F(InputX11, KeysymsArriveAsThemselvesWhateverShiftIsHeld) {
  auto in = vnc::NewInput();
  ASSERT_TRUE(in);
  auto* xev = StartXev(this, x_->display(), "keyboard", [this](auto a, auto d) { return StartProc(a, d); });
  ASSERT_NE(xev, nullptr);
  struct K {
    uint32_t sym;
    bool shift;  // the viewer holds Shift around it
  };
  // Some entries contradict the Shift state, such as A without Shift and a with it. What counts is
  // the keysym that was sent, not what the held modifier would make of the key. The last one,
  // 0x1000439, is the keysym form of the Unicode character U+0439.
  const std::vector<K> keys = {
      {'a', false}, {'A', true}, {'A', false}, {'a', true}, {'7', false}, {'7', true}, {'&', true}, {'&', false},
      {';', false}, {':', true}, {0xffbe, false}, {0xffc9, false}, {0xffb1, false}, {0xffab, false}, {0xff8d, false},
      {0xff63, false}, {0xff51, false}, {0xff54, false}, {0xe9, false}, {0x20ac, false}, {0x1000439, false}};
  std::vector<std::string> want;
  for (const K& k : keys) {
    if (k.shift) {
      // 0xffe1 is the left Shift key. It goes down before the key and up after it, so it is held
      // during both key events.
      ASSERT_TRUE((*in)->Key(0xffe1, true));
    }
    ASSERT_TRUE((*in)->Key(k.sym, true));
    ASSERT_TRUE((*in)->Key(k.sym, false));
    if (k.shift) {
      ASSERT_TRUE((*in)->Key(0xffe1, false));
    }
    want.push_back(fmt::format("{:#x}", k.sym));
    if (want.size() == 1) {
      // xev reads the keymap and asks for its change notices at its first
      // key: a binding made before that would reach it unannounced.
      for (int i = 0; i < 200 && XevKeysyms(xev->Output()).empty(); i++) std::this_thread::sleep_for(25ms);
      ASSERT_EQ(XevKeysyms(xev->Output()), want) << xev->Output();
    }
  }
  std::vector<std::string> got;
  // The wait lasts up to 5 s and ends early on a surplus key too, which the comparison then
  // reports.
  for (int i = 0; i < 200; i++) {
    got = XevKeysyms(xev->Output());
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(got, want) << xev->Output().substr(0, 4000);
  // Keysyms the keymap lacked were bound only for a while, also with no
  // further input.
  int left = -1;
  // The temporary bindings get up to 5 s to go away, with no key sent meanwhile that could trigger
  // it.
  for (int i = 0; i < 100; i++) {
    left = KeycodesWithKeysym(x_->display(), 0xe9).value_or(-1) + KeycodesWithKeysym(x_->display(), 0x20ac).value_or(-1);
    if (left == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace qmesh::vnctest
