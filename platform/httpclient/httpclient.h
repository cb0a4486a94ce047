// HTTPS client for the control-plane clients: one connection cache per
// client (reused across requests and threads), an overall time-out per
// request, certificate verification always on, TLS 1.2 or later.
//
// Redirects are followed here rather than by libcurl so that nothing secret
// travels to another origin: Authorization and Cookie headers are dropped as
// soon as a redirect leaves the scheme, host and port of the original
// request, and a redirect that would send the request body there (307, 308)
// is refused, since bodies carry tokens and passwords too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmesh::platform::httpclient {

using Header = std::pair<std::string, std::string>;

// Raised (wrapped) when the overall time-out of a request runs out.
inline const Error ErrClientTimeout("Client.Timeout exceeded while awaiting headers");
inline const Error ErrTooManyRedirects("stopped after 10 redirects");
// Raised (wrapped) when a 307 or 308 answer would take the request body to
// another origin.
inline const Error ErrRedirectBodyToOtherOrigin("refusing to send the request body to another origin on a redirect");

struct Options {
  // Bounds each request from start to the last byte of the answer; zero: none.
  std::chrono::milliseconds timeout{30000};
  // PEM file of the only certificates to trust: neither the system's store
  // nor a path compiled into the TLS library counts then. Empty: the
  // system's store.
  std::string ca_file;
  int max_redirects = 10;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Sent as the body (with Content-Length) when set.
  std::optional<std::string> body;
  // Answer bodies longer than this stop being read; Response::truncated is
  // then set and `body` holds the first max_body bytes. Zero: no limit.
  size_t max_body = 0;
};

struct Cookie {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer
  std::string body;
  bool truncated = false;  // the body went past Request::max_body
  std::string url;         // final URL after redirects

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // The answer's Set-Cookie headers, in order.
  std::vector<Cookie> Cookies() const;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Transport failures, time-outs
  // and cancellation are errors worded like Go's url.Error
  // (`Post "https://host/path": cause`); any HTTP status is a Response.
  // ctx cancellation wraps base::ErrCanceled / ErrDeadlineExceeded, the
  // overall time-out wraps ErrClientTimeout.
  Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const Options& options() const { return opts_; }

 private:
  struct Shared;
  Options opts_;
  std::unique_ptr<Shared> shared_;
};

// One client per time-out, each with its own connections, made when that
// time-out is first asked for with the options `make` gives for it (read
// then, so a setting made after the pool still counts).
class ClientsByTimeout {
 public:
  explicit ClientsByTimeout(std::function<Options(std::chrono::milliseconds)> make) : make_(std::move(make)) {}
  std::shared_ptr<Client> For(std::chrono::milliseconds timeout);

 private:
  std::function<Options(std::chrono::milliseconds)> make_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Client>> clients_;
};

// Parses the value of one Set-Cookie header; nullopt when it has no valid name.
std::optional<Cookie> ParseSetCookie(std::string_view header_value);

// Scheme, host and port of an absolute URL, lower-cased ("https://h:443");
// empty when the URL does not parse.
std::string OriginOf(const std::string& url);

}  // namespace qmesh::platform::httpclient
