// The browser dashboard's bridge: the WebSocket at /ws, over which a page of
// the control plane probes and sets up routers on this machine's network,
// and /local-interfaces, which tells it this machine's IPv4 networks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "client/internal/api/records.h"
#include "client/internal/daemon/httpserver.h"

namespace qmesh::daemon::dashboard {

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
// The defaults, with the test switches of the environment applied.
Settings SettingsFromEnvironment();

// The bridge of one service (its backend owns it): the control-plane URL the
// service runs with (empty when none), its settings and the commands under
// way in it, so that no page can take every thread of the service.
class Bridge {
 public:
  explicit Bridge(std::string server_url = "", Settings settings = SettingsFromEnvironment(),
                  std::function<std::string()> known_hosts = {}, std::string control_plane_ca_file = {})
      : serverURL_(std::move(server_url)),
        settings_(settings),
        knownHosts_(std::move(known_hosts)),
        caFile_(std::move(control_plane_ca_file)) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& ServerURL() const { return serverURL_; }
  const Settings& settings() const { return settings_; }
  // The file of the routers' accepted host keys ("" for the user's own).
  std::string KnownHosts() const { return knownHosts_ ? knownHosts_() : std::string(); }
  // The only authority a script's fetch trusts ("" for the system's store).
  const std::string& ControlPlaneCAFile() const { return caFile_; }

  // A place for one more command on a socket with `socket_running` under
  // way (counted under the bridge's lock); false when the socket or the
  // service is full.
  bool Acquire(size_t& socket_running);
  void Release(size_t& socket_running);
  // Until the socket's commands have ended or `ended` is requested.
  void WaitIdle(const size_t& socket_running, std::stop_token ended);

 private:
  const std::string serverURL_;
  const Settings settings_;
  const std::function<std::string()> knownHosts_;
  const std::string caFile_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

// Whether a page of `origin` (the Origin header's value) may use the bridge.
bool originAllowed(std::string_view origin, std::string_view server_url, std::string_view domain);
bool checkDashboardOrigin(const Bridge& bridge, const http::Request& req);

// Whether a setup script may be fetched from `url`: https, on the control
// plane's own origin or below the default domain.
bool scriptURLAllowed(std::string_view url, std::string_view server_url, std::string_view domain);

// The socket's read loop runs on the request's thread; the bridge outlives it.
void handleWS(Bridge& bridge, const http::Request& req, http::Response& res);
void handleLocalInterfaces(const Bridge& bridge, const http::Request& req, http::Response& res);

// Writes one message whole; failures are dropped (the page is gone).
void sendMsg(http::WebSocket& ws, std::string_view type, std::string_view stream, std::string_view line,
             int64_t exit_code, std::string_view error, const std::optional<api::ProbeResult>& probe);

// The probe's answers turned into the dashboard's record.
std::string MapArch(std::string_view uname_m);
// The decimal integer (optional sign) at the start of `field`, else 0.
int64_t LeadingInt(std::string_view field);

}  // namespace qmesh::daemon::dashboard
