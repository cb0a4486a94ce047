// qmesh-vnc: serves the X display named by DISPLAY over RFB, for tests and
// measurements (not delivered).
//   qmesh-vnc [--listen host:port] [--password-file path] [--view-only] [--frame-rate n]
// Prints "listening on host:port" once bound; ends on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "client/internal/vnc/input.h"
#include "tests/vnc/xtest_support.h"

using namespace qmesh;

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:5900", pwFile;
  bool viewOnly = false;
  int frameRate = 0;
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
    else if (a == "--frame-rate") frameRate = std::atoi(next().c_str());
    else {
      std::cerr << "usage: qmesh-vnc [--listen host:port] [--password-file path] [--view-only] [--frame-rate n]\n";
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

  auto cap = vnctest::X11Capture::New();
  if (!cap) {
    std::cerr << "qmesh-vnc: " << cap.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<vnc::Input> input;
  if (viewOnly) {
    input = std::make_shared<vnc::NoopInput>();
  } else {
    input = *vnc::NewInput();
  }
  vnc::Server srv(*cap, input);
  srv.FrameRate = frameRate;
  srv.Logger = [](std::string_view l) { base::LogLine(fmt::format("[screenshare] {}", l)); };
  srv.SetPassword(password);
  Status result;
  std::thread serve([&] { result = srv.Listen(listen); });
  std::thread announce([&] {
    for (int i = 0; i < 1000 && srv.BoundAddress().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!srv.BoundAddress().empty()) {
      std::printf("listening on %s\n", srv.BoundAddress().c_str());
      std::fflush(stdout);
    }
  });
  std::thread stopper([&] {
    int sig;
    sigwait(&set, &sig);
    (void)srv.Close();
  });
  serve.join();
  announce.join();
  if (!result) {
    std::cerr << "qmesh-vnc: " << result.error().message() << "\n";
    _exit(1);
  }
  stopper.join();
  return 0;
}
