/*
 * Starts the client with the GTK tray plugged in. It takes the default services, replaces the tray
 * application, the tray check and the daemon runner, and hands the set to cmd::Main, whose result
 * is the exit code. The daemon runner passes daemon::Run a callback that adds the tray and the
 * worker token slot to the service's options.
 */
#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/cmd/tray/trayapp.h"
#include "client/internal/daemon/server.h"
#include "client/internal/daemon/tray/tray.h"
#include "platform/tray/gtk/gtk.h"
#ifdef QMESH_SCRIPTED_WORKER_BUILD
#include "base/env.h"
#include "client/internal/workerauth/workerauth.h"
#endif

int main(int argc, char** argv) {
  using namespace qmesh;
  cmd::Services services = cmd::SystemServices();
  services.runTrayApplication = [](int port, const std::string& version) {
    return cmd::trayapp::Run(port, version, platform::tray::gtk::NewPresenter);
  };
  // Opening the display is the test itself; a failure is logged and answered with false, so the
  // caller sees no error.
  services.trayAvailable = [] {
    auto st = platform::tray::gtk::OpenDisplay();
    if (!st) base::Logf("[serve] no system tray: {}", st.error().message());
    return st.has_value();
  };
  // The service this program runs shows its own tray.
  services.runDaemon = [](const base::Context& ctx, int port, const std::string& server_url, bool headless,
                      const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token) -> Status {
    // The callback refers to worker_token, a parameter of this lambda, so it may run only while
    // this call lasts. It also moves the slot out, so a second run would find a null pointer
    // there.
    return daemon::Run(ctx, port, headless, server_url, version, [&](daemon::Backend::Options& o) {
      o.deps->runWithTray = [](daemon::Backend& backend, std::function<void()> serve) {
        // Without a display the tray is headless (serve asks for one first).
        auto presenter = platform::tray::gtk::NewPresenter();
        daemon::tray::RunWithTray(backend, std::move(serve),
                                  presenter ? std::move(*presenter) : platform::tray::NewHeadlessPresenter());
      };
      o.workerToken = std::move(worker_token);
#ifdef QMESH_SCRIPTED_WORKER_BUILD
      // The test build's service accepts the token of the tests' scripted worker.
      if (auto t = base::LookupEnv("QMESH_SCRIPTED_WORKER_TOKEN"); t && !t->empty()) {
        // The caller may have passed no slot, and SetToken needs one. An unset or empty variable
        // leaves the slot as it came.
        if (!o.workerToken) o.workerToken = std::make_shared<workerauth::TokenSlot>();
        o.workerToken->SetToken(*t);
      }
#endif
    });
  };
  return cmd::Main(argc, argv, std::move(services));
}
