// Helper-backed capture and input for the worker's screen-share host: at
// every host start the capture factory dials the helper once and pairs its
// frames with a local capture built beside them; the input factory pairs the
// helper input with a local target. Each pair swaps to its local member once,
// for the rest of that start, when the helper side fails. On a compositor
// desktop the pair follows the input desktop instead: the compositor's
// capture on the user's, the helper's frames on the secure desktop (which the
// compositor refuses to share). A watcher tells the helper how many frames a
// second to produce from the viewer count.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "client/internal/screenshareipc/pipe.h"
#include "client/internal/vnc/capture.h"
#include "client/internal/vnc/host/host.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::screenshare::helperbacked {

// Timings and local members of the pairs.
struct Settings {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds idleAfter{3000};
  std::chrono::milliseconds keepAlive{20'000};
  std::function<Result<std::shared_ptr<vnc::Capture>>()> localCapture;
  std::function<Result<std::shared_ptr<vnc::Input>>()> localInput;
  // Whether the worker's own capture is a compositor's.
  std::function<bool()> onCompositor;
  // Whether the input desktop is the secure one (the worker sets it to its
  // detector's state; unset: never).
  std::function<bool()> secureDesktop;
  // Between two tries to open a member that could not be opened.
  std::chrono::milliseconds retryOpen{1000};
  // Whether the session is a compositor's with the input on its own desktop,
  // its compositor perhaps not up yet (a Wayland session just signed in to);
  // a start there waits this long for it, looking again each step.
  std::function<bool()> inputOnCompositorSession;
  std::chrono::milliseconds compositorWait{3000};
  std::chrono::milliseconds compositorWaitStep{500};
};
// The worker's own capture, input and compositor queries at the timings
// above; the secure desktop is left to the worker.
Settings SystemSettings();

Result<std::array<uint8_t, 32>> decodeHexAuth(std::string_view text);
Result<std::shared_ptr<vnc::Capture>> dialHelperOnce(const std::string& pipeName, const std::string& shmName,
                                                     const std::string& key);

class viewerSource {
 public:
  virtual ~viewerSource() = default;
  virtual int64_t ActiveConnections() = 0;
};
class hostViewerSource final : public viewerSource {
 public:
  explicit hostViewerSource(vnc::ScreenShareHost* host) : host_(host) {}
  int64_t ActiveConnections() override { return host_->Status().ActiveConnections; }

 private:
  vnc::ScreenShareHost* host_;
};

using SendRate = std::function<Status(uint32_t fps, bool active)>;

// The worker's link to its helper: the connection of the current host
// start, the rate last sent over it, and the factories that make the pairs.
// The worker's main builds one before its host, which it outlives (the
// pairs it makes call back into it).
class HelperLink {
 public:
  explicit HelperLink(Settings s) : settings(std::move(s)) {}
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Fills in the helper-backed capture and input factories of the worker's
  // host when QMESH_HELPER_PIPE, _SHM and _AUTH are all set; whether it did
  // (`options` is left alone otherwise).
  bool helperBackedHostOptions(vnc::HostOptions* options);

  Result<std::shared_ptr<vnc::Capture>> newHelperBackedCapture(const std::string& pipeName,
                                                               const std::string& shmName, const std::string& key);
  Result<std::shared_ptr<vnc::Input>> newHelperBackedInput();

  // The connection of the current host start, if its dial succeeded.
  std::shared_ptr<screenshareipc::PipeConn> loadHelperPipe() const { return holder_.load()->pipe; }
  void storeHelperPipe(std::shared_ptr<screenshareipc::PipeConn> pipe);
  // The rate last sent to a helper successfully (0 at start, -1 once the
  // watcher runs).
  int32_t currentRate() const { return rate_.load(); }

  Status sendSetRateToCurrentPipe(uint32_t fps, bool active);
  void sendCurrentTargetToFreshPipe();

  // Every tick: 30 with a viewer, 1 after 3 s without one. While a helper
  // connection is held the current rate is sent again at least every
  // keepAlive, so an idle helper never gives up on a silent worker.
  void viewerCountWatcher(viewerSource& src, const SendRate& send, std::stop_token stop);

  bool SecureNow() const { return settings.secureDesktop && settings.secureDesktop(); }

  // Set at construction; a test may change a member before the link is used.
  Settings settings;

 private:
  bool OnCompositor() const { return settings.onCompositor && settings.onCompositor(); }
  Status AwaitCompositor();

  struct pipeHolder {
    std::shared_ptr<screenshareipc::PipeConn> pipe;
  };
  std::atomic<std::shared_ptr<pipeHolder>> holder_{std::make_shared<pipeHolder>()};
  std::atomic<int32_t> rate_{0};
  // When a rate last reached a helper (steady clock, ns; 0 never).
  std::atomic<int64_t> lastRateSentNs_{0};
};

// viewerCountWatcher over a host's viewers, sending to the link's current
// pipe, on a task of its own from construction until destruction (which
// joins it).
class RateWatcher {
 public:
  RateWatcher(HelperLink& link, vnc::ScreenShareHost* host);
  ~RateWatcher();
  RateWatcher(const RateWatcher&) = delete;
  RateWatcher& operator=(const RateWatcher&) = delete;

 private:
  struct Task;
  std::unique_ptr<Task> task_;
};

// A start on a compositor session whose compositor has not come up (yet):
// the error says why in its text and Is() this one; the worker's enable
// chain tries again, as a session just signed in to is seconds from one.
extern const Error ErrCompositorNotUp;

// "no capture available": neither member exists.
class errorCapture final : public vnc::Capture {
 public:
  vnc::Rect Bounds() override { return {}; }
  Result<vnc::RGBAImage> Frame() override;
};

class fallbackCapture final : public vnc::BGRACapture, public vnc::ClosableCapture {
 public:
  fallbackCapture(std::shared_ptr<vnc::Capture> primary, std::shared_ptr<vnc::Capture> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  vnc::Rect Bounds() override;
  Result<vnc::RGBAImage> Frame() override;
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& frame) override;
  void Close() override;
  bool Swapped() const { return useFallback_.load(); }

 private:
  std::shared_ptr<vnc::Capture> active();
  void swap(const Error& cause);
  Result<vnc::FrameChanges> bgraOf(vnc::Capture& c, vnc::BGRAFrame& frame, bool* supported);

  std::mutex mu_;
  std::shared_ptr<vnc::Capture> primary_, fallback_;
  std::atomic<bool> useFallback_{false};
  bool closed_ = false;
  std::once_flag swapLogOnce_;
};

class fallbackInput final : public vnc::Input {
 public:
  fallbackInput(std::shared_ptr<vnc::Input> primary, std::shared_ptr<vnc::Input> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  Status Button(uint8_t button, bool down) override;
  Status Close() override;
  Status Key(uint32_t keysym, bool down) override;
  Status MoveMouse(int x, int y) override;
  bool Swapped() const { return useFallback_.load(); }

 private:
  Status call(const std::function<Status(vnc::Input&)>& op);
  std::shared_ptr<vnc::Input> active();

  std::mutex mu_;
  std::shared_ptr<vnc::Input> primary_, fallback_;
  std::atomic<bool> useFallback_{false};
  bool closed_ = false;
  std::once_flag swapLogOnce_;
};

using OpenCapture = std::function<Result<std::shared_ptr<vnc::Capture>>()>;

// Frames of the member the input desktop calls for: the helper's (dialled at
// each entry to the secure desktop, let go at its exit) or the local one.
// A member that cannot be opened, or breaks, is tried again after the
// link's retryOpen; the first frames after a switch go out whole.
// Until a member gives a picture it has no size (a start waits for one and
// hears why there is none); once it had one, that size stays while a member
// is opened again, so no viewer is turned away for a member that is late.
class desktopFollowingCapture final : public vnc::BGRACapture,
                                      public vnc::ClosableCapture,
                                      public vnc::PendingCapture {
 public:
  // `link` outlives the capture; its pipe is let go with the helper's frames.
  desktopFollowingCapture(HelperLink& link, OpenCapture local, OpenCapture helper, std::function<bool()> secure);
  ~desktopFollowingCapture() override;
  vnc::Rect Bounds() override;
  std::string WhyNoPicture() override;
  Result<vnc::RGBAImage> Frame() override;
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& frame) override;
  void Close() override;
  bool OnHelper() const { return onHelper_.load(); }

 private:
  struct Member {
    OpenCapture open;
    std::shared_ptr<vnc::Capture> cap;
    std::chrono::steady_clock::time_point nextTry{};
    std::string lastError;  // why the last open failed ("" after one worked)
  };
  std::shared_ptr<vnc::Capture> current(bool* whole);
  std::shared_ptr<vnc::Capture> ensure(Member& m, const char* what);
  void drop(Member& m);
  void broke(const std::shared_ptr<vnc::Capture>& cap, const Error& cause);

  HelperLink& link_;
  std::mutex mu_;
  Member local_, helper_;
  std::function<bool()> secure_;
  std::atomic<bool> onHelper_{false};
  bool started_ = false, whole_ = false, closed_ = false;
  bool lastSecure_ = false;
  vnc::Rect lastBounds_;  // of the last picture a member gave
};

// Input for the desktop the capture follows: to the helper while the input
// desktop is the secure one and a helper connection is held, else local.
class desktopFollowingInput final : public vnc::Input {
 public:
  using HelperInput = std::function<std::shared_ptr<vnc::Input>()>;  // null: no connection
  desktopFollowingInput(std::shared_ptr<vnc::Input> local, HelperInput helper, std::function<bool()> secure)
      : local_(local ? std::move(local) : std::make_shared<vnc::NoopInput>()),
        helper_(std::move(helper)),
        secure_(std::move(secure)) {}
  Status Button(uint8_t button, bool down) override;
  Status Close() override;
  Status Key(uint32_t keysym, bool down) override;
  Status MoveMouse(int x, int y) override;

 private:
  std::shared_ptr<vnc::Input> target();
  std::shared_ptr<vnc::Input> local_;
  HelperInput helper_;
  std::function<bool()> secure_;
};

}  // namespace qmesh::screenshare::helperbacked
