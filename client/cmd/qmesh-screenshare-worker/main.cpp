// qmesh-screenshare-worker: serves the console session's desktop to VNC
// viewers on the tunnel address, as the service's action queue tells it.
#include <csignal>
#include <string>
#include <vector>

#include "client/internal/screenshare/worker/worker.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  namespace worker = qmesh::screenshare::worker;
  return worker::Main(args, QMESH_VERSION_TEXT, worker::SystemServices());
}
