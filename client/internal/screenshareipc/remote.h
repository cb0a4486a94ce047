// The worker's side of the helper IPC: the hello dial, the remote capture
// (frames the helper publishes in the section) and the helper input (pointer
// and key events sent back to be injected on the input desktop). Both ride
// one connection; the remote capture owns it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/screenshareipc/pipe.h"
#include "client/internal/screenshareipc/shm.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::screenshareipc {

extern const Error ErrHelperPipeBroken;  // "remote-capture: helper pipe broken"

// How long the dial waits for the HelloAck (the helper answers at once).
inline constexpr std::chrono::nanoseconds kHelloAckWait = std::chrono::seconds(10);

struct Dialed {
  std::shared_ptr<pipeConn> conn;
  HelloAck ack;
};
// Opens the pipe, sends the Hello and reads the HelloAck. A refusing
// HelloAck fails with "hello-ack status %d (non-OK)"; the error then
// carries the HelloAck (Error::As<HelloAck>).
Result<Dialed> DialPipe(const std::string& name, const std::array<uint8_t, 32>& key, uint32_t pid, uint32_t version);

// The helper's frames as a capture. Broken for good at the first read error,
// undecodable notice or helper error message.
class remoteCapture final : public vnc::BGRACapture, public vnc::ClosableCapture {
 public:
  remoteCapture(std::shared_ptr<PipeConn> pipe, std::unique_ptr<ShmClient> shm, uint32_t width, uint32_t height,
                uint32_t stride);
  ~remoteCapture() override;

  vnc::Rect Bounds() override { return vnc::Rect{0, 0, static_cast<int>(width_), static_cast<int>(height_)}; }
  Result<vnc::RGBAImage> Frame() override;
  // Never waits: a frame not yet copied by the calling pipeline, or the
  // wait-timeout error.
  Result<vnc::FrameChanges> FrameBGRA(vnc::BGRAFrame& frame) override;
  void Close() override;
  std::shared_ptr<PipeConn> Pipe() const { return pipe_; }
  bool Broken() const { return broken_.load(); }

 private:
  void watch(std::stop_token st);
  void markBroken(Error reason);
  std::optional<Error> reason() const;

  std::shared_ptr<PipeConn> pipe_;
  std::unique_ptr<ShmClient> shm_;
  uint32_t width_, height_, stride_;
  std::mutex mu_;
  uint64_t latestSeq_ = 0;
  uint32_t latestSlot_ = 0;
  // The last copied sequence of each capture pipeline (its calling task), so
  // that one viewer's copies never starve another's.
  std::map<uint64_t, uint64_t> consumed_;
  std::atomic<bool> broken_{false};
  mutable std::mutex reasonMu_;
  std::optional<Error> brokenReason_;
  std::atomic<bool> closed_{false};
  std::jthread watcher_;
};

std::shared_ptr<remoteCapture> NewHelperCapture(std::shared_ptr<PipeConn> pipe, std::unique_ptr<ShmClient> shm,
                                                uint32_t width, uint32_t height, uint32_t stride);

// Viewer input for the helper to inject.
class helperInput final : public vnc::Input {
 public:
  explicit helperInput(std::shared_ptr<PipeConn> pipe);
  Status Button(uint8_t button, bool down) override;
  Status Close() override { return Ok(); }  // the connection is the capture's
  Status Key(uint32_t keysym, bool down) override;
  Status MoveMouse(int x, int y) override;

 private:
  std::shared_ptr<PipeConn> pipe_;
  std::map<uint32_t, uint16_t> keymap_;
};

std::shared_ptr<helperInput> NewHelperInput(std::shared_ptr<PipeConn> pipe);

}  // namespace qmesh::screenshareipc
