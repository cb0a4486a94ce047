// Stand-in for powershell.exe. It knows the scripts the client runs; for the
// toast script it records the toast it was asked to show (title and body as
// the script takes them from QMESH_FW_TITLE and QMESH_FW_BODY, and the
// application id) as one JSON line in toasts.jsonl of a root-only state
// folder (QMESH_POWERSHELL_STATE_DIR, else /var/lib/quillmesh-powershell).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "platform/powershell/scripts.h"

namespace {

int Toast(const std::string& script) {
  std::smatch m;
  std::string app;
  static const std::regex appRe(R"(CreateToastNotifier\(\s*["']([^"']*)["']\s*\))");
  if (std::regex_search(script, m, appRe)) app = m[1].str();
  const bool usesEnv = script.find("$env:QMESH_FW_TITLE") != std::string::npos &&
                       script.find("$env:QMESH_FW_BODY") != std::string::npos;
  if (app.empty() || !usesEnv || script.find("ToastText02") == std::string::npos) {
    std::fprintf(stderr, "The toast script is malformed.\n");
    return 1;
  }
  std::string dir = qmesh::base::Getenv("QMESH_POWERSHELL_STATE_DIR");
  if (dir.empty()) dir = "/var/lib/quillmesh-powershell";
  if (!qmesh::base::MkdirAll(dir, 0700)) {
    std::fprintf(stderr, "Cannot create %s.\n", dir.c_str());
    return 1;
  }
  ::chmod(dir.c_str(), 0700);
  qmesh::base::Json rec = {{"appId", app},
                           {"title", qmesh::base::Getenv("QMESH_FW_TITLE")},
                           {"body", qmesh::base::Getenv("QMESH_FW_BODY")}};
  const std::string line = qmesh::base::ToJSON(rec) + "\n";
  const std::string path = qmesh::base::JoinPath(dir, "toasts.jsonl");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "Cannot record the toast in %s.\n", path.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-File") continue;
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());
    if (auto rc = qmesh::powershell::RunManageScript(args[i + 1], rest)) return *rc;
    break;
  }
  std::string script;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-Command" && i + 1 < args.size()) {
      script = args[i + 1];
      break;
    }
  }
  if (script.empty()) {
    std::fprintf(stderr, "powershell: only -Command scripts are supported\n");
    return 1;
  }
  if (script.find("ToastNotificationManager") != std::string::npos) return Toast(script);
  std::fprintf(stderr, "powershell: script not supported by this stand-in\n");
  return 1;
}
