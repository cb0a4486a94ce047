/*
 * Speaks JSON over HTTP to the agent API and finds the register token on disk. Register,
 * GetConfig, Heartbeat and RotateKey check their input, then go through doJSON, which turns a
 * status below 400 into a JSON value and a higher one into an APIError; Decode makes the typed
 * reply from that value. Register takes server and token from the RegisterToken, so it needs no
 * server URL in the client, while the other three need one and an agent token.
 */
#include "client/internal/agentapi/agentapi.h"

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/url.h"

namespace qmesh::agentapi {

namespace hc = platform::httpclient;
using base::Json;

std::string APIError::Text() const {
  if (Message.empty()) return fmt::format("agentapi: HTTP {}", StatusCode);
  return fmt::format("agentapi: HTTP {}: {}", StatusCode, Message);
}

// Keeps the whole APIError inside the Error, so a caller can get StatusCode and Code back through
// AsAPIError. Code does not appear in the text.
Error APIError::ToError() const { return Error::WithValue(Text(), *this); }

const APIError* AsAPIError(const Error& err) { return err.As<APIError>(); }

std::string TrimTrailingSlashes(std::string s) { return base::TrimTrailingSlashes(std::move(s)); }

Client::Client(std::string server_url, std::string user_agent, std::chrono::milliseconds timeout,
               const std::string& ca_file)
    : serverURL_(TrimTrailingSlashes(std::move(server_url))), userAgent_(std::move(user_agent)) {
  hc::Options opts;
  opts.timeout = timeout;
  opts.ca_file = ca_file;
  HTTPClient = std::make_shared<hc::Client>(opts);
}

Client New(const std::string& server_url, const std::string& user_agent, std::chrono::milliseconds timeout,
           const std::string& ca_file) {
  return Client(server_url, user_agent, timeout, ca_file);
}

// A null agent_token sends no Authorization header, a null body sends neither body nor
// Content-Type, and a null out ignores the reply on success. Transport failures are wrapped as
// "http request" and carry no APIError.
Status Client::doJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                      const std::string* agent_token, const Json* body, Json* out) const {
  hc::Request req;
  req.method = method;
  req.url = url;
  // A longer reply comes back marked as truncated. That is an error where the reply is to be
  // decoded, and an error reply loses only its details.
  req.max_body = kMaxResponseBytes;
  if (body != nullptr) {
    req.body = base::ToJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!userAgent_.empty()) req.headers.emplace_back("User-Agent", userAgent_);
  if (agent_token != nullptr) req.headers.emplace_back("Authorization", "Bearer " + *agent_token);
  if (!HTTPClient) return Fail("build request: no HTTP client");

  auto resp = HTTPClient->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "http request"));

  if (resp->status < 400) {
    if (out == nullptr) return Ok();
    if (resp->truncated) {
      return Fail(Wrap(Errorf("response body exceeds {} bytes", kMaxResponseBytes), "decode response"));
    }
    auto j = base::ParseJSON(resp->body);
    if (!j) return Fail(Wrap(j.error(), "decode response"));
    *out = std::move(*j);
    return Ok();
  }

  APIError apiErr;
  apiErr.StatusCode = resp->status;
  // A cut-off body cannot be trusted to say anything: the short form.
  if (!resp->truncated && !resp->body.empty()) {
    // Reading the details is best effort: a body that is no JSON object or does not fit the table
    // leaves them empty, and the text is then just "agentapi: HTTP 502", for example.
    if (auto j = base::ParseJSON(resp->body); j && j->is_object()) {
      struct Body {
        std::string error, code, message;
      };
      static const auto table = base::JsonTable<Body>("errorBody")
                                    .Str("error", &Body::error)
                                    .Str("code", &Body::code)
                                    .Str("message", &Body::message);
      if (auto b = table.Read(*j)) {
        apiErr.Code = b->code;
        // The error field wins, and message is used only when error is empty.
        apiErr.Message = b->error.empty() ? b->message : b->error;
      }
    }
  }
  return Fail(apiErr.ToError());
}

namespace {

template <typename T>
Result<T> Decode(const Json& j) {
  T out{};
  if (auto st = FromJson(j, out); !st) return Fail(Wrap(st.error(), "decode response"));
  return out;
}

}  // namespace

// Only the exact type "device" picks the device path; any other type, even an empty one, uses the
// common one. The register token travels in the body, so no Authorization header is sent. Taking
// req by value leaves the caller's copy without the token.
Result<RegisterResp> Client::Register(const base::Context& ctx, const RegisterToken* token, RegisterReq req) const {
  if (token == nullptr) return Fail("agentapi: register token is required");
  const std::string path = token->Type == "device" ? "/api/agent/device-register" : "/api/agent/register";
  req.Token = token->Token;
  const Json body = ToJson(req);
  Json answer;
  QM_CHECK(doJSON(ctx, "POST", TrimTrailingSlashes(token->Server) + path, nullptr, &body, &answer));
  return Decode<RegisterResp>(answer);
}

// The empty token is caught here because doJSON tests only for null and would send a bare "Bearer
// " header.
Result<ConfigResp> Client::GetConfig(const base::Context& ctx, const std::string& agent_token) const {
  if (agent_token.empty()) return Fail("agentapi: getconfig requires an agent token");
  if (serverURL_.empty()) return Fail("agentapi: client has no server URL");
  Json answer;
  QM_CHECK(doJSON(ctx, "GET", serverURL_ + "/api/agent/config", &agent_token, nullptr, &answer));
  return Decode<ConfigResp>(answer);
}

Result<HeartbeatResp> Client::Heartbeat(const base::Context& ctx, const std::string& agent_token,
                                        const HeartbeatReq& req) const {
  if (agent_token.empty()) return Fail("agentapi: heartbeat requires an agent token");
  if (serverURL_.empty()) return Fail("agentapi: client has no server URL");
  const Json body = ToJson(req);
  Json answer;
  QM_CHECK(doJSON(ctx, "POST", serverURL_ + "/api/agent/heartbeat", &agent_token, &body, &answer));
  return Decode<HeartbeatResp>(answer);
}

Result<RotateResp> Client::RotateKey(const base::Context& ctx, const std::string& agent_token,
                                     const std::string& rotation_url, const std::string& rotation_token,
                                     const std::string& new_public_key) const {
  if (agent_token.empty()) return Fail("agentapi: rotate-key requires an agent token");
  if (serverURL_.empty()) return Fail("agentapi: client has no server URL");
  if (rotation_url.empty()) return Fail("agentapi: rotation URL is required");
  if (rotation_url.find("://") != std::string::npos) {
    return Failf("agentapi: rotation URL must be a relative path, got {}", base::GoQuote(rotation_url));
  }
  // Protocol-relative ("//host/x") and backslash forms would name another
  // host to a URL parser; the path is only ever appended to our server.
  std::string path = rotation_url;
  // serverURL_ ends without a slash, so "api/x" must become "/api/x" or it would run into the host
  // name.
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  const Json body = ToJson(RotateReq{rotation_token, new_public_key});
  Json answer;
  QM_CHECK(doJSON(ctx, "POST", serverURL_ + path, &agent_token, &body, &answer));
  return Decode<RotateResp>(answer);
}

RegisterTokenPlaces SystemRegisterTokenPlaces() { return {.home = base::UserHomeDir().value_or("")}; }

// The order is the precedence: LoadRegisterToken takes the first usable file, so the system place
// wins over the home directory. An unknown home drops the second path.
std::vector<std::string> RegisterTokenPaths(const RegisterTokenPlaces& places) {
  std::vector<std::string> paths = {places.system};
  if (!places.home.empty()) paths.push_back(TrimTrailingSlashes(places.home) + "/.quillmesh/register-token");
  return paths;
}

// Missing, malformed and incomplete files are passed over, and an empty optional means that no
// usable token was found. A complete token whose server URL is refused ends the search at once,
// even if a later file would do.
Result<std::optional<RegisterToken>> LoadRegisterToken(const RegisterTokenPlaces& places) {
  std::optional<Error> lastReadErr;
  for (const auto& path : RegisterTokenPaths(places)) {
    auto text = base::ReadFile(path);
    if (!text) {
      // A read failure is only remembered, since a later file may still give a token; it is
      // reported when none does.
      if (!text.error().Is(base::ErrNotExist)) lastReadErr = Wrapf(text.error(), "read {}: {}", path, text.error());
      continue;
    }
    auto j = base::ParseJSON(*text);
    if (!j || !j->is_object()) continue;
    static const auto table = base::JsonTable<RegisterToken>("RegisterToken")
                                  .Str("server", &RegisterToken::Server)
                                  .Str("token", &RegisterToken::Token)
                                  .Str("type", &RegisterToken::Type);
    auto read = table.Read(*j);
    if (!read || read->Server.empty() || read->Token.empty()) continue;
    RegisterToken tok = std::move(*read);
    if (auto st = ValidateServerURL(tok.Server); !st) {
      return Fail(Wrapf(st.error(), "register token {}: {}", path, st.error()));
    }
    tok.Path = path;
    return std::optional<RegisterToken>(std::move(tok));
  }
  if (lastReadErr) return Fail(*lastReadErr);
  return std::optional<RegisterToken>();
}

Status ValidateServerURL(const std::string& url) {
  const std::string u = base::ToLower(base::TrimSpace(url));
  if (u.starts_with("https://")) return Ok();
  // Only the exact value "1" lifts the rule; "true" does not.
  if (base::Getenv("QUILLMESH_DEV_INSECURE") == "1") return Ok();
  return Failf("server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): {}", base::GoQuote(url));
}

}  // namespace qmesh::agentapi
