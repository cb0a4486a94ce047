// What the service's tunnel tasks need of the control plane's agent
// interface and of the stores around them: registration, heartbeat and
// rotation calls, the configuration fetch of the peer refresh, key pairs,
// the device secret and the register-token files. All of it sits behind one
// replaceable struct, so the heartbeat and enrolment logic is tested against
// fakes and the real clients are wired in agent.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/internal/agentapi/agentapi.h"
#include "client/internal/config/qmesh_file.h"
#include "client/internal/config/tunnel.h"

namespace qmesh::daemon {

// ---- Agent-interface records (the agent client's own) -------------------

using agentapi::FirewallRuleStatusReport;
using agentapi::HeartbeatReq;
using agentapi::HeartbeatResp;
using agentapi::PeerPathReport;
using agentapi::PeerThroughputReport;
using agentapi::RegisterReq;
using agentapi::RegisterResp;
using agentapi::RegisterToken;
using agentapi::RotateResp;
using agentapi::WgConfig;

// The agent-interface client of one control-plane URL.
class AgentClient {
 public:
  virtual ~AgentClient() = default;
  [[nodiscard]] virtual Result<RegisterResp> Register(const base::Context& ctx, const RegisterToken& token,
                                        const RegisterReq& req) = 0;
  [[nodiscard]] virtual Result<HeartbeatResp> Heartbeat(const base::Context& ctx, const std::string& agent_token,
                                          const HeartbeatReq& req) = 0;
  [[nodiscard]] virtual Result<RotateResp> RotateKey(const base::Context& ctx, const std::string& agent_token,
                                       const std::string& rotation_url, const std::string& rotation_token,
                                       const std::string& new_public_key) = 0;
};
using AgentClientPtr = std::shared_ptr<AgentClient>;

// One answer of a plain GET (status and whole body).
struct HTTPAnswer {
  int status = 0;
  std::string body;
};

struct KeyPair {
  std::string private_key, public_key;
};

struct AgentDeps {
  // New of the agent client: server URL (trailing "/" removed), user agent,
  // overall time-out.
  std::function<AgentClientPtr(const std::string& server_url, const std::string& user_agent,
                               std::chrono::milliseconds timeout)>
      newAgentClient;
  // The status code of the agent client's failing answer carried by the
  // error or one of its causes; 0 when there is none.
  std::function<int(const Error&)> apiStatusOf;
  // GET url with "Authorization: Bearer <token>", bounded by `timeout`.
  std::function<Result<HTTPAnswer>(const std::string& url, const std::string& agent_token,
                                   std::chrono::milliseconds timeout)>
      getWithBearer;
  std::function<Result<std::optional<RegisterToken>>()> loadRegisterToken;
  std::function<Status(const std::string& url)> validateServerURL;
  std::function<Status(const std::string& path)> removeFile;

  // Key pairs and the device identity.
  std::function<Result<KeyPair>()> generateKey;
  std::function<Result<std::string>(const std::string& private_key)> publicFromPrivate;
  std::function<Result<KeyPair>()> loadOrCreateDeviceKey;
  std::function<Status(const std::string& secret)> saveServerSecret;

  // The tunnel store, in the stored record's own form.
  std::function<Result<config::TunnelConfig>(const std::string& agent_id)> loadTunnel;
  std::function<Status(config::TunnelConfig& t)> saveTunnel;
  std::function<Result<std::vector<config::TunnelConfig>>()> listTunnelMetadata;
  std::function<Status(const std::string& agent_id)> removeTunnel;
};

// A fresh table of the production values; its GET reuses connections of its
// own pool. Each backend holds its own; the standalone commands build theirs.
AgentDeps DefaultAgentDeps();
// Points the table's control-plane clients (the agent client, the GET) at
// `ca_file` as the only authority; empty: the system's store.
void SetControlPlaneAuthority(AgentDeps& d, const std::string& ca_file);

// The stored record of a registration answer (the service's enrolment and
// the standalone import both store it so).
config::TunnelConfig tunnelRecordFrom(const RegisterResp& resp, const std::string& server,
                                      const std::string& private_key);

// Status code of an agent-interface failure in the error's chain, or 0: by
// the table's apiStatusOf, or the agent client's own reading.
int agentAPIStatusCode(const AgentDeps& d, const Error& err);
int agentAPIStatusCode(const Error& err);

}  // namespace qmesh::daemon
