#include "client/internal/daemon/sharing/x11desktop.h"

#include <cstring>
#include <map>

namespace qmesh::daemon::sharing {
// Xlib defines Status as a macro.
using QmStatus = Status;
}  // namespace qmesh::daemon::sharing

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qmesh::daemon::sharing {

namespace {

// The keysym each virtual key stands for on this side (letters lower-case:
// the virtual key carries no shift).
std::optional<KeySym> vkToKeysym(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  static const std::map<uint16_t, KeySym> table = {
      {0x20, XK_space},     {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0D, XK_Return},    {0x1B, XK_Escape},
      {0x24, XK_Home},      {0x25, XK_Left},      {0x26, XK_Up},        {0x27, XK_Right},     {0x28, XK_Down},
      {0x21, XK_Page_Up},   {0x22, XK_Page_Down}, {0x23, XK_End},       {0xA0, XK_Shift_L},   {0xA1, XK_Shift_R},
      {0xA2, XK_Control_L}, {0xA3, XK_Control_R}, {0x5B, XK_Super_L},   {0x5C, XK_Super_R},   {0xA4, XK_Alt_L},
      {0xA5, XK_Alt_R},     {0x2E, XK_Delete},
  };
  auto it = table.find(vk);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

class X11Session final : public DesktopSession {
 public:
  explicit X11Session(Display* d) : d_(d) {}
  ~X11Session() override {
    XSync(d_, False);
    XCloseDisplay(d_);
  }

  // The connection was opened on this thread and belongs to it alone.
  QmStatus SetThreadDesktop() override { return Ok(); }

  Result<std::pair<int, int>> PrimaryDisplaySize() override {
    const int s = DefaultScreen(d_);
    return std::pair<int, int>{DisplayWidth(d_, s), DisplayHeight(d_, s)};
  }

  Result<std::vector<uint8_t>> CopyScreen(int w, int h) override {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (img == nullptr) return Fail("BitBlt: XGetImage of the root window failed");
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                        img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
    for (int y = 0; y < h; ++y) {
      uint8_t* row = &out[static_cast<size_t>(y) * w * 4];
      if (direct) {
        std::memcpy(row, img->data + static_cast<size_t>(y) * img->bytes_per_line, static_cast<size_t>(w) * 4);
        for (int x = 0; x < w; ++x) row[x * 4 + 3] = 0;  // the fourth byte as GDI leaves it
        continue;
      }
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        auto chan = [p](unsigned long mask) -> uint8_t {
          if (mask == 0) return 0;
          int shift = 0;
          while (!((mask >> shift) & 1)) ++shift;
          const unsigned long v = (p & mask) >> shift, max = mask >> shift;
          return static_cast<uint8_t>(v * 255 / max);
        };
        row[x * 4 + 0] = chan(img->blue_mask);
        row[x * 4 + 1] = chan(img->green_mask);
        row[x * 4 + 2] = chan(img->red_mask);
        row[x * 4 + 3] = 0;
      }
    }
    XDestroyImage(img);
    return out;
  }

  QmStatus SendInput(const InputRecord& record) override {
    int ev, err, major, minor;
    if (!XTestQueryExtension(d_, &ev, &err, &major, &minor)) return Fail("XTest extension not available");
    const DecodedInput in = decodeInputRecord(record);
    if (in.type == kInputMouse) {
      if (in.flags & MOUSEEVENTF_MOVE) {
        auto [w, h] = *PrimaryDisplaySize();
        // Back from 0..65535 to the nearest pixel.
        auto px = [](int32_t v, int size) {
          const int64_t p = (static_cast<int64_t>(v) * size + 32767) / 65535;
          return static_cast<int>(std::clamp<int64_t>(p, 0, size - 1));
        };
        XTestFakeMotionEvent(d_, DefaultScreen(d_), px(in.dx, w), px(in.dy, h), CurrentTime);
      }
      const std::pair<uint32_t, std::pair<unsigned, bool>> buttons[] = {
          {MOUSEEVENTF_LEFTDOWN, {1, true}},   {MOUSEEVENTF_LEFTUP, {1, false}},  {MOUSEEVENTF_MIDDLEDOWN, {2, true}},
          {MOUSEEVENTF_MIDDLEUP, {2, false}},  {MOUSEEVENTF_RIGHTDOWN, {3, true}}, {MOUSEEVENTF_RIGHTUP, {3, false}},
      };
      for (const auto& [flag, b] : buttons)
        if (in.flags & flag) XTestFakeButtonEvent(d_, b.first, b.second, CurrentTime);
      if (in.flags & MOUSEEVENTF_WHEEL) {
        const unsigned b = in.mouseData > 0 ? 4 : 5;
        XTestFakeButtonEvent(d_, b, True, CurrentTime);
        XTestFakeButtonEvent(d_, b, False, CurrentTime);
      }
    } else {
      auto sym = vkToKeysym(in.vk);
      if (!sym) return Ok();
      const KeyCode kc = XKeysymToKeycode(d_, *sym);
      if (kc == 0) return Ok();  // not on this keyboard: nothing to press
      XTestFakeKeyEvent(d_, kc, (in.flags & KEYEVENTF_KEYUP) ? False : True, CurrentTime);
    }
    XFlush(d_);
    return Ok();
  }

 private:
  Display* d_;
};

class X11Platform final : public DesktopPlatform {
 public:
  explicit X11Platform(DisplayResolver resolve) : resolve_(std::move(resolve)) {}
  bool Supported() override { return static_cast<bool>(resolve_); }
  Result<std::unique_ptr<DesktopSession>> OpenDesktop(const std::string& name, uint32_t) override {
    auto display = resolve_(name);
    if (!display) return Fail(display.error());
    Display* d = XOpenDisplay(display->c_str());
    if (d == nullptr) return Failf("OpenDesktopW: cannot open display {}", *display);
    return std::unique_ptr<DesktopSession>(new X11Session(d));
  }

 private:
  DisplayResolver resolve_;
};

}  // namespace

std::shared_ptr<DesktopPlatform> NewX11DesktopPlatform(DisplayResolver resolve) {
  return std::make_shared<X11Platform>(std::move(resolve));
}

}  // namespace qmesh::daemon::sharing
