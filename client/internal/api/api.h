// Client of the control plane's admin interface: "/api" below the instance
// URL, JSON in and out, an API key or a session cookie, one error type for
// failing answers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "client/internal/api/records.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::api {

// Longest answer body read from the admin interface.
inline constexpr size_t kMaxResponseBytes = 32 << 20;

// A failing answer (status 400 or higher). Found in an Error with AsAPIError.
struct APIError {
  int StatusCode = 0;
  std::string Message;

  // "API error %d: %s", also when the message is empty.
  std::string Text() const;
  Error ToError() const;
};

const APIError* AsAPIError(const Error& err);

// A fresh HTTP client: 30 s per request, trusting the system's store, or
// `ca_file` alone when it is not empty.
std::shared_ptr<platform::httpclient::Client> DefaultHTTPClient(const std::string& ca_file = {});

// Body and "session" cookie of a login answer.
struct CookieAnswer {
  std::string body;
  std::string session;  // empty when the answer set none
};

struct Client {
  std::string BaseURL;  // instance URL without trailing "/"
  std::string APIKey;
  std::string Session;  // session cookie value
  std::shared_ptr<platform::httpclient::Client> HTTPClient;
  // Longest answer body read (tests lower it rather than send 32 MiB).
  size_t MaxResponseBytes = kMaxResponseBytes;

  // One admin request. `path` goes after "/api" and may carry a query. A
  // value is sent as JSON with object keys sorted (the commands pass
  // key-value tables). Status 400 or higher is an APIError.
  Result<std::string> Do(const std::string& method, const std::string& path,
                         const std::optional<base::Json>& value = std::nullopt) const;

  // POST "/auth/login" with {"email","password"}, no credentials sent.
  Result<CookieAnswer> Login(const std::string& email, const std::string& password) const;
  // POST "/auth/mfa-verify" with {"code","mfaToken"}.
  Result<CookieAnswer> MfaVerify(const std::string& mfa_token, const std::string& code) const;

 private:
  Result<CookieAnswer> doWithCookie(const std::string& path, const base::Json& body) const;
};

// Both remove every trailing "/" from the base URL and use
// DefaultHTTPClient(ca_file).
Client New(const std::string& base_url, const std::string& api_key, const std::string& ca_file = {});
Client NewWithSession(const std::string& base_url, const std::string& session, const std::string& ca_file = {});

// Objects with their keys in sorted order, at every level (Go's maps).
base::Json SortedKeys(const base::Json& v);

}  // namespace qmesh::api
