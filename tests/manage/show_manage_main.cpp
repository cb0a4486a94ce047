// qmesh-test-show-manage [--no-powershell] <server URL>
// Opens the connection-manager window as the trays do and stays until the
// launcher has logged the window's end (or the browser fallback), so a test
// can read those log lines on standard error.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "client/internal/daemon/manage.h"

int main(int argc, char** argv) {
  int i = 1;
  qmesh::daemon::ManageHooks hooks = qmesh::daemon::DefaultManageHooks();
  if (argc > 1 && std::strcmp(argv[1], "--no-powershell") == 0) {
    hooks.lookPath = [](const std::string&) { return std::nullopt; };
    ++i;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: %s [--no-powershell] <server URL>\n", argv[0]);
    return 2;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  qmesh::base::SetLogSink([&](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (line.find("[manage] popup exited") != std::string_view::npos ||
        line.find("opening dashboard in browser") != std::string_view::npos) {
      std::lock_guard lk(mu);
      ended = true;
      cv.notify_all();
    }
  });
  {
    qmesh::daemon::ManageWindows windows(std::move(hooks));
    windows.ShowManageTunnels(argv[i]);
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::minutes(5), [&] { return ended; })) return 1;
  }
  qmesh::base::SetLogSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  return 0;
}
