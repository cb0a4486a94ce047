// The background service: Run and the frame of the local HTTPS API (the two
// request filters, the route table, /health, the profiling listener).
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/sharing/sharing.h"

namespace qmesh::daemon {

// Runs the background service until the context ends (headless) or the
// service's tray quits. Returns the start-up failure, if any.
[[nodiscard]] Status Run(const base::Context& ctx, int port, bool headless, const std::string& server_url,
           const std::string& version);

// The running service's task group and the number of its run (nullptr and
// 0 while no service runs). Every service-wide task starts there, so it is
// joined before Run returns.
std::pair<base::TaskGroup*, uint64_t> serviceTasks();

// Ends serving of the local API of the running service (the in-process
// tray's end: its serve task then returns); nothing when none serves.
void stopLocalAPI();

// Recorded once by Run before it starts anything.
const std::string& daemonServerURL();
const std::string& daemonVersion();

const std::set<std::string>& publicPaths();
const std::set<std::string>& workerPaths();

// "127.0.0.1:P", "[::1]:P", "localhost:P".
std::set<std::string> hostAllowlist(int port);
http::Handler hostAllowlistMiddleware(std::set<std::string> allowed, http::Handler next);
http::Handler authMiddleware(http::Handler next);

// Exact paths; a pattern ending in "/" takes every path below it (the
// longest such pattern wins). Unmatched paths get "404 page not found".
class Router {
 public:
  void Handle(const std::string& pattern, http::Handler h);
  void Serve(const http::Request& req, http::Response& res) const;

 private:
  std::map<std::string, http::Handler> exact_;
  std::map<std::string, http::Handler> subtree_;
};

// Refuses any method but the listed ones with 405 and the given text; true
// when the request may go on.
bool allowMethod(const http::Request& req, http::Response& res, std::initializer_list<std::string_view> methods,
                 std::string_view refusal);

// The whole route table; without screen sharing its routes answer 501.
void registerRoutes(Router& r, sharing::ScreenShare* share = nullptr);

void handleHealth(const http::Request& req, http::Response& res);
void handleTunnels(const http::Request& req, http::Response& res);
void handleTunnelStats(const http::Request& req, http::Response& res);
void handleTunnelConnect(const http::Request& req, http::Response& res);
void handleTunnelDisconnect(const http::Request& req, http::Response& res);
void handleSites(const http::Request& req, http::Response& res);
void handleSiteAction(const http::Request& req, http::Response& res);

// The profiling endpoints below /debug/pprof/.
void registerPprofRoutes(Router& r);

// For tests: records the two settings as Run does.
void SetServiceSettingsForTest(const std::string& server_url, const std::string& version);

}  // namespace qmesh::daemon
