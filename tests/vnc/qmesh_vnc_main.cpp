// qmesh-vnc: serves the X display named by DISPLAY, or without one the GNOME
// Wayland session whose session bus DBUS_SESSION_BUS_ADDRESS names (its
// XDG_RUNTIME_DIR holding PipeWire's socket), over RFB through a
// screen-share host and the capture back-end chain (QUILLMESH_VNC_NO_DXGI,
// QUILLMESH_VNC_NO_GDI_NATIVE choose on X), for tests and measurements (not
// delivered).
//   qmesh-vnc [--listen host:port] [--password-file path] [--view-only]
// Prints "listening on host:port" once bound; ends on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/host/host.h"
#include "client/internal/vnc/input.h"
#include "tests/vnc/xtest_support.h"

using namespace qmesh;

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5900", pwFile;
  bool viewOnly = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "qmesh-vnc: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") listen = next();
    else if (a == "--password-file") pwFile = next();
    else if (a == "--view-only") viewOnly = true;
    else {
      std::cerr << "usage: qmesh-vnc [--listen host:port] [--password-file path] [--view-only]\n";
      return 2;
    }
  }
  std::string password;
  if (!pwFile.empty()) {
    std::ifstream f(pwFile);
    if (!f) {
      std::cerr << "qmesh-vnc: cannot read " << pwFile << "\n";
      return 1;
    }
    std::getline(f, password);
    password = base::TrimSpaceCopy(password);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "qmesh-vnc: --listen wants host:port\n";
    return 2;
  }
  std::string ip = listen.substr(0, colon);
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);
  if (port == 0) {
    // Any free port: the host itself would take 5900.
    int fd = vnctest::ListenLoopback(&port);
    ::close(fd);
  }
  vnc::HostOptions options;
  if (viewOnly) {
    options.input = []() -> Result<std::shared_ptr<vnc::Input>> {
      return std::shared_ptr<vnc::Input>(std::make_shared<vnc::NoopInput>());
    };
  }
  auto host = vnc::NewScreenShareHostWithPrefix("host:qmesh-vnc", std::move(options));
  if (auto st = host->Start(ip, port, password); !st) {
    std::cerr << "qmesh-vnc: " << st.error().message() << "\n";
    return 1;
  }
  std::printf("listening on %s\n", vnc::ListenAddress(ip, port).c_str());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  (void)host->Stop();
  return 0;
}
