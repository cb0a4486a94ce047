// DESIGN: the local API's one route table (routetable.cpp). Each entry is a
// path, the methods it takes, who may call it and a named handler; the
// request guard, the router, the answers of the screen-share routes while no
// controller runs and the tests all read it. A route is added by adding its
// entry.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon {

class Backend;

enum class Caller {
  kPublic,       // no token (health, the dashboard bridge)
  kLocalToken,   // the local API token
  kWorkerToken,  // the screen-share worker's token only
};

using RouteHandler = void (*)(Backend& backend, const http::Request& req, http::Response& res);

struct Route {
  // Exact, or ending in "/" for every path below it (the longest wins).
  std::string_view path;
  // "" any method (the handler tells them apart); otherwise the accepted ones
  // as the 405 answer names them: "GET", "POST", "GET or POST", "POST or DELETE".
  std::string_view methods;
  Caller caller;
  RouteHandler handler;
  // For worker-token routes: how a refusal is logged ({0} the caller's
  // address, {1} the path, {2} the reason).
  std::string_view workerReject = {};
};

std::span<const Route> RouteTable();
// The entry serving `path`, or nullptr.
const Route* FindRoute(std::string_view path);

// The router: 404 for no entry, 405 for another method, then the handler.
void ServeRoute(Backend& backend, const http::Request& req, http::Response& res);
// The request guard: a path that is not public and takes no worker token
// needs the local API token ("unauthorized" otherwise).
http::Handler authMiddleware(std::function<Status(std::string_view authorization)> validate, http::Handler next);
// Host allow-list, guard and router over one backend.
http::Handler LocalAPI(Backend& backend, int port);

}  // namespace qmesh::daemon
