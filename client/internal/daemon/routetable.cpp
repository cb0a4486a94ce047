/*
 * Serves the local API from one constant table that pairs a path with its methods, its kind of
 * caller and its handler. A request passes the host check, then the token guard, then the router,
 * in the order LocalAPI nests them. Guard and router both look the path up with FindRoute, so they
 * agree on the entry. The guard checks the local token; the worker's token is left to the router,
 * which asks the screen-share controller. Small templates turn member functions into the plain
 * function pointers the table holds.
 */
#include "client/internal/daemon/routetable.h"

#include <array>

#include "base/log.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/firewall/firewall.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::daemon {

namespace {

using http::Request;
using http::Response;
using sharing::ScreenShare;

// A handler of the service's own that needs nothing of the backend.
template <void (*F)(const Request&, Response&)>
void plain(Backend&, const Request& req, Response& res) {
  F(req, res);
}

// A handler of the dashboard's bridge.
template <auto F>
void bridge(Backend& backend, const Request& req, Response& res) {
  F(backend.Dashboard(), req, res);
}

// A route of the tunnel manager.
template <void (TunnelManager::*M)(const Request&, Response&)>
void tunnels(Backend& backend, const Request& req, Response& res) {
  (backend.Tunnels().*M)(req, res);
}

// A handler of the screen-share controller; while none runs the route says
// it is not available.
template <void (ScreenShare::*M)(const Request&, Response&)>
void share(Backend& backend, const Request& req, Response& res) {
  res.Set("Content-Type", "application/json");
  // This local pointer shares ownership, so the controller outlives the handler call even if the
  // backend lets go of its own pointer meanwhile.
  auto s = backend.ScreenShare();
  if (!s) return res.JSON(501, base::Json{{"error", fmt::format("{} is not available in this build", req.path)}});
  ((*s).*M)(req, res);
}

// A handler of the firewall component.
template <void (firewall::Firewall::*M)(const Request&, Response&)>
void fw(Backend& backend, const Request& req, Response& res) {
  (backend.Firewall().*M)(req, res);
}

// The router passes address, path and reason to whichever of these texts the route names. The
// placeholders are numbered so that a text can leave one out, as the hello text does with the
// path.
constexpr std::string_view kWorkerReject = "[screenshare-worker] reject: bad/missing auth from {0} on {1}: {2}";
constexpr std::string_view kHelloReject = "[screenshare-worker-hello] reject: bad/missing auth from {0}: {2}";
constexpr std::string_view kHelperReject = "[system-helper] reject: bad/missing auth from {0} on {1}: {2}";

constexpr Caller kPublic = Caller::kPublic, kLocal = Caller::kLocalToken, kWorker = Caller::kWorkerToken;

// Every route of the local API.
constexpr auto kRoutes = std::to_array<Route>({
    {"/ws", "", kPublic, bridge<dashboard::handleWS>},
    {"/health", "", kPublic, handleHealth},
    // GET and OPTIONS, told apart by the handler with the CORS fields set.
    {"/local-interfaces", "", kPublic, bridge<dashboard::handleLocalInterfaces>},

    {"/tunnels", "", kLocal, tunnels<&TunnelManager::routeTunnels>},
    {"/tunnels/connect", "POST", kLocal, tunnels<&TunnelManager::routeTunnelConnect>},
    {"/tunnels/disconnect", "POST", kLocal, tunnels<&TunnelManager::routeTunnelDisconnect>},
    {"/tunnels/import", "POST", kLocal, tunnels<&TunnelManager::routeTunnelImport>},
    {"/tunnels/stats", "GET", kLocal, tunnels<&TunnelManager::routeTunnelStats>},
    {"/sites", "", kLocal, tunnels<&TunnelManager::routeSites>},
    {"/sites/", "POST or DELETE", kLocal, tunnels<&TunnelManager::routeSiteAction>},

    {"/screen-share/status", "", kLocal, share<&ScreenShare::routeStatus>},
    {"/screen-share/enable", "POST", kLocal, share<&ScreenShare::routeEnable>},
    {"/screen-share/disable", "POST", kLocal, share<&ScreenShare::routeDisable>},
    {"/screen-share/pending", "", kLocal, share<&ScreenShare::routePending>},
    {"/screen-share/decide", "POST", kLocal, share<&ScreenShare::routeDecide>},
    {"/screen-share/approve-decision", "POST", kLocal, share<&ScreenShare::routeApproveDecision>},
    {"/screen-share/auto-allow", "", kLocal, share<&ScreenShare::routeAutoAllow>},
    {"/screen-share/config", "GET or POST", kLocal, share<&ScreenShare::routeConfig>},
    {"/screen-share/regenerate-password", "POST", kLocal, share<&ScreenShare::routeRegeneratePassword>},
    {"/screen-share/set-password", "POST", kLocal, share<&ScreenShare::routeSetPassword>},
    {"/screen-share/ensure-password", "POST", kLocal, share<&ScreenShare::routeEnsurePassword>},
    {"/screen-share/installed", "", kLocal, share<&ScreenShare::routeInstalled>},
    {"/tray/actions", "GET", kLocal, share<&ScreenShare::routeTrayActions>},

    // The worker's own: with the service token any local client could forge
    // the listener's state or empty the worker's queue.
    {"/tray/screenshare-status", "POST", kWorker, share<&ScreenShare::routeTrayScreenShareStatus>, kWorkerReject},
    {"/screenshare-worker/actions", "GET", kWorker, share<&ScreenShare::routeWorkerActions>, kWorkerReject},
    {"/screenshare-worker/hello", "POST", kWorker, share<&ScreenShare::routeWorkerHello>, kHelloReject},
    {"/screenshare/system-capture", "POST", kWorker, share<&ScreenShare::routeSystemCapture>, kHelperReject},
    {"/screenshare/system-input", "POST", kWorker, share<&ScreenShare::routeSystemInput>, kHelperReject},
    {"/screenshare/system-mode", "POST", kWorker, share<&ScreenShare::routeSystemMode>, kHelperReject},

    {"/firewall/state", "GET", kLocal, fw<&firewall::Firewall::routeState>},
    {"/firewall/decide", "POST", kLocal, fw<&firewall::Firewall::routeDecide>},
    {"/firewall/killswitch", "POST", kLocal, fw<&firewall::Firewall::routeKillswitch>},
});

// Walks the list piece by piece, split at " or ". For "POST or DELETE" and DELETE, the first piece
// is POST (0 to 4), the search goes on at 8, and the rest, DELETE, matches. The comparison is
// case-sensitive, and an empty list accepts any method.
bool methodAllowed(std::string_view methods, std::string_view method) {
  if (methods.empty()) return true;
  for (size_t at = 0;;) {
    const size_t sep = methods.find(" or ", at);
    // On the last piece sep is npos, so the length is far too large and substr cuts it at the end
    // of the text.
    if (methods.substr(at, sep - at) == method) return true;
    if (sep == std::string_view::npos) return false;
    // The separator is four characters long, both spaces included.
    at = sep + 4;
  }
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

// An exact match wins at once; otherwise the longest entry ending in a slash does. So /sites finds
// its own entry, /sites/a1/connect falls to "/sites/", and /tunnels/x finds nothing because
// "/tunnels" has no trailing slash. The result points into the constant table and stays valid for
// the whole run.
const Route* FindRoute(std::string_view path) {
  const Route* best = nullptr;
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
    if (r.path.ends_with('/') && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

// Expects the guard to have run already, as it does in LocalAPI, because the local token is not
// looked at here.
void ServeRoute(Backend& backend, const Request& req, Response& res) {
  const Route* route = FindRoute(req.path);
  if (!route) return res.Text(404, "404 page not found");
  // The table's method text doubles as the answer, for example "POST or DELETE only".
  if (!methodAllowed(route->methods, req.method)) return res.Text(405, fmt::format("{} only", route->methods));
  // The worker's token is the controller's to check: it starts the worker.
  if (route->caller == Caller::kWorkerToken)
    if (auto s = backend.ScreenShare())
      if (auto st = s->checkWorkerToken(req); !st) {
        // The format text comes from the table at run time, which is why it needs fmt::runtime.
        // The compiler does not check it, so a new text may use only placeholders {0} to {2}.
        base::LogLine(fmt::format(fmt::runtime(route->workerReject), req.remote_addr, req.path, st.error()));
        return res.JSON(401, base::Json{{"error", "unauthorized"}});
      }
  // A worker route also gets here while no controller runs; its share wrapper then answers 501.
  route->handler(backend, req, res);
}

// Wraps next so that it runs only for callers the route admits. The returned handler owns both
// functions it was given.
http::Handler authMiddleware(std::function<Status(std::string_view)> validate, http::Handler next) {
  return [validate = std::move(validate), next = std::move(next)](const Request& req, Response& res) {
    const Route* route = FindRoute(req.path);
    // A path without an entry does not pass here: it needs the local token as well, so without one
    // it gets 401 and not the router's 404. Worker routes pass because ServeRoute checks them.
    if (route && route->caller != Caller::kLocalToken) return next(req, res);
    auto st = validate(req.Header("Authorization"));
    if (!st) {
      // The reason goes to the log only; the client gets just "unauthorized".
      base::Logf("[daemon-auth] reject (auth): {} {} from {}: {}", req.method, req.path, req.remote_addr, st.error());
      return res.JSON(401, base::Json{{"error", "unauthorized"}});
    }
    next(req, res);
  };
}

// The port must be the one actually bound, since the allow-list compares Host with its port. Both
// lambdas hold the backend by reference, so it has to outlive the returned handler.
http::Handler LocalAPI(Backend& backend, int port) {
  return hostAllowlistMiddleware(
      hostAllowlist(port),
      authMiddleware([&backend](std::string_view authorization) { return backend.CheckLocalToken(authorization); },
                     [&backend](const Request& req, Response& res) { ServeRoute(backend, req, res); }));
}

}  // namespace qmesh::daemon
