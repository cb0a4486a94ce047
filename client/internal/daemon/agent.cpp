#include "client/internal/daemon/agent.h"

#include <charconv>

#include "base/env.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/config/keystore.h"
#include "client/internal/wgkey/wgkey.h"

namespace qmesh::daemon {

namespace {

const Error kNoAgentClient("the control-plane agent client is not part of this build");

class MissingAgentClient final : public AgentClient {
 public:
  Result<RegisterResp> Register(const base::Context&, const RegisterToken&, const RegisterReq&) override {
    return Fail(kNoAgentClient);
  }
  Result<HeartbeatResp> Heartbeat(const base::Context&, const std::string&, const HeartbeatReq&) override {
    return Fail(kNoAgentClient);
  }
  Result<RotateResp> RotateKey(const base::Context&, const std::string&, const std::string&, const std::string&,
                               const std::string&) override {
    return Fail(kNoAgentClient);
  }
};

// The agent client's failing answer reads "agentapi: HTTP <status>" with or
// without ": <message>".
int statusFromText(const Error& err) {
  constexpr std::string_view kPrefix = "agentapi: HTTP ";
  for (const Error* e = &err; e; e = e->cause()) {
    std::string_view m = e->message();
    if (!m.starts_with(kPrefix)) continue;
    m.remove_prefix(kPrefix.size());
    int code = 0;
    auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
    if (ec != std::errc() || end == m.data()) continue;
    std::string_view rest(end, m.data() + m.size() - end);
    if (rest.empty() || rest.starts_with(": ")) return code;
  }
  return 0;
}

int secondsFromEnv(const char* name) {
  const std::string v = base::Getenv(name);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) return 0;
  return n;
}

AgentDeps makeDefaults() {
  AgentDeps d;
  d.newAgentClient = [](const std::string&, const std::string&, std::chrono::milliseconds) -> AgentClientPtr {
    return std::make_shared<MissingAgentClient>();
  };
  d.apiStatusOf = statusFromText;
  d.getWithBearer = [](const std::string&, const std::string&, std::chrono::milliseconds) -> Result<HTTPAnswer> {
    return Fail(kNoAgentClient);
  };
  d.loadRegisterToken = []() -> Result<std::optional<RegisterToken>> { return std::optional<RegisterToken>{}; };
  d.validateServerURL = [](const std::string& url) -> Status {
    std::string lower = base::ToLower(base::TrimSpaceCopy(url));
    if (lower.starts_with("https://") || base::Getenv("QUILLMESH_DEV_INSECURE") == "1") return Ok();
    return Failf("server URL must use https:// (set QUILLMESH_DEV_INSECURE=1 for dev): {}", base::GoQuote(url));
  };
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
  d.loadTunnel = config::LoadTunnel;
  d.saveTunnel = config::SaveTunnel;
  d.listTunnelMetadata = config::ListTunnelMetadata;
  d.removeTunnel = config::RemoveTunnel;
  applyTestIntervalsFromEnv(d);
  return d;
}

}  // namespace

void applyTestIntervalsFromEnv(AgentDeps& d) {
  if (int s = secondsFromEnv("QMESH_TEST_HEARTBEAT_SEC")) d.heartbeatInterval = std::chrono::seconds(s);
  if (int s = secondsFromEnv("QMESH_TEST_BACKOFF_SEC")) d.backoffInterval = std::chrono::seconds(s);
}

AgentDeps& agentDeps() {
  static AgentDeps d = makeDefaults();
  return d;
}

int agentAPIStatusCode(const Error& err) {
  auto& f = agentDeps().apiStatusOf;
  return f ? f(err) : statusFromText(err);
}

}  // namespace qmesh::daemon
