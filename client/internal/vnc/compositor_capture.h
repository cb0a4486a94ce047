// The capture of a GNOME desktop on Wayland, in desktop duplication's place
// in the chain: frames of the compositor's screen-cast of the primary
// monitor, their changes found by comparison.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "client/internal/vnc/capture.h"
#include "client/internal/vnc/pipeline.h"
#include "platform/compositor/compositor.h"

namespace qmesh::vnc {

class compositorCapture : public BGRACapture,
                          public ClosableCapture,
                          public KernelNotifyCapture,
                          public ChangeWaitCapture {
 public:
  ~compositorCapture() override;
  Rect Bounds() override;
  Result<RGBAImage> Frame() override;
  // The first call gives the whole picture; later ones the rectangles that
  // differ from the previous frame (empty on a cursor-only change), or a
  // wait timeout when nothing arrived.
  Result<FrameChanges> FrameBGRA(BGRAFrame& frame) override;
  void Close() override;
  void WaitForChange(int timeoutMs, int wakeFd) override;
  bool ChangePending() override;

 private:
  friend Result<std::shared_ptr<compositorCapture>> newCompositorCapture(const platform::compositor::Target& t);
  explicit compositorCapture(std::shared_ptr<platform::compositor::Session> s);

  std::mutex mu_;
  std::shared_ptr<platform::compositor::Session> session_;
  BGRAFrame cur_, prev_;
  uint64_t frameSerial_ = 0, cursorSerial_ = 0;
  bool needWhole_ = true;
  bool closed_ = false;
  std::atomic<int64_t> size_{0};
};

// Waits (a few seconds at most) for the session's first frame.
Result<std::shared_ptr<compositorCapture>> newCompositorCapture(const platform::compositor::Target& t);

}  // namespace qmesh::vnc
