// The server's WebSocket: a connection handed over by its request session
// after an upgrade answer.
#pragma once

#include <cstring>
#include <stop_token>

#include "client/internal/daemon/httpserver_internal.h"

namespace qmesh::daemon::http {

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
  // Runs when the last shared_ptr goes. The handler and each operation in flight hold one, so the
  // connection counts as open until they are done.
  ~WsImpl() override { core_->ConnectionClosed(); }

  void Accept(std::shared_ptr<bhttp::request<bhttp::string_body>> req, UpgradeHandler fn) {
    // The WebSocket layer brings its own timeouts, set below; the TCP stream's timer must not run
    // beside them.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = core_->limits.write_timeout;
    // An open socket may stay silent for any length of time. A stalled write is caught by the
    // deadline in WriteText.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxMessage);
    // Each message goes out as a single frame.
    ws_.auto_fragment(false);
    ws_.async_accept(*req, [self = this->shared_from_this(), req, fn = std::move(fn)](
                               const boost::system::error_code& ec) mutable {
      // Shared, because it is needed in two places: by the task, and by the branch below when Run
      // refuses and drops the task.
      auto handed = std::make_shared<UpgradeHandler>(std::move(fn));
      // The handler needs a thread of its own: Read and WriteText block until a completion has run
      // on the strand, and called from the strand they would wait for themselves.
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

  // For one reader at a time: calls share read_done_, msg_ and rbuf_, and no lock keeps two reads
  // apart as write_mu_ does for writes.
  std::expected<Message, End> Read() override {
    std::unique_lock lk(mu_);
    if (dead_) return std::unexpected(End{End::Kind::kOther, 0, "use of closed network connection"});
    // Cleared under mu_ before the post. The completion takes mu_ as well, so it cannot set the
    // flag before the wait below gives up the lock.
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
          // Copied here on the strand, since Classify runs on the reader's thread and must not
          // touch ws_.
          self->close_code_ = self->ws_.reason().code;
          self->close_reason_ = std::string(self->ws_.reason().reason.c_str());
        } else if (ec == websocket::error::closed) {
          self->close_code_ = self->ws_.reason().code;
          self->close_reason_ = std::string(self->ws_.reason().reason.c_str());
        }
        // Emptied after an error too; otherwise the next message would be appended to the old
        // bytes.
        self->rbuf_.consume(self->rbuf_.size());
        self->read_done_ = true;
        self->cv_.notify_all();
      });
    });
    cv_.wait(lk, [&] { return read_done_ || dead_; });
    // The socket died before the read completed. The completion may still come and write to
    // members, which is why it holds self. A read that did complete keeps its result even if the
    // socket is dead by now.
    if (!read_done_) return std::unexpected(End{End::Kind::kOther, 0, "use of closed network connection"});
    if (!read_ec_) return std::move(msg_);
    return std::unexpected(Classify(read_ec_));
  }

  // Blocks until the message is written, the socket is dead or the limit has passed. write_mu_ is
  // taken before mu_ and held throughout, so a second writer waits its turn.
  Status WriteText(std::string_view text) override {
    std::lock_guard wl(write_mu_);
    // A copy owned by the operation: after a timeout this call returns while the write may still
    // be using the buffer.
    auto data = std::make_shared<std::string>(text);
    std::unique_lock lk(mu_);
    if (dead_) return Fail("websocket: close sent");
    // Counted from here, so time spent waiting for another writer is not charged to this message.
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
      // Abort locks mu_ through Dead, hence the unlock before it. The next writer then finds dead_
      // set and fails at once.
      Abort();
      return Fail(ErrWriteTimeout);
    }
    // The socket was ended from elsewhere; how much of the message went out is not known.
    if (!write_done_) return Fail("websocket: close sent");
    if (write_ec_) return Failf("websocket: {}", ErrnoText(write_ec_));
    return Ok();
  }

  // Applies from the next write on; one under way keeps its deadline.
  void SetWriteTimeout(std::chrono::milliseconds limit) override {
    std::lock_guard g(mu_);
    write_timeout_ = limit;
  }

  // Signalled by CloseIfIdle, ForceClose and Abort, but not by Close or by a read that ends.
  std::stop_token Ended() const override { return ended_.get_token(); }

  // Returns at once; the close handshake runs on the strand. Reads and writes fail from here on,
  // and a second call does nothing because Dead returns false.
  void Close(int code) override {
    if (!Dead()) return;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code] {
      if (!self->ws_.is_open()) return self->CloseSocket();
      // Sets the timer that Accept switched off, so a peer that does not answer the close frame
      // cannot hold the connection.
      beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(2));
      self->ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                            [self](const boost::system::error_code&) { self->CloseSocket(); });
    });
  }

  const std::string& RemoteAddr() const override { return remote_; }

  // Both only when the server goes (a WebSocket is never idle).
  void CloseIfIdle() override {
    // Signalled before Close wakes the waiters, so a handler coming back from Read already sees
    // the stop.
    ended_.request_stop();
    Close(websocket::close_code::going_away);
  }
  // Ignores what Dead returns, because it must also cut short a close handshake that Close has
  // begun.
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
    // Reader and writer wait on the same condition variable, so both must be woken.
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
      // Linger with a time of zero is what turns the close into a reset. It has to be set first,
      // and no shutdown precedes it as in CloseSocket, since that would start an ordinary close.
      beast::get_lowest_layer(self->ws_).socket().set_option(net::socket_base::linger(true, 0), ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  void CloseSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  // Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; a code outside
  // the table, such as 4000, gives just "websocket: close 4000".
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
      // A close frame may come without a code. The protocol reserves 1005 for that case and does
      // not send it.
      const int code = close_code_ == websocket::close_code::none ? 1005 : static_cast<int>(close_code_);
      return End{End::Kind::kClose, code, CloseText(code, close_reason_)};
    }
    if (ec == websocket::error::message_too_big) return End{End::Kind::kTooBig, 1009, CloseText(1009, "read limit exceeded")};
    // The connection ended without a close frame, which the protocol numbers 1006. A TLS stream
    // cut off without its closing alert counts as the same.
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream)
      return End{End::Kind::kClose, 1006, CloseText(1006, "unexpected EOF")};
    return End{End::Kind::kOther, 0, ErrnoText(ec)};
  }

  std::shared_ptr<Server::Core> core_;
  websocket::stream<Stream> ws_;
  std::string remote_;
  beast::flat_buffer rbuf_;
  std::mutex write_mu_;  // one whole message at a time
  // Guards the flags, results and close codes that the strand shares with the calling threads. ws_
  // and rbuf_ are not under it; they belong to the strand.
  std::mutex mu_;
  std::condition_variable cv_;
  // Once true it stays true, so a waiter cannot miss it.
  bool dead_ = false;
  std::chrono::milliseconds write_timeout_;  // under mu_
  std::stop_source ended_;
  bool read_done_ = false, write_done_ = false;
  boost::system::error_code read_ec_, write_ec_;
  Message msg_;
  uint16_t close_code_ = 0;
  std::string close_reason_;
};

}  // namespace qmesh::daemon::http
