/*
 * Runs a helper process that captures the display into a shared memory section and takes input
 * events from a worker process over a pipe. Main blocks the stop signals and calls runHelperLoop,
 * which reads its settings from the environment, creates the section and the pipe, and serves one
 * connection after another. serveConnection checks the worker's hello, then runs the capture while
 * a reader thread feeds its queues. A root context ties this together: a signal, the end of the
 * worker or a change of console session cancels it, and the loop then takes its threads down in a
 * fixed order.
 */
#include "client/internal/screenshare/helper/helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/threads.h"
#include "base/time.h"
#include "client/internal/logging/logging.h"
#include "client/internal/uacdetect/integrity.h"
#include "client/internal/vnc/captureimpl/gdi_capture.h"
#include "platform/process/pidfd.h"
#include "platform/wts/wts.h"

namespace qmesh::screenshare::helper {

namespace ipc = screenshareipc;
namespace wts = platform::wts;
using namespace std::chrono_literals;

Services SystemServices() { return Services{helpercapture::SystemPlatform(), Timings{}}; }

namespace {

void Log(const std::string& line) { base::LogLine(line); }

// Waits, without polling, for SIGINT/SIGTERM, for the end of the worker the
// helper serves (its pidfd), or for Wake.
class StopWatch {
 public:
  // kWoken is the helper's own shutdown through Wake. After kFailed errno still holds the error of
  // poll, which runHelperLoop logs.
  enum Reason { kSignal, kWorkerGone, kWoken, kFailed };

  // `worker` 0: there is no worker to watch.
  static Result<std::unique_ptr<StopWatch>> Open(uint32_t worker) {
    auto w = std::unique_ptr<StopWatch>(new StopWatch());
    sigset_t set;
    sigemptyset(&set);
    // Both signals must be blocked in every thread, or their default action may end the process
    // before signalfd reports them. Main sees to that.
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    w->sig_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (w->sig_ < 0) return Fail(SysError("signalfd", errno));
    w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->wake_ < 0) return Fail(SysError("eventfd", errno));
    if (worker != 0) {
      // A process that is already gone is a result, not an error: it sets gone_ and leaves worker_
      // empty. Once open, the pidfd stays tied to this process, even if its number is given out
      // again.
      auto fd = platform::process::OpenPidfd(static_cast<pid_t>(worker));
      if (!fd && !fd.error().Is(platform::process::ErrNoSuchProcess)) return Fail(fd.error());
      w->gone_ = !fd;
      if (fd) w->worker_ = std::move(*fd);
    }
    return w;
  }
  ~StopWatch() {
    for (int fd : {sig_, wake_})
      if (fd >= 0) ::close(fd);
  }

  bool WorkerGone() const { return gone_; }

  Reason Wait() {
    for (;;) {
      pollfd fds[3] = {{sig_, POLLIN, 0}, {wake_, POLLIN, 0}, {worker_.Get(), POLLIN, 0}};
      // The timeout of -1 waits without end. With no worker to watch, the third entry is left out
      // of the count.
      if (::poll(fds, worker_.Valid() ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return kFailed;
      }
      // Looked at first, so that once the helper is shutting down, a signal or the worker's end
      // arriving at the same time is not reported as the cause.
      if (fds[1].revents != 0) return kWoken;
      if (fds[0].revents != 0) return kSignal;
      if (worker_.Valid() && fds[2].revents != 0) return kWorkerGone;
    }
  }
  // Wait does not read the eventfd, so the count stays in it and a Wake that comes before Wait is
  // not lost.
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  StopWatch() = default;
  // -1 marks a descriptor not opened yet, so the destructor copes with an Open that returned
  // halfway.
  int sig_ = -1, wake_ = -1;
  platform::process::Pidfd worker_;
  bool gone_ = false;
};

}  // namespace

// Turns the first 64 hex digits into 32 key bytes and ignores what follows them. Shorter or
// non-hex text gives no key, which validateHello answers with a key mismatch. The decoded copy is
// wiped before returning.
std::optional<Key> normalizeAuth(std::string_view text) {
  if (text.size() < 64) return std::nullopt;
  auto bytes = base::HexDecode(text.substr(0, 64));
  if (!bytes) return std::nullopt;
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  base::SecureZero(*bytes);
  return key;
}

// Checks the key, then the process ID, then the version, and reports the first that fails, so a
// client without the key is told nothing about the other two. `kernelPID` is what the pipe
// reports, not what the hello claims.
uint32_t validateHello(const std::optional<Key>& key, uint32_t kernelPID, uint32_t expected, uint32_t version,
                       const ipc::Hello& hello) {
  if (!key) return ipc::HelloKeyMismatch;
  // Every byte is looked at, so the time does not tell where they differ.
  uint8_t diff = 0;
  // XOR leaves a bit wherever two bytes differ and OR keeps it: 0x41 against 0x43 gives 0x02, and
  // diff stays nonzero whatever follows.
  for (size_t i = 0; i < key->size(); ++i) diff |= static_cast<uint8_t>((*key)[i] ^ hello.key[i]);
  if (diff != 0) return ipc::HelloKeyMismatch;
  // Without an expected worker nobody is let in: the key alone is no proof
  // of who is dialling.
  if (expected == 0 || kernelPID != expected) return ipc::HelloPIDMismatch;
  if (hello.version != version) return ipc::HelloVersionMismatch;
  return ipc::HelloOK;
}

// Runs on the reader thread until the context is cancelled, the pipe fails or the worker stays
// silent too long; in the last two cases it cancels the context itself, so that the capture ends
// as well. Input and rate changes go into `queues`, and what finds a queue full is dropped.
void runHelperReaderLoop(const base::Context& ctx, const base::CancelFunc& cancel, ipc::PipeConn& conn,
                         helpercapture::Queues& queues, std::chrono::nanoseconds deadline, int strikeLimit,
                         const LogFunc& logf) {
  int strikes = 0;
  while (!ctx.Done()) {
    auto m = ipc::ReadMessageDeadline(conn, deadline);
    if (!m) {
      if (!m.error().Is(ipc::errReadDeadlineExceeded)) {
        cancel();
        return;
      }
      ++strikes;
      // Deadlines are counted in a row: at 30 s each and a limit of 3, the third, after about 90 s
      // of silence, ends the connection. A limit of 0 or less turns this off.
      if (strikeLimit > 0 && strikes >= strikeLimit) {
        if (logf) {
          logf(fmt::format(
              "[helper] pipe-slot watchdog: {} consecutive read deadlines (~{} of silence) — escalating, closing "
              "connection",
              strikes, base::GoDuration(deadline * strikes)));
        }
        cancel();
        return;
      }
      continue;
    }
    // Any message counts as a sign of life, even one of a type the switch ignores.
    strikes = 0;
    switch (m->type) {
      case ipc::MsgSetRate: {
        auto fps = ipc::DecodeSetRate(m->payload);
        if (!fps) {
          if (logf) logf(fmt::format("[helper] bad SetRate: {}", fps.error()));
        } else {
          (void)queues.OfferRate(*fps);  // a full queue drops it silently
        }
        break;
      }
      case ipc::MsgInputMouseMove:
      case ipc::MsgInputMouseButton:
      case ipc::MsgInputKey:
        if (!queues.OfferInput({m->type, std::move(m->payload)}) && logf) {
          logf(fmt::format("[helper] input dispatch channel full, dropping {}", static_cast<int>(m->type)));
        }
        break;
      default: break;
    }
  }
}

// Serves one worker from its hello to the end of the connection. Returns an error when the
// handshake fails, otherwise the result of the capture. The section and the injector belong to the
// caller and outlast the connection.
Status serveConnection(const base::Context& ctx, const std::shared_ptr<ipc::pipeConn>& conn, const std::string& auth,
                       uint32_t expected, ipc::ShmServer& section, helpercapture::Injector& injector,
                       const helpercapture::OpenSeatFn& openSeat, const Timings& timings) {
  // The hello has a deadline of its own: connections are served one at a time, so a silent client
  // would otherwise keep the next one waiting.
  auto first = ipc::ReadMessageDeadline(*conn, timings.hello);
  if (!first) return Fail(Wrapf(first.error(), "read hello: {}", first.error()));
  if (first->type != ipc::MsgHello) {
    const std::string text = fmt::format("expected MsgHello, got {}", static_cast<int>(first->type));
    // The worker may be gone; the error is returned.
    (void)conn->WriteMessage(ipc::MsgError, ipc::EncodeError(ipc::ErrCodeExpectedHello, text));
    return Fail(text);
  }
  auto hello = ipc::DecodeHello(first->payload);
  if (!hello) return Fail(Wrapf(hello.error(), "decode hello: {}", hello.error()));
  auto refuse = [&](uint32_t status) {
    // The worker may be gone; refused anyway.
    (void)conn->WriteMessage(ipc::MsgHelloAck, ipc::EncodeHelloAck(status, 0, 0, 0, ""));
  };
  auto pid = conn->ClientPID();
  // Without a process ID from the pipe there is nothing to compare with `expected`, so the worker
  // is refused rather than let in on its key.
  if (!pid) {
    Log(fmt::format("[helper] hello: GetNamedPipeClientProcessId error: {} — failing closed (PID check is mandatory)",
                    pid.error()));
    refuse(ipc::HelloPIDUnknown);
    return Fail(Wrapf(pid.error(), "GetNamedPipeClientProcessId failed: {}", pid.error()));
  }
  // A differing claim is logged and decides nothing; validateHello gets the ID from the pipe.
  if (hello->pid != *pid) {
    Log(fmt::format("[helper] hello: self-attested ClientPID={} disagrees with kernel-reported {} (diagnostic only — "
                    "supervisor-injected expectedWorkerPID={} gates auth)",
                    hello->pid, *pid, expected));
  }
  const uint32_t status = validateHello(normalizeAuth(auth), *pid, expected, ipc::ProtocolVersion, *hello);
  if (status != ipc::HelloOK) {
    if (status == ipc::HelloKeyMismatch) Log(fmt::format("[helper] hello: auth token mismatch (kernel PID={})", *pid));
    if (status == ipc::HelloPIDMismatch) {
      Log(fmt::format("[helper] hello: PID mismatch — kernel says {}, supervisor expected {}", *pid, expected));
    }
    if (status == ipc::HelloVersionMismatch) {
      Log(fmt::format("[helper] hello: protocol version mismatch (worker={} helper={})", hello->version,
                      ipc::ProtocolVersion));
    }
    refuse(status);
    return Failf("hello rejected: status={}", status);
  }
  const ipc::ShmHeader h = section.Header();
  if (auto st = conn->WriteMessage(ipc::MsgHelloAck, ipc::EncodeHelloAck(0, h.Width, h.Height, h.Stride,
                                                                         ipc::EnvHelperShm.Get()));
      !st) {
    return Fail(Wrapf(st.error(), "write hello-ack: {}", st.error()));
  }
  Log(fmt::format("[helper] hello-ack sent: client PID={}, dims={}x{}", *pid, h.Width, h.Height));

  // The rate of 30 is offered before the reader starts, so it comes ahead of any rate the worker
  // sends.
  helpercapture::Queues queues(64, 4);
  (void)queues.OfferRate(30);  // a fresh queue takes any rate
  // A child of `ctx`: cancelling it ends this connection and leaves the helper's root context
  // running, while cancelling `ctx` ends both.
  auto [cctx, cancel] = base::WithCancel(ctx);
  const LogFunc logf = [](std::string_view l) { base::LogLine(l); };
  std::jthread reader([&, c = cctx, cn = cancel] {
    runHelperReaderLoop(c, cn, *conn, queues, timings.read, timings.strikes, logf);
  });
  auto result = helpercapture::Run(cctx, section, *conn, logf, queues, injector, openSeat);
  // The capture may have ended by itself, so the reader has to be told. It uses `queues` and
  // `logf` from this frame and must be joined before the function returns.
  cancel();
  // The reader may sit in a read of up to 30 s: closing wakes it.
  (void)conn->Close();  // only to wake the reader
  reader.join();
  return result;
}

// Compares the active session once per `poll` and stops at the first difference. Cancelling the
// root context here makes runHelperLoop wind down and the process end.
void watchConsoleSessionStillCurrent(const base::Context& ctx, uint32_t session, const base::CancelFunc& cancel,
                                     std::chrono::nanoseconds poll) {
  while (!ctx.WaitFor(poll)) {
    const uint32_t now = wts::WTSGetActiveConsoleSessionId();
    if (now != session) {
      Log(fmt::format("[helper] console session changed: was {}, now {} — exiting so supervisor respawns helper into "
                      "the new console session",
                      session, now));
      cancel();
      return;
    }
  }
}

// A failure is not fatal to the helper: runHelperLoop goes on with an empty SID.
Result<std::string> resolveSessionUserSID(uint32_t session) {
  auto token = wts::WTSQueryUserToken(session);
  if (!token) return Fail(Wrapf(token.error(), "WTSQueryUserToken({}): {}", session, token.error()));
  return wts::TokenUserSid(*token);
}

Result<uint32_t> getCurrentSessionID() {
  auto s = wts::ProcessIdToSessionId(static_cast<uint32_t>(::getpid()));
  if (!s) return Fail(Wrapf(s.error(), "ProcessIdToSessionId: {}", s.error()));
  return *s;
}

namespace {
// Describes this process by its effective IDs, for the two queries below.
wts::Token OwnToken() { return wts::Token{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()), 0}; }
}  // namespace

Result<std::string> getCurrentUserSID() { return wts::TokenUserSid(OwnToken()); }

Result<std::string> getCurrentIntegrity() {
  return uacdetect::IntegrityLevel{wts::TokenIntegrityLevel(OwnToken())}.String();
}

namespace {
// The size of what the helper captures: its X display's; on a seat whose
// user desktop is a compositor's (no X display), that of the seat's own
// display, the only one the helper reads there.
Result<std::pair<int, int>> displaySize(const helpercapture::OpenSeatFn& openSeat) {
  auto probe = vnc::captureimpl::GDIBGRACapture::New();
  if (probe) {
    const vnc::Rect b = (*probe)->Bounds();
    (*probe)->Close();
    return std::pair<int, int>{b.W(), b.H()};
  }
  // The seat is opened when there is no X display to ask. If that fails too, the message carries
  // both errors, and the X display's is the one wrapped.
  auto dev = openSeat();
  if (!dev) return Fail(Wrapf(probe.error(), "{} (the seat's display: {})", probe.error(), dev.error()));
  platform::capture::KmsReader reader(std::move(*dev));
  auto size = reader.Size();
  if (!size) return Fail(Wrapf(probe.error(), "{} (the seat's display: {})", probe.error(), size.error()));
  Log(fmt::format("[helper] no X display ({}): the seat's display is {}x{}", probe.error(), size->first,
                  size->second));
  return *size;
}
}  // namespace

// Returns an error when a setup step fails and Ok for an orderly end, be it by signal, ended
// worker or changed session. Errors of a single connection are logged and do not end the loop.
Status runHelperLoop(const Services& services) {
  const std::string pipeName = ipc::EnvHelperPipe.Get(), shmName = ipc::EnvHelperShm.Get(),
                    auth = ipc::EnvHelperAuth.Get();
  if (pipeName.empty() || shmName.empty() || auth.empty()) {
    return Failf("missing required env: {} set?{} {} set?{} {} set?{}", ipc::EnvHelperPipe.String(), !pipeName.empty(),
                 ipc::EnvHelperShm.String(), !shmName.empty(), ipc::EnvHelperAuth.String(), !auth.empty());
  }
  uint32_t expected = 0;
  const std::string pidText = ipc::EnvHelperExpectedWorkerPID.Get();
  if (pidText.empty()) {
    Log(fmt::format("[helper] WARN: {} not set — refusing every worker (PID check is mandatory)",
                    ipc::EnvHelperExpectedWorkerPID.String()));
  } else {
    const auto [end, ec] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), expected);
    // The number must fill the whole text: for "123x" from_chars stores 123 and stops at the x, so
    // expected is put back to 0, which refuses every worker.
    if (ec != std::errc() || end != pidText.data() + pidText.size()) {
      expected = 0;
      Log(fmt::format("[helper] WARN: {}={} could not be parsed as uint32: {} — refusing every worker (PID check is "
                      "mandatory)",
                      ipc::EnvHelperExpectedWorkerPID.String(), base::GoQuote(pidText),
                      ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    } else if (expected == 0) {
      Log(fmt::format("[helper] WARN: {}=0 — refusing every worker (PID check is mandatory)",
                      ipc::EnvHelperExpectedWorkerPID.String()));
    }
  }
  // The auth text is a secret, so its length is logged and not its content.
  Log(fmt::format("[helper] runHelperLoop: pipe={} shm={} authLen={} expectedWorkerPID={}", pipeName, shmName,
                  auth.size(), expected));
  auto session = getCurrentSessionID();
  if (!session) return Fail(Wrapf(session.error(), "get current session id: {}", session.error()));

  std::string userSID;
  if (auto sid = resolveSessionUserSID(*session)) {
    userSID = *sid;
    Log(fmt::format("[helper] resolved user SID for console session {}: {}", *session, userSID));
  } else {
    Log(fmt::format("[helper] no user logged in to console session {} ({}) — proceeding with SY+BA-only SDDL (worker "
                    "dial will fail until a user signs in; lock-screen / Winlogon capture is the intended use case "
                    "here)",
                    *session, sid.error()));
  }

  // Opened first: a helper whose worker has already gone makes nothing.
  auto stopper = StopWatch::Open(expected);
  if (!stopper) return Fail(Wrapf(stopper.error(), "watch for stop: {}", stopper.error()));
  if ((*stopper)->WorkerGone()) {
    Log(fmt::format("[helper] expected worker pid={} has ended — exiting, nothing left to serve", expected));
    return Ok();
  }

  auto size = displaySize(services.platform.openSeatDevice);
  if (!size) return Fail(Wrapf(size.error(), "init capture probe: {}", size.error()));
  // Four bytes per pixel: a width of 1920 gives a stride of 7680.
  const uint32_t width = static_cast<uint32_t>(size->first), height = static_cast<uint32_t>(size->second),
                 stride = 4 * width;
  Log(fmt::format("[helper] display: {}x{} stride={}", width, height, stride));

  auto section = ipc::NewShmServer(shmName, userSID, width, height, stride);
  if (!section) return Fail(Wrapf(section.error(), "create shm server: {}", section.error()));
  Log(fmt::format("[helper] shm section created: {} ({}x{})", shmName, width, height));
  auto server = ipc::NewPipeServer(pipeName, userSID, *session);
  Log(fmt::format("[helper] pipe server created: {}", pipeName));

  auto [root, cancel] = base::WithCancel(base::Context::Background());
  // Stop signals and the end of the worker arrive on a task of their own
  // (the signals are blocked everywhere else).
  std::jthread signals([&w = **stopper, c = cancel, expected] {
    switch (w.Wait()) {
      case StopWatch::kSignal: Log("[helper] caught shutdown signal, cancelling helper loop"); break;
      case StopWatch::kWorkerGone:
        Log(fmt::format("[helper] expected worker pid={} has ended — exiting, nothing left to serve", expected));
        break;
      // runHelperLoop has already cancelled and is about to join this thread.
      case StopWatch::kWoken: return;
      case StopWatch::kFailed:
        // Nothing could end the helper any more: it ends now.
        Log(fmt::format("[helper] waiting for a stop failed: {} — exiting", ErrnoError(errno)));
        break;
    }
    c();
  });
  std::jthread watcher([&, r = root, c = cancel] {
    watchConsoleSessionStillCurrent(r, *session, c, services.timings.sessionPoll);
  });
  // Outlives each connection: held keys are remembered across them.
  helpercapture::Injector injector(services.platform.sendInput);

  for (;;) {
    if (root.Done()) break;
    Log(fmt::format("[helper] waiting for worker connection on {}", pipeName));
    // One connection at a time: the next worker is accepted after serveConnection has returned.
    auto conn = server->Accept(root);
    if (!conn) {
      if (root.Done()) {
        Log("[helper] accept aborted by ctx cancel");
        break;
      }
      Log(fmt::format("[helper] accept error (will retry): {}", conn.error()));
      // The pause keeps a lasting accept error from turning this into a busy loop.
      root.WaitFor(500ms);
      continue;
    }
    if (auto st = serveConnection(root, *conn, auth, expected, **section, injector,
                                  services.platform.openSeatDevice, services.timings);
        !st) {
      Log(fmt::format("[helper] serveConnection error: {}", st.error()));
    }
    (void)(*conn)->Close();  // the connection is over either way
    Log("[helper] worker disconnected, ready for next spawn");
  }
  // Cancelling ends the watcher, but the signal thread sits in poll and does not see the context,
  // so it needs Wake. Both threads are joined before the pipe and the section are closed and
  // before `stopper`, which the signal thread uses, goes away.
  cancel();
  watcher.join();
  (*stopper)->Wake();
  signals.join();
  (void)server->Close();  // ending anyway
  (*section)->Close();
  return Ok();
}

// Returns the exit code: 0 for an orderly end, 3 when runHelperLoop fails.
int Main(const std::string& version, const Services& services) {
  // Before any task starts, so that only the signal task takes them.
  sigset_t set;
  // A new thread inherits the signal mask of the one that starts it; one started before this point
  // could still take SIGTERM and end the process without the orderly shutdown.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // A failure of any of these four is logged and the start goes on; a missing session ID ends the
  // run later, in runHelperLoop, which asks for it again.
  auto logPath = logging::SetupScreenshareHelper();
  auto session = getCurrentSessionID();
  auto user = getCurrentUserSID();
  auto integrity = getCurrentIntegrity();
  Log(fmt::format("[helper] started session={} user={} integrity={} pid={} ppid={} version={} authTokenLen={} log={}",
                  session.value_or(0), user.value_or(""), integrity.value_or(""), ::getpid(), ::getppid(), version,
                  ipc::EnvWorkerAuthToken.Get().size(), logPath.value_or("")));
  if (!logPath) Log(fmt::format("[helper] file logging setup error: {}", logPath.error()));
  if (!session) Log(fmt::format("[helper] could not resolve session id: {}", session.error()));
  if (!user) Log(fmt::format("[helper] could not resolve user SID: {}", user.error()));
  if (!integrity) Log(fmt::format("[helper] could not resolve integrity level: {}", integrity.error()));
  int code = 0;
  if (auto st = runHelperLoop(services); !st) {
    Log(fmt::format("[helper] runHelperLoop exited with error: {}", st.error()));
    code = 3;
  } else {
    Log("[helper] runHelperLoop exited cleanly");
  }
  logging::Stop();
  base::ReportThreadsAtExit(std::cerr);
  return code;
}

}  // namespace qmesh::screenshare::helper
