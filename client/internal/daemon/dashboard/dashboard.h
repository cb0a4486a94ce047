// The browser dashboard's bridge: the WebSocket at /ws, over which a page of
// the control plane probes and sets up routers on this machine's network,
// and /local-interfaces, which tells it this machine's IPv4 networks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/api/records.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon::dashboard {

// The control-plane URL the service runs with (empty when none); recorded
// once at start.
void Configure(std::string server_url);

// Whether a page of `origin` (the Origin header's value) may use the bridge.
bool originAllowed(std::string_view origin, std::string_view server_url, std::string_view domain);
bool checkDashboardOrigin(const http::Request& req);

// Whether a setup script may be fetched from `url`: https, on the control
// plane's own origin or below the default domain.
bool scriptURLAllowed(std::string_view url, std::string_view server_url, std::string_view domain);

void handleWS(const http::Request& req, http::Response& res);
void handleLocalInterfaces(const http::Request& req, http::Response& res);

// Writes one message whole; failures are dropped (the page is gone).
void sendMsg(http::WebSocket& ws, std::string_view type, std::string_view stream, std::string_view line,
             int64_t exit_code, std::string_view error, const std::optional<api::ProbeResult>& probe);

struct Settings {
  size_t per_socket = 8;  // probe and deploy commands running at once on one socket
  size_t total = 32;      // and in the whole service
  // After the restart line, how long a deployment waits for the router to end
  // the session.
  std::chrono::milliseconds restart_wait{30000};
  // A message the page does not take within this closes its socket and stops
  // the socket's commands, so a page that stopped reading frees its places.
  std::chrono::milliseconds write_timeout{10000};
};
extern Settings settings;

// The probe's answers turned into the dashboard's record.
std::string MapArch(std::string_view uname_m);
// The decimal integer (optional sign) at the start of `field`, else 0.
int64_t LeadingInt(std::string_view field);

}  // namespace qmesh::daemon::dashboard
