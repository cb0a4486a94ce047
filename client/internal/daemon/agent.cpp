/*
 * Fills the table of functions through which the daemon reaches the control plane, the key store
 * and the tunnel files. Callers go through the table, so single entries can be replaced without
 * touching the code that uses them. Both network entries are set together, which keeps
 * registration and the peer refresh on the same certificate authority. The rest translates between
 * API results and the types of the config package.
 */
#include "client/internal/daemon/agent.h"

#include <charconv>

#include "base/file.h"
#include "base/strings.h"
#include "client/internal/config/keystore.h"
#include "client/internal/wgkey/wgkey.h"
#include "platform/httpclient/httpclient.h"

namespace qmesh::daemon {

namespace {

// The agent client of the agentapi package behind the service's seam.
class RealAgentClient final : public AgentClient {
 public:
  explicit RealAgentClient(agentapi::Client c) : c_(std::move(c)) {}
  Result<RegisterResp> Register(const base::Context& ctx, const RegisterToken& token, const RegisterReq& req) override {
    return c_.Register(ctx, &token, req);
  }
  Result<HeartbeatResp> Heartbeat(const base::Context& ctx, const std::string& agent_token,
                                  const HeartbeatReq& req) override {
    return c_.Heartbeat(ctx, agent_token, req);
  }
  Result<RotateResp> RotateKey(const base::Context& ctx, const std::string& agent_token, const std::string& url,
                               const std::string& rotation_token, const std::string& new_public_key) override {
    return c_.RotateKey(ctx, agent_token, url, rotation_token, new_public_key);
  }

 private:
  agentapi::Client c_;
};

// Zero means that the error carries no API answer, so there is no HTTP status to act on.
int apiStatus(const Error& err) {
  const agentapi::APIError* e = agentapi::AsAPIError(err);
  return e ? e->StatusCode : 0;
}

// The peer refresh's own GET: a client per time-out, connections reused;
// one pool per table, shared by its copies.
Result<HTTPAnswer> getWithBearer(platform::httpclient::ClientsByTimeout& clients, const std::string& url,
                                 const std::string& token, std::chrono::milliseconds timeout) {
  platform::httpclient::Request req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.max_body = agentapi::kMaxResponseBytes;
  // The background context cannot be cancelled by the caller, so the time-out is what bounds the
  // request.
  QM_TRY(auto res, clients.For(timeout)->Do(base::Context::Background(), req));
  return HTTPAnswer{res.status, std::move(res.body)};
}

}  // namespace

// Replaces both network entries of `d`. Agent clients already handed out and tables copied earlier
// keep the authority they were made with.
void SetControlPlaneAuthority(AgentDeps& d, const std::string& ca_file) {
  // Captured by value, as the function outlives the reference passed in.
  d.newAgentClient = [ca_file](const std::string& url, const std::string& ua,
                               std::chrono::milliseconds t) -> AgentClientPtr {
    return std::make_shared<RealAgentClient>(agentapi::New(url, ua, t, ca_file));
  };
  auto pool = std::make_shared<platform::httpclient::ClientsByTimeout>(
      [ca_file](std::chrono::milliseconds) { return platform::httpclient::Options{.ca_file = ca_file}; });
  d.getWithBearer = [pool](const std::string& url, const std::string& token, std::chrono::milliseconds timeout) {
    return getWithBearer(*pool, url, token, timeout);
  };
}

AgentDeps DefaultAgentDeps() {
  AgentDeps d;
  SetControlPlaneAuthority(d, {});
  d.apiStatusOf = apiStatus;
  // Looks the token up on each call, so one that is put in place later is still found.
  d.loadRegisterToken = [] { return agentapi::LoadRegisterToken(agentapi::SystemRegisterTokenPlaces()); };
  d.validateServerURL = agentapi::ValidateServerURL;
  d.removeFile = [](const std::string& path) -> Status { return base::RemoveIfExists(path); };
  d.generateKey = []() -> Result<KeyPair> {
    QM_TRY(auto kp, wgkey::Generate());
    return KeyPair{kp.private_key, kp.public_key};
  };
  d.publicFromPrivate = wgkey::PublicFromPrivate;
  d.loadOrCreateDeviceKey = []() -> Result<KeyPair> {
    QM_TRY(auto k, config::LoadOrCreateWGDeviceKey());
    return KeyPair{k.private_key, k.public_key};
  };
  d.saveServerSecret = config::SaveServerSecret;
  // The wrapper is needed because a default argument is lost when a function is stored;
  // listTunnelMetadata takes no keystore and is assigned directly.
  d.loadTunnel = [](const std::string& id) { return config::LoadTunnel(id, config::SystemKeystore()); };
  // Takes the record by reference, so the blobs sealed during the save reach the caller's copy.
  d.saveTunnel = [](config::TunnelConfig& t) { return config::SaveTunnel(t, config::SystemKeystore()); };
  d.listTunnelMetadata = config::ListTunnelMetadata;
  d.removeTunnel = [](const std::string& id) { return config::RemoveTunnel(id, config::SystemKeystore()); };
  return d;
}

int agentAPIStatusCode(const AgentDeps& d, const Error& err) {
  // A table filled by hand may leave this entry empty; calling an empty std::function would throw.
  return d.apiStatusOf ? d.apiStatusOf(err) : apiStatus(err);
}

int agentAPIStatusCode(const Error& err) { return apiStatus(err); }

// Combines the server's answer with two values it does not supply: the address that was contacted
// and the locally held private key. The blob fields stay empty until SaveTunnel seals the plain
// ones.
config::TunnelConfig tunnelRecordFrom(const RegisterResp& resp, const std::string& server,
                                      const std::string& private_key) {
  config::TunnelConfig t;
  t.AgentID = resp.AgentID;
  t.AgentToken = resp.AgentToken;
  t.PeerID = resp.PeerID;
  t.ServerURL = server;
  t.SiteName = resp.SiteName;
  t.PrivateKey = private_key;
  t.Address = resp.WgConfig.Address;
  t.ServerPubkey = resp.WgConfig.ServerPubkey;
  t.Endpoint = resp.WgConfig.Endpoint;
  t.AllowedIPs = resp.WgConfig.AllowedIPs;
  t.DNS = resp.WgConfig.DNS;
  t.ConfigVersion = 0;
  return t;
}

}  // namespace qmesh::daemon
