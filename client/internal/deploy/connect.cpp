/*
 * Opens the SSH connection to a router in at most three attempts. Each attempt reads the key on
 * record for the address, dials, and lets the known-hosts file accept or refuse the key the router
 * presents. A stop request ends the loop before the next attempt, and the caller gets the last
 * attempt's error.
 */
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "client/internal/deploy/deploy.h"

namespace qmesh::deploy {

namespace ssh = platform::ssh;

void SleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

namespace {

constexpr int kAttempts = 3;

Result<std::unique_ptr<ssh::Connection>> Attempt(const SSHParams& p, std::stop_token stop, const Services& machine) {
  auto path = p.KnownHosts.empty() ? machine.knownHostsPath() : Result<std::string>(p.KnownHosts);
  if (!path) return Fail(path.error());
  KnownHostKeys keys(*path);
  ssh::ConnectOptions o;
  o.host = p.Host;
  o.port = p.Port;
  o.user = p.User;
  o.password = p.Password;
  o.dial_timeout = machine.timing.dial;
  o.handshake_timeout = machine.timing.handshake;
  o.stop = stop;
  // With a key on record only its algorithms are asked for, so a router that
  // holds several keys shows the one we know.
  QM_TRY(auto recorded, keys.Lookup(p.Host, p.Port));
  if (recorded) o.host_key_algorithms = ssh::AlgorithmsForKeyType(recorded->type);
  // Captures by reference, so the callback is good only while this function's frame lives.
  o.check_host_key = [&](const ssh::HostKey& k) { return keys.Check(p.Host, p.Port, k); };
  return ssh::Connection::Connect(o);
}

}  // namespace

Result<std::unique_ptr<ssh::Connection>> Connect(const SSHParams& p,
                                                 const std::function<void(const std::string&)>& report,
                                                 std::stop_token stop, const Services& machine) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Before the first attempt there is no earlier failure, so the cause is ErrCanceled; later it
    // is the failure that came before the stop.
    if (stop.stop_requested()) {
      const Error cause = last ? *last : Error(base::ErrCanceled);
      return Fail(Wrapf(cause, "SSH connection failed: {}", cause));
    }
    auto conn = Attempt(p, stop, machine);
    if (conn) return conn;
    last = conn.error();
    // The third failure is neither reported nor waited on; it goes straight to the final error.
    if (attempt < kAttempts && !stop.stop_requested()) {
      report(fmt::format("Connection attempt {} failed, retrying...", attempt));
      machine.sleepFor(machine.timing.retry_wait);
    }
  }
  return Fail(Wrapf(*last, "SSH connection failed: {}", *last));
}

}  // namespace qmesh::deploy
