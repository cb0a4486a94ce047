// The server's shared state, seen by the accept loop, the connections, the
// producers and the local-pointer watcher.
#pragma once

#include <unistd.h>

#include <map>

#include "client/internal/vnc/vnc_internal.h"

namespace qmesh::vnc {

// At most this many connections of one source address may be in their
// handshake at once.
inline constexpr int kMaxHandshakes = 16;
// The whole handshake's read deadline unless the server sets another.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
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

  std::mutex wgMu;
  std::condition_variable wgCv;
  int wg = 0;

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
  void RunConnection(int fd, std::string peer);
};


// The handshake of one connection (version, security, ClientInit, ServerInit).
Status handshake(Server::Impl& srv, ConnIO& io, connState& st, const std::string& peer);

// The life of one connection after accept; `ticket` counts its handshake.
Status handleConn(Server::Impl& srv, const base::Context& serveCtx, int fd, const std::string& peer, uint64_t ticket);
// The address part of "host:port".
std::string HostOf(const std::string& peer);

// The producer task of one connection.
struct ProducerLink;
void produceFrames(Server::Impl& srv, const base::Context& ctx, connState& st, ProducerLink& link);

// Pointer events of a connection's reader.
struct PointerEvent {
  uint8_t ButtonMask = 0;
  uint16_t X = 0, Y = 0;
};
void applyPointerEvent(Server::Impl& srv, connState& st, const PointerEvent& ev);
// A move dropped by the 8 px rule, followed once the pointer has been quiet.
void followHeldMove(Server::Impl& srv, connState& st);

// The local-pointer watcher (one per server).
void startLocalCursorPoll(const base::Context& ctx, Server::Impl& srv);
// GetCursorPos of the platform, replaceable by tests.
extern std::function<Result<std::pair<int, int>>()> getCursorPos;
// Pointer-motion notices for the watcher, replaceable by tests: a wait
// (timeout in ms or -1, a wake descriptor) that is true once the pointer
// moved; none when the platform has no such notices (the watcher then polls).
extern std::function<std::function<Result<bool>(int, int)>()> openPointerMotion;

}  // namespace qmesh::vnc
