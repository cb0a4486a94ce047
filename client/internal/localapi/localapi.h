// The client of the background service's local HTTPS API: the bearer token
// read once by the source a program makes, a transport that trusts only the service's own
// cert.pem, and the one wording of failed replies. Used by the command line,
// the tray, the screen-share worker and its detector, and the
// connection-manager window.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qmesh::localapi {

inline constexpr std::string_view kDaemonBase = "https://127.0.0.1:9876";
inline constexpr std::chrono::milliseconds kDaemonProbeTimeout{750};
inline constexpr std::chrono::milliseconds kDaemonCallTimeout{10'000};
inline constexpr std::chrono::milliseconds kDaemonImportTimeout{60'000};

struct DaemonRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::optional<base::Context> ctx;  // none: the background context

  std::optional<std::string> Header(std::string_view name) const;
};

struct DaemonResponse {
  int status = 0;
  std::string body;
};

// Sends one request and reads the whole answer within `timeout`.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<DaemonResponse> RoundTrip(const DaemonRequest& req, std::chrono::milliseconds timeout) = 0;
};

// The local API token, read at the first call and trimmed, then kept: the
// file system's error unchanged, or "daemon auth token file %s is empty". A
// program makes one and hands it to every client it builds.
class TokenSource {
 public:
  Result<std::string> Token();

 private:
  std::once_flag once_;
  std::optional<Result<std::string>> value_;
};

// Adds "Authorization: Bearer <token>" to a copy of each request when the
// token can be read; otherwise sends the request as it is.
class bearerInjectingTransport final : public RoundTripper {
 public:
  bearerInjectingTransport(std::shared_ptr<RoundTripper> base, std::shared_ptr<TokenSource> token)
      : base_(std::move(base)), token_(std::move(token)) {}
  Result<DaemonResponse> RoundTrip(const DaemonRequest& req, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<RoundTripper> base_;
  std::shared_ptr<TokenSource> token_;
};

// An HTTP client of the local API with one whole-request time-out.
class DaemonHTTPClient {
 public:
  DaemonHTTPClient(std::chrono::milliseconds timeout, std::shared_ptr<RoundTripper> transport)
      : timeout_(timeout), transport_(std::move(transport)) {}
  Result<DaemonResponse> Do(const DaemonRequest& req) const { return transport_->RoundTrip(req, timeout_); }
  Result<DaemonResponse> Get(const std::string& url) const;
  Result<DaemonResponse> Post(const std::string& url, const std::string& content_type,
                              std::optional<std::string> body) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }
  const std::shared_ptr<RoundTripper>& Transport() const { return transport_; }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<RoundTripper> transport_;
};

// The client over `bare` with `token`'s bearer token.
DaemonHTTPClient newDaemonHTTPClient(std::chrono::milliseconds timeout, std::shared_ptr<TokenSource> token,
                                     std::shared_ptr<RoundTripper> bare);
// HTTPS whose trust pool holds only cert.pem of the data directory; the
// server is verified for the host name 127.0.0.1.
std::shared_ptr<RoundTripper> newDaemonBareTransport();

// The token, or the reason on `err` and exit_process(1).
std::string daemonAuthTokenOrExit(TokenSource& token, std::ostream& err,
                                  const std::function<void(int status)>& exit_process);

// The access hint for a token file the user cannot read.
extern const char* const kTokenAccessHint;

// The error for a reply the caller treats as failed; `body` is passed
// trimmed, or empty.
Error surfaceDaemonHTTPError(int status, std::string_view body);

// GET base + "/health" answered 200 within 750 ms.
bool daemonReachable(const DaemonHTTPClient& client, const std::string& base);

struct daemonSite {
  std::string agentId, siteName, address, allowedIPs, serverURL;
  bool connected = false;
};
Result<std::vector<daemonSite>> fetchDaemonSites(const DaemonHTTPClient& client, const std::string& base);

bool looksLikeFilePath(std::string_view arg);

}  // namespace qmesh::localapi
