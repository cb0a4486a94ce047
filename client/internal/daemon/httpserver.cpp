// Boost.Beast over Asio and OpenSSL. Connections live on a few I/O threads;
// each request's handler runs on a task of its own from the handler pool.
// Here: the request and answer helpers, the listener and the server's life.
#include "client/internal/daemon/httpserver.h"

#include <openssl/ssl.h>

#include <future>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/internal/daemon/httpserver_internal.h"

namespace qmesh::daemon::http {

// ---- Request and Response helpers -------------------------------------

using base::EqualFold;

// Names match without regard to case, and the first match wins. A missing field and an empty one
// both give an empty view; the view does not own its text, so it must not outlive the request.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& f : fields)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

// Drops every field of that name, in whatever case, before adding the new one, so a name set here
// appears once. The new field goes to the end.
void Response::Set(std::string_view name, std::string value) {
  std::erase_if(fields, [&](const Field& f) { return EqualFold(f.name, name); });
  fields.push_back({std::string(name), std::move(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& f : fields)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

void Response::Text(int code, std::string_view message) {
  status = code;
  Set("Content-Type", "text/plain; charset=utf-8");
  Set("X-Content-Type-Options", "nosniff");
  body.assign(message);
  body.push_back('\n');
}

void Response::JSON(int code, const base::Json& value) {
  status = code;
  Set("Content-Type", "application/json");
  body = base::ToJSON(value);
  body.push_back('\n');
}

// Takes the text as given: no check that it is JSON and, unlike JSON(), no newline added.
void Response::RawJSON(int code, std::string body_text) {
  status = code;
  Set("Content-Type", "application/json");
  body = std::move(body_text);
}

std::string ErrnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Lowers only a leading ASCII capital, as in "Permission denied" to "permission denied", since
  // the text follows a prefix such as "bind: ".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Keeps one accept pending; OnAccept starts the next. Each socket gets a strand of its own, so its
// callbacks do not overlap though several threads run the context, and self keeps the core alive
// meanwhile.
void Server::Core::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            tcp::socket socket) {
    self->OnAccept(ec, std::move(socket));
  });
}

void Server::Core::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a moment and go on accepting.
    if (!retry_timer) retry_timer = std::make_unique<net::steady_timer>(acceptor.get_executor());
    retry_timer->expires_after(std::chrono::milliseconds(100));
    retry_timer->async_wait([self = shared_from_this()](const boost::system::error_code& tec) {
      if (!tec && self->acceptor.is_open()) self->DoAccept();
    });
    // No DoAccept here: the timer starts it, and a second call would leave two accepts pending.
    return;
  }
  boost::system::error_code rec;
  const auto remote = socket.remote_endpoint(rec);
  // At the cap the oldest idle connection makes room, so a client that
  // asks something always gets in; only when every one is busy is the new
  // one refused.
  if (rec || shutting_down.load() || (open_conns.load() >= limits.max_connections && !EvictOldestIdle())) {
    // The cap is tested before EvictOldestIdle, so below it no idle connection is closed. A failed
    // remote_endpoint usually means the peer has already gone.
    socket.close(rec);
    return DoAccept();
  }
  const size_t now_open = open_conns.fetch_add(1) + 1;
  // Raises the peak without a lock: a failed exchange reloads peak, so with now_open 5 and another
  // thread just storing 6, the loop ends and 6 stays.
  for (size_t peak = peak_conns.load(); now_open > peak && !peak_conns.compare_exchange_weak(peak, now_open);) {
  }
  socket.set_option(tcp::no_delay(true), rec);
  const std::string remote_text = EndpointText(remote);
  if (tls) {
    StartPendingTLS(shared_from_this(), std::move(socket), remote_text);
  } else {
    StartPlainSession(shared_from_this(), std::move(socket), remote_text);
  }
  DoAccept();
}

// ---- Server --------------------------------------------------------------

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

int Server::Port() const { return core_->port; }

Result<std::unique_ptr<Server>> Server::Listen(const std::string& ip, int port, std::optional<TLSIdentity> tls,
                                               Limits limits) {
  auto core = std::make_shared<Core>(limits);
  if (tls) {
    try {
      ssl::context ctx(ssl::context::tls_server);
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      ctx.use_certificate_chain(net::buffer(tls->cert_pem));
      ctx.use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
      // Set only after the certificate and key have loaded, so a filled tls is one that can be
      // used; Asio's exceptions become a failed Result.
      core->tls.emplace(std::move(ctx));
    } catch (const boost::system::system_error& e) {
      return Failf("tls: {}", e.what());
    }
  }
  const std::string where = fmt::format("{}:{}", ip, port);
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(ip, ec);
  if (ec) return Failf("listen tcp {}: invalid address", where);
  const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  core->acceptor.open(ep.protocol(), ec);
  if (ec) return Failf("listen tcp {}: socket: {}", where, ErrnoText(ec));
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  core->acceptor.bind(ep, ec);
  if (ec) return Failf("listen tcp {}: bind: {}", where, ErrnoText(ec));
  core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: listen: {}", where, ErrnoText(ec));
  // Read back from the socket, because port 0 lets the system choose one.
  core->port = core->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

// Blocks until a shutdown closes the acceptor or serve_error is set. Every return is a failure,
// ErrServerClosed being the ordinary end.
Status Server::Serve(Handler handler) {
  auto& c = *core_;
  {
    std::lock_guard lk(c.mu);
    if (c.serve_started) return Fail("http: Serve called twice");
    // Once a shutdown has begun nothing starts serving: it decided under this
    // lock whether there were I/O threads to stop.
    if (c.closed || c.shutdown_running) return Fail(ErrServerClosed);
    c.serve_started = true;
    c.handler = std::move(handler);
    net::post(c.acceptor.get_executor(), [core = core_] { core->DoAccept(); });
    int threads = c.limits.io_threads;
    // hardware_concurrency may return 0 when it does not know; the clamp makes that 1 and turns 16
    // cores into 4.
    if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    for (int i = 0; i < threads; ++i)
      c.io_threads.emplace_back([core = core_] {
        // Without the guard run() would return as soon as no work was left; with it the thread
        // stays until Shutdown stops the context.
        auto guard = net::make_work_guard(core->ioc);
        core->ioc.run();
      });
  }
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.closed || c.serve_error.has_value(); });
  if (c.serve_error) return Fail(*c.serve_error);
  return Fail(ErrServerClosed);
}

// Must not be called on an I/O thread: it waits for those threads to run the close and then joins
// them. A second caller waits until the first is done.
void Server::Shutdown(std::chrono::milliseconds grace) {
  auto& c = *core_;
  bool started;
  {
    std::unique_lock lk(c.mu);
    if (c.shutdown_running || c.shutdown_done) {
      c.cv.wait(lk, [&] { return c.shutdown_done; });
      return;
    }
    c.shutdown_running = true;
    started = c.serve_started;
  }
  // Set before the acceptor closes, so a connection accepted in between is dropped by OnAccept.
  c.shutting_down.store(true);
  if (started) {
    std::promise<void> closed;
    // The acceptor and timer are used on this executor, so they are closed there. The lambda holds
    // locals by reference, which is why the wait must come before the block ends.
    net::post(c.acceptor.get_executor(), [&] {
      boost::system::error_code ec;
      c.acceptor.close(ec);
      if (c.retry_timer) c.retry_timer->cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  } else {
    boost::system::error_code ec;
    c.acceptor.close(ec);
  }
  {
    std::lock_guard lk(c.mu);
    // Releases Serve already, while the open connections are still being wound down below.
    c.closed = true;
  }
  c.cv.notify_all();

  if (started) {
    for (auto& s : c.LiveSessions()) s->CloseIfIdle();
    const auto until = std::chrono::steady_clock::now() + grace;
    while (c.active_requests.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& s : c.LiveSessions()) s->ForceClose();
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (c.open_conns.load() > 0 && std::chrono::steady_clock::now() < settle)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Before the I/O threads: a handler may still wait on its connection's
    // last read or write. A WebSocket that came up since the close above
    // has its handler's thread by now or never gets one: closed again.
    c.pool.Refuse();
    for (auto& s : c.LiveSessions()) s->ForceClose();
    c.pool.Join(kTaskJoinLimit);
    // Overrides the work guards, so each run() returns and the joins can end.
    c.ioc.stop();
    for (auto& t : c.io_threads)
      if (t.joinable()) t.join();
    c.io_threads.clear();
  }
  {
    std::lock_guard lk(c.mu);
    c.shutdown_done = true;
  }
  c.cv.notify_all();
}

}  // namespace qmesh::daemon::http
