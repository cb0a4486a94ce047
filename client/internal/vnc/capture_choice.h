// The local screen capture of the console session: change-notified desktop
// duplication when it works, else the native GDI capture, else the
// screen-capture library. Chosen once, when the capture is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "client/internal/vnc/vnc.h"
#include "client/internal/vnc/pipeline.h"

namespace qmesh::platform::capture {
class DamageScreen;
}

namespace qmesh::vnc {

// "dxgi: duplication access lost": wrapped in the error of a spent rebuild
// budget.
extern const Error ErrDuplicationAccessLost;
// "dxgi: AcquireNextFrame timeout (no change)", a wait timeout.
const Error& dxgiWaitTimeoutErr();

// Access-lost recovery: the budget of rebuilds.
inline constexpr int kAccessLostBudget = 10;

// Library seam: number of displays, a display's bounds, an RGBA capture.
struct ScreenLibrary {
  std::function<int()> NumActiveDisplays;
  std::function<Result<Rect>(int)> GetDisplayBounds;
  std::function<Result<RGBAImage>(Rect)> CaptureRect;
};
// The platform's screen-capture library.
ScreenLibrary SystemScreenLibrary();

// What the local captures are built with; tests change a member.
struct CaptureOptions {
  // Procedures the two native checks require. An empty GDI list means the
  // GDI capture's own check.
  std::vector<std::string> dxgiRequiredProcs{"DAMAGE", "XFIXES", "MIT-SHM", "RANDR"};
  std::vector<std::string> gdiRequiredProcs;
  // The pause between access-lost rebuilds.
  int64_t dxgiAccessLostPauseMs = 100;
  ScreenLibrary screenLibrary = SystemScreenLibrary();
};

Status ensureDXGIProcsAvailable(const std::vector<std::string>& procs);

class dxgiCapture : public BGRACapture,
                    public ClosableCapture,
                    public KernelNotifyCapture,
                    public ChangeWaitCapture {
 public:
  ~dxgiCapture() override;
  Rect Bounds() override;
  Result<RGBAImage> Frame() override;
  // A pointer-only change gives the unchanged image with an empty exact list.
  Result<FrameChanges> FrameBGRA(BGRAFrame& frame) override;
  void Close() override;
  // Sleeps on the display connection until damage, a cursor or screen
  // change, or `wakeFd`.
  void WaitForChange(int timeoutMs, int wakeFd) override;
  bool ChangePending() override;

  uint32_t adapterIdx() const { return adapterIdx_; }
  uint32_t outputIdx() const { return outputIdx_; }

  // Test seam: makes the next acquire see a lost duplication.
  void LoseAccessForTest(int times);
  // Test seam: the next rebuilds fail.
  void FailRebuildsForTest(int times);
  // Test seam: runs after each read of a frame's changed rectangles, as a
  // client drawing at that moment would.
  void DrawDuringReadForTest(std::function<void()> fn);

 private:
  friend Result<std::shared_ptr<dxgiCapture>> newDXGICapture(const CaptureOptions& options);
  explicit dxgiCapture(int64_t accessLostPauseMs);
  Status createDuplication();
  Result<FrameChanges> frameLocked(BGRAFrame& frame, bool* gotFrame);
  Status fetchLocked(const std::vector<Rect>& rects);
  Status acquireWithRecovery(bool* whole, bool* damage, bool* cursor);
  void closeLocked();

  const int64_t accessLostPauseMs_;
  std::mutex mu_;
  std::unique_ptr<platform::capture::DamageScreen> screen_;
  bool haveDup_ = false;   // a damage object and a kept image at the current size
  bool needWhole_ = true;  // the next frame is the whole screen, not exact
  int w_ = 0, h_ = 0;
  std::atomic<int64_t> size_{0};  // w_ << 32 | h_, for Bounds without waiting on mu_
  bool closed_ = false;
  int rebuildCount_ = 0;
  std::function<void()> drawDuringReadForTest_;
  int consecutiveAccessLost_ = 0;
  uint32_t adapterIdx_ = 0, outputIdx_ = 0;
  int loseForTest_ = 0, failRebuildForTest_ = 0;
};

Result<std::shared_ptr<dxgiCapture>> newDXGICapture(const CaptureOptions& options = {});

// The library capture: the first display, moved to the origin.
class defaultCapture : public Capture {
 public:
  defaultCapture(Rect b, ScreenLibrary lib) : bounds_(b), lib_(std::move(lib)) {}
  Rect Bounds() override { return bounds_; }
  Result<RGBAImage> Frame() override;

 private:
  Rect bounds_;
  const ScreenLibrary lib_;
};

// The BGRA adapter over the GDI capture.
class gdiBGRACapture : public BGRACapture, public ClosableCapture {
 public:
  explicit gdiBGRACapture(std::unique_ptr<captureimpl::GDIBGRACapture> impl) : impl_(std::move(impl)) {}
  Rect Bounds() override { return impl_->Bounds(); }
  Result<RGBAImage> Frame() override;
  Result<FrameChanges> FrameBGRA(BGRAFrame& frame) override { return impl_->FrameBGRA(frame); }
  void Close() override { impl_->Close(); }

 private:
  std::unique_ptr<captureimpl::GDIBGRACapture> impl_;
};

// An RGBA image of the whole screen from a GDI capture.
Result<RGBAImage> FrameRGBA(captureimpl::GDIBGRACapture& g);

// "vnc: no active displays found" (zero rectangle) or "vnc: primary display
// has zero size"; the rectangle is carried in the error.
Error errZeroSize(Rect b);

Result<std::shared_ptr<gdiBGRACapture>> newGDIBGRACapture(const CaptureOptions& options = {});
Result<std::shared_ptr<Capture>> newGDICapture(const CaptureOptions& options = {});
Result<std::shared_ptr<Capture>> newPlatformCapture(const CaptureOptions& options = {});
Result<std::shared_ptr<Capture>> NewDefaultCapture(const CaptureOptions& options = {});

}  // namespace qmesh::vnc
