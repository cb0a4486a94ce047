#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/cmd/tray/trayapp.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/tray/tray.h"
#include "platform/tray/gtk/gtk.h"

int main(int argc, char** argv) {
  using namespace qmesh;
  cmd::trayapp::openDesktop = platform::tray::gtk::Install;
  cmd::runTrayApplication = cmd::trayapp::Run;
  cmd::trayAvailable = [] {
    auto st = platform::tray::gtk::Install();
    if (!st) base::Logf("[serve] no system tray: {}", st.error().message());
    return st.has_value();
  };
  daemon::deps().runWithTray = daemon::tray::RunWithTray;
  return cmd::Main(argc, argv);
}
