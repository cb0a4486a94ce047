// windowsInput: RFB pointer positions, buttons and keysyms as SendInput
// records; keys go as the shared key records have them (keys.h).
#include <mutex>

#include "client/internal/vnc/input.h"
#include "client/internal/vnc/input_compositor.h"
#include "platform/input/input.h"

namespace qmesh::vnc {

namespace pi = platform::input;

InputServices SystemInputServices() {
  return InputServices{
      .sendInput = [](std::span<const pi::INPUT> r) { return pi::SendInput(r); },
      .systemMetrics = [](int i) { return pi::GetSystemMetrics(i); },
  };
}

namespace {

class windowsInput : public Input {
 public:
  explicit windowsInput(InputServices services) : services_(std::move(services)) {
    scrW_ = services_.systemMetrics(pi::SM_CXSCREEN);
    scrH_ = services_.systemMetrics(pi::SM_CYSCREEN);
  }

  // Coordinates are scaled from screen pixels to the 0 to 65535 range that MOUSEEVENTF_ABSOLUTE
  // takes. With no usable screen size the move is dropped and reported as success, which also
  // keeps the divisions below from dividing by zero.
  Status MoveMouse(int x, int y) override {
    std::lock_guard lk(mu_);
    if (scrW_ <= 0 || scrH_ <= 0) return Ok();
    pi::INPUT in{};
    in.type = pi::INPUT_MOUSE;
    // Widened to 64 bits because the product leaves the int32 range once x passes 32768. On a 1920
    // pixel wide screen x = 960 gives 32767.
    in.mi.dx = int32_t(int64_t(x) * 65535 / scrW_);
    in.mi.dy = int32_t(int64_t(y) * 65535 / scrH_);
    in.mi.dwFlags = pi::MOUSEEVENTF_MOVE | pi::MOUSEEVENTF_ABSOLUTE;
    return Send(in);
  }

  Status Button(uint8_t b, bool down) override {
    std::lock_guard lk(mu_);
    pi::INPUT in{};
    in.type = pi::INPUT_MOUSE;
    switch (b) {
      case 0: in.mi.dwFlags = down ? pi::MOUSEEVENTF_LEFTDOWN : pi::MOUSEEVENTF_LEFTUP; break;
      case 1: in.mi.dwFlags = down ? pi::MOUSEEVENTF_MIDDLEDOWN : pi::MOUSEEVENTF_MIDDLEUP; break;
      case 2: in.mi.dwFlags = down ? pi::MOUSEEVENTF_RIGHTDOWN : pi::MOUSEEVENTF_RIGHTUP; break;
      case 3:
      case 4:
        // A viewer reports a wheel notch as a press and a release of button 3 or 4; sending on the
        // press alone scrolls once per notch.
        if (!down) return Ok();
        in.mi.dwFlags = pi::MOUSEEVENTF_WHEEL;
        // mouseData is unsigned, so a notch down is -120 in two's complement, 0xFFFFFF88.
        in.mi.mouseData = b == 3 ? 120u : uint32_t(-120);
        break;
      default: return Ok();
    }
    return Send(in);
  }

  Status Key(uint32_t keysym, bool down) override {
    // Held over both the lookup and the send: KeyRecords relies on its caller for locking, and
    // records must go out in the order its state changed.
    std::lock_guard lk(mu_);
    auto ki = keys_.Key(keysym, down);
    if (!ki) return Ok();
    pi::INPUT in{};
    in.type = pi::INPUT_KEYBOARD;
    in.ki = *ki;
    return Send(in);
  }

  Status Close() override { return Ok(); }

 private:
  Status Send(const pi::INPUT& in) {
    Result<uint32_t> n = services_.sendInput(std::span<const pi::INPUT>(&in, 1));
    if (!n) return Fail(Wrap(n.error(), "SendInput"));
    // A call that succeeds but inserts nothing counts as a failure too, since exactly one record
    // was passed.
    if (*n == 0) return Fail("SendInput: no event inserted");
    return Ok();
  }

  const InputServices services_;
  std::mutex mu_;
  KeyRecords keys_;
  int32_t scrW_ = 0, scrH_ = 0;
};

}  // namespace

Result<std::shared_ptr<Input>> NewInput(const InputServices& services) {
  if (auto t = platform::compositor::ThreadTarget()) return newCompositorInput(*t);
  return std::shared_ptr<Input>(std::make_shared<windowsInput>(services));
}

}  // namespace qmesh::vnc
