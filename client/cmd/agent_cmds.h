// What the standalone agent commands reach outside the process, a member of
// the command line's services: the stored tunnels, the tunnel engine, the wait for
// Ctrl+C, the control plane's heartbeat endpoint and the enrolment's agent
// interface.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/internal/config/tunnel.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/tunnel/tunnel.h"

namespace qmesh::cmd {

struct StandaloneHooks {
  std::function<Result<std::vector<config::TunnelConfig>>()> listTunnels;
  std::function<Result<std::shared_ptr<tunnel::Tunnel>>(const tunnel::Config&)> startTunnel;
  // Returns once the process is interrupted (Ctrl+C) or asked to terminate.
  std::function<void()> waitForInterrupt;
  // POSTs the body with an optional bearer token; the answer's status.
  std::function<Result<int>(const std::string& url, const std::string& agent_token, const std::string& body)>
      postHeartbeat;
  // 60 s; end-to-end tests shorten it (base/testswitches.h).
  std::chrono::milliseconds heartbeatInterval{60'000};
  // The agent interface and stores of the standalone import (no service
  // running).
  daemon::AgentDeps enrolment;
};
// The real stores, tunnel engine, console and control plane.
StandaloneHooks SystemStandaloneHooks();

}  // namespace qmesh::cmd
