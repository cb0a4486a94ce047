/*
 * Connects to an SSH server with a password over a socket it dials itself, then runs single
 * commands or a shell there through libssh. Connect dials, shakes hands, shows the host key to the
 * caller's hook and logs in; Exec and StartShell then open channels on that one session. Their
 * loops read without blocking and wait in a PacketPump, and as libssh handles packets it calls
 * back into ChannelState, from which the End is built. A ShellSession borrows the session, so it
 * must be destroyed before its Connection is closed.
 */
#include "platform/ssh/ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::platform::ssh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Concurrent first callers wait in call_once until ssh_init has returned.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Go's syscall texts are the C library's with a lower-case first letter.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Time already past gives 0, and so does less than a whole millisecond. The upper clamp, about 12
// days, keeps long timeouts within the int that poll takes.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for a non-blocking connect; 0 when up, else the errno value (ETIMEDOUT
// for the time running out).
int WaitConnected(int fd, Clock::time_point deadline) {
  for (;;) {
    int left = RemainingMs(deadline);
    if (left == 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, left);
    // A signal restarts the wait with the time left worked out anew, so repeated signals cannot
    // extend the deadline.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    // A socket also turns writable when its connect fails; SO_ERROR tells the cases apart, with 0
    // for connected and, say, ECONNREFUSED for a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
  }
}

// ssh_key is itself a pointer type, which is why KeyPtr strips the pointer before handing it to
// unique_ptr.
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

Result<HostKey> PresentedKey(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK || raw == nullptr) {
    return Failf("reading the server's host key: {}", ssh_get_error(s));
  }
  KeyPtr key(raw);
  HostKey out;
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  out.type = type != nullptr ? type : "unknown";
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return Fail("exporting the server's host key failed");
  }
  // The text is copied before libssh's buffer is freed.
  out.base64 = b64;
  ssh_string_free_char(b64);
  return out;
}

// Gives libssh's blocking calls the time left until `deadline`, split into seconds and
// microseconds: 2500 ms becomes 2 and 500000. The setting is a duration, not a point in time, so
// callers renew it before further blocking steps. An expired deadline still sets 1 ms, never zero.
void SetTimeout(ssh_session s, Clock::time_point deadline) {
  long ms = std::max(RemainingMs(deadline), 1);
  long sec = ms / 1000;
  long usec = (ms % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Exit status and signal arrive as channel requests; libssh hands the signal
// only to these callbacks.
struct ChannelState {
  std::optional<int> status;
  std::optional<std::string> signal;
  ssh_channel_callbacks_struct cb{};
};

void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelState*>(user)->status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  // A signal without a name is stored as an empty string, so it still counts as an ending.
  static_cast<ChannelState*>(user)->signal = signal != nullptr ? signal : "";
}

// One open session channel, closed and freed when it goes.
class Channel {
 public:
  Channel(ssh_session s, ssh_channel c) : session_(s), ch_(c) {
    // The callbacks get the address of a member, so a Channel must not move; it is handed around
    // in a unique_ptr.
    state_.cb.userdata = &state_;
    state_.cb.channel_exit_status_function = OnExitStatus;
    state_.cb.channel_exit_signal_function = OnExitSignal;
    // Fills in the structure's size, which libssh checks when the callbacks are registered.
    ssh_callbacks_init(&state_.cb);
    ssh_set_channel_callbacks(ch_, &state_.cb);
  }
  ~Channel() {
    // The callbacks go first, so that closing and freeing the channel cannot call into state that
    // is being destroyed.
    ssh_remove_channel_callbacks(ch_, &state_.cb);
    // A close message is sent just while the link is up and the channel is still open.
    if (ssh_is_connected(session_) != 0 && ssh_channel_is_closed(ch_) == 0) ssh_channel_close(ch_);
    ssh_channel_free(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ssh_channel get() const { return ch_; }

  End Ending() const {
    End e;
    // A signal takes precedence should both have arrived; with neither, `e` keeps its default
    // kind.
    if (state_.signal) {
      e.kind = End::Kind::kSignal;
      e.signal = *state_.signal;
    } else if (state_.status) {
      e.kind = End::Kind::kStatus;
      e.status = *state_.status;
    }
    return e;
  }
  bool Ended() const { return state_.signal.has_value() || state_.status.has_value(); }

 private:
  ssh_session session_;
  ssh_channel ch_;
  ChannelState state_;
};

Result<std::unique_ptr<Channel>> OpenChannel(ssh_session s, Clock::time_point deadline) {
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Failf("{}", ssh_get_error(s));
  // Ownership passes to Channel before the open request, so a failed open frees the channel as
  // well.
  auto out = std::make_unique<Channel>(s, ch);
  SetTimeout(s, deadline);
  if (ssh_channel_open_session(ch) != SSH_OK) return Failf("{}", ssh_get_error(s));
  return out;
}

// Waits for the session's socket and handles what arrives (window changes,
// exit status, end of file, close), which the channel reads stop doing once
// a stream has ended.
class PacketPump {
 public:
  explicit PacketPump(ssh_session s) : s_(s), ev_(ssh_event_new()) {
    // If the event cannot be set up, ev_ stays null and Wait falls back to polling the socket.
    if (ev_ != nullptr && ssh_event_add_session(ev_, s_) != SSH_OK) {
      ssh_event_free(ev_);
      ev_ = nullptr;
    }
  }
  ~PacketPump() {
    if (ev_ == nullptr) return;
    ssh_event_remove_session(ev_, s_);
    ssh_event_free(ev_);
  }
  PacketPump(const PacketPump&) = delete;
  PacketPump& operator=(const PacketPump&) = delete;

  void Wait(int ms) {
    if (ev_ != nullptr) {
      // Handles incoming packets as well as waiting, so the exit callbacks can run inside this
      // call.
      ssh_event_dopoll(ev_, ms);
      return;
    }
    // This only waits; the packets are then left for the caller's next channel read to handle.
    pollfd p{ssh_get_fd(s_), POLLIN, 0};
    ::poll(&p, 1, ms);
  }

 private:
  ssh_session s_;
  ssh_event ev_;
};

Error Dropped(ssh_session s) {
  const char* why = ssh_get_error(s);
  if (why == nullptr || *why == '\0') return Error("connection lost");
  return Errorf("connection lost: {}", why);
}

}  // namespace

std::string HostKey::Fingerprint() const {
  ssh_key raw = nullptr;
  // The key is rebuilt from the stored type and base64 text. A failure in any step yields
  // "SHA256:?" rather than an error, so the result can always be printed.
  if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &raw) != SSH_OK) {
    return "SHA256:?";
  }
  KeyPtr key(raw);
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "SHA256:?";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  // The text is a separate allocation, so the hash can go before the text is used.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return "SHA256:?";
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

std::vector<std::string> AlgorithmsForKeyType(const std::string& type) {
  // One RSA key can sign with three algorithms, so the key type alone does not name the algorithm
  // to negotiate. The SHA-2 ones come first because the order states preference.
  if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {type};
}

// Names come without "SIG", as the SSH protocol sends them. Unknown names give 0.
int SignalNumber(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 15> kNumbers{{
      {"HUP", 1}, {"INT", 2}, {"QUIT", 3}, {"ILL", 4}, {"ABRT", 6}, {"FPE", 8}, {"KILL", 9}, {"USR1", 10},
      {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}, {"", 0}, {"", 0}}};
  for (const auto& [n, v] : kNumbers) {
    // The blank entries merely fill the array up to 15 and are skipped.
    if (!n.empty() && n == name) return v;
  }
  return 0;
}

int End::Code() const {
  switch (kind) {
    case Kind::kStatus: return status;
    // Follows the shell convention: TERM gives 128 + 15 = 143, and a signal with an unknown name
    // gives 128.
    case Kind::kSignal: return 128 + SignalNumber(signal);
    case Kind::kNeither: break;
  }
  return -1;
}

std::string JoinHostPort(const std::string& host, int port) {
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 22 give
  // "[::1]:22".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<int> DialTCP(const std::string& host, int port, milliseconds timeout) {
  const std::string addr = JoinHostPort(host, port);
  // Fixed before the lookup and shared by all addresses, so time spent resolving or on one address
  // is taken from the next.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port_text = std::to_string(port);
  if (port < 0 || port > 65535) return Failf("dial tcp {}: invalid port", addr);
  int gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
  if (gai != 0) return Failf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(gai));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  // Reported if the loop finds no address to try.
  int last_err = EHOSTUNREACH;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that WaitConnected can bound the connect by the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final for
      // this address. A connect that succeeds at once leaves err at 0.
      err = errno == EINPROGRESS ? WaitConnected(fd, deadline) : errno;
    }
    if (err == 0) {
      // The caller gets an ordinary blocking socket, and ownership of it.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      // Small packets such as keystrokes then go out without waiting for earlier data to be
      // acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    last_err = err;
    // The kernel can report ETIMEDOUT for one address while time remains, in which case the next
    // address is still tried.
    if (err == ETIMEDOUT && RemainingMs(deadline) == 0) break;
  }
  // The last address's error decides the message. Timeouts wrap ErrDialTimeout, so callers can
  // tell them from other failures.
  if (last_err == ETIMEDOUT) return Fail(Wrapf(ErrDialTimeout, "dial tcp {}: {}", addr, ErrDialTimeout));
  return Failf("dial tcp {}: connect: {}", addr, ErrnoText(last_err));
}

struct Connection::Impl {
  ssh_session session = nullptr;
  int fd = -1;  // handed to libssh, which leaves closing it to us
  bool connected = false;
  // The order matters: the disconnect message needs the open socket and the session, and the
  // descriptor is closed last because libssh uses it until the session is freed.
  ~Impl() {
    if (session != nullptr) {
      if (connected) ssh_disconnect(session);
      ssh_free(session);
    }
    if (fd >= 0) ::close(fd);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { Close(); }

// A repeated call does nothing. Exec and StartShell check for the null impl_ that this leaves.
void Connection::Close() { impl_.reset(); }

Result<std::unique_ptr<Connection>> Connection::Connect(const ConnectOptions& opts) {
  InitOnce();
  QM_TRY(int fd, DialTCP(opts.host, opts.port, opts.dial_timeout));
  auto impl = std::make_unique<Impl>();
  // From here on Impl's destructor closes the socket, so the early returns below need no cleanup.
  impl->fd = fd;
  // The socket's end wakes libssh's blocking reads; gone before the socket is.
  std::stop_callback interrupt(opts.stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  impl->session = ssh_new();
  if (impl->session == nullptr) return Fail("ssh: cannot create a session");
  ssh_session s = impl->session;
  const bool no = false;
  // Keeps libssh from reading the user's and the system's ssh configuration, which could override
  // the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  socket_t sock = fd;
  // libssh then uses the dialed socket instead of opening its own, so this must precede
  // ssh_connect.
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  ssh_options_set(s, SSH_OPTIONS_USER, opts.user.c_str());
  // Never OpenSSH's files: the caller's hook is the only judge of host keys.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/nonexistent");
  // An empty list leaves libssh's own choice of algorithms. Otherwise the names are joined in
  // order, as in "rsa-sha2-512,ssh-rsa".
  if (!opts.host_key_algorithms.empty()) {
    std::string list;
    for (const auto& a : opts.host_key_algorithms) list += (list.empty() ? "" : ",") + a;
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK) {
      return Failf("ssh: host key algorithms {}: {}", list, ssh_get_error(s));
    }
  }
  // One deadline covers the handshake, the host key check and the login; dialing had its own.
  const auto deadline = Clock::now() + opts.handshake_timeout;
  SetTimeout(s, deadline);
  if (ssh_connect(s) != SSH_OK) return Failf("ssh: handshake failed: {}", ssh_get_error(s));
  // Set after a finished handshake, so that Impl does not send a disconnect on a session that
  // never came up.
  impl->connected = true;
  QM_TRY(HostKey key, PresentedKey(s));
  // This has to stay ahead of the login: a key the hook rejects ends the connection before the
  // password is sent.
  if (opts.check_host_key) QM_CHECK(opts.check_host_key(key));
  // The hook may have taken a while, so the remaining time is worked out again.
  SetTimeout(s, deadline);
  // A null user name makes libssh use SSH_OPTIONS_USER from above.
  int rc = ssh_userauth_password(s, nullptr, opts.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    // SSH_AUTH_ERROR is a failure of the exchange itself. Other results, such as a denied password
    // or a server that wants a further method, share the message below.
    if (rc == SSH_AUTH_ERROR) return Failf("ssh: authentication failed: {}", ssh_get_error(s));
    return Fail("ssh: unable to authenticate, attempted methods [password], no supported methods remain");
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Result<ExecResult> Connection::Exec(const std::string& command, milliseconds timeout) {
  if (!impl_) return Fail("ssh: connection closed");
  ssh_session s = impl_->session;
  // Covers opening the channel, starting the command and its whole run.
  const auto deadline = Clock::now() + timeout;
  QM_TRY(auto ch, OpenChannel(s, deadline));
  SetTimeout(s, deadline);
  if (ssh_channel_request_exec(ch->get(), command.c_str()) != SSH_OK) return Failf("{}", ssh_get_error(s));
  ExecResult out;
  PacketPump pump(s);
  std::array<char, 4096> buf;
  bool eof[2] = {false, false};
  for (;;) {
    bool progressed = false;
    // `is_err` doubles as libssh's stream selector, 0 for standard output and 1 for standard
    // error. Both go into the same string in the order they are read, so their interleaving is
    // approximate.
    for (int is_err = 0; is_err < 2; ++is_err) {
      if (eof[is_err]) continue;
      // Returns 0 when nothing is there yet, which matches no branch and leads to the wait below.
      int n = ssh_channel_read_nonblocking(ch->get(), buf.data(), buf.size(), is_err);
      if (n > 0) {
        out.output.append(buf.data(), static_cast<size_t>(n));
        progressed = true;
      } else if (n == SSH_EOF) {
        eof[is_err] = true;
      } else if (n == SSH_ERROR) {
        return Fail(Dropped(s));
      }
    }
    if (ssh_is_connected(s) == 0) return Fail(Dropped(s));
    // A command that keeps talking is bounded too.
    int left = RemainingMs(deadline);
    if (left == 0) return Failf("command did not finish within {} ms", timeout.count());
    // Reads go on without waiting while data keeps coming, since libssh may hold more than one
    // buffer's worth.
    if (progressed) continue;
    // Exit status may follow the end of output, so both are awaited.
    if (ssh_channel_is_closed(ch->get()) != 0 || (eof[0] && eof[1] && ch->Ended())) break;
    // At most 100 ms, or less near the deadline, so a change that raises no socket event is still
    // noticed.
    pump.Wait(std::min(left, 100));
  }
  out.end = ch->Ending();
  return out;
}

struct ShellSession::Impl {
  // Borrowed from the Connection; ~Channel still asks it whether the link is up.
  ssh_session session;
  std::unique_ptr<Channel> channel;
};

ShellSession::ShellSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShellSession::~ShellSession() = default;

Result<std::unique_ptr<ShellSession>> Connection::StartShell(milliseconds timeout) {
  if (!impl_) return Fail("SSH session failed: ssh: connection closed");
  ssh_session s = impl_->session;
  const auto deadline = Clock::now() + timeout;
  auto opened = OpenChannel(s, deadline);
  // Written out rather than left to QM_TRY, so that the error gets its prefix and still wraps the
  // cause.
  if (!opened) return Fail(Wrapf(opened.error(), "SSH session failed: {}", opened.error()));
  SetTimeout(s, deadline);
  if (ssh_channel_request_shell((*opened)->get()) != SSH_OK) return Failf("shell start failed: {}", ssh_get_error(s));
  return std::unique_ptr<ShellSession>(new ShellSession(std::make_unique<ShellSession::Impl>(ShellSession::Impl{s, std::move(*opened)})));
}

Result<std::optional<End>> ShellSession::Run(std::string_view input, const std::function<Flow(std::string_view)>& on_output,
                                             const std::function<Flow(std::string_view)>& on_error,
                                             std::stop_token stop) {
  // Returns an End once the remote side has finished, an empty optional when the stop token or a
  // handler ended the run, and an error when the connection dropped. There is no deadline: a
  // silent shell is waited for until `stop` is requested.
  ssh_session s = impl_->session;
  Channel* ch = impl_->channel.get();

  // One loop plays the writer, both readers and the waiter: input goes out
  // as the window allows, each stream is read as it arrives, and the session
  // ends once both streams are drained after the remote side finished.
  PacketPump pump(s);
  size_t written = 0;
  bool input_ended = false;
  std::array<char, 4096> buf;
  bool eof[2] = {false, false};
  const std::function<Flow(std::string_view)>* handlers[2] = {&on_output, &on_error};
  for (;;) {
    // Checked once per round; an idle round waits up to 100 ms, which bounds the delay.
    if (stop.stop_requested()) return std::optional<End>();
    bool progressed = false;
    if (written < input.size()) {
      // With a window of 0 the write is skipped and the loop keeps reading. Blocking here could
      // deadlock against a remote side that is itself waiting for its output to be read.
      uint32_t window = ssh_channel_window_size(ch->get());
      if (window > 0) {
        // For 40000 bytes and a window of 32000, full writes send 16384, then the remaining 15616
        // of the window; the last 8000 wait until the window grows.
        size_t n = std::min<size_t>({input.size() - written, window, 16384});
        int rc = ssh_channel_write(ch->get(), input.data() + written, static_cast<uint32_t>(n));
        if (rc < 0) {
          // Counting the input as written leads the next round to the end-of-file branch, while
          // output that is still arriving continues to be read.
          written = input.size();  // write failures end the writer, nothing more
        } else {
          written += static_cast<size_t>(rc);
        }
        progressed = true;
      }
    } else if (!input_ended) {
      // Sent once, in the round after the last write, or in the first round for empty input. It
      // tells the remote side that no more input follows, while output can still come back.
      input_ended = true;
      if (ssh_channel_is_closed(ch->get()) == 0) ssh_channel_send_eof(ch->get());
    }
    for (int is_err = 0; is_err < 2; ++is_err) {
      if (eof[is_err]) continue;
      int n = ssh_channel_read_nonblocking(ch->get(), buf.data(), buf.size(), is_err);
      if (n > 0) {
        progressed = true;
        // The view points into `buf`, which the next read overwrites, so a handler must copy what
        // it wants to keep.
        if ((*handlers[is_err])(std::string_view(buf.data(), static_cast<size_t>(n))) == Flow::kStop) {
          return std::optional<End>();
        }
      } else if (n == SSH_EOF) {
        eof[is_err] = true;
      } else if (n == SSH_ERROR) {
        return Fail(Dropped(s));
      }
    }
    if (ssh_is_connected(s) == 0) return Fail(Dropped(s));
    // A write counts as progress too, so long input goes out without pauses while the window
    // allows it.
    if (progressed) continue;
    // Exit status may follow the end of output, so both are awaited.
    if (ssh_channel_is_closed(ch->get()) != 0 || (eof[0] && eof[1] && ch->Ended())) break;
    pump.Wait(100);
  }
  // A channel closed without a status or signal also ends up here, and the End then says that
  // neither arrived.
  return std::optional<End>(ch->Ending());
}

}  // namespace qmesh::platform::ssh
