// The helper's capture loop: on one thread attached to whatever desktop has
// the input, each tick captures the screen straight into the next slot of the
// frame section, publishes it and announces it on the pipe; between ticks it
// injects the worker's pointer and key events from the same thread, so they
// reach the desktop being shown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/screenshareipc/pipe.h"
#include "client/internal/screenshareipc/shm.h"
#include "client/internal/vnc/keys.h"
#include "client/internal/vnc/vnc.h"
#include "platform/capture/kms.h"
#include "platform/desktop/desktop.h"
#include "platform/input/input.h"
#include "platform/input/uinput.h"

namespace qmesh::vnc::captureimpl {
class GDIBGRACapture;
}

namespace qmesh::screenshare::helpercapture {

using LogFunc = std::function<void(std::string_view line)>;
using DesktopHandle = platform::desktop::HDESK;

// One queued input message, payload undecoded.
struct InputMsg {
  screenshareipc::MsgType Type{};
  screenshareipc::Bytes Payload;
};

// The connection's input queue (64) and rate queue (4), offered without
// waiting by the reader and drained by the capture loop.
class Queues {
 public:
  explicit Queues(size_t input_cap = 64, size_t rate_cap = 4) : input_cap_(input_cap), rate_cap_(rate_cap) {}
  bool OfferInput(InputMsg m);
  bool OfferRate(uint32_t fps);

  enum class Got { kNothing, kRate, kInput };
  // Takes a rate or an input message, waiting until one comes, `until`
  // passes or ctx ends.
  Got Wait(const base::Context& ctx, std::chrono::steady_clock::time_point until, InputMsg& in, uint32_t& rate);
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<InputMsg> inputs_;
  std::deque<uint32_t> rates_;
  size_t input_cap_, rate_cap_;
  bool woken_ = false;
};

// What the loop sees of the GDI capture and of the section owner.
class captureSource {
 public:
  virtual ~captureSource() = default;
  virtual Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& frame) = 0;
  virtual Result<std::pair<int, int>> FrameBGRAInto(std::span<uint8_t> dst) = 0;  // width, height
};
class slotProvider {
 public:
  virtual ~slotProvider() = default;
  virtual Status BeginSlot(uint32_t slot) = 0;
  virtual Result<std::span<uint8_t>> SlotPixels(uint32_t slot) = 0;
};

// What the helper captures: the X display of its desktop, or the seat's
// display device when its desktop is the seat's own (a Wayland lock screen
// or greeter, which no compositor shares); the cursor plane's picture is
// drawn into those frames. Each is opened when first needed.
class desktopSource : public captureSource {
 public:
  struct Openers {
    std::function<Result<std::unique_ptr<vnc::captureimpl::GDIBGRACapture>>()> x;
    std::function<Result<std::unique_ptr<platform::capture::KmsDevice>>()> seat;
  };
  explicit desktopSource(Openers openers);
  ~desktopSource() override;
  // A new desktop: the seat's display or an X display.
  void Select(bool seatDisplay);
  bool SeatDisplay() const { return seat_; }
  uint64_t DesktopGen() const { return gen_; }
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& frame) override;
  Result<std::pair<int, int>> FrameBGRAInto(std::span<uint8_t> dst) override;
  void Close();

 private:
  Status EnsureX();
  Status EnsureSeat();

  Openers open_;
  bool seat_ = false;
  uint64_t gen_ = 0;
  std::unique_ptr<vnc::captureimpl::GDIBGRACapture> x_;
  std::unique_ptr<platform::capture::KmsReader> kms_;
};

// The injection call of the X path.
using SendInputFn = std::function<Result<uint32_t>(std::span<const platform::input::INPUT>)>;
// Opens the seat's display device.
using OpenSeatFn = std::function<Result<std::unique_ptr<platform::capture::KmsDevice>>()>;

// What the capture loop and the injector reach of the platform: the
// helper's main builds the real ones (a test build of the helper reads a
// picture of its own as the seat's display), tests their own.
struct Platform {
  OpenSeatFn openSeatDevice;
  SendInputFn sendInput;
};
Platform SystemPlatform();

// Injects the worker's input messages. What the keys held down were sent
// as outlives a connection, so that a worker that reconnects can still let
// go of a key it pressed before: one injector serves every connection of a
// helper. Failures are logged at most once a second.
class Injector {
 public:
  // Input for the seat's own display: the devices the helper makes (once
  // the secure desktop needs them; gone with the helper).
  using SeatInputFactory = std::function<std::unique_ptr<platform::input::UinputInjector>(
      std::function<bool()> allowed, std::function<Result<std::pair<int, int>>()> size)>;
  // Whether the calling thread's desktop is the seat's own.
  using OnSeatFn = std::function<bool()>;
  // The helper's own devices on the seat's display, `send` (never null)
  // elsewhere.
  explicit Injector(SendInputFn send);
  Injector(SeatInputFactory seat, OnSeatFn onSeat, SendInputFn send);
  // The size of the screen last captured (pointer positions are scaled to it).
  void SetScreenSize(int w, int h);
  // Decodes one input message and injects it.
  void LogInputMessage(screenshareipc::MsgType type, screenshareipc::ByteView payload, const LogFunc& logf);

 private:
  void Send(const platform::input::INPUT& rec, const char* kind, bool& first, const LogFunc& logf);

  std::mutex mu_;
  std::chrono::steady_clock::time_point lastLogged_{};
  bool everLogged_ = false;
  int suppressed_ = 0;
  bool firstMove_ = false, firstButton_ = false, firstKey_ = false;
  std::once_flag sizeOnce_;
  int w_ = 0, h_ = 0;
  vnc::KeyRecords keys_;
  SeatInputFactory seatFactory_;
  OnSeatFn onSeat_;
  SendInputFn send_;
  std::unique_ptr<platform::input::UinputInjector> seat_;
  std::optional<std::string> seatError_;
};

// Runs until ctx ends or an announcement cannot be written (both success);
// fails only when it cannot start. `openSeat` opens the seat's display.
Status Run(const base::Context& ctx, screenshareipc::ShmServer& section, screenshareipc::PipeConn& conn,
           const LogFunc& logf, Queues& queues, Injector& injector, const OpenSeatFn& openSeat);

// The SendInput record of one input message for a w x h display: none when
// nothing is to be injected; an error when the payload does not decode. Keys
// go by their keysym through `keys`, which remembers what each held key was
// sent as.
Result<std::optional<platform::input::INPUT>> inputRecord(screenshareipc::MsgType type,
                                                          screenshareipc::ByteView payload, int w, int h,
                                                          vnc::KeyRecords& keys);

struct Picked {
  DesktopHandle desktop;
  bool changed = false;
  bool hadPrevious = false;
  uint32_t cls = 0;
};
using OpenFn = std::function<Result<DesktopHandle>()>;
using CloseFn = std::function<Status(DesktopHandle&)>;
using AttachFn = std::function<Status(const DesktopHandle&)>;
// Follows the input desktop by class: a switch between two desktops of the
// same class leaves the thread where it is. On an error the current desktop
// comes back with it.
std::pair<Picked, std::optional<Error>> PickDesktopForCurrent(const DesktopHandle& current, uint32_t currentClass,
                                                             const OpenFn& open, const CloseFn& close,
                                                             const AttachFn& attach);
uint32_t classifyDesktop(const DesktopHandle& desktop);
Status AssertNoWindowsOnCurrentThread();

// Captures into the slot's pixel area, or into the scratch frame and copies
// it there when the direct capture fails.
Result<vnc::BGRAFrame*> captureIntoSlot(captureSource& source, slotProvider& slots, uint32_t slot,
                                        vnc::BGRAFrame& scratch, const LogFunc& logf);

}  // namespace qmesh::screenshare::helpercapture
