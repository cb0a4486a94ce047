// The server's shared capture pipeline: one task captures for every
// connection and publishes read-only frames; each connection takes the
// newest with everything that changed since its previous take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/internal/vnc/capture.h"
#include "client/internal/vnc/vnc.h"

namespace qmesh::vnc {

using SteadyClock = std::chrono::steady_clock;

// A set of pending notices, each with room for one: posting never blocks and
// repeated posts coalesce. The owner waits for any of them.
class EventSet {
 public:
  void Post(uint32_t bits);
  // Waits until a notice is pending or the deadline passes; returns and
  // clears the pending notices (0 at the deadline).
  uint32_t WaitUntil(std::optional<SteadyClock::time_point> deadline);
  // Clears and returns the pending notices among `mask` without waiting.
  uint32_t Take(uint32_t mask);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t pending_ = 0;
};

// A capture whose change notices can be waited for, so the pipeline sleeps
// until the screen changes instead of capturing on a clock.
class ChangeWaitCapture {
 public:
  virtual ~ChangeWaitCapture() = default;
  // Returns once a change may be pending, `wakeFd` is readable or timeoutMs
  // has passed; never reads pixels or consumes changes.
  virtual void WaitForChange(int timeoutMs, int wakeFd) = 0;
  // Whether a change is waiting, after making sure that every change made
  // so far has been noticed; reads no pixels and consumes nothing.
  virtual bool ChangePending() { return true; }
};

// One captured frame, read-only once published and shared by every
// connection that sends it; its buffer is reused once the last user lets go.
struct SharedFrame {
  BGRAFrame bgra;
  uint64_t seq = 0;
};
using FrameRef = std::shared_ptr<const SharedFrame>;

// What one connection takes from the pipeline.
struct TakenFrame {
  FrameRef frame;            // none: nothing to send (see the other fields)
  std::vector<Rect> rects;   // exact changes since this connection's previous take
  bool listed = false;       // the capture listed them (else frames were compared)
  std::optional<Error> err;  // a capture failed since the previous take
  bool isWaitTimeout = false;  // nothing new since the previous take
};

// The wait between two captures of a capture that cannot be waited on.
SteadyClock::duration CaptureWaitPeriod(int64_t periodNs, bool kernelNotify);

// One pipeline per server: a single task captures ahead of every
// connection at the fastest pace any of them asks for (or, for a capture
// with change notices, whenever the screen changes), and each connection
// takes the newest frame together with everything that changed since the
// frame it took before. No frame is copied per connection.
class CapturePipeline {
 public:
  // runTask false: no capture task; tests drive StepForTest.
  CapturePipeline(Capture* cap, LogFunc logf, bool runTask = true);
  ~CapturePipeline();
  CapturePipeline(const CapturePipeline&) = delete;
  CapturePipeline& operator=(const CapturePipeline&) = delete;

  class Consumer {
   public:
    ~Consumer();
    void SetPeriod(int64_t ns);
    // Capture now.
    void Kick();
    // The newest frame not yet taken, or why there is none; with `current`
    // the newest frame also when this consumer took it already (no changes).
    TakenFrame Take(bool current = false);
    // Publications since this consumer joined, and its takes of them.
    std::pair<uint64_t, uint64_t> Stats() const;

   private:
    friend class CapturePipeline;
    CapturePipeline* p_ = nullptr;
    EventSet* wake_ = nullptr;
    uint32_t wakeBit_ = 0;
    std::atomic<int64_t> periodNs_{0};
    uint64_t lastSeq_ = 0, seenErr_ = 0, seenPointer_ = 0, joinedAt_ = 0;
    std::atomic<uint64_t> delivered_{0};
  };
  // `wake` gets `wakeBit` at every publication.
  std::unique_ptr<Consumer> Subscribe(EventSet* wake, uint32_t wakeBit);
  // Ends the capture task (also done by the destructor); runs once.
  void Stop();

  // One capture and publication on the caller's thread.
  void StepForTest();
  int64_t CapturesForTest() const { return captures_.load(); }
  size_t PooledFramesForTest();
  // At most this many change lists are kept; a consumer further behind gets
  // the whole frame.
  static constexpr size_t kHistory = 64;

 private:
  struct Pool;
  struct Change {
    uint64_t seq;
    std::vector<Rect> rects;
    bool listed;
  };
  void Run();
  void Step();
  bool WaitNext(bool published, SteadyClock::time_point stepStart);
  int64_t PeriodNs();
  void Notify();
  std::unique_ptr<SharedFrame> NewBuffer();
  void Log(std::string_view line) { if (logf_) logf_(line); }

  Capture* cap_;
  BGRACapture* bgraCap_;
  ChangeWaitCapture* waitCap_;
  bool kernelNotify_;
  LogFunc logf_;
  std::shared_ptr<Pool> pool_;
  bool runTask_;

  std::mutex mu_;
  std::condition_variable cv_;  // consumers came, or stop
  std::list<Consumer*> consumers_;
  FrameRef latest_;
  std::deque<Change> history_;
  uint64_t seq_ = 0, errSeq_ = 0, pointerSeq_ = 0;
  std::optional<Error> lastErr_;
  bool stop_ = false;
  bool refreshing_ = false;  // the kept frame waits for one capture after a quiet spell

  EventSet taskEv_;
  int wakeFd_ = -1;  // kicks and the stop reach a change wait through it
  std::atomic<int64_t> captures_{0};
  std::thread task_;
  std::once_flag onceStop_;
};

}  // namespace qmesh::vnc
