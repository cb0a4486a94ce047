/*
 * Talks to the session broker over a Unix stream socket, one JSON object per line in both
 * directions. A one-shot call opens its own connection, sends one line, waits for one line back
 * and turns an answer without a true "ok" into an error; a descriptor can travel with the answer.
 * A subscription keeps a connection open on its own thread, hands parsed events to a callback and
 * reconnects when the connection ends. A time limit set on a thread bounds the calls made from it,
 * not subscriptions.
 */
#include "platform/wts/broker.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"

namespace qmesh::platform::wts {

namespace {

// Owns one descriptor, -1 meaning none. Copying is deleted so that two owners can't close the same
// number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// The calling thread's bound on its calls (none: 30 s for each answer).
thread_local std::optional<ScopedCallLimit::Bound> callLimit;

std::string NoAnswerWithin(std::chrono::milliseconds limit) {
  return fmt::format("session broker: no answer within {} ms", limit.count());
}

// A connect to a broker whose backlog is full waits for room; with a
// deadline it waits no longer than that.
Result<int> Connect(std::optional<Clock::time_point> deadline) {
  const std::string path = BrokerSocketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, so the zeroed address keeps a terminating zero after the path.
  if (path.size() >= sizeof(addr.sun_path)) return Failf("session broker socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // EAGAIN here means the backlog is full. The deadline is checked after the attempt, so even an
    // expired one gets a single try.
    if (deadline && err == EAGAIN) {
      if (Clock::now() >= *deadline) {
        ::close(fd);
        // The message needs the thread's limit, so a deadline may be passed in only while
        // callLimit is set.
        return Fail(NoAnswerWithin(callLimit->limit));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ::close(fd);
    return Fail(SysError("connecting to session broker " + path, err));
  }
  if (deadline) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Status SendLine(int fd, const base::Json& request) {
  return base::WriteAll(fd, request.dump() + "\n");
}

// Reads until a whole line arrives, waiting at most `limit_ms` for each read
// and, with a deadline, no longer than that in all. A descriptor the broker
// sends along lands in `*passed` (the last one wins; others are closed),
// when given.
Result<std::string> ReadLine(int fd, LineReader& reader, int limit_ms, Fd* passed = nullptr,
                             std::optional<Clock::time_point> deadline = std::nullopt) {
  char buf[4096];
  for (;;) {
    if (auto line = reader.Next()) return *line;
    int wait = limit_ms;
    if (deadline) {
      // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounding down would give 0 and end
      // the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Fail(NoAnswerWithin(callLimit->limit));
      wait = std::min<int>(wait, static_cast<int>(left));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // With 45 s left and limit_ms at 30000, a silent broker fails after 30 s with the plain
    // message below, since the deadline hasn't passed.
    if (n == 0 && deadline && Clock::now() >= *deadline) return Fail(NoAnswerWithin(callLimit->limit));
    if (n <= 0) return Fail("session broker: no answer");
    iovec iov{buf, sizeof(buf)};
    alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    const ssize_t got = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    // Skipped when recvmsg failed, so no close here can change errno before it is tested below.
    for (cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len includes the header: with a 16-byte header, a length of 24 leaves 8 bytes, two
      // descriptors.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int one;
        std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (passed != nullptr) {
          passed->reset(one);
        } else {
          ::close(one);
        }
      }
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Fail("session broker: connection closed");
    if (!reader.Feed(std::string_view(buf, static_cast<size_t>(got)))) return Fail("session broker: line too long");
  }
}

}  // namespace

std::string BrokerSocketPath() {
  const std::string p = base::Getenv("QMESH_SESSION_BROKER");
  return p.empty() ? "/run/qmesh-sessiond/sessiond.sock" : p;
}

// Checks just the first buffered line; later ones are checked as Next moves them to the front. A
// line of exactly kMaxLine bytes passes. Once broken, the reader refuses further bytes.
bool LineReader::Feed(std::string_view bytes) {
  if (broken_) return false;
  buf_.append(bytes);
  const size_t nl = buf_.find('\n');
  if ((nl == std::string::npos && buf_.size() > kMaxLine) || (nl != std::string::npos && nl > kMaxLine)) {
    broken_ = true;
    buf_.clear();
    return false;
  }
  return true;
}

// Returns the first line without its newline; a partial line stays buffered. If what follows is
// too long, this line is still returned and the failure shows at the next Feed.
std::optional<std::string> LineReader::Next() {
  const size_t nl = buf_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  // The next line may already be too long.
  const size_t next = buf_.find('\n');
  if ((next == std::string::npos ? buf_.size() : next) > kMaxLine) {
    broken_ = true;
    buf_.clear();
  }
  return line;
}

namespace {

// One deadline covers both the connect and the wait for the answer. If the answer is refused or
// malformed, a descriptor that came with it stays in `passed` for its owner to close.
Result<base::Json> Call(const base::Json& request, Fd* passed) {
  std::optional<Clock::time_point> deadline;
  if (callLimit) deadline = callLimit->deadline;
  QM_TRY(const int raw, Connect(deadline));
  Fd fd(raw);
  QM_CHECK(SendLine(fd.get(), request));
  LineReader reader;
  // Starting a session's displays takes the broker a moment.
  QM_TRY(const std::string line, ReadLine(fd.get(), reader, 30000, passed, deadline));
  auto answer = base::ParseJSON(line);
  if (!answer || !answer->is_object()) return Fail("session broker: malformed answer");
  const auto ok = answer->find("ok");
  if (ok == answer->end() || !ok->is_boolean()) return Fail("session broker: malformed answer");
  if (!ok->get<bool>()) {
    const auto err = answer->find("error");
    return Fail(err != answer->end() && err->is_string() ? err->get<std::string>() : "session broker: refused");
  }
  return *std::move(answer);
}

}  // namespace

Result<base::Json> BrokerCall(const base::Json& request) { return Call(request, nullptr); }

// The deadline is fixed here, so calls in the scope share one budget: with 500 ms, a first call
// taking 300 leaves 200 for the next. A nested limit replaces the outer one, even if longer, until
// its destructor restores it, so scopes must end on the same thread, innermost first.
ScopedCallLimit::ScopedCallLimit(std::chrono::milliseconds limit) : saved_(callLimit) {
  callLimit = Bound{Clock::now() + limit, limit};
}
ScopedCallLimit::~ScopedCallLimit() { callLimit = saved_; }

Result<std::pair<base::Json, int>> BrokerCallForFd(const base::Json& request) {
  Fd passed;
  QM_TRY(base::Json answer, Call(request, &passed));
  if (passed.get() < 0) return Fail("session broker: no descriptor with the answer");
  return std::make_pair(std::move(answer), passed.release());
}

// Larger values are rejected, not truncated: 4294967296 would otherwise become 0.
std::optional<uint32_t> JsonU32(const base::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

std::string JsonStr(const base::Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Malformed lines and unknown kinds give nullopt, which the subscription skips without dropping
// the connection.
std::optional<BrokerEvent> ParseEvent(std::string_view line) {
  auto j = base::ParseJSON(line);
  if (!j || !j->is_object()) return std::nullopt;
  const auto session = JsonU32(*j, "session");
  if (!session) return std::nullopt;
  BrokerEvent out;
  out.kind = JsonStr(*j, "ev");
  out.session = *session;
  if (out.kind == "session") {
    const auto type = JsonU32(*j, "type");
    if (!type) return std::nullopt;
    out.type = *type;
    return out;
  }
  if (out.kind == "desktop") {
    // Looked up directly because JsonStr would turn a missing name into an empty one, and an empty
    // name is accepted here.
    const auto name = j->find("desktop");
    if (name == j->end() || !name->is_string()) return std::nullopt;
    out.desktop = name->get<std::string>();
    return out;
  }
  return std::nullopt;
}

// The thread starts in this initializer list and may soon call on_event_, so the callback must be
// declared before task_ in the class.
EventSubscription::EventSubscription(std::function<void(const BrokerEvent&)> on_event)
    : on_event_(std::move(on_event)), task_([this](std::stop_token st) { Loop(st); }) {}

// Waits for a running callback to return, so it must not run inside one: the thread would be
// joining itself.
EventSubscription::~EventSubscription() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

void EventSubscription::Loop(std::stop_token st) {
  while (!st.stop_requested()) {
    auto raw = Connect(std::nullopt);
    if (raw && SendLine(*raw, base::Json{{"op", "subscribe"}})) {
      Fd fd(*raw);
      LineReader reader;
      char buf[4096];
      bool acknowledged = false;
      while (!st.stop_requested()) {
        // Buffered lines go first: one read can bring several, and poll doesn't report bytes
        // already taken from the socket.
        if (auto line = reader.Next()) {
          if (!acknowledged) {
            acknowledged = true;  // the subscription's own answer
            continue;
          }
          if (auto ev = ParseEvent(*line)) on_event_(*ev);
          continue;
        }
        pollfd p{fd.get(), POLLIN, 0};
        // The short wait lets an idle connection notice a stop request within about 200 ms.
        const int n = ::poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        const ssize_t got = ::read(fd.get(), buf, sizeof(buf));
        if (got <= 0 || !reader.Feed(std::string_view(buf, static_cast<size_t>(got)))) break;
      }
    } else if (raw) {
      ::close(*raw);
    }
    // The broker is away or dropped us: try again shortly.
    for (int i = 0; i < 5 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace qmesh::platform::wts
