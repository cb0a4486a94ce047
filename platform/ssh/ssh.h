// SSH client for routers: password login over a TCP connection opened here,
// a host-key hook that runs before the password is sent, commands with their
// output and error combined, and a shell without a pseudo-terminal.
//
// A Connection and its sessions are used from one thread. Nothing is read
// from SSH configuration files or OpenSSH's known-hosts files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmesh::platform::ssh {

// A server's host key as presented during the key exchange.
struct HostKey {
  std::string type;    // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::string base64;  // the public key blob in Base64, as known_hosts holds it
  // "SHA256:" and the unpadded Base64 of the blob's SHA-256.
  std::string Fingerprint() const;
};

// The host-key algorithms that let a server present a key of `type`.
std::vector<std::string> AlgorithmsForKeyType(const std::string& type);

// Raised (wrapped) when the TCP connection is not up within its time.
inline const Error ErrDialTimeout("i/o timeout");

struct ConnectOptions {
  std::string host;  // address or name, never parsed for "user@"
  int port = 22;
  std::string user;
  std::string password;
  std::chrono::milliseconds dial_timeout{10000};
  // Bounds the key exchange and the authentication together.
  std::chrono::milliseconds handshake_timeout{20000};
  // When not empty, only these host-key algorithms are offered.
  std::vector<std::string> host_key_algorithms;
  // Decides on the presented key before any credential is sent; an error
  // ends the attempt with that error.
  std::function<Status(const HostKey&)> check_host_key;
  // Once requested, a key exchange or login under way fails at once.
  std::stop_token stop;
};

// How a remote command or shell ended.
struct End {
  enum class Kind { kStatus, kSignal, kNeither };
  Kind kind = Kind::kNeither;
  int status = 0;      // kStatus: the exit status
  std::string signal;  // kSignal: the name without "SIG" ("TERM")
  // kStatus: the status; kSignal: 128 plus the signal's number (128 alone
  // for a name without a number); kNeither: -1.
  int Code() const;
};

// The number of a signal name as sent in exit-signal ("TERM" -> 15), 0 when
// the name has none.
int SignalNumber(std::string_view name);

struct ExecResult {
  std::string output;  // standard output and error in arrival order
  End end;
};

// What the shell's stream handlers say after each chunk.
enum class Flow { kContinue, kStop };

// A login shell on its own session, closed when it goes.
class ShellSession {
 public:
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Writes `input` to the shell and then ends its input, and hands every read
  // of standard output (at most 4096 bytes) to `on_output` and of standard
  // error to `on_error` as it arrives. Returns once the session has ended and
  // both streams are drained; nullopt as soon as a handler asks to stop or
  // `stop` is requested (seen within a tenth of a second). A dropped
  // connection is an error.
  Result<std::optional<End>> Run(std::string_view input, const std::function<Flow(std::string_view)>& on_output,
                                 const std::function<Flow(std::string_view)>& on_error, std::stop_token stop = {});

 private:
  friend class Connection;
  struct Impl;
  explicit ShellSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one command in a new session; ends within `timeout` (an error then).
  // A dropped connection is an error too.
  Result<ExecResult> Exec(const std::string& command, std::chrono::milliseconds timeout);

  // Starts the login shell in a new session without a pseudo-terminal; the
  // failures read "SSH session failed: ..." and "shell start failed: ...".
  // Opening and starting are bounded by `timeout`. The shell must go before
  // its connection.
  Result<std::unique_ptr<ShellSession>> StartShell(std::chrono::milliseconds timeout);

  // Disconnects; idempotent (the destructor calls it).
  void Close();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The TCP connection of Connect on its own: every address of `host` in turn
// within `timeout` altogether; errors worded "dial tcp host:port: cause".
Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace qmesh::platform::ssh
