// What the command line calls of the rest of the system: settings, log
// files, the background service, the screen-share supervisor, the tray, the
// control-plane admin client, the console, the process token and the own
// executable's path. The program builds one Services and hands it to the
// command tree; tests build theirs from SystemServices() and change members.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/cmd/agent_cmds.h"
#include "client/internal/config/config.h"
#include "client/internal/localapi/localapi.h"
#include "platform/privileges/privileges.h"

namespace qmesh::workerauth {
class TokenSlot;
}

namespace qmesh::cmd {

// The screen-share session supervisor of one service run.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Keeps the worker running until the context ends.
  virtual Status Run(const base::Context& ctx) = 0;
  // Handles a session-change notification before it returns.
  virtual void HandleSessionChange(uint32_t event_type, uint32_t session_id) = 0;
};

// Body and "session" cookie of a login or MFA-verification answer.
struct LoginAnswer {
  std::string body;
  std::string session;  // empty when the answer set none
};

// The control-plane admin client (api::Client) as the admin commands use it.
class AdminClient {
 public:
  virtual ~AdminClient() = default;
  // One request below the admin interface; the answer's body.
  virtual Result<std::string> Do(const std::string& method, const std::string& path, const base::Json* body) = 0;
  // POST /auth/login and /auth/mfa-verify, sent without credentials.
  virtual Result<LoginAnswer> Login(const std::string& email, const std::string& password) = 0;
  virtual Result<LoginAnswer> MfaVerify(const std::string& mfa_token, const std::string& code) = 0;
  // The instance URL without trailing "/" and without the admin interface's path.
  virtual std::string BaseURL() const = 0;
  // The only authority the client trusts; "" for the system's store. What
  // is fetched from the same control plane trusts the same.
  virtual std::string CAFile() const { return {}; }
};
// The real admin clients (with "" here: the system's store), trusting
// `ca_file` alone otherwise.
std::shared_ptr<AdminClient> NewAPIClient(const std::string& url, const std::string& api_key,
                                          const std::string& ca_file);
std::shared_ptr<AdminClient> NewAPISessionClient(const std::string& url, const std::string& session,
                                                 const std::string& ca_file);

// Token operations of the service host's hardening.
struct TokenAPI {
  std::function<Result<platform::privileges::Token>(uint32_t access)> open;
  std::function<void(platform::privileges::Token&)> close;
  std::function<Status(const platform::privileges::Token&, std::vector<uint8_t>*, uint32_t*)> get_information;
  std::function<Result<std::string>(const platform::privileges::Luid&, size_t)> lookup_name;
  std::function<Result<platform::privileges::Luid>(const std::string&)> lookup_value;
  std::function<Result<uint32_t>(const platform::privileges::Token&, const platform::privileges::Luid&, uint32_t)> adjust;
};
// The process's own token (platform::privileges).
TokenAPI SystemTokenAPI();

// The background service: runs until the context ends (headless) or the tray
// quits. Its worker routes check `worker_token`, the slot the service run's
// supervisor sets (null when no supervisor runs beside it).
using DaemonRunFn =
    std::function<Status(const base::Context& ctx, int port, const std::string& server_url, bool headless,
                         const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token)>;
// New (URL, API key) and NewWithSession (URL, session) of the admin client.
using AdminClientFn = std::function<std::shared_ptr<AdminClient>(const std::string& url, const std::string& credential)>;
// It sets `worker_token` for every worker it starts.
using SupervisorFn =
    std::function<std::shared_ptr<Supervisor>(int port, std::shared_ptr<workerauth::TokenSlot> worker_token)>;

// Every piece is set once built; only the tray may be missing, which the
// tree decides when it is built.
struct Services {
  // Loads config.yaml (config::Load).
  std::function<Result<config::Config>()> loadSettings;
  DaemonRunFn runDaemon;
  // Whether the service's in-process tray is part of this build.
  std::function<bool()> trayAvailable;
  // The tray application of `qmesh tray` as `version` (empty: the command
  // is not built).
  std::function<Status(int port, const std::string& version)> runTrayApplication;
  // Log set-up: each makes the named log file the process log and returns its path.
  std::function<Result<std::string>()> setupDaemonLog;  // daemon.log
  std::function<Result<std::string>()> setupCLILog;     // cli.log
  // Path of cli.log (its folder created).
  std::function<Result<std::string>()> cliLogPath;
  SupervisorFn newSupervisor;
  AdminClientFn newAdminClient;
  AdminClientFn newAdminSessionClient;
  // Whether standard input is a terminal.
  std::function<bool()> stdinIsTerminal;
  // Writes the prompt to `out` and reads one line from the console without
  // echo (platform::console::ReadPassword); fails when standard input is not
  // a console.
  std::function<Result<std::string>(std::ostream& out, const std::string& prompt)> readPassword;
  // Full path of the running executable.
  std::function<Result<std::string>()> selfExecutable;
  // The effective user id the root checks read (Windows reports -1, so they
  // always pass there).
  std::function<int()> effectiveUserID;
  // Environment look-up of requireRootOrSudoDrop ("" when unset).
  std::function<std::string(const std::string&)> lookupEnv;
  TokenAPI tokens;
  StandaloneHooks standalone;
  // The local API: its bearer token, read once for every client made here,
  // and the bare HTTPS to the service.
  std::shared_ptr<localapi::TokenSource> daemonToken;
  std::function<std::shared_ptr<localapi::RoundTripper>()> daemonTransport;

  // What the maintenance commands seal and open stored secrets with.
  config::Keystore keystore = config::SystemKeystore();

  // The build version (four dot-separated numbers).
  std::string version;
  // Whether the process got a console at start.
  bool consoleAttached = false;
};

// The real system's pieces, without a tray; version and console as at start
// of a program that has not attached one.
Services SystemServices();
// Aborts with the member's name when a required piece is empty.
void RequireComplete(const Services& s);

// The settings where an unusable file counts as none: a file that cannot be
// read or parsed logs "[config] <path>: <error>; using defaults" once per
// process and gives nullopt. The file itself is left as it is.
std::optional<config::Config> settingsOrNone(const Services& s);

// A local API client of `timeout` with the services' token and transport.
localapi::DaemonHTTPClient daemonClient(const Services& s, std::chrono::milliseconds timeout);

}  // namespace qmesh::cmd
