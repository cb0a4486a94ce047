// What the service needs of the packages around it: the tunnel store, the
// tunnel engine and its throughput sampler, the token file, the access
// control lists and the service's tray. Each is a replaceable value, so the service's own logic is
// tested against fakes and the real packages are wired in one place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/tunnel/tunnel.h"
#include "client/internal/wgstats/wgstats.h"

namespace qmesh::daemon {

class Backend;

// ---- Records of the neighbouring packages --------------------------------

using TunnelConfig = config::TunnelConfig;
using TunnelStartConfig = tunnel::Config;
using tunnel::ErrNotSupported;
using PeerSnapshot = wgstats::PeerSnapshot;

// The per-tunnel throughput sampler as the manager holds it (wgstats::Poller
// in production).
class StatsPoller {
 public:
  virtual ~StatsPoller() = default;
  [[nodiscard]] virtual Result<std::vector<PeerSnapshot>> Snapshot(std::chrono::seconds window) = 0;
  virtual void Stop() = 0;
};

using TunnelPtr = std::shared_ptr<tunnel::Tunnel>;
using PollerPtr = std::shared_ptr<StatsPoller>;
using ConfigPtr = std::shared_ptr<const TunnelConfig>;

// A stop signal given (closed) once to end a background task.
class StopSignal {
 public:
  StopSignal();
  void Give();
  bool Given() const { return ctx_.Done(); }
  // How often Give was called (at most once, by the rules of the manager).
  int Gives() const { return gives_->load(); }
  // Done once given; tasks wait on it.
  const base::Context& Context() const { return ctx_; }

 private:
  explicit StopSignal(std::pair<base::Context, base::CancelFunc> c);
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<std::atomic<int>> gives_;
};
using StopPtr = std::shared_ptr<StopSignal>;

// One background task of a live tunnel (heartbeat, firewall sync): its stop
// signal and the thread it runs on. The tunnel manager holds it and joins it
// when the entry goes.
class TunnelTask {
 public:
  // A task without a thread of its own (a disabled or a stand-in task).
  explicit TunnelTask(StopPtr stop) : stop_(std::move(stop)) {}
  // Runs fn with the signal on a thread named `name`.
  static std::shared_ptr<TunnelTask> Spawn(const std::string& name, StopPtr stop,
                                           std::function<void(const StopPtr&)> fn);
  const StopPtr& Stop() const { return stop_; }
  // Gives the signal unless it was given, and waits for the thread.
  void StopAndJoin();

 private:
  StopPtr stop_;
  std::shared_ptr<base::TaskGroup> thread_;
};
using TaskPtr = std::shared_ptr<TunnelTask>;

// ---- The replaceable values ----------------------------------------------

struct Deps {
  // Data directory (the folder of cert.pem, key.pem, the token file).
  std::function<std::string()> dataDir;
  // Access control lists on the data tree; never fails.
  std::function<void(const std::string& dir)> ensureACLs;
  // Writes key.pem owner-only from its first byte.
  std::function<Status(const std::string& path, const std::string& bytes)> writeKeyFileSecure;

  // The local API token file.
  std::function<std::string()> tokenPath;
  std::function<Result<std::string>(const std::string& path)> loadOrCreateTokenFile;
  // Checks an Authorization header against the token the service loaded
  // ("" when it holds none).
  std::function<Status(std::string_view authorization, std::string_view expected)> validateToken;

  // The tunnel store.
  std::function<Result<std::vector<ConfigPtr>>()> listTunnels;
  std::function<Result<ConfigPtr>(const std::string& agent_id)> loadTunnel;
  std::function<Status(const std::string& agent_id)> removeTunnel;

  // The tunnel engine and its sampler.
  std::function<Result<TunnelPtr>(const TunnelStartConfig&)> startTunnel;
  std::function<PollerPtr(const TunnelPtr&, const std::string& endpoint, const std::string& server_pubkey)>
      newStatsPoller;
  // Asks the optional external tunnel program to stop.
  std::function<void()> stopTunnelHelper;

  // Runs the service's own tray over `backend` on this thread; `serve`
  // serves the API.
  std::function<void(Backend& backend, std::function<void()> serve)> runWithTray;
};

// A fresh table of the production values; each backend holds its own
// (Backend::Options), and code outside a service builds the one it needs.
Deps DefaultDeps();

}  // namespace qmesh::daemon
