/*
 * Turns a tunnel's cumulative per-peer byte counters into rates and path classes. Run calls Tick
 * on its own thread, and Tick pushes one timestamped sample per reported peer into that peer's
 * Ring. Snapshot passes each ring through CurrentBps and the latest peer stats through InferPath,
 * then keeps the result for a second. The rings, error state and cache that both sides touch are
 * guarded by mu, while lifeMu orders Start and Stop. SetServer and SetNowFn write without a lock,
 * so they belong before Start.
 */
#include "client/internal/wgstats/wgstats.h"

#include <charconv>

#include "base/env.h"
#include "base/json.h"
#include "base/log.h"

namespace qmesh::wgstats {

namespace {

constexpr Duration kDefaultInterval = std::chrono::seconds(5);
constexpr int kDefaultRingCap = 60;
constexpr Duration kMinSpan = std::chrono::milliseconds(250);
constexpr Duration kStaleHandshake = std::chrono::seconds(180);
constexpr Duration kSnapshotCacheFor = std::chrono::seconds(1);
// A peer unreported for this many ticks is dropped.
constexpr uint64_t kDropAfterTicks = 10;

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// next_ is the slot to write next. Until the first wrap it also equals the number of samples;
// after it, full_ stays set and next_ points at the oldest sample.
void Ring::Push(const Sample& s) {
  buf_[next_] = s;
  if (++next_ == buf_.size()) {
    next_ = 0;
    full_ = true;
  }
}

std::optional<Sample> Ring::Newest() const {
  if (Len() == 0) return std::nullopt;
  return buf_[next_ == 0 ? buf_.size() - 1 : next_ - 1];
}

std::optional<Sample> Ring::Oldest() const {
  if (Len() == 0) return std::nullopt;
  return buf_[full_ ? next_ : 0];
}

std::optional<Sample> Ring::At(Duration window, TimePoint ref) const {
  const size_t n = Len();
  size_t i = next_;
  for (size_t step = 0; step < n; ++step) {
    // Walks back from the newest sample, wrapping from slot 0 to the last slot, so the first match
    // is the newest one old enough.
    i = i == 0 ? buf_.size() - 1 : i - 1;
    if (ref - buf_[i].Time >= window) return buf_[i];
  }
  return std::nullopt;
}

void Ring::Reset() {
  next_ = 0;
  full_ = false;
  std::fill(buf_.begin(), buf_.end(), Sample{});
}

void to_json(nlohmann::ordered_json& j, const PeerSnapshot& s) {
  j = base::Json{{"publicKey", s.PublicKey},
                 {"rxBytes", s.RxBytes},
                 {"txBytes", s.TxBytes},
                 {"lastHandshakeUnix", s.LastHandshakeUnix},
                 {"endpoint", s.Endpoint},
                 {"bpsRx", s.BpsRx},
                 {"bpsTx", s.BpsTx},
                 {"sampleAgeSec", s.SampleAgeSec},
                 {"windowSec", s.WindowSec}};
  if (!s.Path.empty()) j["path"] = s.Path;
}

Rate CurrentBps(Ring& ring, Duration window, TimePoint now) {
  Rate r;
  const auto newest = ring.Newest();
  if (!newest) return r;
  r.AgeSec = Seconds(now - newest->Time);
  // The window is measured back from the newest sample, not from now, so a late tick does not
  // shorten the span.
  auto base = ring.At(window, newest->Time);
  if (!base) {
    base = ring.Oldest();
    if (base->Time == newest->Time) return r;
  }
  const Duration span = newest->Time - base->Time;
  // Also keeps out a zero span, as with window 0 where the base is the newest sample itself, and a
  // negative one after the wall clock was set back. Either would spoil the division below.
  if (span < kMinSpan) return r;
  // The counters are unsigned: subtracting a larger base would wrap to a huge rate.
  if (newest->Rx >= base->Rx && newest->Tx >= base->Tx) {
    const double secs = Seconds(span);
    r.Ok = true;
    r.SpanSec = secs;
    r.BpsRx = static_cast<double>(newest->Rx - base->Rx) / secs;
    r.BpsTx = static_cast<double>(newest->Tx - base->Tx) / secs;
    return r;
  }
  // A counter went down (the device was replaced): start the history again.
  const Sample keep = *newest;
  ring.Reset();
  ring.Push(keep);
  return r;
}

Path InferPath(const tunnel::PeerStats& peer, std::string_view server_endpoint, TimePoint now) {
  if (peer.LastHandshakeUnix == 0 ||
      now - Clock::from_time_t(static_cast<std::time_t>(peer.LastHandshakeUnix)) > kStaleHandshake) {
    return Path(kPathUnknownStale);
  }
  if (!server_endpoint.empty() && peer.Endpoint == server_endpoint) return Path(kPathRelayFallback);
  return Path(kPathDirect);
}

Duration SampleIntervalFromEnv() {
  std::string v = base::Getenv("QMESH_BW_SAMPLE_SEC");
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // as strconv.Atoi
  int64_t secs = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // from_chars stops at the first non-digit, so "2s" is refused by the end check. The upper limit
  // keeps the conversion to nanoseconds in range: 1e9 s is 1e18 ns, and int64 holds about 9.2e18.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || secs <= 0 ||
      secs > 1'000'000'000) {
    return kDefaultInterval;
  }
  return std::chrono::seconds(secs);
}

std::unique_ptr<Poller> Poller::New(std::shared_ptr<StatsBackend> backend, Duration interval, int ring_cap,
                                    Logger logger) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Poller> p(new Poller());
  p->backend = std::move(backend);
  p->sampleInterval = interval > Duration::zero() ? interval : SampleIntervalFromEnv();
  p->ringCap = ring_cap > 0 ? ring_cap : kDefaultRingCap;
  p->logger = logger ? std::move(logger) : Logger([](std::string_view line) { base::LogLine(line); });
  if (!p->backend) {
    p->notSupported = true;
    p->lastErr = Wrapf(tunnel::ErrNotSupported, "wgstats: backend does not implement tunnel.StatsProvider: {}",
                       tunnel::ErrNotSupported);
  }
  return p;
}

Poller::~Poller() { Stop(); }

void Poller::SetServer(std::string server_endpoint, std::string server_pubkey) {
  serverEndpoint = std::move(server_endpoint);
  serverPubkey = std::move(server_pubkey);
}

void Poller::Start(const base::Context& ctx) {
  std::lock_guard life(lifeMu);
  if (started || stopped) return;
  started = true;
  auto [child, cancel_fn] = base::WithCancel(ctx);
  cancel = std::move(cancel_fn);
  task = std::thread([this, c = std::move(child)] { Run(c); });
}

void Poller::Stop() {
  std::lock_guard life(lifeMu);
  if (stopped) return;
  stopped = true;
  if (!started) return;
  // Cancelling first wakes Run from its wait, so the join need not sit out the interval. lifeMu
  // stays held meanwhile; Run and Tick lock only mu.
  cancel();
  if (task.joinable()) task.join();
}

void Poller::Run(base::Context ctx) {
  using Steady = std::chrono::steady_clock;
  Tick();
  auto next = Steady::now() + sampleInterval;
  while (!ctx.WaitFor(next - Steady::now())) {
    Tick();
    // Like a ticker: keep the rhythm, drop ticks that a slow read missed.
    next += sampleInterval;
    // With a 5 s interval, a tick due at 10 s that ends at 17 s gives next = 15 s, already past,
    // so the next tick is at 22 s.
    if (const auto now = Steady::now(); next <= now) next = now + sampleInterval;
  }
}

void Poller::Tick() {
  {
    std::lock_guard lock(mu);
    if (notSupported) return;
  }
  // Read without holding mu, so a slow backend does not block Snapshot.
  auto stats = backend->Stats();

  std::lock_guard lock(mu);
  const TimePoint now = nowFn();
  ++tickCount;
  if (!stats) {
    lastErr = stats.error();
    const int old = consecErrors++;
    // `old` is the count before this failure: 3 means the fourth in a row, 59 the sixtieth, 119
    // the 120th.
    if (old == 3 || old % 60 == 59) {
      logger(fmt::format("[wgstats] backend Stats() failing ({} consecutive): {}", consecErrors, stats.error()));
    }
    return;
  }
  if (consecErrors > 0) {
    logger(fmt::format("[wgstats] backend Stats() recovered after {} consecutive failures", consecErrors));
    consecErrors = 0;
  }
  lastErr.reset();
  for (const auto& ps : *stats) {
    auto it = rings.find(ps.PublicKey);
    if (it == rings.end()) {
      it = rings.emplace(ps.PublicKey, peerEntry{Ring(static_cast<size_t>(ringCap)), 0, {}}).first;
    }
    it->second.ring.Push(Sample{now, ps.RxBytes, ps.TxBytes});
    it->second.lastSeenTick = tickCount;
    it->second.latestStats = ps;
  }
  // Reached only after a successful read, though failed ticks have advanced tickCount too. A peer
  // last seen on tick 1 goes at tick 11, if that read succeeds.
  std::erase_if(rings, [&](const auto& kv) { return tickCount - kv.second.lastSeenTick >= kDropAfterTicks; });
  snapshotCache.reset();
}

Result<std::vector<PeerSnapshot>> Poller::Snapshot(Duration window) {
  std::lock_guard lock(mu);
  // lastErr is set here: New stores it together with notSupported, and Tick then returns before it
  // could clear it.
  if (notSupported) return Fail(*lastErr);
  const TimePoint now = nowFn();
  if (snapshotCache && now - snapshotCacheAt < kSnapshotCacheFor) return *snapshotCache;
  std::vector<PeerSnapshot> out;
  out.reserve(rings.size());
  // CurrentBps may reset a ring, so this loop changes state and needs mu for more than reading.
  for (auto& [key, e] : rings) {
    PeerSnapshot s;
    s.PublicKey = key;
    s.RxBytes = e.latestStats.RxBytes;
    s.TxBytes = e.latestStats.TxBytes;
    s.LastHandshakeUnix = e.latestStats.LastHandshakeUnix;
    s.Endpoint = e.latestStats.Endpoint;
    if (const auto newest = e.ring.Newest()) s.SampleAgeSec = Seconds(now - newest->Time);
    if (const Rate r = CurrentBps(e.ring, window, now); r.Ok) {
      s.BpsRx = r.BpsRx;
      s.BpsTx = r.BpsTx;
      s.WindowSec = r.SpanSec;
    }
    // The key is compared first, so the server is "relay" even with no handshake. Without a server
    // endpoint other peers keep an empty path.
    if (!serverPubkey.empty() && serverPubkey == key) {
      s.Path = kPathRelay;
    } else if (!serverEndpoint.empty()) {
      s.Path = InferPath(e.latestStats, serverEndpoint, now);
    }
    out.push_back(std::move(s));
  }
  snapshotCache = out;
  snapshotCacheAt = now;
  return out;
}

}  // namespace qmesh::wgstats
