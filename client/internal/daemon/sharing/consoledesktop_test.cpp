// Secure-desktop capture and input on a real X display (Xvfb) standing for
// both desktops of the console session.
#include "client/internal/daemon/sharing/consoledesktop.h"
#include "tests/support/skip.h"

#include "base/encoding.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "client/internal/daemon/sharing/route_test_support.h"
#include "client/internal/daemon/sharing/test_support.h"
#include "tests/vnc/xtest_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace qmesh::daemon::sharing {
namespace {

using vnctest::Xvfb;

// Packs the position into 0xRRGGBB: x * 7 in red, y * 3 in green, x + y in blue, each cut to its
// low byte. At (50, 60) that is 350 & 0xFF = 0x5E, 180 = 0xB4 and 110 = 0x6E, so 0x5EB46E. Swapped
// channels, swapped axes or a picture shifted by a few pixels therefore give other values; the
// colours repeat only after 256 columns or rows.
uint32_t Pattern(int x, int y) { return (static_cast<uint32_t>(x * 7 & 0xFF) << 16) | ((y * 3 & 0xFF) << 8) | ((x + y) & 0xFF); }

// Runs the controller over one Xvfb display and keeps a second, independent connection to it. What
// the routes do is thus checked by asking the X server, not the code under test.
class X11DesktopTest : public SharingTest {
 protected:
  void SetUp() override {
    SharingTest::SetUp();
    if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
    auto x = Xvfb::Start(kW, kH);
    ASSERT_TRUE(x) << x.error().message();
    xvfb_ = std::move(*x);
    // Only "Winlogon" and "Default" of this console session exist.
    const std::string disp = xvfb_->display();
    // Both desktop names lead to the same display, so input sent to either one reaches the window
    // the test reads from; another name gets the system's "not found" text.
    auto platform = NewDesktopPlatform([disp](const std::string& name, uint32_t) -> Result<platform::desktop::HDESK> {
      if (name == "Winlogon" || name == "Default")
        return std::make_shared<platform::desktop::Desktop>(platform::desktop::Desktop{1, name, disp, ""});
      return Fail("The system cannot find the file specified.");
    });
    // The base fixture has already built a controller on other desktops. Stop also shuts its clock
    // down, so the replacement gets a new clock and not the old one.
    share_->Stop();
    clock_ = std::make_shared<FakeClock>();
    share_ = std::make_unique<ScreenShare>(svc_.services(), clock_, platform);
    dpy_ = XOpenDisplay(disp.c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    // The pointer is still null when SetUp skipped or failed before opening the display, and
    // TearDown runs in those cases too.
    if (dpy_) XCloseDisplay(dpy_);
    SharingTest::TearDown();
  }
  // Sends a request through the route table as the worker would: from a loopback address, with the
  // worker's token as bearer.
  http::Response Post(const std::string& path, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = path;
    req.body = body;
    req.remote_addr = "127.0.0.1:40000";
    req.fields.push_back({"Authorization", "Bearer " + svc_.workerToken});
    return ServeThroughTable(*share_, req);
  }
  std::pair<int, int> Pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // Key presses that reach `w`, as the keysyms a client reads with the
  // modifiers in force, until `last` arrives (bounded). Modifier keys
  // themselves are left out.
  std::string KeysUntil(KeySym last) {
    std::string got;
    // The limit is real time, not the fake clock's, because the keys come from another process.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      // XPending comes before the poll because Xlib may already have read events into its own
      // queue, and those would not make the socket readable again.
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != KeyPress) continue;
        KeySym s = NoSymbol;
        char text[8];
        XLookupString(&ev.xkey, text, sizeof text, &s, nullptr);
        if (IsModifierKey(s)) continue;
        got += XKeysymToString(s);
        // Returns at the awaited key, so a passing test does not sit out the five seconds; later
        // events stay queued for the next call.
        if (s == last) return got;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    // On a timeout the keys seen so far are returned, and the caller's comparison shows them.
    return got;
  }

  static constexpr int kW = 320, kH = 240;
  std::unique_ptr<Xvfb> xvfb_;
  Display* dpy_ = nullptr;
};

TEST_F(X11DesktopTest, CaptureOfWinlogonReturnsItsPixels) {
  // A known picture on the root window.
  std::vector<uint32_t> pixels(kW * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) pixels[y * kW + x] = Pattern(x, y);
  const int s = DefaultScreen(dpy_);
  // The image wraps the vector's memory without copying it: depth 24 in 32-bit pixels, rows of kW
  // * 4 = 1280 bytes.
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, s), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), kW,
                             kH, 32, kW * 4);
  ASSERT_NE(img, nullptr);
  XPutImage(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, s), img, 0, 0, 0, 0, kW, kH);
  // The capture uses another connection, so the server must have drawn the picture before the
  // request goes out.
  XSync(dpy_, False);
  // XDestroyImage frees the data it points to, but the vector owns these pixels; without the null
  // they would be freed twice.
  img->data = nullptr;
  XDestroyImage(img);

  auto res = Post("/screenshare/system-capture", R"({"desktop":"Winlogon"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = base::ParseJSON(res.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["width"], kW);
  EXPECT_EQ((*j)["height"], kH);
  EXPECT_EQ((*j)["stride"], 4 * kW);
  auto bgra = base::Base64Decode((*j)["bgra"].get<std::string>());
  ASSERT_TRUE(bgra);
  ASSERT_EQ(bgra->size(), size_t{4} * kW * kH);
  int wrong = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      // Bytes come as blue, green, red: 0x5EB46E at (50, 60) must read 0x6E, 0xB4, 0x5E. The
      // fourth byte carries no colour and is not compared.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(bgra->data()) + (y * kW + x) * 4;
      const uint32_t want = Pattern(x, y);
      if (p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != ((want >> 16) & 0xFF)) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "pixels differing from the picture";
}

TEST_F(X11DesktopTest, ABatchMovesThePointerAndTypesAndAnOversizedOneInjectsNothing) {
  const int s = DefaultScreen(dpy_);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  // KeyPressMask is for KeysUntil, StructureNotifyMask for the MapNotify awaited below.
  attrs.event_mask = KeyPressMask | StructureNotifyMask;
  Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kW, kH, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy_, w);
  // Focus can be given only to a viewable window; asking earlier would be an X error.
  for (XEvent ev;;) {
    XNextEvent(dpy_, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  // The focus must be in force at the server before keys are injected over a different connection.
  XSync(dpy_, False);
  (void)s;

  // Keysyms 104 and 73 are "h" and "I", and an event without "down" is a release. The move and the
  // two press and release pairs make the count of 5.
  auto res = Post("/screenshare/system-input",
                  R"({"desktop":"Winlogon","events":[{"type":"mouse-move","x":50,"y":60},)"
                  R"({"type":"key","keysym":104,"down":true},{"type":"key","keysym":104},)"
                  R"({"type":"key","keysym":73,"down":true},{"type":"key","keysym":73}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"count\":5,\"ok\":true}\n");
  EXPECT_EQ(KeysUntil(XK_I), "hI") << "a capital arrives as itself, with no Shift from the viewer";
  EXPECT_EQ(Pointer(), (std::pair<int, int>{50, 60}));

  // One move and 256 presses make 257 events. The move stands first, so a batch injected up to a
  // limit would shift the pointer from (50, 60) to (200, 200).
  std::string big = R"({"desktop":"Winlogon","events":[{"type":"mouse-move","x":200,"y":200})";
  for (int i = 0; i < 256; ++i) big += R"(,{"type":"key","keysym":122,"down":true})";
  res = Post("/screenshare/system-input", big + "]}");
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "{\"error\":\"too many input events in one request\"}\n");
  EXPECT_EQ(Pointer(), (std::pair<int, int>{50, 60}));
  // Anything the refused batch had sent would arrive before this key.
  res = Post("/screenshare/system-input",
             R"({"desktop":"Default","events":[{"type":"key","keysym":113,"down":true},{"type":"key","keysym":113}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(KeysUntil(XK_q), "q");
  XDestroyWindow(dpy_, w);
}

// A console session's display can end and a new one take its name; the
// operations reach the new server at the first call.
TEST(ConsoleDesktop, ADisplayReplacedUnderItsNameServesAtOnce) {
  if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
  // The freed number can be taken by another test's server meanwhile: then
  // another round.
  for (int round = 0; round < 5; ++round) {
    auto first = Xvfb::Start(320, 240);
    ASSERT_TRUE(first) << first.error().message();
    const std::string name = (*first)->display();
    // The platform holds the display's name and no connection, and the same object is used before
    // and after the swap.
    auto platform = NewDesktopPlatform([name](const std::string& desk, uint32_t) -> Result<platform::desktop::HDESK> {
      return std::make_shared<platform::desktop::Desktop>(platform::desktop::Desktop{1, desk, name, ""});
    });
    // Both operations run against the first server, so that a connection kept from it would be
    // stale by the time of the second round of calls.
    auto before = systemCapture(platform, "Winlogon");
    ASSERT_TRUE(before) << before.error().message();
    ASSERT_TRUE(systemInjectInput(platform, "Winlogon", {{"mouse-move", 10, 10, 0, false, 0}}));
    first->reset();
    auto second = Xvfb::Start(200, 100, {.name = name});
    if (!second) continue;
    auto after = systemCapture(platform, "Winlogon");
    ASSERT_TRUE(after) << after.error().message();
    // The second server has another size, so 200 by 100 can only have come from it.
    EXPECT_EQ(after->Width, 200);
    EXPECT_EQ(after->Height, 100);
    // The point (150, 70) lies inside the smaller screen, so it is reached without clamping.
    ASSERT_TRUE(systemInjectInput(platform, "Winlogon", {{"mouse-move", 150, 70, 0, false, 0}}));
    Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(dpy, nullptr);
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    EXPECT_EQ(std::make_pair(rx, ry), std::make_pair(150, 70));
    return;
  }
  FAIL() << "no display number could be taken over in five rounds";
}

using vnctest::WriteCookie;

// A display that cannot be asked for its size (here it refuses the
// desktop's cookie) fails both operations with the reason, never with a
// picture of no size or input that goes nowhere.
TEST(ConsoleDesktop, ADisplayThatCannotBeOpenedFailsWithTheReason) {
  if (auto why = vnctest::XvfbUnavailable()) QMESH_SKIP_MISSING() << *why;
  base::TempDir dir("qmesh-consoledesktop");
  ASSERT_FALSE(dir.path().empty());
  // The two files hold different cookies for one display: the server is started with the first,
  // and a client showing the second is refused.
  ASSERT_TRUE(WriteCookie(dir / "server.xauth", 'a'));
  ASSERT_TRUE(WriteCookie(dir / "stale.xauth", 'b'));
  auto xvfb = Xvfb::Start(320, 240, {.auth = dir / "server.xauth"});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  Xvfb& x = **xvfb;
  // Builds platforms that differ in the cookie file alone, so a different outcome can only come
  // from the cookie.
  auto withCookie = [&](const std::string& xauth) {
    const std::string disp = x.display();
    return NewDesktopPlatform([disp, xauth](const std::string& desk, uint32_t) -> Result<platform::desktop::HDESK> {
      return std::make_shared<platform::desktop::Desktop>(platform::desktop::Desktop{1, desk, disp, xauth});
    });
  };
  const std::string why = "GetSystemMetrics: cannot open display " + x.display() +
                          ": no server answers at its socket, or it refused this client";
  auto refused = withCookie(dir / "stale.xauth");
  auto cap = systemCapture(refused, "Winlogon");
  ASSERT_FALSE(cap) << cap->Width << "x" << cap->Height;
  EXPECT_EQ(cap.error().message(), why);
  // Input must fail with the same size-query text as the capture, which shows that it too stops at
  // the display size.
  auto in = systemInjectInput(refused, "Default", {{"mouse-move", 10, 10, 0, false, 0}});
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(), why);
  // The same display with its own cookie serves.
  auto ok = systemCapture(withCookie(dir / "server.xauth"), "Winlogon");
  // This is the counter-check: the display works, so the refusals above were due to the cookie.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Width, 320);
  EXPECT_EQ(ok->Height, 240);
}

}  // namespace
}  // namespace qmesh::daemon::sharing
