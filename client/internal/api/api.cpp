/*
 * Sends requests to the admin interface and turns each answer into a body or an error. Both
 * request paths check the base URL before anything goes out, print bodies with sorted keys and
 * judge the answer in the same order: transport failure, cut-off body, then status. Do adds the
 * API key or the session, while the login path sends neither and takes a session cookie from the
 * answer. A failing answer travels as an APIError inside a general Error, where AsAPIError finds
 * it again.
 */
#include "client/internal/api/api.h"

#include <map>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json_table.h"
#include "client/internal/agentapi/agentapi.h"

namespace qmesh::api {

namespace hc = platform::httpclient;
using base::Json;

std::string APIError::Text() const { return fmt::format("API error {}: {}", StatusCode, Message); }

Error APIError::ToError() const { return Error::WithValue(Text(), *this); }

const APIError* AsAPIError(const Error& err) { return err.As<APIError>(); }

std::shared_ptr<hc::Client> DefaultHTTPClient(const std::string& ca_file) {
  hc::Options opts;
  opts.timeout = std::chrono::seconds(30);
  opts.ca_file = ca_file;
  return std::make_shared<hc::Client>(opts);
}

Client New(const std::string& base_url, const std::string& api_key, const std::string& ca_file) {
  return Client{agentapi::TrimTrailingSlashes(base_url), api_key, "", DefaultHTTPClient(ca_file)};
}

Client NewWithSession(const std::string& base_url, const std::string& session, const std::string& ca_file) {
  return Client{agentapi::TrimTrailingSlashes(base_url), "", session, DefaultHTTPClient(ca_file)};
}

Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(SortedKeys(e));
    return a;
  }
  if (!v.is_object()) return v;
  // The map supplies the order, and the result is filled in that order: {"b":1,"a":2} becomes
  // {"a":2,"b":1}. Its pointers refer into v, which outlives the map, so no subtree is copied just
  // for sorting. Lists keep their order; only objects inside them are rearranged.
  std::map<std::string, const Json*> sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
  Json o = Json::object();
  for (const auto& [k, e] : sorted) o[k] = SortedKeys(*e);
  return o;
}

namespace {

// Message of a failing answer: its JSON "error" when there is one, else the
// whole body.
Error AnswerError(const hc::Response& resp) {
  APIError e;
  e.StatusCode = resp.status;
  // The raw body is the fallback. It stays when the body is not a JSON object, when "error" cannot
  // be read, or when it is empty, as in {"error":"","detail":"x"}.
  e.Message = resp.body;
  if (auto j = base::ParseJSON(resp.body); j && j->is_object()) {
    struct Body {
      std::string error;
    };
    static const auto table = base::JsonTable<Body>("errorBody").Str("error", &Body::error);
    if (auto b = table.Read(*j); b && !b->error.empty()) e.Message = b->error;
  }
  return e.ToError();
}

Error TooLarge(size_t limit) { return Errorf("response body exceeds {} bytes", limit); }

}  // namespace

Result<std::string> Client::Do(const std::string& method, const std::string& path,
                               const std::optional<Json>& value) const {
  // Credentials never go out over plain HTTP unless the developer switch is on.
  QM_CHECK(agentapi::ValidateServerURL(BaseURL));
  hc::Request req;
  req.method = method;
  req.url = BaseURL + "/api" + path;
  req.max_body = MaxResponseBytes;
  if (value) {
    req.body = base::ToJSON(SortedKeys(*value));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!HTTPClient) return Fail("creating request: no HTTP client");
  // The API key wins when both credentials are set, so a request carries one of them at most.
  if (!APIKey.empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + APIKey);
  } else if (!Session.empty()) {
    req.headers.emplace_back("Cookie", "session=" + Session);
  }
  auto resp = HTTPClient->Do(base::Context::Background(), req);
  if (!resp) return Fail(Wrap(resp.error(), "request failed"));
  // This comes before the status check, so an oversized answer with status 500 is reported by its
  // size and not as an APIError built from a partial body.
  if (resp->truncated) return Fail(Wrap(TooLarge(MaxResponseBytes), "reading response"));
  if (resp->status >= 400) return Fail(AnswerError(*resp));
  return std::move(resp->body);
}

// Works like Do for a POST but ignores APIKey and Session, since its callers are still obtaining a
// session. Its size error has no "reading response" prefix.
Result<CookieAnswer> Client::doWithCookie(const std::string& path, const Json& body) const {
  QM_CHECK(agentapi::ValidateServerURL(BaseURL));
  if (!HTTPClient) return Fail("no HTTP client");
  hc::Request req;
  req.method = "POST";
  req.url = BaseURL + "/api" + path;
  req.max_body = MaxResponseBytes;
  req.body = base::ToJSON(SortedKeys(body));
  req.headers.emplace_back("Content-Type", "application/json");
  auto resp = HTTPClient->Do(base::Context::Background(), req);
  if (!resp) return Fail(Wrap(resp.error(), "request failed"));
  if (resp->truncated) return Fail(TooLarge(MaxResponseBytes));
  if (resp->status >= 400) return Fail(AnswerError(*resp));
  CookieAnswer out;
  // The first cookie named "session" is taken. Finding none is not an error: a login that still
  // needs its second step succeeds with an empty session.
  for (const auto& c : resp->Cookies()) {
    if (c.name == "session") {
      out.session = c.value;
      break;
    }
  }
  out.body = std::move(resp->body);
  return out;
}

Result<CookieAnswer> Client::Login(const std::string& email, const std::string& password) const {
  return doWithCookie("/auth/login", Json{{"email", email}, {"password", password}});
}

Result<CookieAnswer> Client::MfaVerify(const std::string& mfa_token, const std::string& code) const {
  return doWithCookie("/auth/mfa-verify", Json{{"code", code}, {"mfaToken", mfa_token}});
}

}  // namespace qmesh::api
