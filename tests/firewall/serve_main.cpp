// Runs the background service headless for the firewall end-to-end test:
// trusts the test control plane's authority and shortens the sync and
// collector periods and the heartbeat's.
//   qmesh-fw-serve --port P --url URL --ca FILE --sync-ms N --gc-ms N --heartbeat-ms N
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "client/internal/daemon/agent.h"
#include "client/internal/daemon/backend.h"
#include "client/internal/daemon/server.h"
#include "platform/console/console.h"

using namespace qmesh;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 9876;
  std::string url, ca;
  int sync_ms = 0, gc_ms = 0, heartbeat_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::atoi(v.c_str());
    if (a == "--url") url = v;
    if (a == "--ca") ca = v;
    if (a == "--sync-ms") sync_ms = std::atoi(v.c_str());
    if (a == "--heartbeat-ms") heartbeat_ms = std::atoi(v.c_str());
    if (a == "--gc-ms") gc_ms = std::atoi(v.c_str());
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  platform::console::ScopedCtrlHandler stop([cancel = cancel](platform::console::CtrlEvent) { cancel(); });
  // The service's own run, with this test's periods.
  auto st = daemon::Run(ctx, port, true, url, "0.0.0.9", [&](daemon::Backend::Options& o) {
    o.controlPlaneCAFile = ca;
    if (sync_ms > 0) o.firewallTimings.reconcilePeriod = std::chrono::milliseconds(sync_ms);
    if (gc_ms > 0) o.firewallTimings.gcPeriod = std::chrono::milliseconds(gc_ms);
    if (heartbeat_ms > 0) o.tunnelTimings.heartbeatInterval = std::chrono::milliseconds(heartbeat_ms);
  });
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().what());
    return 1;
  }
  return 0;
}
