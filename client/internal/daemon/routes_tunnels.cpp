// The tunnel manager's routes: /tunnels, /tunnels/stats, /tunnels/connect,
// /tunnels/disconnect, /sites and the routes below /sites/.
#include <set>

#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

namespace {

// Sent as it stands through RawJSON, without the newline that JSON bodies end in. The tests
// compare the exact bytes.
constexpr const char* kOK = R"({"ok":true})";

// A listing that fails counts as an empty one: /sites then shows no entries and isStored answers
// false.
std::vector<ConfigPtr> storedTunnels(const Deps& d) {
  auto listed = d.listTunnels();
  return listed ? std::move(*listed) : std::vector<ConfigPtr>{};
}

// Lists the stored tunnels afresh on each call and compares the ID exactly, so a site removed a
// moment ago is no longer found.
bool isStored(const Deps& d, const std::string& agent_id) {
  for (const auto& cfg : storedTunnels(d))
    if (cfg->AgentID == agent_id) return true;
  return false;
}

// The message goes through the JSON encoder, so quotes and backslashes in it, as in a device path,
// still give a valid body.
void answerError(http::Response& res, int code, const Error& err) {
  res.JSON(code, base::Json{{"error", err.message()}});
}

}  // namespace

void TunnelManager::routeTunnels(const http::Request&, http::Response& res) {
  // Becomes an array only when the first active tunnel is met, so no tunnels gives
  // {"tunnels":null}.
  base::Json list = nullptr;
  for (const auto& ts : ActiveTunnels()) {
    if (list.is_null()) list = base::Json::array();
    list.push_back(base::Json{{"siteName", ts.Config->SiteName}, {"vpnIP", ts.Tunnel->VpnIP()},
                              {"iface", ts.Tunnel->Name()}});
  }
  res.JSON(200, base::Json{{"tunnels", std::move(list)}});
}

void TunnelManager::routeTunnelStats(const http::Request&, http::Response& res) {
  res.Set("Content-Type", "application/json");
  base::Json list = base::Json::array();
  for (const auto& ts : ActiveTunnels()) {
    base::Json t = base::Json::object();
    t["agentId"] = ts.Config->AgentID;
    t["iface"] = ts.Tunnel->Name();
    t["siteName"] = ts.Config->SiteName;
    // A tunnel without a statistics source gets a failed result here, so it shares the error
    // branch below with a snapshot that fails. Either way only that tunnel's entry is affected and
    // the answer stays 200.
    Result<std::vector<PeerSnapshot>> snap =
        ts.Stats ? ts.Stats->Snapshot(std::chrono::seconds(60))
                 : Result<std::vector<PeerSnapshot>>(Fail(Wrapf(ErrNotSupported, "wgstats: {}", ErrNotSupported)));
    if (snap) {
      base::Json peers = base::Json::array();
      for (const auto& p : *snap) peers.push_back(base::Json(p));
      t["peers"] = std::move(peers);
    } else {
      t["peers"] = nullptr;
      // The error key is left out when there is no text to show. A null peers value alone then
      // marks the failure, as distinct from an empty array for a tunnel without peers.
      if (!snap.error().message().empty()) t["error"] = snap.error().message();
    }
    list.push_back(std::move(t));
  }
  res.JSON(200, base::Json{{"tunnels", std::move(list)}});
}

void TunnelManager::routeTunnelConnect(const http::Request&, http::Response& res) {
  if (auto st = ConnectAll(); !st) return answerError(res, 500, st.error());
  res.RawJSON(200, kOK);
}

void TunnelManager::routeTunnelDisconnect(const http::Request&, http::Response& res) {
  DisconnectAll();
  res.RawJSON(200, kOK);
}

void TunnelManager::routeSites(const http::Request&, http::Response& res) {
  // Gathers the live IDs once, so the loop below can mark stored sites by lookup. With a1 and a2
  // stored and only a2 active, connected is false and then true.
  std::set<std::string> live;
  for (const auto& ts : ActiveTunnels()) live.insert(ts.Config->AgentID);
  base::Json list = base::Json::array();
  for (const auto& cfg : storedTunnels(Hooks())) {
    list.push_back(base::Json{{"agentId", cfg->AgentID},
                              {"siteName", cfg->SiteName},
                              {"address", cfg->Address},
                              {"allowedIPs", cfg->AllowedIPs},
                              {"serverURL", cfg->ServerURL},
                              {"endpoint", cfg->Endpoint},
                              {"connected", live.count(cfg->AgentID) > 0}});
  }
  res.JSON(200, base::Json{{"sites", std::move(list)}});
}

// Takes DELETE /sites/<id> and POST /sites/<id>/<action>. The route table lets only these two
// methods through, so whatever is not DELETE is handled as POST.
void TunnelManager::routeSiteAction(const http::Request& req, http::Response& res) {
  const auto& d = Hooks();
  std::string_view rest = req.path;
  if (rest.starts_with("/sites/")) rest.remove_prefix(7);

  if (req.method == "DELETE") {
    std::string_view id = rest;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    // After the trimming, a1/ has become a1 and is accepted, while a1/connect still holds a slash
    // and is refused.
    if (id.empty() || id.find('/') != std::string_view::npos) return res.Text(400, "expected /sites/<agentID>");
    const std::string agent(id);
    if (!isStored(d, agent)) return res.Text(404, "unknown agentID");
    // The tunnel goes down before its stored config is removed, so none keeps running for a
    // deleted site. If the removal fails, the site stays stored but disconnected.
    DisconnectSite(agent);
    if (auto st = d.removeTunnel(agent); !st) return answerError(res, 500, st.error());
    return res.RawJSON(200, kOK);
  }
  const size_t slash = rest.find('/');
  // Refuses a missing action (a1), an empty ID (/connect) and an empty action (a1/).
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return res.Text(400, "expected /sites/<agentID>/<action>");
  const std::string agent(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  // Checked before the action, so an unknown site answers 404 whatever action is asked for.
  if (!isStored(d, agent)) return res.Text(404, "unknown agentID");
  if (action == "connect") {
    if (auto st = ConnectSite(agent); !st) return answerError(res, 500, st.error());
  } else if (action == "disconnect") {
    DisconnectSite(agent);
  } else {
    return res.Text(400, "unknown action (want connect|disconnect)");
  }
  res.RawJSON(200, kOK);
}

}  // namespace qmesh::daemon
