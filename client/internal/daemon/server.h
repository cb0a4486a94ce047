// The background service: Run and the frame of the local HTTPS API (the host
// filter, /health, the profiling listener). The backend is in backend.h, the
// routes and the token guard in routetable.h.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/routetable.h"

namespace qmesh::daemon {

// Runs the background service until the context ends (headless) or the
// service's tray quits. Returns the start-up failure, if any. `customise`
// adjusts the production options before the backend is built (the
// program's tray, a test server's intervals).
[[nodiscard]] Status Run(const base::Context& ctx, int port, bool headless, const std::string& server_url,
                         const std::string& version,
                         const std::function<void(Backend::Options&)>& customise = {});

// Serves the local API over `backend` on the first free port of port..port+4
// until the context ends (headless) or the service's tray quits; the
// backend is stopped before it returns. Run is a backend of the production
// options, served.
[[nodiscard]] Status Serve(Backend& backend, const base::Context& ctx, int port, bool headless);

// "127.0.0.1:P", "[::1]:P", "localhost:P".
std::set<std::string> hostAllowlist(int port);
http::Handler hostAllowlistMiddleware(std::set<std::string> allowed, http::Handler next);

// The profiling listener's router: exact paths; a pattern ending in "/"
// takes every path below it (the longest such pattern wins). Unmatched
// paths get "404 page not found".
class Router {
 public:
  void Handle(const std::string& pattern, http::Handler h);
  void Serve(const http::Request& req, http::Response& res) const;

 private:
  std::map<std::string, http::Handler> exact_;
  std::map<std::string, http::Handler> subtree_;
};

void handleHealth(Backend& backend, const http::Request& req, http::Response& res);

// The profiling endpoints below /debug/pprof/, and their listener (behind
// the backend's local API token) until `st` is stopped.
void registerPprofRoutes(Router& r);
void runPprof(Backend& backend, std::stop_token st);

}  // namespace qmesh::daemon
