// The server object: binding with a retry while the tunnel address is not
// yet assignable, the accept loop, connection bookkeeping and orderly close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "client/internal/config/config.h"
#include "client/internal/vnc/connection.h"
#include "client/internal/vnc/server_hooks.h"

namespace qmesh::vnc {

namespace {

// Binds a TCP socket, accepts viewers and runs each in its own task until the server is closed.
// Listen goes through listenWithBindRetry and then Serve, which registers an accepted socket in
// conns, counts its handshake in HandshakeLimit and spawns a task that runs the Connection and
// finishes with EndConn. Close undoes this from another thread: it sets closed under mu, cancels
// the context, wakes the poll and joins the tasks. Socket errors carry their errno as an Errno
// value, so the retry and accept loops can decide by number.
struct Errno {
  int value;
};

// Trims trailing zeros, then a bare point: 1500 ms becomes "1.500" and then "1.5s", 2000 ms
// becomes "2." and then "2s", and 999 ms stays "999ms".
std::string FormatDurationMs(SteadyClock::duration d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.3f}", double(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

// IPv6 addresses get brackets so that the port stays the part after the last colon. A zeroed
// sockaddr, as after a failed getpeername, gives "unknown".
std::string PeerName(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  return "unknown";
}

// Besides running out of descriptors or memory, these cover network errors already pending on the
// new connection, which Linux reports through accept. They say nothing against the listening
// socket, so Serve retries; other codes, such as EBADF, end it.
bool TemporaryAcceptError(int e) {
  switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EAGAIN:
      return true;
    default:
      return false;
  }
}

// A connection leaves the set and its socket closes.
void EndConn(Server::Impl& s, int fd) {
  {
    // Erased before the close: once closed, the number can be handed to a new connection, whose
    // entry a later erase would remove.
    std::lock_guard lk(s.connsMu);
    s.conns.erase(fd);
  }
  ::close(fd);
}

}  // namespace

Result<int> PlatformListen(const std::string& address) {
  // The last colon splits off the port, so "[::1]:5900" gives host "::1" once the brackets are
  // gone. ":5900" leaves the host empty, which with AI_PASSIVE means the wildcard address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: missing port in address", address);
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("listen tcp {}: {}", address, gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, as the cleanup calls may overwrite errno.
    int e = errno;
    freeaddrinfo(res);
    return Fail(Error::WithValue(fmt::format("listen tcp {}: socket: {}", address, std::strerror(e)), Errno{e}));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    freeaddrinfo(res);
    return Fail(Error::WithValue(fmt::format("listen tcp {}: bind: {}", address, std::strerror(e)), Errno{e}));
  }
  freeaddrinfo(res);
  return fd;
}

Result<int> PlatformAccept(int lfd) {
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Fail(Error::WithValue(fmt::format("accept: {}", std::strerror(e)), Errno{e}));
  }
  return fd;
}

// Walks the cause chain, so an error still matches after being wrapped. If no Errno there matches,
// the text of the outermost message alone decides.
bool isAddrNotAvailErr(const Error& e) {
  for (const Error* x = &e; x != nullptr; x = x->cause()) {
    if (const Errno* n = x->As<Errno>(); n != nullptr && n->value == EADDRNOTAVAIL) return true;
  }
  const std::string& m = e.message();
  return m.find("address is not valid in its context") != std::string::npos ||
         m.find("address not available") != std::string::npos || m.find("WSAEADDRNOTAVAIL") != std::string::npos ||
         m.find("10049") != std::string::npos;
}

bool IsAddressInUse(const Error& e) {
  for (const Error* x = &e; x != nullptr; x = x->cause()) {
    if (const Errno* n = x->As<Errno>(); n != nullptr && n->value == EADDRINUSE) return true;
  }
  return false;
}

Error AcceptErrorWithErrno(int e) {
  return Error::WithValue(fmt::format("accept: {}", std::strerror(e)), Errno{e});
}

// Retries only while the address is unavailable; another error is returned at once. The waits run
// 200, 400, 800 and then 1000 ms, and the last is cut to what is left of the 5 seconds: if listen
// takes no time, 600 ms after 4400, followed by one final attempt.
Result<int> listenWithBindRetry(const std::string& address, const std::function<Result<int>(const std::string&)>& listen,
                                const LogFunc& logf) {
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::seconds(5);
  auto delay = std::chrono::milliseconds(200);
  bool first = true;
  for (;;) {
    Result<int> r = listen(address);
    if (r) {
      if (!first && logf) {
        logf(fmt::format("listen {}: bound after retry (waited {})", address, FormatDurationMs(SteadyClock::now() - start)));
      }
      return r;
    }
    if (!isAddrNotAvailErr(r.error())) return r;
    const auto now = SteadyClock::now();
    if (!(now < end)) return Fail(Wrapf(r.error(), "bind retry budget exhausted ({}): {}", "5s", r.error()));
    if (first && logf) logf(fmt::format("listen {}: address not available yet (likely tunnel-just-up race), retrying...", address));
    first = false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(delay, end - now));
    delay = std::min(delay * 2, std::chrono::milliseconds(1000));
  }
}

// A full address loses its oldest entry before the new one goes in, so with a limit of 16 the 17th
// handshake pushes out the first and the count stays 16. The limit must be at least 1, since
// front() needs an entry.
HandshakeLimit::Admitted HandshakeLimit::Admit(const std::string& addr, const std::string& peer, int fd) {
  std::lock_guard lk(mu_);
  Admitted a;
  std::deque<Entry>& q = byAddr_[addr];
  if (q.size() >= perAddress_) {
    // The socket stays open until Done: shutting it down ends that
    // handshake's reads and writes, and its task cleans up as usual.
    ::shutdown(q.front().fd, SHUT_RDWR);
    a.closedPeer = q.front().peer;
    addrOf_.erase(q.front().ticket);
    q.pop_front();
  }
  // Tickets start at 1 and are not reused, unlike descriptor numbers, so a late Done cannot hit
  // another handshake.
  a.ticket = ++next_;
  q.push_back(Entry{a.ticket, peer, fd});
  addrOf_[a.ticket] = addr;
  return a;
}

// A ticket that Admit has already evicted is gone from addrOf_, so its task's own call changes
// nothing. Dropping an emptied queue keeps byAddr_ from growing with each address ever seen.
void HandshakeLimit::Done(uint64_t ticket) {
  std::lock_guard lk(mu_);
  auto it = addrOf_.find(ticket);
  if (it == addrOf_.end()) return;
  auto q = byAddr_.find(it->second);
  std::erase_if(q->second, [&](const Entry& e) { return e.ticket == ticket; });
  if (q->second.empty()) byAddr_.erase(q);
  addrOf_.erase(it);
}

size_t HandshakeLimit::InProgress(const std::string& addr) {
  std::lock_guard lk(mu_);
  auto it = byAddr_.find(addr);
  return it == byAddr_.end() ? 0 : it->second.size();
}

Server::Server(std::shared_ptr<Capture> capture, std::shared_ptr<Input> input, Services services)
    : impl_(std::make_shared<Impl>()) {
  // A service left empty is the platform's own.
  if (!services.listen || !services.accept || !services.unixNanoNow || !services.cursorPos ||
      !services.openPointerMotion || !services.captureCursor || !services.randomBytes) {
    Services sys = SystemServices();
    if (!services.listen) services.listen = std::move(sys.listen);
    if (!services.accept) services.accept = std::move(sys.accept);
    if (!services.unixNanoNow) services.unixNanoNow = std::move(sys.unixNanoNow);
    if (!services.cursorPos) services.cursorPos = std::move(sys.cursorPos);
    if (!services.openPointerMotion) services.openPointerMotion = std::move(sys.openPointerMotion);
    if (!services.captureCursor) services.captureCursor = std::move(sys.captureCursor);
    if (!services.randomBytes) services.randomBytes = std::move(sys.randomBytes);
  }
  impl_->services = std::move(services);
  impl_->capture = std::move(capture);
  impl_->input = std::move(input);
  // The lambda holds a plain pointer because Impl owns the pipeline; a shared one would form a
  // cycle and neither would be freed.
  impl_->pipeline = std::make_unique<CapturePipeline>(impl_->capture.get(), [impl = impl_.get()](std::string_view l) { impl->logf(l); });
}

Server::~Server() { (void)Close(); }  // a destructor has no one to tell

void Server::SetPassword(const std::string& password) {
  size_t prev;
  {
    std::lock_guard lk(impl_->mu);
    prev = impl_->password.size();
    impl_->password = password;
  }
  impl_->logf(fmt::format("[host] SetPassword called pwLen={} hash={} (prevPwLen={})", password.size(),
                          config::ScreenSharePasswordHashPrefix(password), prev));
}

int64_t Server::ActiveConnections() const { return impl_->activeConns.load(); }

std::string Server::BoundAddress() const {
  std::lock_guard lk(impl_->mu);
  return impl_->boundAddress;
}

Status Server::Listen(const std::string& address) {
  impl_->logger = Logger;
  Result<int> fd = listenWithBindRetry(address, impl_->services.listen, [this](std::string_view l) { impl_->logf(l); });
  if (!fd) return Fail(Wrapf(fd.error(), "vnc: listen {}: {}", address, fd.error()));
  return Serve(*fd);
}

// Blocks until Close or an accept error that is not temporary. It takes over lfd: if the server is
// already closed it is closed here, otherwise Close does it.
Status Server::Serve(int lfd) {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.name = Name;
    s.frameRate = FrameRate;
    s.logger = Logger;
    s.handshakeTimeoutNs = HandshakeReadTimeoutNs;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::unique_lock lk(s.mu);
    // Tested under the lock that also publishes listenFd and cancel, so either this sees closed or
    // Close finds both to act on.
    if (s.closed) {
      lk.unlock();
      ::close(lfd);
      cancel();
      return Fail("vnc: server closed");
    }
    s.listenFd = lfd;
    s.serveCtx = ctx;
    s.cancel = cancel;
    // Without the pipe the loop still ends, as poll times out after a second and the context is
    // checked.
    if (::pipe2(s.wakeFds, O_CLOEXEC) != 0) s.wakeFds[0] = s.wakeFds[1] = -1;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0) s.boundAddress = PeerName(ss);
    if (!s.localPriorityCancel) {
      auto [wctx, wcancel] = base::WithCancel(ctx);
      s.localPriorityCancel = wcancel;
      startLocalCursorPoll(wctx, s);
    }
  }
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {s.wakeFds[0], POLLIN, 0}};
    int n = ::poll(p, s.wakeFds[0] >= 0 ? 2 : 1, 1000);
    if (ctx.Done()) return Ok();
    if (n <= 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    Result<int> afd = s.services.accept(lfd);
    if (!afd) {
      if (ctx.Done()) return Ok();
      const Errno* en = afd.error().As<Errno>();
      if (en != nullptr && TemporaryAcceptError(en->value)) {
        s.logf(fmt::format("vnc: accept error: {}; retrying in {}", afd.error(), FormatDurationMs(pause)));
        if (ctx.WaitFor(pause)) return Ok();
        // Doubles from 5 ms through 640 to a cap of 1000; a successful accept sets it back to 5.
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return Fail(afd.error());
    }
    pause = std::chrono::milliseconds(5);
    const int fd = *afd;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    std::string peer = PeerName(ss);
    {
      std::lock_guard lk(s.mu);
      // Close sets closed under mu before it sweeps conns, so a socket accepted meanwhile is
      // either dropped here or in the set for the sweep to shut down. connsMu is taken inside mu;
      // taking them in the reverse order elsewhere could deadlock.
      if (s.closed) {
        ::close(fd);
        continue;
      }
      std::lock_guard lk2(s.connsMu);
      s.conns.insert(fd);
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      int one = 1, sndbuf = 262144;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    const HandshakeLimit::Admitted adm = s.handshakes.Admit(HostOf(peer), peer, fd);
    if (adm.closedPeer) {
      s.logf(fmt::format("vnc: {} handshakes from {} already in progress; closed the oldest ({}) for {}",
                         kMaxHandshakes, HostOf(peer), *adm.closedPeer, peer));
    }
    // The task is the server's own: Close joins it, so it may use the
    // server without holding it.
    const bool spawned = s.viewers.Spawn("vnc-conn", [&s, fd, peer, ctx, ticket = adm.ticket](std::stop_token) {
      s.activeConns++;
      Status r;
      {
        // The inner block destroys the Connection before EndConn closes the descriptor it was
        // given.
        auto conn = std::make_unique<Connection>(s, fd, peer);
        r = conn->Run(ctx, [&s, ticket] { s.handshakes.Done(ticket); });
      }
      if (!r && !r.error().SameAs(ErrEOF)) {
        s.logf(fmt::format("vnc: connection from {} ended: {}", peer, r.error()));
      }
      EndConn(s, fd);
      s.activeConns--;
    });
    if (!spawned) {  // the server is closing
      // Done comes first because Admit shuts down descriptors still in its queues, and a closed
      // number may already belong to another socket.
      s.handshakes.Done(adm.ticket);
      EndConn(s, fd);
    }
  }
}

Status Server::Close() {
  Impl& s = *impl_;
  int lfd = -1;
  base::CancelFunc wcancel;
  {
    std::lock_guard lk(s.mu);
    // A repeated call returns at once, without waiting for one still in progress.
    if (s.closed) return Ok();
    s.closed = true;
    if (s.cancel) s.cancel();
    // Moved out so that it runs after mu is released.
    wcancel = std::move(s.localPriorityCancel);
    s.localPriorityCancel = nullptr;
    lfd = s.listenFd;
    s.listenFd = -1;
  }
  if (wcancel) wcancel();
  if (s.watcher.joinable()) s.watcher.join();
  if (s.wakeFds[1] >= 0) {
    char c = 1;
    (void)!::write(s.wakeFds[1], &c, 1);
  }
  if (lfd >= 0) ::close(lfd);
  // The capture task ends before its capture closes under it.
  s.pipeline->Stop();
  if (auto* c = dynamic_cast<ClosableCapture*>(s.capture.get())) c->Close();
  {
    std::lock_guard lk(s.connsMu);
    // Only shut down: this ends the tasks' blocked reads and writes, while each task closes its
    // own socket through EndConn.
    for (int fd : s.conns) ::shutdown(fd, SHUT_RDWR);
  }
  s.viewers.StopAndJoin();
  return Ok();
}

}  // namespace qmesh::vnc
