// Runs the background service headless in the foreground, for the tests and
// benchmarks that drive it as a real process before the command tree's
// `serve` is there.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "client/internal/daemon/server.h"

using namespace qmesh;

int main(int argc, char** argv) {
  int port = 9876;
  std::string url, version = "0.0.0.0";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--url") url = argv[i + 1];
    if (a == "--version") version = argv[i + 1];
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  auto st = daemon::Run(ctx, port, true, url, version);
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().what());
    return 1;
  }
  return 0;
}
