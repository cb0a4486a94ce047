/*
 * Answers a page's question about this machine's IPv4 networks as JSON, with CORS headers that
 * decide whether the page may read it. The public handler passes default deploy::Services to the
 * function doing the work, which takes them as a parameter so that the addresses can be
 * substituted.
 */
#include "base/defaults.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/dashboard/dashboard_internal.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::daemon::dashboard {

void handleLocalInterfaces(const Bridge& bridge, const http::Request& req, http::Response& res) {
  serveLocalInterfaces(bridge, req, res, deploy::Services{});
}

void serveLocalInterfaces(const Bridge& bridge, const http::Request& req, http::Response& res,
                          const deploy::Services& machine) {
  // Only a page the bridge would accept may read the machine's networks:
  // its origin is echoed, never "*".
  const std::string_view origin = req.Header("Origin");
  // originAllowed accepts an empty origin, so it is excluded here; otherwise an empty header would
  // be set.
  if (!origin.empty() && originAllowed(origin, bridge.ServerURL(), base::kDefaultControlPlaneDomain))
    res.Set("Access-Control-Allow-Origin", std::string(origin));
  // Set before any return, so that caches keep answers for different origins apart.
  res.Set("Vary", "Origin");
  res.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  res.Set("Access-Control-Allow-Headers", "Content-Type");
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (req.method != "GET") return res.Text(405, "GET only");
  // Starts as an array so that no networks gives [] and not null.
  base::Json list = base::Json::array();
  for (auto& s : deploy::LocalIPv4Subnets(machine)) list.push_back(std::move(s));
  res.JSON(200, base::Json{{"subnets", std::move(list)}});
}

}  // namespace qmesh::daemon::dashboard
