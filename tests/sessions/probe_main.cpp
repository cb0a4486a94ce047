// Stands in for the worker and the helper in tests: records how it was
// started (argv, working directory, environment in order, Linux session) as
// <dir>/<program>-<pid>.json, where <dir> is QMESH_PROBE_DIR, then exits with
// the code written to <dir>/<pid>.exit (at most ten minutes later).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/json.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace qmesh;
  const char* dir = std::getenv("QMESH_PROBE_DIR");
  if (!dir || !*dir) return 3;
  base::Json rec;
  rec["argv"] = base::Json::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  char cwd[4096];
  rec["cwd"] = ::getcwd(cwd, sizeof(cwd)) ? cwd : "";
  rec["pid"] = ::getpid();
  rec["sid"] = ::getsid(0);
  rec["env"] = base::Json::array();
  for (char** e = environ; *e; ++e) rec["env"].push_back(*e);
  // Descriptors left open by the starter, beyond the standard three.
  rec["fds"] = base::Json::array();
  for (int fd = 3; fd < 256; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) rec["fds"].push_back(fd);
  const std::string pid = std::to_string(::getpid());
  const std::string name = base::BaseName(argv[0]);
  if (!base::WriteFileAtomic(base::JoinPath(dir, name + "-" + pid + ".json"), rec.dump(), {.mode = 0644})) return 5;
  const std::string cue = base::JoinPath(dir, pid + ".exit");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < until) {
    if (auto code = base::ReadFile(cue)) return std::atoi(code->c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 4;
}
