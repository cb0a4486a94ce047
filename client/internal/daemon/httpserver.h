// The local API's HTTP/1.1 server: one listener on a loopback address, TLS or
// plain, each request handled in a task of its own. A slow or idle client
// cannot hold it up (time limits on every read and write, caps on header and
// body size and on open connections). The Beast and OpenSSL machinery stays
// in httpserver.cpp so that users of this header do not pay for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qmesh::daemon::http {

// What Serve returns once Shutdown has closed the listener.
inline const Error ErrServerClosed("http: Server closed");
// A WebSocket write that the peer did not take within the socket's limit.
inline const Error ErrWriteTimeout("websocket: write timed out; connection closed");

struct Field {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;       // as sent
  std::string path;         // percent-decoded, without the query
  std::string raw_query;
  std::string host;         // the Host header (or the absolute target's host)
  std::string remote_addr;  // "ip:port" of the peer
  std::vector<Field> fields;
  std::string body;

  // First field of that name (case-insensitive), or "".
  std::string_view Header(std::string_view name) const;
};

class WebSocket;
// Called on a thread of its own once the connection is a WebSocket, or with
// the handshake's failure.
using UpgradeHandler = std::function<void(Result<std::shared_ptr<WebSocket>>)>;

struct Response {
  int status = 200;
  std::vector<Field> fields;
  std::string body;

  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string value);
  std::string_view Get(std::string_view name) const;

  // Plain-text answer: "text/plain; charset=utf-8", nosniff, message + "\n".
  void Text(int code, std::string_view message);
  // A JSON encoder's answer: "application/json", the value, one line end.
  void JSON(int code, const base::Json& value);
  // A fixed JSON body written as is ({"ok":true}), no line end.
  void RawJSON(int code, std::string body_text);

  // Set by a handler that accepts a WebSocket handshake: the server answers
  // it and hands the connection over instead of writing this response.
  UpgradeHandler upgrade;
};

using Handler = std::function<void(const Request&, Response&)>;

// A connection taken over as a WebSocket (no compression, no subprotocols).
// It leaves the request tasks and every request time limit behind: it may
// sit idle for as long as both ends like. Each write has a deadline
// (Limits::write_timeout unless set): a peer that stops reading loses the
// connection.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  // How reading ended.
  struct End {
    enum class Kind {
      kClose,     // the peer's close frame (code), or the end of the stream without one (1006)
      kTooBig,    // a message over the limit; closed with 1009
      kOther,     // reset, local close and the like
    };
    Kind kind = Kind::kOther;
    int code = 0;
    std::string text;  // "websocket: close 1002 (protocol error)" and the like
  };
  static constexpr size_t kMaxMessage = 1024 * 1024;

  virtual ~WebSocket() = default;
  // The next whole message (text or binary); blocks.
  virtual std::expected<Message, End> Read() = 0;
  // Writes one text message whole; safe from any thread (one lock per socket).
  // A write not taken by the peer within the deadline closes the socket and
  // fails with ErrWriteTimeout.
  [[nodiscard]] virtual Status WriteText(std::string_view text) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds limit) = 0;
  // Stopped when the socket is ended from this side by force: a missed write
  // deadline or the server's shutdown. Work started for the socket stops then.
  virtual std::stop_token Ended() const = 0;
  // Sends a close frame with `code` when the socket is still open, then ends it.
  virtual void Close(int code) = 0;
  virtual const std::string& RemoteAddr() const = 0;
};

struct Limits {
  size_t header_bytes = 64 * 1024;
  size_t body_bytes = 1024 * 1024;
  std::chrono::milliseconds handshake_timeout{10'000};
  // A new connection must send its first request within this; after that
  // the idle limit below applies between requests.
  std::chrono::milliseconds first_request_timeout{10'000};
  // The whole request (header and body) must arrive within this.
  std::chrono::milliseconds read_timeout{30'000};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  std::chrono::milliseconds write_timeout{30'000};
  // At this many open connections a new one closes the oldest idle one (in
  // its TLS handshake or between requests) instead of being refused.
  size_t max_connections = 1024;
  // Request tasks running at once; further requests wait for a free one.
  size_t max_tasks = 512;
  int io_threads = 0;  // 0: one per core, at most 4
};

// PEM texts of the listener's certificate chain and private key.
struct TLSIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class Server {
 public:
  // Binds and listens on ip:port (TLS 1.2 or later when `tls` is given).
  static Result<std::unique_ptr<Server>> Listen(const std::string& ip, int port, std::optional<TLSIdentity> tls,
                                                Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;

  // Serves until Shutdown; then returns ErrServerClosed. Any other failure of
  // the listener is returned as its error.
  [[nodiscard]] Status Serve(Handler handler);

  // Closes the listener at once (Serve returns), closes idle connections and
  // lets open requests finish within `grace`; connections still open after
  // that are closed. Returns when done. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace);

 // The Asio side, defined in httpserver.cpp.
  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace qmesh::daemon::http
