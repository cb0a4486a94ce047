/*
 * Gives the command line's replaceable function values their real defaults. Some forward straight
 * to a library call, while two adapter classes put the screen-share supervisor and the admin
 * client behind the abstract interfaces, so callers never see the concrete types. The values are
 * mutable globals, and settingsOrNone reads loadSettings on each call, so a replacement reaches it
 * too.
 */
#include "client/cmd/hooks.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <ostream>

#include "base/log.h"
#include "client/internal/api/api.h"
#include "client/internal/config/paths.h"
#include "client/internal/daemon/screenshare.h"
#include "client/internal/daemon/server.h"
#include "client/internal/logging/logging.h"
#include "platform/console/console.h"
#include "client/internal/screenshare/supervisor.h"
#include "platform/exec/exec.h"

namespace qmesh::cmd {
namespace {

// The service's screen-share supervisor behind the host's interface.
class SessionSupervisor : public Supervisor {
 public:
  // Takes sole ownership. The pointer must not be null, since both methods use it without a check.
  explicit SessionSupervisor(std::unique_ptr<screenshare::Supervisor> s) : s_(std::move(s)) {}
  Status Run(const base::Context& ctx) override { return s_->Run(ctx); }
  void HandleSessionChange(uint32_t event_type, uint32_t session_id) override {
    s_->HandleSessionChange(event_type, session_id);
  }

 private:
  std::unique_ptr<screenshare::Supervisor> s_;
};

// Translates between the two interfaces: a body pointer becomes an optional, and the client's
// login answers become LoginAnswer.
class APIClient : public AdminClient {
 public:
  explicit APIClient(api::Client c) : client_(std::move(c)) {}
  Result<std::string> Do(const std::string& method, const std::string& path, const base::Json* body) override {
    // A null pointer means no body at all. Otherwise the JSON is copied and the caller keeps its
    // own, so a pointer to a JSON null still counts as a body.
    return client_.Do(method, path, body ? std::optional<base::Json>(*body) : std::nullopt);
  }
  Result<LoginAnswer> Login(const std::string& email, const std::string& password) override {
    QM_TRY(auto a, client_.Login(email, password));
    return LoginAnswer{std::move(a.body), std::move(a.session)};
  }
  Result<LoginAnswer> MfaVerify(const std::string& mfa_token, const std::string& code) override {
    QM_TRY(auto a, client_.MfaVerify(mfa_token, code));
    return LoginAnswer{std::move(a.body), std::move(a.session)};
  }
  std::string BaseURL() const override { return client_.BaseURL; }
  // The HTTP client pointer may be null, in which case this gives "", the value that stands for
  // the system's store.
  std::string CAFile() const override { return client_.HTTPClient ? client_.HTTPClient->options().ca_file : ""; }

 private:
  api::Client client_;
};

}  // namespace

std::function<Result<config::Config>()> loadSettings = config::Load;

std::optional<config::Config> settingsOrNone() {
  // Loads afresh on every call, so a file repaired while the process runs is picked up next time.
  auto settings = loadSettings();
  if (settings) return std::move(*settings);
  // One flag for the whole process: after the first failure is logged, later ones give nullopt
  // silently, even with a different error.
  static std::once_flag noted;
  std::call_once(noted, [&] { base::Logf("[config] {}: {}; using defaults", config::Path(), settings.error()); });
  return std::nullopt;
}

DaemonRunFn runDaemon = [](const base::Context& ctx, int port, const std::string& server_url, bool headless,
                           const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token) -> Status {
  // The argument order differs from the hook's: headless comes before the server URL here. The
  // callback moves the slot out of this lambda's own parameter, so only its first call can hand it
  // over.
  return daemon::Run(ctx, port, headless, server_url, version,
                     [&](daemon::Backend::Options& o) { o.workerToken = std::move(worker_token); });
};

std::function<bool()> trayAvailable = [] { return false; };
// Empty by default, and calling an empty std::function throws std::bad_function_call, so test it
// before use.
std::function<Status(int port)> runTrayApplication;

std::function<Result<std::string>()> setupDaemonLog = logging::SetupDaemon;
std::function<Result<std::string>()> setupCLILog = logging::SetupCLI;
std::function<Result<std::string>()> cliLogPath = [] { return logging::resolveLogPath("cli.log"); };

std::function<std::shared_ptr<Supervisor>(int, std::shared_ptr<workerauth::TokenSlot>)> newSupervisor =
    [](int port, std::shared_ptr<workerauth::TokenSlot> worker_token) -> std::shared_ptr<Supervisor> {
  // The caller's slot is shared, not duplicated: a token set through it is visible to whoever else
  // holds the same slot, such as the daemon run.
  return std::make_shared<SessionSupervisor>(screenshare::NewSupervisor(port, std::move(worker_token)));
};

std::shared_ptr<AdminClient> NewAPIClient(const std::string& url, const std::string& api_key,
                                          const std::string& ca_file) {
  return std::make_shared<APIClient>(api::New(url, api_key, ca_file));
}
std::shared_ptr<AdminClient> NewAPISessionClient(const std::string& url, const std::string& session,
                                                 const std::string& ca_file) {
  return std::make_shared<APIClient>(api::NewWithSession(url, session, ca_file));
}

// The hook has no parameter for an authority file; a caller that has one uses NewAPIClient
// directly.
std::function<std::shared_ptr<AdminClient>(const std::string&, const std::string&)> newAdminClient =
    [](const std::string& url, const std::string& key) { return NewAPIClient(url, key, ""); };
std::function<std::shared_ptr<AdminClient>(const std::string&, const std::string&)> newAdminSessionClient =
    [](const std::string& url, const std::string& session) { return NewAPISessionClient(url, session, ""); };

std::function<bool()> stdinIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };

std::function<Result<std::string>(std::ostream&, const std::string&)> readPassword =
    [](std::ostream& out, const std::string& prompt) -> Result<std::string> {
  // The prompt goes in as a callback, so ReadPassword decides when it is written. The flush
  // matters because a prompt without a newline could otherwise sit in the buffer while input is
  // awaited.
  return platform::console::ReadPassword([&] { out << prompt << std::flush; });
};

std::function<Result<std::string>()> selfExecutable = platform::exec::ExecutablePath;

}  // namespace qmesh::cmd
