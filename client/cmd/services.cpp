/*
 * Connects the command line to the real system. SystemServices fills a Services with functions
 * that forward to the daemon, logging, console and configuration code, and two private adapters
 * put the concrete supervisor and API client behind the abstract interfaces the commands use.
 * Callers may replace members of the result, after which RequireComplete stops the program if a
 * required one is empty. The helpers at the end work on whatever set they are given, so they
 * follow such replacements too.
 */
#include "client/cmd/services.h"

#include "base/pieces.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <ostream>

#include "base/env.h"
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
  // Takes sole ownership; the wrapped supervisor lives exactly as long as this adapter.
  explicit SessionSupervisor(std::unique_ptr<screenshare::Supervisor> s) : s_(std::move(s)) {}
  Status Run(const base::Context& ctx) override { return s_->Run(ctx); }
  void HandleSessionChange(uint32_t event_type, uint32_t session_id) override {
    s_->HandleSessionChange(event_type, session_id);
  }

 private:
  std::unique_ptr<screenshare::Supervisor> s_;
};

// Translates between the interface's plain types and those of api::Client, which it holds by
// value.
class APIClient : public AdminClient {
 public:
  explicit APIClient(api::Client c) : client_(std::move(c)) {}
  Result<std::string> Do(const std::string& method, const std::string& path, const base::Json* body) override {
    // A null pointer becomes "no body", while a pointer to a JSON null is still sent on as a body.
    // The value is copied, so the caller keeps its own.
    return client_.Do(method, path, body ? std::optional<base::Json>(*body) : std::nullopt);
  }
  Result<LoginAnswer> Login(const std::string& email, const std::string& password) override {
    // A failed request returns from here with its error, so an answer is only built from a
    // successful one.
    QM_TRY(auto a, client_.Login(email, password));
    return LoginAnswer{std::move(a.body), std::move(a.session)};
  }
  Result<LoginAnswer> MfaVerify(const std::string& mfa_token, const std::string& code) override {
    QM_TRY(auto a, client_.MfaVerify(mfa_token, code));
    return LoginAnswer{std::move(a.body), std::move(a.session)};
  }
  std::string BaseURL() const override { return client_.BaseURL; }
  // Without an HTTP client there are no options to read, and the answer is "", which stands for
  // the system's store.
  std::string CAFile() const override { return client_.HTTPClient ? client_.HTTPClient->options().ca_file : ""; }

 private:
  api::Client client_;
};

}  // namespace

std::shared_ptr<AdminClient> NewAPIClient(const std::string& url, const std::string& api_key,
                                          const std::string& ca_file) {
  return std::make_shared<APIClient>(api::New(url, api_key, ca_file));
}
std::shared_ptr<AdminClient> NewAPISessionClient(const std::string& url, const std::string& session,
                                                 const std::string& ca_file) {
  return std::make_shared<APIClient>(api::NewWithSession(url, session, ca_file));
}

TokenAPI SystemTokenAPI() {
  namespace priv = platform::privileges;
  // Filled by position, so this order has to follow the members of TokenAPI: open, close,
  // get_information, lookup_name, lookup_value, adjust.
  return {priv::OpenProcessToken,    priv::CloseToken,           priv::GetTokenPrivilegesInformation,
          priv::LookupPrivilegeName, priv::LookupPrivilegeValue, priv::AdjustTokenPrivilege};
}

// Leaves runTrayApplication empty and version and consoleAttached at their defaults; a program
// that has them sets them on the result.
Services SystemServices() {
  Services s;
  s.loadSettings = config::Load;
  s.runDaemon = [](const base::Context& ctx, int port, const std::string& server_url, bool headless,
                   const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token) -> Status {
    // Here headless comes before the URL, unlike in DaemonRunFn. The callback may capture the slot
    // by reference because the parameter lives until Run returns, but it moves the slot out, so
    // only its first call passes it on.
    return daemon::Run(ctx, port, headless, server_url, version,
                       [&](daemon::Backend::Options& o) { o.workerToken = std::move(worker_token); });
  };
  // Has to agree with runTrayApplication, which stays empty here.
  s.trayAvailable = [] { return false; };
  s.setupDaemonLog = logging::SetupDaemon;
  s.setupCLILog = logging::SetupCLI;
  s.cliLogPath = [] { return logging::resolveLogPath("cli.log"); };
  s.newSupervisor = [](int port, std::shared_ptr<workerauth::TokenSlot> worker_token) -> std::shared_ptr<Supervisor> {
    return std::make_shared<SessionSupervisor>(screenshare::NewSupervisor(port, std::move(worker_token)));
  };
  s.newAdminClient = [](const std::string& url, const std::string& key) { return NewAPIClient(url, key, ""); };
  s.newAdminSessionClient = [](const std::string& url, const std::string& session) {
    return NewAPISessionClient(url, session, "");
  };
  s.stdinIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  s.readPassword = [](std::ostream& out, const std::string& prompt) -> Result<std::string> {
    // The prompt is handed over as a function, so the console code decides when it is written. The
    // flush is needed because a prompt without a line end could otherwise stay in the buffer while
    // the program waits for input.
    return platform::console::ReadPassword([&] { out << prompt << std::flush; });
  };
  s.selfExecutable = platform::exec::ExecutablePath;
  s.effectiveUserID = [] { return static_cast<int>(::geteuid()); };
  s.lookupEnv = [](const std::string& name) { return base::Getenv(name.c_str()); };
  s.tokens = SystemTokenAPI();
  s.standalone = SystemStandaloneHooks();
  // Held by shared pointer, so copies of this Services share one token source.
  s.daemonToken = std::make_shared<localapi::TokenSource>();
  s.daemonTransport = localapi::newDaemonBareTransport;
  return s;
}

// Tests only whether each piece is set and calls none of them. A new required member needs a row
// here; without one, its absence shows only when the empty function is called and throws.
// runTrayApplication has no row because it may be empty. The nested tokens and standalone structs
// are checked member by member, as a struct itself cannot be empty.
void RequireComplete(const Services& s) {
  base::RequirePieces("command line", {
      {"loadSettings", bool(s.loadSettings)},
      {"runDaemon", bool(s.runDaemon)},
      {"trayAvailable", bool(s.trayAvailable)},
      {"setupDaemonLog", bool(s.setupDaemonLog)},
      {"setupCLILog", bool(s.setupCLILog)},
      {"cliLogPath", bool(s.cliLogPath)},
      {"newSupervisor", bool(s.newSupervisor)},
      {"newAdminClient", bool(s.newAdminClient)},
      {"newAdminSessionClient", bool(s.newAdminSessionClient)},
      {"stdinIsTerminal", bool(s.stdinIsTerminal)},
      {"readPassword", bool(s.readPassword)},
      {"selfExecutable", bool(s.selfExecutable)},
      {"effectiveUserID", bool(s.effectiveUserID)},
      {"lookupEnv", bool(s.lookupEnv)},
      {"tokens.open", bool(s.tokens.open)},
      {"tokens.close", bool(s.tokens.close)},
      {"tokens.get_information", bool(s.tokens.get_information)},
      {"tokens.lookup_name", bool(s.tokens.lookup_name)},
      {"tokens.lookup_value", bool(s.tokens.lookup_value)},
      {"tokens.adjust", bool(s.tokens.adjust)},
      {"standalone.listTunnels", bool(s.standalone.listTunnels)},
      {"standalone.startTunnel", bool(s.standalone.startTunnel)},
      {"standalone.waitForInterrupt", bool(s.standalone.waitForInterrupt)},
      {"standalone.postHeartbeat", bool(s.standalone.postHeartbeat)},
      {"daemonToken", s.daemonToken != nullptr},
      {"daemonTransport", bool(s.daemonTransport)},
  });
}

// Asks for a transport on every call but passes the same token source each time. daemonTransport
// must be set, as calling an empty function throws.
localapi::DaemonHTTPClient daemonClient(const Services& s, std::chrono::milliseconds timeout) {
  return localapi::newDaemonHTTPClient(timeout, s.daemonToken, s.daemonTransport());
}

std::optional<config::Config> settingsOrNone(const Services& s) {
  auto settings = s.loadSettings();
  if (settings) return std::move(*settings);
  // Once per process, whichever tree asks.
  static std::once_flag noted;
  // The flag is shared by every Services in the process and by all threads. Only the first failure
  // uses it up: successful loads leave it alone, and a later failure with a different error is not
  // logged.
  std::call_once(noted, [&] { base::Logf("[config] {}: {}; using defaults", config::Path(), settings.error()); });
  return std::nullopt;
}

}  // namespace qmesh::cmd
