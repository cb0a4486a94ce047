// What the server's parts share: the server core (listener, I/O threads,
// handler pool, the open connections and their limits) and the connection
// types' common face. The core is in httpserver.cpp, request sessions in
// httpserver_session.cpp, WebSockets in httpserver_websocket.h, TLS
// connections before their handshake in httpserver_tls.cpp.
#pragma once

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/httpserver_taskpool.h"

namespace qmesh::daemon::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// After closing every connection, how long Shutdown waits for request and
// WebSocket tasks to return before it logs those still running (and waits on).
constexpr std::chrono::seconds kTaskJoinLimit{3};

std::string ErrnoText(const boost::system::error_code& ec);
std::string EndpointText(const tcp::endpoint& ep);

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;

  // Idle: in the TLS handshake or waiting for a request. Read by the
  // acceptor to pick a connection to close when the cap is reached.
  std::atomic<bool> idle{true};
  // Chosen once as the one to close, so it is not chosen again.
  std::atomic<bool> evicted{false};
};

// ---- Server core ---------------------------------------------------------

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  explicit Core(Limits l) : limits(l), acceptor(net::make_strand(ioc)), pool(l.max_tasks) {}

  Limits limits;
  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  int port = 0;
  Handler handler;
  TaskPool pool;

  std::mutex mu;
  std::condition_variable cv;
  bool serve_started = false;
  bool closed = false;          // listener closed by Shutdown
  bool shutdown_done = false;
  bool shutdown_running = false;
  std::optional<Error> serve_error;
  std::vector<std::thread> io_threads;
  std::unique_ptr<net::steady_timer> retry_timer;

  std::mutex sessions_mu;
  std::list<std::weak_ptr<SessionBase>> sessions;
  std::atomic<size_t> open_conns{0};
  std::atomic<size_t> active_requests{0};
  std::atomic<bool> shutting_down{false};

  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(sessions_mu);
    // Swept only once gone entries outnumber the live ones: a flood of
    // accepts must not pay a walk of the whole list each.
    if (sessions.size() > 2 * open_conns.load() + 64)
      std::erase_if(sessions, [](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
    sessions.push_back(s);
  }
  // Closes the oldest idle connection; false when every one is busy.
  bool EvictOldestIdle() {
    // Sessions looked at are let go only after the lock: the last hold of
    // one ends it, and its end takes the lock (ConnectionClosed).
    std::vector<std::shared_ptr<SessionBase>> looked_at;
    std::shared_ptr<SessionBase> victim;
    {
      std::lock_guard lk(sessions_mu);
      for (auto& w : sessions) {
        auto s = w.lock();
        if (!s) continue;
        if (s->idle.load() && !s->evicted.exchange(true)) {
          victim = std::move(s);
          break;
        }
        looked_at.push_back(std::move(s));
      }
    }
    if (!victim) return false;
    victim->ForceClose();
    return true;
  }
  // A flood of connections leaves the allocator's arenas grown: each time
  // the open connections fall to a quarter of a peak of many, the entries
  // of gone sessions (which hold their storage) are swept and the free
  // memory goes back to the system.
  void ConnectionClosed() {
    const size_t left = open_conns.fetch_sub(1) - 1;
    size_t peak = peak_conns.load();
    if (peak < kTrimAfterPeak || left > peak / 4 || !peak_conns.compare_exchange_strong(peak, left)) return;
    {
      std::lock_guard lk(sessions_mu);
      std::erase_if(sessions, [](const std::weak_ptr<SessionBase>& w) { return w.expired(); });
    }
    malloc_trim(0);
  }
  static constexpr size_t kTrimAfterPeak = 64;
  std::atomic<size_t> peak_conns{0};
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::lock_guard lk(sessions_mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& w : sessions)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
};

// A request session on a plain connection, registered with the core and started.
void StartPlainSession(std::shared_ptr<Server::Core> core, tcp::socket socket, std::string remote);
// The same over TLS; the stream's handshake is the session's first step.
void StartTLSSession(std::shared_ptr<Server::Core> core, beast::ssl_stream<beast::tcp_stream> stream,
                     std::string remote);
// A TLS connection that waits for its client's first byte before it costs a TLS stream.
void StartPendingTLS(std::shared_ptr<Server::Core> core, tcp::socket socket, std::string remote);

}  // namespace qmesh::daemon::http
