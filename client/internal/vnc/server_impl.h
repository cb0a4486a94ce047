// The server's shared state, seen by the accept loop, the connections, the
// producers and the local-pointer watcher.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/taskgroup.h"
#include "client/internal/vnc/connio.h"
#include "client/internal/vnc/encoders.h"
#include "client/internal/vnc/pipeline.h"
#include "client/internal/vnc/pixelformat.h"

namespace qmesh::vnc {

// Producer notices.
inline constexpr uint32_t kEvKick = 1, kEvWake = 2, kEvRoom = 4, kEvStop = 8, kEvControl = 16, kEvPointer = 32;

// The pace of one producer: active period, idle back-off and adaptation.
class ProducerPacer {
 public:
  explicit ProducerPacer(int frameRate);
  int64_t BasePeriodNs() const { return base_; }
  int64_t ActivePeriodNs() const { return active_; }
  // The delay the timer restarts with.
  int64_t IdleDelayNs() const;
  void Activate() { idle_ = -1; }
  void AdvanceIdle() { idle_ = idle_ < 3 ? idle_ + 1 : 3; }
  // After an update that took totalUs; returns true when the period changed.
  bool Adapt(int64_t totalUs);

 private:
  int64_t base_, active_;
  int idle_ = -1;
};
int64_t computeAdaptivePeriod(int64_t totalUs, int64_t basePeriodNs);

// The decision of the local-pointer watcher for one reading.
struct LocalPointerJudge {
  bool haveLast = false;
  int lastX = 0, lastY = 0;
  // Returns the new localUserActiveUntil or 0 when unchanged. A reading at
  // one of the positions remote moves produced lately is the viewer's own.
  int64_t Observe(int x, int y, int64_t nowNs, int64_t lastInjectionAtNs, uint64_t injected1 = ~0ull,
                  uint64_t injected2 = ~0ull);
};

// Backs failed VNC authentication off per source address.
class AuthBackoff {
 public:
  explicit AuthBackoff(std::function<SteadyClock::time_point()> now = SteadyClock::now) : now_(std::move(now)) {}
  bool Blocked(const std::string& addr);
  void Failure(const std::string& addr);
  void Success(const std::string& addr);

 private:
  struct Entry {
    int fails = 0;
    SteadyClock::time_point until{};
    std::chrono::seconds next{10};
  };
  std::function<SteadyClock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry> m_;
};

// VNC authentication and the handshake's parsing.
Result<std::vector<uint8_t>> vncEncryptChallenge(const std::string& password, const std::vector<uint8_t>& challenge);
bool constantTimeEqual16(const uint8_t* a, const uint8_t* b, size_t alen, size_t blen);
uint8_t bitReverse(uint8_t b);
std::pair<int, int> parseRFBVersion(const uint8_t v[12]);
std::string hashPwPrefix(const std::string& pw);

// At most this many connections of one source address may be in their
// handshake at once.
inline constexpr int kMaxHandshakes = 16;
// The whole handshake's read deadline unless the server sets another.
inline constexpr std::chrono::seconds kHandshakeDeadline{30};

// Connections still in their handshake, by source address. A source at its
// limit makes room by closing its own oldest handshake, so stalled
// connections never lock out a viewer, from their address or another.
class HandshakeLimit {
 public:
  explicit HandshakeLimit(size_t perAddress) : perAddress_(perAddress) {}
  struct Admitted {
    uint64_t ticket = 0;
    std::optional<std::string> closedPeer;  // the handshake closed to make room
  };
  // Counts a new handshake of fd from peer (whose address is addr).
  Admitted Admit(const std::string& addr, const std::string& peer, int fd);
  // Ends the count of a handshake; again or after it was closed, nothing.
  // Called before its socket is closed: the limit shuts down only sockets
  // still open.
  void Done(uint64_t ticket);
  size_t InProgress(const std::string& addr);

 private:
  struct Entry {
    uint64_t ticket;
    std::string peer;
    int fd;
  };
  std::mutex mu_;
  size_t perAddress_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::string> addrOf_;
  std::map<std::string, std::deque<Entry>> byAddr_;  // oldest first
};

struct Server::Impl {
  Services services;  // none empty
  std::shared_ptr<Capture> capture;
  std::shared_ptr<Input> input;
  // One for all connections; made with the server, started by the first viewer.
  std::unique_ptr<CapturePipeline> pipeline;

  // Copied from the Server's public fields when serving starts.
  std::string name;
  int frameRate = 0;
  LogFunc logger;
  int64_t handshakeTimeoutNs = 0;

  std::mutex mu;  // password and lifecycle
  std::string password;
  int listenFd = -1;
  bool closed = false;
  std::optional<base::Context> serveCtx;
  base::CancelFunc cancel;
  base::CancelFunc localPriorityCancel;
  std::thread watcher;
  int wakeFds[2] = {-1, -1};  // wakes the accept loop
  std::string boundAddress;

  std::atomic<int64_t> activeConns{0};
  std::mutex connsMu;
  std::set<int> conns;

  std::atomic<int64_t> localUserActiveUntil{0};
  std::atomic<int64_t> lastInjectionAt{0};
  // Where the last two remote moves put the pointer (x << 32 | y), so the
  // watcher tells the viewer's own moves from the local hand's.
  std::atomic<uint64_t> lastInjectedPos{~0ull}, prevInjectedPos{~0ull};
  AuthBackoff backoff;
  HandshakeLimit handshakes{kMaxHandshakes};
  // The connection tasks; last, so that they end before the rest goes.
  base::TaskGroup viewers;

  ~Impl() {
    for (int fd : wakeFds)
      if (fd >= 0) ::close(fd);
  }
  void logf(std::string_view line) const {
    if (logger) logger(line);
  }
  std::string currentPassword() {
    std::lock_guard lk(mu);
    return password;
  }
};

// The address part of "host:port".
std::string HostOf(const std::string& peer);

// The local-pointer watcher (one per server).
void startLocalCursorPoll(const base::Context& ctx, Server::Impl& srv);

}  // namespace qmesh::vnc
