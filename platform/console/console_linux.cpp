/*
 * Turns termination signals into callbacks on an ordinary thread and presents the standard streams
 * as offset handles. OnSignal writes the signal's number as one byte into a pipe; a watcher thread
 * polls that pipe and calls the user's function, which may therefore lock and allocate. A second
 * pipe tells the watcher to stop. One global holds the active pipe's write end, and each
 * ScopedCtrlHandler saves the one before it, so nested handlers must be destroyed in reverse order
 * of construction.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/console/console.h"

namespace qmesh::platform::console {
namespace {

// Standard input, descriptor 0, becomes 0x1000 and standard error 0x1002.
constexpr Handle kDescriptorBase = 0x1000;

int StreamFd(StdStream s) {
  switch (s) {
    case StdStream::Input: return STDIN_FILENO;
    case StdStream::Output: return STDOUT_FILENO;
    case StdStream::Error: return STDERR_FILENO;
  }
  return -1;
}

// Write end of the active handler's pipe; the signal handler only writes.
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int sig) {
  // The write below may change errno while the interrupted code has yet to look at its own.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

bool AttachParentConsole() {
  return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO);
}

Result<Handle> GetStdHandle(StdStream stream) {
  const int fd = StreamFd(stream);
  if (::fcntl(fd, F_GETFD) == -1) {
    // A closed stream is a successful answer holding the null handle, not a failure.
    if (errno == EBADF) return kNullHandle;
    return Fail(SysError("GetStdHandle", errno));
  }
  return kDescriptorBase + fd;
}

Status BindStdStream(StdStream stream, Handle handle) {
  if (handle == kNullHandle || handle == kInvalidHandle || handle < kDescriptorBase) {
    return Fail("BindStdStream: invalid handle");
  }
  const int fd = static_cast<int>(handle - kDescriptorBase);
  const int target = StreamFd(stream);
  if (fd != target && ::dup2(fd, target) < 0) return Fail(SysError("BindStdStream", errno));
  return Ok();
}

struct ScopedCtrlHandler::Impl {
  std::function<void(CtrlEvent)> fn;
  int pipe_fds[2] = {-1, -1};
  int stop_fds[2] = {-1, -1};
  int previous_pipe = -1;
  struct sigaction old_int {}, old_term {}, old_hup {};
  bool hup = false;
  std::thread watcher;

  void Watch() {
    pollfd fds[2] = {{pipe_fds[0], POLLIN, 0}, {stop_fds[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        // SA_RESTART does not cover poll, so a signal landing on this thread ends the wait early.
        if (errno == EINTR) continue;
        return;
      }
      // Stop is tested first, so events still queued at destruction are not delivered.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        unsigned char b = 0;
        if (::read(pipe_fds[0], &b, 1) == 1 && fn) fn(b == SIGINT ? CtrlEvent::Interrupt : b == SIGHUP ? CtrlEvent::Logoff : CtrlEvent::Close);
      }
    }
  }
};

ScopedCtrlHandler::ScopedCtrlHandler(std::function<void(CtrlEvent)> fn, bool logoff) : impl_(new Impl) {
  impl_->fn = std::move(fn);
  impl_->hup = logoff;
  // On failure no watcher starts; the destructor then sees an unjoinable thread and leaves the
  // signal handling alone.
  if (::pipe2(impl_->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(impl_->stop_fds, O_CLOEXEC) != 0) return;
  // The pipe is published before the handlers are installed, so the first signal already finds it.
  impl_->previous_pipe = g_signal_pipe.exchange(impl_->pipe_fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  if (impl_->hup) ::sigaction(SIGHUP, &sa, &impl_->old_hup);
  impl_->watcher = std::thread([impl = impl_] { impl->Watch(); });
}

ScopedCtrlHandler::~ScopedCtrlHandler() {
  if (impl_->watcher.joinable()) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    if (impl_->hup) ::sigaction(SIGHUP, &impl_->old_hup, nullptr);
    g_signal_pipe.store(impl_->previous_pipe);
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop_fds[1], &b, 1);
    // The join lets a running callback finish before the pipes are closed and impl_ is freed.
    impl_->watcher.join();
  }
  for (int fd : {impl_->pipe_fds[0], impl_->pipe_fds[1], impl_->stop_fds[0], impl_->stop_fds[1]}) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

}  // namespace qmesh::platform::console
