/*
 * Runs one screen-sharing server behind a start, stop and status interface. Start makes the
 * capture and waits for its picture, makes the input, then runs the server's Listen on a thread
 * and reports success only once an address is bound. Stop closes the server, waits for that thread
 * to finish and clears the state. The host's fields are guarded by mu_, and the thread's outcome
 * by the Listener's own mutex. Where both are needed mu_ is taken first; the thread takes only the
 * second, so it can be joined while mu_ is held.
 */
#include "client/internal/vnc/host/host.h"

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "client/internal/config/config.h"
#include "client/internal/vnc/capture_choice.h"
#include "client/internal/vnc/input.h"

namespace qmesh::vnc {

// The listener task of one start and its end.
struct ScreenShareHost::Listener {
  // Must be joined before the Listener is destroyed, because destroying a joinable std::thread
  // terminates the process.
  std::thread task;
  std::mutex mu;
  std::condition_variable cv;
  // Set last, under the same lock as failed and err, so whoever sees it true also sees the final
  // outcome.
  bool ended = false;
  bool failed = false;
  std::optional<Error> err;

  void WaitEnded() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended; });
  }
};

ScreenShareHost::ScreenShareHost(std::string prefix, HostOptions options)
    : logPrefix_(std::move(prefix)),
      captureFactory_(options.capture ? std::move(options.capture) : CaptureFactory([] { return NewDefaultCapture(); })),
      inputFactory_(options.input ? std::move(options.input) : InputFactory([] { return NewInput(); })),
      services_(std::move(options.services)),
      captureWait_(options.captureWait),
      captureWaitStep_(options.captureWaitStep) {}

namespace {

// Waits for the capture's first picture (a size), up to `wait`; why there is
// none when it does not come.
qmesh::Status AwaitPicture(Capture& cap, std::chrono::milliseconds wait, std::chrono::milliseconds step,
                           const std::string& prefix) {
  if (!cap.Bounds().Empty()) return Ok();
  base::Logf("[{}] capture has no picture yet: waiting up to {} ms for it", prefix, wait.count());
  const auto start = std::chrono::steady_clock::now();
  for (int looks = 1;; ++looks) {
    // The time is checked before each sleep, so the last look can come up to about one step after
    // the limit. With 15000 ms and 250 ms there are at most 60 looks; a wait of zero fails right
    // after the first check above.
    if (std::chrono::steady_clock::now() - start >= wait) break;
    std::this_thread::sleep_for(step);
    if (const Rect b = cap.Bounds(); !b.Empty()) {
      base::Logf("[{}] capture has its picture ({}x{}) after {} ms", prefix, b.W(), b.H(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count());
      return Ok();
    }
  }
  std::string why;
  // Telling the reason is optional for a capture; one that does not, or gives an empty text, is
  // reported by its size instead.
  if (auto* p = dynamic_cast<PendingCapture*>(&cap)) why = p->WhyNoPicture();
  if (why.empty()) why = fmt::format("its size is still {}", FormatRect(cap.Bounds()));
  // Wrapping keeps ErrCaptureNotUp recognisable to callers while the message carries the time
  // waited and the reason.
  return Fail(Error::Wrapping(ErrCaptureNotUp, fmt::format("{} after {} ms: {}", ErrCaptureNotUp.message(),
                                                           wait.count(), why)));
}

}  // namespace

std::unique_ptr<ScreenShareHost> NewScreenShareHostWithPrefix(std::string prefix, HostOptions options) {
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<ScreenShareHost>(new ScreenShareHost(std::move(prefix), std::move(options)));
}

ScreenShareHost::~ScreenShareHost() { (void)Stop(); }  // a destructor has no one to tell

std::string ListenAddress(const std::string& bindIP, int port) {
  // A bare IPv6 address needs brackets to keep its colons apart from the port's; one that already
  // starts with a bracket is left as it is.
  if (bindIP.find(':') != std::string::npos && !bindIP.starts_with('[')) return fmt::format("[{}]:{}", bindIP, port);
  return fmt::format("{}:{}", bindIP, port);
}

qmesh::Status ScreenShareHost::Start(const std::string& bindIP, int port, const std::string& password) {
  // Held for the whole start, including the waits for the picture and the bind, so Stop, Status
  // and SetPassword block until it returns.
  std::lock_guard lk(mu_);
  base::Logf("[{}] Enable called bindIP={} port={} pwLen={} hash={}", logPrefix_, bindIP, port, password.size(),
             config::ScreenSharePasswordHashPrefix(password));
  if (enabled_ && stopped_) {
    // A listener that ended with an error serves nothing: clear it away.
    bool dead;
    {
      std::lock_guard g(stopped_->mu);
      dead = stopped_->failed;
    }
    if (dead) {
      (void)server_->Close();  // its serving already ended in failure
      if (stopped_->task.joinable()) stopped_->task.join();
      server_.reset();
      stopped_.reset();
      enabled_ = false;
      bindIP_.clear();
      port_ = 0;
      password_.clear();
    }
  }
  if (enabled_) {
    base::Logf("[{}] Enable: already enabled, returning error", logPrefix_);
    return Fail("screen sharing is already enabled");
  }
  if (bindIP.empty()) {
    base::Logf("[{}] Enable: bindIP empty, returning error", logPrefix_);
    return Fail("bindIP must be non-empty");
  }
  auto cap = captureFactory_();
  if (!cap) {
    base::Logf("[{}] capture init failed: {}", logPrefix_, cap.error());
    return Fail(Wrapf(cap.error(), "screen capture unavailable: {}", cap.error()));
  }
  base::Logf("[{}] capture init OK", logPrefix_);
  // No listener on a capture without a picture: its viewers would be closed.
  if (auto st = AwaitPicture(**cap, captureWait_, captureWaitStep_, logPrefix_); !st) {
    base::Logf("[{}] capture not up: {}", logPrefix_, st.error());
    // No server has taken this capture over yet, so a capture that can be closed is closed here.
    if (auto* c = dynamic_cast<ClosableCapture*>(cap->get())) c->Close();
    return Fail(Wrapf(st.error(), "screen capture unavailable: {}", st.error()));
  }
  std::shared_ptr<Input> input;
  // Both an error and a null input lead to the no-op input: a missing input does not fail the
  // start, a missing capture does.
  if (auto in = inputFactory_(); in && *in) {
    input = *in;
  } else {
    base::Logf("[{}] input injection unavailable ({}); running in view-only mode", logPrefix_,
               in ? std::string("no input target") : in.error().message());
    input = std::make_shared<NoopInput>();
  }
  auto srv = std::make_shared<Server>(*cap, input, services_);
  srv->Logger = [](std::string_view l) { base::LogLinePrefixed("[screenshare] ", l); };
  srv->Name = "Quillmesh Screen Share";
  // Set before the thread below starts listening, so no viewer is accepted ahead of the password.
  srv->SetPassword(password);
  if (!password.empty()) {
    base::LogLine("[vnc] auth: password configured (vncauth required)");
  } else {
    base::LogLine("[vnc] auth: NO PASSWORD — accepting unauthenticated connections");
  }
  // Replaced before the address is built, so port_ and Status report 5900 rather than the value
  // passed in.
  if (port < 1) port = 5900;
  const std::string addr = ListenAddress(bindIP, port);

  auto l = std::make_shared<Listener>();
  // The thread holds its own references to the server and the Listener and does not touch the
  // host, so it needs neither mu_ nor the host's fields.
  l->task = std::thread([srv, l, addr, prefix = logPrefix_] {
    qmesh::Status st = srv->Listen(addr);
    if (!st) {
      base::Logf("[{}] listen failed: {}", prefix, st.error());
    } else {
      base::Logf("[{}] listener task ended cleanly", prefix);
    }
    std::lock_guard g(l->mu);
    if (!st) {
      l->failed = true;
      l->err = st.error();
    }
    l->ended = true;
    l->cv.notify_all();
  });
  // Wait for the bind (the server's own retry bounds it to about 5 s), so a
  // listener that does not exist is never reported.
  {
    std::unique_lock g(l->mu);
    // The loop ends on a bound address, on the end of the task, or after 1500 waits of 5 ms, about
    // 7.5 s, which leaves room beyond the server's own retry. The wait releases the Listener's
    // mutex, so the task can record its end meanwhile.
    for (int i = 0; i < 1500 && !l->ended && srv->BoundAddress().empty(); i++) {
      l->cv.wait_for(g, std::chrono::milliseconds(5));
    }
  }
  if (srv->BoundAddress().empty()) {
    (void)srv->Close();  // the bind failure is what is reported
    l->WaitEnded();
    l->task.join();
    std::optional<Error> err;
    {
      std::lock_guard g(l->mu);
      err = l->err;
    }
    if (err) return Fail(*err);  // already "vnc: listen %s: %w"
    // Reached when Listen ended without an error or had to be closed after the wait ran out, so
    // there is no error to pass on.
    return Failf("vnc: listen {}: listener did not bind", addr);
  }
  // The fields are filled in only now, so each failing return above leaves the host disabled.
  server_ = srv;
  bindIP_ = bindIP;
  port_ = port;
  password_ = password;
  enabled_ = true;
  stopped_ = l;
  base::Logf("[{}] listening on {}:{}", logPrefix_, bindIP, port);
  base::Logf("[screenshare] VNC server listening on {}", addr);
  return Ok();
}

qmesh::Status ScreenShareHost::Stop() {
  base::Logf("[{}] Disable called", logPrefix_);
  std::shared_ptr<Server> srv;
  std::shared_ptr<Listener> l;
  std::string ip;
  int port = 0;
  {
    std::lock_guard lk(mu_);
    if (!enabled_) {
      base::Logf("[{}] Disable: not enabled, no-op", logPrefix_);
      return Ok();
    }
    srv = server_;
    l = stopped_;
    ip = bindIP_;
    port = port_;
  }
  (void)srv->Close();  // stopping goes on whatever the close says
  // Waited for without mu_, so Status and SetPassword still answer while the server winds down. A
  // Start in this time still finds the host enabled.
  l->WaitEnded();
  {
    std::lock_guard lk(mu_);
    // Only the Stop that finds the task still here joins it.
    if (stopped_ == l) {
      if (l->task.joinable()) l->task.join();
      server_.reset();
      enabled_ = false;
      bindIP_.clear();
      port_ = 0;
      password_.clear();
      stopped_.reset();
    }
  }
  base::Logf("[{}] Disable result: stopped (was {}:{})", logPrefix_, ip, port);
  base::Logf("[screenshare] disabled (was {}:{})", ip, port);
  return Ok();
}

screenshareapi::ScreenShareStatus ScreenShareHost::statusLocked() {
  screenshareapi::ScreenShareStatus s;
  if (enabled_ && stopped_) {
    std::lock_guard g(stopped_->mu);
    // Returns the default status, so a failed listener's old address and password are not
    // reported, even though the fields stay until the next Start or Stop.
    if (stopped_->failed) return s;  // the listener is gone: nothing is served
  }
  s.Enabled = enabled_;
  s.BindIP = bindIP_;
  s.Port = port_;
  s.ActiveConnections = enabled_ && server_ ? server_->ActiveConnections() : 0;
  s.Password = password_;
  return s;
}

screenshareapi::ScreenShareStatus ScreenShareHost::SetPassword(const std::string& password) {
  std::lock_guard lk(mu_);
  // While nothing runs the password is not kept; the next Start brings its own.
  if (enabled_ && server_) {
    server_->SetPassword(password);
    password_ = password;
    if (!password.empty()) {
      base::LogLine("[vnc] auth: password configured (vncauth required) (hot-swapped on running listener)");
    } else {
      base::LogLine("[vnc] auth: NO PASSWORD — accepting unauthenticated connections (hot-swapped on running listener)");
    }
  }
  return statusLocked();
}

screenshareapi::ScreenShareStatus ScreenShareHost::Status() {
  std::lock_guard lk(mu_);
  return statusLocked();
}

}  // namespace qmesh::vnc
