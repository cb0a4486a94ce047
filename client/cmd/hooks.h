// What the command line calls of the rest of the system, as replaceable
// function values: settings, log files, the background service, the
// screen-share supervisor, the tray, the control-plane admin client and the
// own executable's path. Tests swap them with base::ScopedOverride.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/internal/config/config.h"

namespace qmesh::workerauth {
class TokenSlot;
}

namespace qmesh::cmd {

// Loads config.yaml (config::Load).
extern std::function<Result<config::Config>()> loadSettings;
// The settings where an unusable file counts as none: a file that cannot be
// read or parsed logs "[config] <path>: <error>; using defaults" once per
// process and gives nullopt. The file itself is left as it is.
std::optional<config::Config> settingsOrNone();

// The background service: runs until the context ends (headless) or the tray
// quits. Its worker routes check `worker_token`, the slot the service run's
// supervisor sets (null when no supervisor runs beside it).
using DaemonRunFn =
    std::function<Status(const base::Context& ctx, int port, const std::string& server_url, bool headless,
                         const std::string& version, std::shared_ptr<workerauth::TokenSlot> worker_token)>;
extern DaemonRunFn runDaemon;

// Whether the service's in-process tray is part of this build.
extern std::function<bool()> trayAvailable;
// The tray application of `qmesh tray` (unset: the command is not built).
extern std::function<Status(int port)> runTrayApplication;

// Log set-up: each makes the named log file the process log and returns its path.
extern std::function<Result<std::string>()> setupDaemonLog;  // daemon.log
extern std::function<Result<std::string>()> setupCLILog;     // cli.log
// Path of cli.log (its folder created).
extern std::function<Result<std::string>()> cliLogPath;

// The screen-share session supervisor of one service run.
class Supervisor {
 public:
  virtual ~Supervisor() = default;
  // Keeps the worker running until the context ends.
  virtual Status Run(const base::Context& ctx) = 0;
  // Handles a session-change notification before it returns.
  virtual void HandleSessionChange(uint32_t event_type, uint32_t session_id) = 0;
};
// It sets `worker_token` for every worker it starts.
extern std::function<std::shared_ptr<Supervisor>(int port, std::shared_ptr<workerauth::TokenSlot> worker_token)>
    newSupervisor;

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
// New (URL, API key) and NewWithSession (URL, session) of the admin client.
extern std::function<std::shared_ptr<AdminClient>(const std::string& url, const std::string& api_key)> newAdminClient;
extern std::function<std::shared_ptr<AdminClient>(const std::string& url, const std::string& session)>
    newAdminSessionClient;
// The real admin clients those make by default (with "" here: the system's
// store), trusting `ca_file` alone otherwise.
std::shared_ptr<AdminClient> NewAPIClient(const std::string& url, const std::string& api_key,
                                          const std::string& ca_file);
std::shared_ptr<AdminClient> NewAPISessionClient(const std::string& url, const std::string& session,
                                                 const std::string& ca_file);

// Whether standard input is a terminal.
extern std::function<bool()> stdinIsTerminal;
// Writes the prompt to `out` and reads one line from the console without
// echo (platform::console::ReadPassword); fails when standard input is not a
// console.
extern std::function<Result<std::string>(std::ostream& out, const std::string& prompt)> readPassword;

// Full path of the running executable.
extern std::function<Result<std::string>()> selfExecutable;

}  // namespace qmesh::cmd
