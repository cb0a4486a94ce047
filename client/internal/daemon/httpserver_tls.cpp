// A TLS connection before its client's first byte.
#include "client/internal/daemon/httpserver_internal.h"

namespace qmesh::daemon::http {

namespace {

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
      StartTLSSession(self->core_,
                      beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(self->socket_)), *self->core_->tls),
                      self->remote_);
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

}  // namespace

void StartPendingTLS(std::shared_ptr<Server::Core> core, tcp::socket socket, std::string remote) {
  auto s = std::make_shared<PendingTLS>(core, std::move(socket), std::move(remote));
  core->Register(s);
  s->Start();
}

}  // namespace qmesh::daemon::http
