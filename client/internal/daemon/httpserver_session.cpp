// A connection's requests, one at a time: reading with its limits, the
// handler on the pool, the answer written back, and the hand-over of an
// upgraded connection to a WebSocket.
#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/internal/daemon/httpserver_internal.h"
#include "client/internal/daemon/httpserver_websocket.h"

namespace qmesh::daemon::http {

using base::EqualFold;

namespace {

// One connection's state machine on plain TCP or TLS. WaitForRequest, ReadHeader, ReadBody,
// Dispatch and Write follow one another by completion callbacks, and Write leads back to
// WaitForRequest while the connection is kept alive. The core's list holds weak pointers, so the
// `self` captured by a pending callback or pool task is what keeps the session alive. Pool tasks
// and outside closers post to the stream's executor before touching state_ or the stream.
template <typename Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<Server::Core> core, Stream stream, std::string remote)
      : core_(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)) {}

  ~Session() override {
    // After a hand-over the connection outlives this object as a WebSocket, so its end must not
    // lower the open count here.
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
    // Once handed over, stream_ has been moved from, so not even its executor may be asked for.
    // The state is tested again inside the posted step because a request may have begun by the
    // time it runs.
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
    // Makes closing repeatable. HandOver also sets kClosed, so a close posted before the hand-over
    // stops here and leaves the moved-out stream alone.
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    idle.store(false);
    boost::system::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Closing cancels a pending read or write; its callback still runs and has to cope with
    // kClosed.
    Lowest().close();
  }

  // Waits for the first byte of the next request with the idle limit, so
  // the read limit below covers only the request itself.
  void WaitForRequest() {
    if (core_->shutting_down.load()) return CloseNow();
    state_ = State::kIdle;
    // A client may send its next request without waiting for the answer. Those bytes are already
    // in buffer_, and waiting for new ones could stall until the idle limit.
    if (buffer_.size() > 0) return ReadHeader();
    idle.store(true);
    // A connection that has not asked anything yet gets only a short while.
    Lowest().expires_after(served_ ? core_->limits.idle_timeout
                                   : std::min(core_->limits.idle_timeout, core_->limits.first_request_timeout));
    stream_.async_read_some(buffer_.prepare(4096), [self = this->shared_from_this()](
                                                       const boost::system::error_code& ec, size_t n) {
      // The read may have succeeded just before a close was carried out, so a good result alone
      // does not mean that the connection is still open.
      if (ec || self->state_ == State::kClosed) return self->CloseNow();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    state_ = State::kReading;
    idle.store(false);
    // A parser serves one message, so each request gets a new one; bytes left over from the
    // previous request stay in buffer_.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(core_->limits.header_bytes));
    parser_->body_limit(core_->limits.body_bytes);
    // Set once per request: neither the 100 Continue write nor ReadBody renews it, so a client
    // sending slowly cannot stretch it.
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
    // Refuses by the declared length, before a client waiting for 100 Continue is told to send.
    // With the default limit 1048576 bytes pass and 1048577 do not. A chunked body declares no
    // length and is caught by the parser's body limit in ReadBody.
    if (length && *length > core_->limits.body_bytes) return Reject(413, "request body too large");
    if (EqualFold(std::string_view(req[bhttp::field::expect]), "100-continue") && !parser_->is_done()) {
      // Static because the write finishes after this function has returned and its buffer must
      // still exist.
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
    // Other HTTP parse errors mean malformed input from a peer that can still be answered. A
    // stream that ended, between requests or within one, and errors of other categories such as
    // timeouts and resets get no answer, just the close.
    if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
        ec != bhttp::error::partial_message)
      return Reject(400, "Bad Request");
    CloseNow();
  }

  // Answers a request that cannot be read and closes the connection.
  void Reject(int code, std::string_view text) {
    Response res;
    res.Text(code, text);
    // Must be set before Write, whose callback reads it to choose Drain over Finish. The answer is
    // not counted, since Dispatch raises active_requests only after its last possible Reject.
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
      // Set on the first pass alone, so two seconds bound the whole drain and not each read.
      Lowest().expires_after(std::chrono::seconds(2));
    }
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    stream_.async_read_some(net::buffer(*scratch_), [self = this->shared_from_this()](
                                                       const boost::system::error_code& ec, size_t n) {
      // The added one makes the count nonzero after the first read whatever its size, so the setup
      // above is not repeated. A full read counts 16385, so the 1024th brings the total to
      // 16778240, past kMaxDrain, and closes.
      self->drained_ += n + 1;
      if (ec || self->drained_ > kMaxDrain) return self->CloseNow();
      self->Drain();
    });
  }

  void Dispatch() {
    auto msg = parser_->release();
    parser_.reset();
    // With several Host headers it would be unclear which one the handler should go by. A request
    // with none gets through with an empty host.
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
    // Moves msg away, so fields, body, keep_alive and version are taken first. The kept copy has
    // lost its body; it serves the handshake in HandOver.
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
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?c=1" gives path "/a?b" and raw_query "c=1".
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
    // Raised before the task is queued, so requests waiting for a pool thread count too. Either
    // Write or HandOver lowers it again, also when the connection has closed meanwhile.
    core_->active_requests.fetch_add(1);
    core_->pool.Submit([self = this->shared_from_this(), req, keep_alive] {
      Response res;
      try {
        if (self->core_->handler) self->core_->handler(*req, res);
      } catch (const std::exception& e) {
        base::Logf("[daemon] handler for {} {} failed: {}", req->method, req->path, e.what());
        // Starts afresh so that fields, body or an upgrade set before the exception do not leak
        // into the error answer.
        res = Response{};
        res.JSON(500, base::Json{{"error", "internal error"}});
      }
      net::post(self->Lowest().get_executor(), [self, res = std::move(res), keep_alive]() mutable {
        // An upgrade is honoured only if the request was a WebSocket handshake; otherwise the
        // response is written as an ordinary one and the upgrade handler is not called.
        if (res.upgrade && self->upgrade_req_) return self->HandOver(std::move(res.upgrade));
        self->upgrade_req_.reset();
        self->Write(std::move(res), keep_alive, /*counted=*/true);
      });
    });
  }

  void Write(Response res, bool keep_alive, bool counted) {
    // The connection may have been closed while the handler ran; the answer is dropped but the
    // request must still be counted off.
    if (state_ == State::kClosed) {
      if (counted) core_->active_requests.fetch_sub(1);
      return;
    }
    state_ = State::kWriting;
    // Shared with the callback because async_write refers to the message until it completes.
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_ ? version_ : 11);
    out->result(static_cast<unsigned>(res.status));
    for (auto& f : res.fields) out->insert(f.name, f.value);
    out->body() = std::move(res.body);
    // During shutdown the answer tells the client that the connection ends, even if it asked to
    // keep it.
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
      // Lets CloseIfIdle cut the TLS goodbye short. The `idle` flag stays false, so
      // EvictOldestIdle does not pick a connection that is already ending.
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
  // Atomic because CloseIfIdle and ForceClose read it on the caller's thread, before posting.
  std::atomic<bool> handed_over_{false};
  std::shared_ptr<bhttp::request<bhttp::string_body>> upgrade_req_;
  static constexpr size_t kMaxDrain = 16 * 1024 * 1024;
  bool linger_ = false;
  size_t drained_ = 0;
  // Only a refused request's connection drains, so only it gets the room;
  // an idle connection costs little more than its socket.
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;
};

template <typename Stream>
void Session<Stream>::HandOver(UpgradeHandler fn) {
  // Write will not run for this request, so it is counted off here.
  core_->active_requests.fetch_sub(1);
  auto req = std::move(upgrade_req_);
  if (state_ == State::kClosed) {
    // Told on the I/O thread: the handler only reports and returns.
    fn(Fail("websocket: connection closed before the handshake"));
    return;
  }
  // Set before the stream moves out, so that closes already queued for this session do nothing.
  state_ = State::kClosed;
  idle.store(false);
  handed_over_.store(true);
  auto ws = std::make_shared<WsImpl<Stream>>(core_, std::move(stream_), remote_);
  // The WebSocket needs its own entry in the core's list, since this session's entry expires with
  // it.
  core_->Register(ws);
  ws->Accept(std::move(req), std::move(fn));
}

template <typename Stream>
void Start(std::shared_ptr<Server::Core> core, Stream stream, std::string remote) {
  auto s = std::make_shared<Session<Stream>>(core, std::move(stream), std::move(remote));
  // Registered before it starts, so eviction and shutdown can reach it from the handshake on.
  // After Start returns, the pending operation holds the session.
  core->Register(s);
  s->Start();
}

}  // namespace

void StartPlainSession(std::shared_ptr<Server::Core> core, tcp::socket socket, std::string remote) {
  Start(std::move(core), beast::tcp_stream(std::move(socket)), std::move(remote));
}

void StartTLSSession(std::shared_ptr<Server::Core> core, beast::ssl_stream<beast::tcp_stream> stream,
                     std::string remote) {
  Start(std::move(core), std::move(stream), std::move(remote));
}

}  // namespace qmesh::daemon::http
