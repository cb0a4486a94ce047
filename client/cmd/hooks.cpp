#include "client/cmd/hooks.h"

#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "client/internal/daemon/server.h"

namespace qmesh::cmd {
namespace {

// Stand-ins until the logging, supervisor and admin client packages are
// linked in; each says plainly what is missing.
const Error kNoLogFiles("log files are not part of this build yet");

class IdleSupervisor : public Supervisor {
 public:
  Status Run(const base::Context& ctx) override {
    ctx.Wait();
    return Ok();
  }
  void HandleSessionChange(uint32_t, uint32_t) override {}
};

class MissingAdminClient : public AdminClient {
 public:
  Result<std::string> Do(const std::string&, const std::string&, const base::Json*) override {
    return Fail("the control-plane admin client is not part of this build yet");
  }
};

}  // namespace

std::function<Result<config::Config>()> loadSettings = config::Load;

DaemonRunFn runDaemon = [](const base::Context& ctx, int port, const std::string& server_url, bool headless,
                           const std::string& version) -> Status {
  return daemon::Run(ctx, port, headless, server_url, version);
};

std::function<bool()> trayAvailable = [] { return false; };

std::function<Result<std::string>()> setupDaemonLog = []() -> Result<std::string> { return Fail(kNoLogFiles); };
std::function<Result<std::string>()> setupCLILog = []() -> Result<std::string> { return Fail(kNoLogFiles); };
std::function<Result<std::string>()> cliLogPath = []() -> Result<std::string> { return Fail(kNoLogFiles); };

std::function<std::shared_ptr<Supervisor>(int)> newSupervisor = [](int) -> std::shared_ptr<Supervisor> {
  return std::make_shared<IdleSupervisor>();
};

std::function<std::shared_ptr<AdminClient>(const std::string&, const std::string&)> newAdminClient =
    [](const std::string&, const std::string&) -> std::shared_ptr<AdminClient> {
  return std::make_shared<MissingAdminClient>();
};
std::function<std::shared_ptr<AdminClient>(const std::string&, const std::string&)> newAdminSessionClient =
    [](const std::string&, const std::string&) -> std::shared_ptr<AdminClient> {
  return std::make_shared<MissingAdminClient>();
};

std::function<Result<std::string>()> selfExecutable = []() -> Result<std::string> {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(SysError("readlink /proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
};

}  // namespace qmesh::cmd
