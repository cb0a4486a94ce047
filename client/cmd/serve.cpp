// service run and serve: the two ways the background service is started.
#include <atomic>
#include <cstdlib>
#include <ostream>

#include "base/env.h"
#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/cmd/service.h"
#include "platform/console/console.h"
#include "platform/scm/scm.h"

namespace qmesh::cmd {

namespace {

// `is_service` holds two answers: the test on the result asks whether the check worked, and the
// dereference whether the service manager started this process. The same handler runs either way,
// under the dispatcher or in a console.
Status ServiceRun(const Services& s, Invocation&) {
  auto is_service = platform::scm::IsWindowsService();
  if (!is_service) return Fail(Wrap(is_service.error(), "failed to determine if running as service"));
  qmeshService handler(s);
  if (*is_service) return platform::scm::RunDispatcher(kServiceName, handler);
  return platform::scm::RunConsole(kServiceName, handler);
}

Status Serve(const Services& s, Invocation& inv) {
  bool headless = inv.Bool("headless");
  const int64_t port = inv.Int("port");
  // Checked while still 64 bits wide, so the cast to int further down cannot change the value.
  if (port < 1 || port > 65535) return Failf("invalid port {}: must be between 1 and 65535", port);

  // A log file that cannot be set up is only a warning; the service starts anyway.
  if (auto path = s.setupDaemonLog()) {
    inv.Out() << "Logs: " << *path << "\n";
  } else {
    inv.Err() << "Warning: file logging disabled: " << path.error().message() << "\n";
  }
  const auto settings = settingsOrNone(s);
  // The --url flag wins, and the stored URL is used only when the flag is empty. With neither, the
  // URL stays empty and no "Server:" line is printed.
  std::string server_url = inv.String("url");
  if (server_url.empty() && settings) server_url = settings->URL;
  if (settings && settings->ScreenShareTraceEnabled) {
    inv.Out() << "VNC frame trace enabled (screen_share_trace_enabled=true)\n";
  } else if (base::EnvSwitch("QUILLMESH_VNC_TRACE")) {
    inv.Out() << "VNC frame trace enabled (QUILLMESH_VNC_TRACE)\n";
  }
  inv.Out() << "Quillmesh " << s.version << "\n";
  if (!server_url.empty()) inv.Out() << "Server: " << server_url << "\n";
  inv.Out().flush();

  if (!headless && !s.trayAvailable()) {
    base::Logf("[serve] system tray unavailable; running headless");
    headless = true;
  }
  // Interrupt or termination shuts the service down gracefully; a second one
  // ends the process at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Atomic because Windows calls console control handlers on a thread of their own. fetch_add
  // returns the old count: 0 for the first interrupt, which cancels, and 1 for the second, which
  // exits.
  std::atomic<int> interrupts{0};
  // Declared after `interrupts`, so it is destroyed before the counter its callback refers to.
  platform::console::ScopedCtrlHandler ctrl([&interrupts, cancel = cancel](platform::console::CtrlEvent) {
    if (interrupts.fetch_add(1) == 0) {
      base::Logf("[serve] interrupted, shutting down");
      cancel();
    } else {
      base::Logf("[serve] interrupted again, exiting");
      // _Exit runs no destructors or exit handlers, so a stuck shutdown cannot hold it up.
      std::_Exit(1);
    }
  });
  // No supervisor is started on this path, so there is no worker token to share and null is
  // passed.
  return s.runDaemon(ctx, static_cast<int>(port), server_url, headless, s.version, nullptr);
}

}  // namespace

void AddServiceBodies(BodyTable& bodies, const Services& s) {
  bodies["service run"].run = withServices(s, ServiceRun);
  bodies["serve"] = {
      {
          {"headless", FlagKind::Bool, "false", "Run without system tray (for servers/systemd)"},
          {"port", FlagKind::Int, "9876", "WebSocket listen port"},
      },
      withServices(s, Serve),
  };
}

void AddTrayEntry(BodyTable& bodies, const Services& s) {
  bodies["tray"].flags = {{"port", FlagKind::Int, "9876", "Daemon WebSocket port"}};
  // Without a tray application the command answers that it is not built.
  if (s.runTrayApplication) {
    // Set only when a tray application exists; the port flag above is registered in both cases.
    bodies["tray"].run = [&s](Invocation& inv) -> Status {
      const int64_t port = inv.Int("port");
      if (port < 1 || port > 65535) return Failf("invalid port {}: must be between 1 and 65535", port);
      return s.runTrayApplication(static_cast<int>(port), s.version);
    };
  }
}

}  // namespace qmesh::cmd
