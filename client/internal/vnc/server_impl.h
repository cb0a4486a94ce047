// The server's shared state, seen by the accept loop, the connections, the
// producers and the local-pointer watcher.
#pragma once

#include <unistd.h>

#include <map>

#include "client/internal/vnc/vnc_internal.h"

namespace qmesh::vnc {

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
  std::atomic<int> inHandshake{0};
  std::mutex connsMu;
  std::set<int> conns;

  std::atomic<int64_t> localUserActiveUntil{0};
  std::atomic<int64_t> lastInjectionAt{0};
  // Where the last two remote moves put the pointer (x << 32 | y), so the
  // watcher tells the viewer's own moves from the local hand's.
  std::atomic<uint64_t> lastInjectedPos{~0ull}, prevInjectedPos{~0ull};
  AuthBackoff backoff;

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

// At most this many connections may be in their handshake at once.
inline constexpr int kMaxHandshakes = 16;

// The handshake of one connection (version, security, ClientInit, ServerInit).
Status handshake(Server::Impl& srv, ConnIO& io, connState& st, const std::string& peer);

// The life of one connection after accept.
Status handleConn(Server::Impl& srv, const base::Context& serveCtx, int fd, const std::string& peer);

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
