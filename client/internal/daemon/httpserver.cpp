// Boost.Beast over Asio and OpenSSL. Connections live on a few I/O threads;
// each request's handler runs on a task of its own from an elastic pool, so a
// handler that takes seconds (a tunnel connect, a wait for the worker) holds
// up neither the I/O threads nor other requests.
#include "client/internal/daemon/httpserver.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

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

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace qmesh::daemon::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// ---- Request and Response helpers -------------------------------------

using base::EqualFold;

std::string_view Request::Header(std::string_view name) const {
  for (const auto& f : fields)
    if (EqualFold(f.name, name)) return f.value;
  return {};
}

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

void Response::RawJSON(int code, std::string body_text) {
  status = code;
  Set("Content-Type", "application/json");
  body = std::move(body_text);
}

// ---- Elastic task pool -------------------------------------------------

// After closing every connection, how long Shutdown waits for request and
// WebSocket tasks to return before it logs those still running (and waits on).
constexpr std::chrono::seconds kTaskJoinLimit{3};

namespace {

// Runs each submitted task on an idle thread, starting a new one (up to a
// cap) when none is idle; threads idle for a while end. Every thread is
// joined by Join (or, once ended, by the next Submit or Run); after Refuse
// nothing new starts, so no thread outlives the pool's owner.
class TaskPool {
 public:
  explicit TaskPool(size_t max_threads) : s_(std::make_shared<State>()) { s_->max = std::max<size_t>(1, max_threads); }

  void Submit(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(s_->mu);
      ended.swap(s_->ended);
      // At shutdown the connection is being closed; its request is dropped.
      if (s_->stopping) return;
      s_->queue.push_back(std::move(fn));
      if (s_->queue.size() > s_->idle && s_->threads < s_->max) {
        ++s_->threads;
        startLocked(s_, [](const std::shared_ptr<State>& s) { Loop(s); });
      } else {
        s_->cv.notify_one();
      }
    }
    for (auto& t : ended) t.join();
  }

  // Runs fn on a thread of its own outside the cap (a WebSocket's handler,
  // which lives as long as its connection); joined by Stop like the rest.
  // False once stopping: the caller then ends what fn would have run.
  [[nodiscard]] bool Run(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lk(s_->mu);
      if (s_->stopping) return false;
      ended.swap(s_->ended);
      startLocked(s_, [fn = std::move(fn)](const std::shared_ptr<State>&) { fn(); });
    }
    for (auto& t : ended) t.join();
    return true;
  }

  // From now on nothing new starts (Run is refused, submitted requests are
  // dropped); what runs is left to Join.
  void Refuse() {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }

  // After Refuse: lets queued tasks finish, ends idle threads and joins
  // every thread. A thread still busy after `limit` is logged, and still
  // waited for: the connections are closed by then, so their handlers are on
  // their way out.
  void Join(std::chrono::milliseconds limit) {
    std::unique_lock lk(s_->mu);
    if (!s_->ended_cv.wait_for(lk, limit, [&] { return s_->running.empty(); })) {
      base::Logf("[http] {} request task(s) still running at shutdown; waiting for them", s_->running.size());
      s_->ended_cv.wait(lk, [&] { return s_->running.empty(); });
    }
    std::vector<std::thread> ended;
    ended.swap(s_->ended);
    lk.unlock();
    for (auto& t : ended) t.join();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable ended_cv;
    std::deque<std::function<void()>> queue;
    size_t threads = 0, idle = 0, max = 1;
    bool stopping = false;
    uint64_t next_id = 0;
    std::map<uint64_t, std::thread> running;
    std::vector<std::thread> ended;  // returned, to be joined
  };

  // The caller holds s->mu and has checked `stopping`, so the thread's end
  // (which takes it) comes after its handle is stored, and Join joins it.
  static void startLocked(const std::shared_ptr<State>& s, std::function<void(const std::shared_ptr<State>&)> body) {
    const uint64_t id = s->next_id++;
    s->running[id] = std::thread([s, id, body = std::move(body)] {
      body(s);
      std::lock_guard lk(s->mu);
      auto it = s->running.find(id);
      s->ended.push_back(std::move(it->second));
      s->running.erase(it);
      s->ended_cv.notify_all();
    });
  }

  static void Loop(const std::shared_ptr<State>& s) {
    std::unique_lock lk(s->mu);
    for (;;) {
      if (s->queue.empty()) {
        if (s->stopping) break;
        ++s->idle;
        const bool woke =
            s->cv.wait_for(lk, std::chrono::seconds(30), [&] { return !s->queue.empty() || s->stopping; });
        --s->idle;
        if (!woke) break;
        if (s->queue.empty()) break;  // stopping
      }
      auto fn = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
    --s->threads;
  }

  std::shared_ptr<State> s_;
};

std::string ErrnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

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

}  // namespace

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

namespace {

template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)) {}

  ~Session() override {
    if (!handed_over_) core_->ConnectionClosed();
  }

  void Start() {
    if constexpr (kTLS) {
      Lowest().expires_after(core_->limits.handshake_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) return self->CloseNow();
                                self->WaitForRequest();
                              });
    } else {
      WaitForRequest();
    }
  }

  void CloseIfIdle() override {
    if (handed_over_.load()) return;
    net::post(Lowest().get_executor(), [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle) self->CloseNow();
    });
  }

  void ForceClose() override {
    if (handed_over_.load()) return;
    net::post(Lowest().get_executor(), [self = this->shared_from_this()] { self->CloseNow(); });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void CloseNow() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    idle.store(false);
    boost::system::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  // Waits for the first byte of the next request with the idle limit, so
  // the read limit below covers only the request itself.
  void WaitForRequest() {
    if (core_->shutting_down.load()) return CloseNow();
    state_ = State::kIdle;
    if (buffer_.size() > 0) return ReadHeader();
    idle.store(true);
    // A connection that has not asked anything yet gets only a short while.
    Lowest().expires_after(served_ ? core_->limits.idle_timeout
                                   : std::min(core_->limits.idle_timeout, core_->limits.first_request_timeout));
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                       const boost::system::error_code& ec, size_t n) {
      if (ec || self->state_ == State::kClosed) return self->CloseNow();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    state_ = State::kReading;
    idle.store(false);
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->limits.header_bytes));
    parser_->body_limit(core_->limits.body_bytes);
    Lowest().expires_after(core_->limits.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(const boost::system::error_code& ec) {
    if (state_ == State::kClosed) return;
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    const auto length = parser_->content_length();
    if (length && *length > core_->limits.body_bytes) return Reject(413, "request body too large");
    if (EqualFold(std::string_view(req[bhttp::field::expect]), "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](const boost::system::error_code& wec, size_t) {
                         if (wec) return self->CloseNow();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
                        if (self->state_ == State::kClosed) return;
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::body_limit) return Reject(413, "request body too large");
    if (ec == bhttp::error::header_limit) return Reject(431, "Request Header Fields Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return Reject(400, "Bad Request");
    CloseNow();
  }

  // Answers a request that cannot be read and closes the connection.
  void Reject(int code, std::string_view text) {
    Response res;
    res.Text(code, text);
    linger_ = true;
    Write(std::move(res), /*keep_alive=*/false, /*counted=*/false);
  }

  // After refusing a request whose body may still be arriving, reads and
  // drops what the client sends for a short while before closing, so that
  // the client gets to read the refusal instead of a reset.
  void Drain() {
    if (state_ == State::kClosed) return;
    if (drained_ == 0) {
      // The answer is out; the end of our side tells the client so.
      boost::system::error_code ignored;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      Lowest().expires_after(std::chrono::seconds(2));
    }
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_.async_read_some(net::buffer(*scratch_), [self = this->shared_from_this()](
                                                       const boost::system::error_code& ec, size_t n) {
      self->drained_ += n + 1;
      if (ec || self->drained_ > kMaxDrain) return self->CloseNow();
      self->Drain();
    });
  }

  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    if (msg.count(bhttp::field::host) > 1) return Reject(400, "Bad Request: too many Host headers");
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    req->remote_addr = remote_;
    req->fields.reserve(8);
    for (const auto& f : msg) req->fields.push_back({std::string(f.name_string()), std::string(f.value())});
    req->host = std::string(msg[bhttp::field::host]);
    req->body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();
    if (websocket::is_upgrade(msg)) upgrade_req_ = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(msg));

    std::string_view target = req->target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
        target.remove_prefix(scheme.size());
        const size_t slash = target.find_first_of("/?");
        req->host = std::string(target.substr(0, slash));
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        break;
      }
    }
    const size_t q = target.find('?');
    if (q != std::string_view::npos) {
      req->raw_query = std::string(target.substr(q + 1));
      target = target.substr(0, q);
    }
    auto path = base::Unescape(target);
    if (!path) return Reject(400, "Bad Request");
    req->path = std::move(*path);

    state_ = State::kHandling;
    served_ = true;
    version_ = version;
    core_->active_requests.fetch_add(1);
    core_->pool.Submit([self = this->shared_from_this(), req, keep_alive] {
      Response res;
      try {
        if (self->core_->handler) self->core_->handler(*req, res);
      } catch (const std::exception& e) {
        base::Logf("[daemon] handler for {} {} failed: {}", req->method, req->path, e.what());
        res = Response{};
        res.JSON(500, base::Json{{"error", "internal error"}});
      }
      net::post(self->Lowest().get_executor(), [self, res = std::move(res), keep_alive]() mutable {
        if (res.upgrade && self->upgrade_req_) return self->HandOver(std::move(res.upgrade));
        self->upgrade_req_.reset();
        self->Write(std::move(res), keep_alive, /*counted=*/true);
      });
    });
  }

  void Write(Response res, bool keep_alive, bool counted) {
    if (state_ == State::kClosed) {
      if (counted) core_->active_requests.fetch_sub(1);
      return;
    }
    state_ = State::kWriting;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_ ? version_ : 11);
    out->result(static_cast<unsigned>(res.status));
    for (auto& f : res.fields) out->insert(f.name, f.value);
    out->body() = std::move(res.body);
    const bool again = keep_alive && !core_->shutting_down.load();
    out->keep_alive(again);
    out->prepare_payload();
    Lowest().expires_after(core_->limits.write_timeout);
    bhttp::async_write(stream_, *out,
                       [self = this->shared_from_this(), out, again, counted](const boost::system::error_code& ec,
                                                                              size_t) {
                         if (counted) self->core_->active_requests.fetch_sub(1);
                         if (!ec && self->linger_) return self->Drain();
                         if (ec || !again) return self->Finish();
                         self->WaitForRequest();
                       });
  }

  // The connection becomes a WebSocket: this session lets go of its stream.
  void HandOver(UpgradeHandler fn);

  // Orderly end of a connection after its last answer.
  void Finish() {
    if (state_ == State::kClosed) return;
    if constexpr (kTLS) {
      state_ = State::kIdle;
      Lowest().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](const boost::system::error_code&) { self->CloseNow(); });
    } else {
      CloseNow();
    }
  }

  std::shared_ptr<Server::Core> core_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  State state_ = State::kIdle;
  unsigned version_ = 11;
  bool served_ = false;  // a request of this connection reached its handler
  std::atomic<bool> handed_over_{false};
  std::shared_ptr<bhttp::request<bhttp::string_body>> upgrade_req_;
  static constexpr size_t kMaxDrain = 16 * 1024 * 1024;
  bool linger_ = false;
  size_t drained_ = 0;
  // Only a refused request's connection drains, so only it gets the room;
  // an idle connection costs little more than its socket.
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

// A WebSocket over the session's stream. Every operation on the stream runs
// on its strand; the blocking calls wait for their completion (or for the
// socket's end, so nothing waits on an I/O loop that has stopped).
template <typename Stream>
class WsImpl : public WebSocket, public SessionBase, public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  WsImpl(std::shared_ptr<Server::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)), ws_(std::move(stream)), remote_(std::move(remote)),
        write_timeout_(core_->limits.write_timeout) {
    idle.store(false);
  }
  ~WsImpl() override { core_->ConnectionClosed(); }

  void Accept(std::shared_ptr<bhttp::request<bhttp::string_body>> req, UpgradeHandler fn) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = core_->limits.write_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.async_accept(*req, [self = this->shared_from_this(), req, fn = std::move(fn)](
                               const boost::system::error_code& ec) mutable {
      auto handed = std::make_shared<UpgradeHandler>(std::move(fn));
      const bool started = self->core_->pool.Run([self, ec, handed] {
        if (ec) {
          self->Dead();
          (*handed)(Failf("websocket: {}", ErrnoText(ec)));
        } else {
          (*handed)(std::shared_ptr<WebSocket>(self));
        }
      });
      if (!started) {
        // The server is going: the handler only hears so, here.
        self->ForceClose();
        (*handed)(Fail(ErrServerClosed));
      }
    });
  }

  std::expected<Message, End> Read() override {
    std::unique_lock lk(mu_);
    if (dead_) return std::unexpected(End{End::Kind::kOther, 0, "use of closed network connection"});
    read_done_ = false;
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->ws_.async_read(self->rbuf_, [self](const boost::system::error_code& ec, size_t) {
        std::lock_guard g(self->mu_);
        self->read_ec_ = ec;
        if (!ec) {
          self->msg_.data = beast::buffers_to_string(self->rbuf_.data());
          self->msg_.binary = self->ws_.got_binary();
        } else if (ec != websocket::error::message_too_big && self->ws_.reason().code != websocket::close_code::none) {
          // The peer's close frame came, whatever the teardown after it did.
          self->read_ec_ = websocket::error::closed;
          self->close_code_ = self->ws_.reason().code;
          self->close_reason_ = std::string(self->ws_.reason().reason.c_str());
        } else if (ec == websocket::error::closed) {
          self->close_code_ = self->ws_.reason().code;
          self->close_reason_ = std::string(self->ws_.reason().reason.c_str());
        }
        self->rbuf_.consume(self->rbuf_.size());
        self->read_done_ = true;
        self->cv_.notify_all();
      });
    });
    cv_.wait(lk, [&] { return read_done_ || dead_; });
    if (!read_done_) return std::unexpected(End{End::Kind::kOther, 0, "use of closed network connection"});
    if (!read_ec_) return std::move(msg_);
    return std::unexpected(Classify(read_ec_));
  }

  Status WriteText(std::string_view text) override {
    std::lock_guard wl(write_mu_);
    auto data = std::make_shared<std::string>(text);
    std::unique_lock lk(mu_);
    if (dead_) return Fail("websocket: close sent");
    const auto deadline = std::chrono::steady_clock::now() + write_timeout_;
    write_done_ = false;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), data] {
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(*data), [self, data](const boost::system::error_code& ec, size_t) {
        std::lock_guard g(self->mu_);
        self->write_ec_ = ec;
        self->write_done_ = true;
        self->cv_.notify_all();
      });
    });
    if (!cv_.wait_until(lk, deadline, [&] { return write_done_ || dead_; })) {
      // A peer that stopped reading: the socket goes, and with it whatever
      // waits to write to it.
      lk.unlock();
      Abort();
      return Fail(ErrWriteTimeout);
    }
    if (!write_done_) return Fail("websocket: close sent");
    if (write_ec_) return Failf("websocket: {}", ErrnoText(write_ec_));
    return Ok();
  }

  void SetWriteTimeout(std::chrono::milliseconds limit) override {
    std::lock_guard g(mu_);
    write_timeout_ = limit;
  }

  std::stop_token Ended() const override { return ended_.get_token(); }

  void Close(int code) override {
    if (!Dead()) return;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code] {
      if (!self->ws_.is_open()) return self->CloseSocket();
      beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(2));
      self->ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                            [self](const boost::system::error_code&) { self->CloseSocket(); });
    });
  }

  const std::string& RemoteAddr() const override { return remote_; }

  // Both only when the server goes (a WebSocket is never idle).
  void CloseIfIdle() override {
    ended_.request_stop();
    Close(websocket::close_code::going_away);
  }
  void ForceClose() override {
    ended_.request_stop();
    Dead();
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

 private:
  // Marks the socket gone and wakes every waiter; false when it already was.
  bool Dead() {
    std::lock_guard g(mu_);
    if (dead_) return false;
    dead_ = true;
    cv_.notify_all();
    return true;
  }

  // Ends the connection with a reset: what the peer did not take is dropped
  // instead of being offered to it for minutes after the close.
  void Abort() {
    ended_.request_stop();
    Dead();
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(net::socket_base::linger(true, 0), ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void CloseSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  static std::string CloseText(int code, const std::string& reason) {
    static const std::pair<int, const char*> kNames[] = {
        {1000, "normal"}, {1001, "going away"}, {1002, "protocol error"}, {1003, "unsupported data"},
        {1005, "no status"}, {1006, "abnormal closure"}, {1007, "invalid payload data"},
        {1008, "policy violation"}, {1009, "message too big"}, {1010, "mandatory extension missing"},
        {1011, "internal server error"}, {1012, "service restart"}, {1013, "try again later"},
        {1015, "TLS handshake error"}};
    std::string text = fmt::format("websocket: close {}", code);
    for (const auto& [c, name] : kNames)
      if (c == code) text += fmt::format(" ({})", name);
    if (!reason.empty()) text += ": " + reason;
    return text;
  }

  End Classify(const boost::system::error_code& ec) const {
    if (ec == websocket::error::closed) {
      const int code = close_code_ == websocket::close_code::none ? 1005 : static_cast<int>(close_code_);
      return End{End::Kind::kClose, code, CloseText(code, close_reason_)};
    }
    if (ec == websocket::error::message_too_big) return End{End::Kind::kTooBig, 1009, CloseText(1009, "read limit exceeded")};
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream)
      return End{End::Kind::kClose, 1006, CloseText(1006, "unexpected EOF")};
    return End{End::Kind::kOther, 0, ErrnoText(ec)};
  }

  std::shared_ptr<Server::Core> core_;
  websocket::stream<Stream> ws_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;  // one whole message at a time
  std::mutex mu_;
  std::condition_variable cv_;
  bool dead_ = false;
  std::chrono::milliseconds write_timeout_;  // under mu_
  std::stop_source ended_;
  bool read_done_ = false, write_done_ = false;
  boost::system::error_code read_ec_, write_ec_;
  Message msg_;
  uint16_t close_code_ = 0;
  std::string close_reason_;
};

template <typename Stream>
void Session<Stream>::HandOver(UpgradeHandler fn) {
  core_->active_requests.fetch_sub(1);
  auto req = std::move(upgrade_req_);
  if (state_ == State::kClosed) {
    // Told on the I/O thread: the handler only reports and returns.
    fn(Fail("websocket: connection closed before the handshake"));
    return;
  }
  state_ = State::kClosed;
  idle.store(false);
  handed_over_.store(true);
  auto ws = std::make_shared<WsImpl<Stream>>(core_, std::move(stream_), remote_);
  core_->Register(ws);
  ws->Accept(std::move(req), std::move(fn));
}

}  // namespace

// A TLS connection before its first byte: only the socket and a timer. The
// TLS stream (two record buffers of 17 KB each) is made once the client
// starts its handshake, so a flood of silent connections costs little.
class PendingTLS : public SessionBase, public std::enable_shared_from_this<PendingTLS> {
 public:
  PendingTLS(std::shared_ptr<Server::Core> core, tcp::socket socket, std::string remote)
      : core_(std::move(core)), socket_(std::move(socket)), timer_(socket_.get_executor()), remote_(std::move(remote)) {}
  ~PendingTLS() override {
    if (!handed_over_) core_->ConnectionClosed();
  }

  void Start() {
    timer_.expires_after(core_->limits.handshake_timeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Close();
    });
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->timer_.cancel();
      if (ec || self->closed_) return self->Close();
      self->handed_over_ = true;
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          self->core_,
          beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(self->socket_)), *self->core_->tls),
          self->remote_);
      self->core_->Register(s);
      s->Start();
    });
  }

  void CloseIfIdle() override { ForceClose(); }
  void ForceClose() override {
    net::post(timer_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  void Close() {
    if (closed_ || handed_over_) return;
    closed_ = true;
    idle.store(false);
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::shared_ptr<Server::Core> core_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::string remote_;
  bool closed_ = false, handed_over_ = false;
};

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
    return;
  }
  boost::system::error_code rec;
  const auto remote = socket.remote_endpoint(rec);
  // At the cap the oldest idle connection makes room, so a client that
  // asks something always gets in; only when every one is busy is the new
  // one refused.
  if (rec || shutting_down.load() || (open_conns.load() >= limits.max_connections && !EvictOldestIdle())) {
    socket.close(rec);
    return DoAccept();
  }
  const size_t now_open = open_conns.fetch_add(1) + 1;
  for (size_t peak = peak_conns.load(); now_open > peak && !peak_conns.compare_exchange_weak(peak, now_open);) {
  }
  socket.set_option(tcp::no_delay(true), rec);
  const std::string remote_text = EndpointText(remote);
  if (tls) {
    auto s = std::make_shared<PendingTLS>(shared_from_this(), std::move(socket), remote_text);
    Register(s);
    s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), beast::tcp_stream(std::move(socket)),
                                                          remote_text);
    Register(s);
    s->Start();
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
  core->port = core->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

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
    if (threads <= 0) threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    for (int i = 0; i < threads; ++i)
      c.io_threads.emplace_back([core = core_] {
        auto guard = net::make_work_guard(core->ioc);
        core->ioc.run();
      });
  }
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.closed || c.serve_error.has_value(); });
  if (c.serve_error) return Fail(*c.serve_error);
  return Fail(ErrServerClosed);
}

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
  c.shutting_down.store(true);
  if (started) {
    std::promise<void> closed;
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
