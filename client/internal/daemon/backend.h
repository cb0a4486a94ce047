// DESIGN: the service as one object that builds and wires its components.
// daemon::Run (server.cpp) builds a Backend from the packages' hooks and
// serves the local API's route table (routetable.cpp) over it. Where each
// component is:
//   - the tunnel manager (tunnels.h; its routes in routes_tunnels.cpp),
//     with each live entry's heartbeat (heartbeat.h) and the enrolment
//     (enroll.h); its timings and its task group (unattended
//     registration) are its own;
//   - auth health, the per-agent 401 table (authhealth.h), which sees the
//     tunnel store only through AuthHealth::Services;
//   - the managed firewall: sync, caches, consent, kill switch, sweep,
//     collector and routes (firewall/firewall.h; its parts in firewall/),
//     which sees the rest only through firewall::Services;
//   - screen sharing (sharing/, wired by screenshare.h), the dashboard's
//     bridge (dashboard/) and the service's tray (tray/), which is handed
//     the backend it shows.
// The backend owns them, the local API token it loaded, the run's settings
// and the service's one task group (base::TaskGroup, Tasks()); when Run
// returns it has stopped every live tunnel and joined every task. Whatever
// a backend starts is handed that backend (or the component it needs) and
// passes it on, so two backends in one process each work on their own
// state; nothing process-wide stands in for a backend or its hook tables
// (Options).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/taskgroup.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/dashboard/dashboard.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/firewall/firewall.h"
#include "client/internal/daemon/httpserver.h"
#include "client/internal/daemon/sharing/sharing.h"
#include "client/internal/daemon/tunnels.h"

namespace qmesh::workerauth {
class TokenSlot;
}

namespace qmesh::daemon {

class AuthHealth;

class Backend {
 public:
  struct Options {
    std::string serverURL;
    std::string version;
    // The only authority the service's control-plane clients trust (agent,
    // firewall, screen share, the dashboard's script fetch); empty, as in
    // the shipped service, for the system's store. When set, the tables'
    // makers of those clients are replaced by real ones trusting it.
    std::string controlPlaneCAFile;
    // The neighbouring packages and the agent interface: this backend's
    // own tables, fresh production ones by default. A test builds the table
    // it needs (or changes members of one it holds too) and hands it here.
    std::shared_ptr<Deps> deps = std::make_shared<Deps>(DefaultDeps());
    std::shared_ptr<AgentDeps> agentDeps = std::make_shared<AgentDeps>(DefaultAgentDeps());
    // The tunnel manager's times (afterwards its own).
    TunnelManager::Timings tunnelTimings;
    // The firewall component's hooks and times (afterwards its own members).
    firewall::Hooks firewallHooks = firewall::DefaultHooks();
    firewall::Timings firewallTimings;
    // Makes the screen-share controller at StartScreenShare; the backend
    // stops it. Without one the screen-share routes answer 501.
    std::function<std::shared_ptr<sharing::ScreenShare>(Backend&)> newScreenShare;
    // Or a controller served as it is, which its maker stops (tests).
    std::shared_ptr<sharing::ScreenShare> screenShare;
    // The worker token the screen-share routes check, shared with the
    // supervisor that starts the workers (null: one of its own).
    std::shared_ptr<workerauth::TokenSlot> workerToken;
  };

  // Every table of `options` holds the values the backend and its
  // components call; a backend built without one stops the program here.
  explicit Backend(Options options);
  // Stop.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string& ServerURL() const { return options_.serverURL; }
  const std::string& Version() const { return options_.version; }
  const std::string& ControlPlaneCAFile() const { return options_.controlPlaneCAFile; }
  const Deps& Hooks() const { return *options_.deps; }
  AgentDeps& AgentHooks() const { return *options_.agentDeps; }
  workerauth::TokenSlot& WorkerToken() const { return *options_.workerToken; }
  // The tables themselves, shared with whoever built the options (a test
  // fixture changes their members).
  const std::shared_ptr<Deps>& DepsTable() const { return options_.deps; }
  const std::shared_ptr<AgentDeps>& AgentDepsTable() const { return options_.agentDeps; }

  // Makes the screen-share controller (once).
  void StartScreenShare();
  // The controller while it runs (nullptr before Start and after Stop).
  std::shared_ptr<sharing::ScreenShare> ScreenShare() const;
  // Stops and forgets the controller (its tasks joined).
  void StopScreenShare();

  // The tunnel manager (tunnels.h), the per-agent 401 table (authhealth.h)
  // and the managed firewall (firewall/firewall.h).
  TunnelManager& Tunnels() { return *tunnels_; }
  AuthHealth& Auth() { return *auth_; }
  firewall::Firewall& Firewall() { return *firewall_; }
  // What the firewall uses of this backend (the live tunnels' interfaces,
  // its tunnel store, its 401 table, its data folder and version).
  firewall::Services& FirewallServices() { return *firewallServices_; }
  // The dashboard's bridge: the server URL it checks pages against, its
  // settings and the commands under way.
  dashboard::Bridge& Dashboard() { return bridge_; }

  // Where every service-wide task starts, so Stop joins it.
  base::TaskGroup& Tasks() { return tasks_; }
  // Starts fn on the task group; fn captures this backend when it needs it.
  bool Spawn(std::string name, std::function<void(std::stop_token)> fn);
  // Starts the profiling listener, the start-up sweeps, the orphan collector
  // and unattended registration.
  void StartBackground();

  // The local API token this run loaded, and the check of a request's
  // Authorization header against it (the hooks' validateToken).
  void SetLocalToken(std::string token);
  [[nodiscard]] Status CheckLocalToken(std::string_view authorization) const;

  // The local API's server while it serves (the in-process tray's end) and
  // its port (0 while none serves).
  void SetServing(http::Server* server);
  void StopServing();
  int Port() const;

  // Live tunnels down (their tasks remove the interfaces' filters), then
  // every task joined, then the screen sharing stopped. Safe to call twice.
  void Stop();

 private:
  Options options_;
  std::unique_ptr<firewall::Services> firewallServices_;
  std::unique_ptr<AuthHealth> auth_;  // before the tunnel manager, which uses it
  std::unique_ptr<TunnelManager> tunnels_;
  std::unique_ptr<firewall::Firewall> firewall_;
  dashboard::Bridge bridge_;
  base::TaskGroup tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<sharing::ScreenShare> share_;
  bool ownsShare_ = false;
  std::string localToken_;
  http::Server* serving_ = nullptr;
  int port_ = 0;
  bool stopped_ = false;
};

// The production options: fresh production tables, the console desktops
// and the test switches of the environment. A service host that shares
// its worker token slot sets `workerToken` (through Run's customiser).
Backend::Options ServiceOptions(const std::string& server_url, const std::string& version);


}  // namespace qmesh::daemon
