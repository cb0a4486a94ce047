// Client of the control plane's agent interface: registration, the
// configuration fetch, the heartbeat and key rotation; plus the
// register-token files and the HTTPS rule for control-plane URLs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "client/internal/agentapi/records.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::agentapi {

// Longest answer body read from the agent interface.
inline constexpr size_t kMaxResponseBytes = 4 << 20;

// A failing answer (status 400 or higher). Found in an Error with AsAPIError.
struct APIError {
  int StatusCode = 0;
  std::string Code;
  std::string Message;

  // "agentapi: HTTP %d: %s", or "agentapi: HTTP %d" without a message.
  std::string Text() const;
  Error ToError() const;
};

// The APIError carried by err or one of its causes, or nullptr.
const APIError* AsAPIError(const Error& err);

// Unattended registration read from a register-token file.
struct RegisterToken {
  std::string Server, Token, Type;
  std::string Path;  // the file it came from
};

// Where register-token files are looked for: the machine-wide file, then
// ~/.quillmesh/register-token when `home` is not empty. The program's are
// SystemRegisterTokenPlaces(); tests name their own.
inline constexpr std::string_view kSystemRegisterTokenPath = "/etc/quillmesh/register-token";
struct RegisterTokenPlaces {
  std::string system{kSystemRegisterTokenPath};
  std::string home;
};
// The machine-wide file and the user's home directory (empty when unknown).
RegisterTokenPlaces SystemRegisterTokenPlaces();

class Client {
 public:
  // The HTTP client; its time-out bounds every call. Connections are reused.
  std::shared_ptr<platform::httpclient::Client> HTTPClient;

  Client() = default;
  // `ca_file`: the only authority trusted; empty for the system's store.
  Client(std::string server_url, std::string user_agent, std::chrono::milliseconds timeout,
         const std::string& ca_file = {});

  const std::string& ServerURL() const { return serverURL_; }

  // POST to the token's server + "/api/agent/device-register" (type exactly
  // "device") or "/api/agent/register"; the request's Token comes from the
  // register token. The client's own server URL is not used.
  Result<RegisterResp> Register(const base::Context& ctx, const RegisterToken* token, RegisterReq req) const;
  Result<ConfigResp> GetConfig(const base::Context& ctx, const std::string& agent_token) const;
  Result<HeartbeatResp> Heartbeat(const base::Context& ctx, const std::string& agent_token,
                                  const HeartbeatReq& req) const;
  // The rotation URL is a path below the server URL, never a URL of its own.
  Result<RotateResp> RotateKey(const base::Context& ctx, const std::string& agent_token,
                               const std::string& rotation_url, const std::string& rotation_token,
                               const std::string& new_public_key) const;

 private:
  // One call: optional request record, answer decoded into `out` when given.
  Status doJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                const std::string* agent_token, const base::Json* body, base::Json* out) const;

  std::string serverURL_;
  std::string userAgent_;
};

// Server URL without trailing "/", the user agent (sent when not empty) and
// the overall time-out of each call; the authority as for Client.
Client New(const std::string& server_url, const std::string& user_agent, std::chrono::milliseconds timeout,
           const std::string& ca_file = {});

// places.system, then ~/.quillmesh/register-token when the home is known.
std::vector<std::string> RegisterTokenPaths(const RegisterTokenPlaces& places);

// The first register-token file with a server and a token. No usable file:
// nullopt, or the last read failure of a skipped file as the error. The
// first usable file's server URL is checked; a refusal is the error.
Result<std::optional<RegisterToken>> LoadRegisterToken(const RegisterTokenPlaces& places);

// Control-plane URLs must use https:// unless QUILLMESH_DEV_INSECURE is
// exactly "1".
Status ValidateServerURL(const std::string& url);

// Removes every trailing "/".
std::string TrimTrailingSlashes(std::string s);

}  // namespace qmesh::agentapi
