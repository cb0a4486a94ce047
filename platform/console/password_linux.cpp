// No-echo reads: termios on standard input, echo restored on return and from
// SIGINT/SIGTERM handlers that then let the signal take its usual course.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/console/console.h"

namespace qmesh::platform::console {
namespace {

// The terminal while a password is read: a signal handler puts echo back.
struct {
  std::mutex read_mu;
  struct termios saved {};
  std::atomic<bool> echo_off{false};
  struct sigaction old_int {}, old_term {};
} g_prompt;

void RestoreEcho() {
  if (g_prompt.echo_off.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.saved);
}

void OnSignal(int sig) {
  const int saved = errno;
  RestoreEcho();
  // The previous handling takes the signal once this handler returns.
  ::sigaction(sig, sig == SIGINT ? &g_prompt.old_int : &g_prompt.old_term, nullptr);
  ::raise(sig);
  errno = saved;
}

class EchoOff {
 public:
  Status Start() {
    if (::tcgetattr(STDIN_FILENO, &g_prompt.saved) != 0) return Fail(ErrnoError(errno));
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &g_prompt.old_int);
    ::sigaction(SIGTERM, &sa, &g_prompt.old_term);
    handlers_ = true;
    struct termios t = g_prompt.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    t.c_iflag |= ICRNL;
    g_prompt.echo_off.store(true);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
      const int e = errno;
      g_prompt.echo_off.store(false);
      return Fail(ErrnoError(e));
    }
    return Ok();
  }
  ~EchoOff() {
    RestoreEcho();
    if (handlers_) {
      // Put back whatever is there now only when it is still ours.
      struct sigaction cur {};
      if (::sigaction(SIGINT, nullptr, &cur) == 0 && cur.sa_handler == OnSignal) ::sigaction(SIGINT, &g_prompt.old_int, nullptr);
      if (::sigaction(SIGTERM, nullptr, &cur) == 0 && cur.sa_handler == OnSignal) {
        ::sigaction(SIGTERM, &g_prompt.old_term, nullptr);
      }
    }
  }

 private:
  bool handlers_ = false;
};

}  // namespace

Result<std::string> ReadPassword(const std::function<void()>& prompt) {
  std::lock_guard lock(g_prompt.read_mu);
  EchoOff echo;
  Status st = echo.Start();
  if (prompt) prompt();
  if (!st) return Fail(st.error());
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    if (n == 0) {
      if (line.empty()) return Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    line.push_back(c);
  }
}

}  // namespace qmesh::platform::console
