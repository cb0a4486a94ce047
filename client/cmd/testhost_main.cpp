// qmesh with a stand-in background service and settings, driven by the
// environment, so tests can run the real entry as a process.
#include <chrono>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "client/cmd/cmd.h"

int main(int argc, char** argv) {
  using namespace qmesh;
  // Everything not replaced below stays the real system's.
  cmd::Services services = cmd::SystemServices();
  services.runDaemon = [](const base::Context& ctx, int port, const std::string& server_url, bool headless,
                      const std::string& version, std::shared_ptr<workerauth::TokenSlot>) -> Status {
    // std::endl flushes, so a test reading the pipe sees the line while this process is still
    // running.
    std::cout << "stub daemon: port=" << port << " headless=" << headless << " server=" << server_url
              << " version=" << version << std::endl;
    // Comes after the start line, so a failing run still shows the arguments it got. The
    // variable's value becomes the error text.
    if (auto why = base::LookupEnv("QMESH_STUB_DAEMON_FAIL")) return Fail(*why);
    ctx.Wait();
    const std::string delay = base::Getenv("QMESH_STUB_DAEMON_STOP_MS");
    // Delays the end after a stop: "250" keeps the service stopping for a quarter of a second.
    // Text that is not a number makes std::stoi throw.
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
    std::cout << "stub daemon: stopped" << std::endl;
    return Ok();
  };
  services.loadSettings = []() -> Result<config::Config> {
    auto url = base::LookupEnv("QMESH_STUB_SETTINGS_URL");
    // Leaving the URL unset is how a test gets unreadable settings.
    if (!url) return Fail("no settings");
    config::Config cfg;
    cfg.URL = *url;
    cfg.ScreenShareTraceEnabled = base::EnvSwitch("QMESH_STUB_SETTINGS_TRACE");
    return cfg;
  };
  services.setupDaemonLog = []() -> Result<std::string> {
    auto path = base::LookupEnv("QMESH_STUB_LOG_PATH");
    if (!path) return Fail("no log path");
    return *path;
  };
  return cmd::Main(argc, argv, std::move(services));
}
