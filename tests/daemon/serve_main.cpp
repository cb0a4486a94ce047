// Runs the background service headless in the foreground, for the tests that
// drive it as a real process. Until the command tree carries `serve`, the
// token file is kept here the way the service's token package keeps it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "client/internal/daemon/deps.h"
#include "client/internal/daemon/server.h"

using namespace qmesh;

namespace {

std::string token;

void wireTokenFile() {
  auto& d = daemon::deps();
  d.tokenPath = [] { return base::JoinPath(daemon::deps().dataDir(), "daemon-auth.token"); };
  d.loadOrCreateTokenFile = [](const std::string& path) -> Result<std::string> {
    if (auto text = base::ReadFile(path)) {
      token = base::TrimSpaceCopy(*text);
      if (token.empty()) return Failf("daemon auth token file {} is empty", path);
      return token;
    }
    QM_TRY(auto fresh, base::RandomHex(32));
    QM_CHECK(base::MkdirAll(base::DirName(path), 0750));
    QM_CHECK(base::WriteFile(path, fresh, 0600));
    token = fresh;
    return token;
  };
  d.validateToken = [](std::string_view auth) -> Status {
    if (auth.size() < 7 || base::ToLower(auth.substr(0, 7)) != "bearer ") return Fail("missing or malformed Authorization header");
    const auto presented = base::TrimSpace(auth.substr(7));
    if (presented.empty()) return Fail("missing or malformed Authorization header");
    if (token.empty()) return Fail("daemon auth token not configured");
    if (!base::ConstantTimeEqual(presented, token)) return Fail("daemon auth token mismatch");
    return Ok();
  };
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9876;
  std::string url, version = "0.0.0.0";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--url") url = argv[i + 1];
    if (a == "--version") version = argv[i + 1];
  }
  wireTokenFile();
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
