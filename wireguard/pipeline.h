// One direction of the data path as three overlapping stages: a reader
// fills a batch slot and submits it, crypto workers seal or open submitted
// slots (several at once when there are several workers), and a writer
// finishes them strictly in the order they were submitted, so every peer's
// packets leave in the order they came. Bounded: the reader waits for the
// writer to hand a slot back when all of them are in flight.
//
// Slots are indices into the caller's own array of batch objects.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qmesh::wg {

// CPUs the calling thread may run on.
size_t UsableCpus();
// Whether the device runs its data path as a pipeline: QMESH_WG_PIPELINE=0
// or 1 when set, else on where the process may use kPipelineMinCpus CPUs.
inline constexpr size_t kPipelineMinCpus = 4;
bool PipelineEnabled();
// Crypto threads per direction in a pipeline: QMESH_WG_WORKERS=N (at most
// kMaxPipelineWorkers) when set, else two. 0 lets the writer do the crypto.
inline constexpr size_t kMaxPipelineWorkers = 4;
size_t PipelineWorkers();

class Pipeline {
 public:
  using Stage = std::function<void(size_t slot)>;
  // `name` names the threads ("<name>-crypto", "<name>-write").
  Pipeline(const char* name, size_t depth, size_t workers, Stage process, Stage finish);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  size_t depth() const { return depth_; }
  // The next slot to fill, once the writer has given it back; nullopt once
  // stopped. One reader thread.
  std::optional<size_t> Acquire();
  // Hands the slot Acquire returned to the crypto stage.
  void Submit(size_t slot);
  // Returns once every submitted slot is finished (or the pipeline stopped).
  void Drain();
  // Whether every submitted slot is finished. Only the reader submits, so
  // a true answer holds until it submits again: the reader may then do a
  // slot's work itself without passing anything in flight.
  bool Idle();
  // Stops the threads; slots not yet finished are dropped. Idempotent.
  void Stop();

 private:
  void Work();
  void Write();

  const size_t depth_;
  Stage process_, finish_;
  std::mutex mu_;
  std::condition_variable reader_cv_, worker_cv_, writer_cv_;
  // Sequence numbers: acquired_ <= submitted_ + 1; finished_ <= submitted_.
  uint64_t acquired_ = 0, submitted_ = 0, taken_ = 0, finished_ = 0;
  std::vector<char> processed_;
  bool no_workers_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qmesh::wg
