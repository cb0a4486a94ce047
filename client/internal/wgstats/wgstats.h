// Per-tunnel throughput sampling: one task reads the tunnel's per-peer byte
// counters at a fixed interval into a ring per peer; snapshots give the
// counters, receive and send rates over a window, the sample age and the
// peer's path class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::wgstats {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// What a Poller samples; the service hands it the tunnel handle itself.
using StatsBackend = tunnel::StatsProvider;

struct Sample {
  TimePoint Time;
  uint64_t Rx = 0;
  uint64_t Tx = 0;
};

// Fixed-capacity circular list of samples, oldest overwritten first.
class Ring {
 public:
  explicit Ring(size_t capacity) : buf_(capacity < 1 ? 1 : capacity) {}
  void Push(const Sample& s);
  std::optional<Sample> Newest() const;
  std::optional<Sample> Oldest() const;
  // The newest sample at least `window` older than `ref`, if any.
  std::optional<Sample> At(Duration window, TimePoint ref) const;
  size_t Len() const { return full_ ? buf_.size() : next_; }
  size_t Cap() const { return buf_.size(); }
  void Reset();

 private:
  std::vector<Sample> buf_;
  size_t next_ = 0;
  bool full_ = false;
};

using Path = std::string;
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathRelayFallback = "relay-fallback";
inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathUnknownStale = "unknown-stale";

struct PeerSnapshot {
  std::string PublicKey;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  int64_t LastHandshakeUnix = 0;
  std::string Endpoint;
  double BpsRx = 0;
  double BpsTx = 0;
  double SampleAgeSec = 0;
  double WindowSec = 0;
  std::string Path;  // "path" is left out of the JSON form when empty
  bool operator==(const PeerSnapshot&) const = default;
};

void to_json(nlohmann::ordered_json& j, const PeerSnapshot& s);

struct Rate {
  double AgeSec = 0;   // age of the newest sample
  double SpanSec = 0;  // time the rates really span
  bool Ok = false;     // false: no rate
  double BpsRx = 0;
  double BpsTx = 0;
};

// Rates over the newest sample and the newest one at least `window` older
// (or the oldest kept). A counter that went down restarts the ring from the
// newest sample.
Rate CurrentBps(Ring& ring, Duration window, TimePoint now);

// "unknown-stale" without a handshake in the last 180 s, "relay-fallback"
// when the peer is reached at the server's endpoint, "direct" otherwise.
Path InferPath(const tunnel::PeerStats& peer, std::string_view server_endpoint, TimePoint now);

// QMESH_BW_SAMPLE_SEC whole seconds when it is a number above 0, else 5 s.
Duration SampleIntervalFromEnv();

// Takes lines without timestamp ("[wgstats] ..."); the process logger by default.
using Logger = std::function<void(std::string_view line)>;

class Poller {
 public:
  // interval <= 0: from the environment; ring_cap <= 0: 60; no logger: the
  // process logger; no backend: every snapshot answers ErrNotSupported.
  static std::unique_ptr<Poller> New(std::shared_ptr<StatsBackend> backend, Duration interval, int ring_cap,
                                     Logger logger = nullptr);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Before Start; no lock.
  void SetServer(std::string server_endpoint, std::string server_pubkey);
  // First call starts the sampling task; later calls, and calls after Stop, do nothing.
  void Start(const base::Context& ctx);
  // First call ends the task and waits for it; later calls return at once.
  void Stop();
  Result<std::vector<PeerSnapshot>> Snapshot(Duration window);

  // One sampling step, as the task runs it.
  void Tick();
  // Replaces the wall clock (tests).
  void SetNowFn(std::function<TimePoint()> now_fn) { nowFn = std::move(now_fn); }
  Duration SampleInterval() const { return sampleInterval; }
  int RingCap() const { return ringCap; }

 private:
  Poller() = default;
  void Run(base::Context ctx);

  struct peerEntry {
    Ring ring;
    uint64_t lastSeenTick = 0;
    tunnel::PeerStats latestStats;
  };

  std::shared_ptr<StatsBackend> backend;
  Duration sampleInterval{};
  int ringCap = 0;
  Logger logger;
  std::string serverEndpoint;
  std::string serverPubkey;
  std::function<TimePoint()> nowFn = [] { return Clock::now(); };

  std::mutex mu;
  std::map<std::string, peerEntry> rings;
  uint64_t tickCount = 0;
  bool notSupported = false;
  std::optional<Error> lastErr;
  int consecErrors = 0;
  std::optional<std::vector<PeerSnapshot>> snapshotCache;
  TimePoint snapshotCacheAt;

  std::mutex lifeMu;  // startOnce, stopOnce
  bool started = false;
  bool stopped = false;
  base::CancelFunc cancel;
  std::thread task;  // joined by Stop: its end is the "done" signal
};

}  // namespace qmesh::wgstats
