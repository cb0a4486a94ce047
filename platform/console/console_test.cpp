/*
 * Exercises the console calls with real signals, pseudo-terminals and forked processes. Password
 * cases run their body in a PtyChild, which prints bracketed markers that the parent looks for in
 * the terminal's output. The parent waits for the prompt before it types or sends a signal,
 * because the prompt appears after echo is off.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/console.h"

namespace qmesh::platform::console {
namespace {

TEST(ConsoleTest, StandardHandlesAreUsableAndRebindable) {
  for (StdStream s : {StdStream::Input, StdStream::Output, StdStream::Error}) {
    auto h = GetStdHandle(s);
    ASSERT_TRUE(h.has_value());
    EXPECT_NE(*h, kNullHandle);
    EXPECT_NE(*h, kInvalidHandle);
    // Binding a stream to its own handle skips dup2, so the test's output stays where it was.
    EXPECT_TRUE(BindStdStream(s, *h).has_value());
  }
  EXPECT_FALSE(BindStdStream(StdStream::Output, kNullHandle).has_value());
  EXPECT_FALSE(BindStdStream(StdStream::Output, kInvalidHandle).has_value());
}

TEST(ConsoleTest, SignalsArriveAsControlEventsAndHandlingIsRestored) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CtrlEvent> events;
  {
    ScopedCtrlHandler h([&](CtrlEvent e) {
      std::lock_guard l(mu);
      events.push_back(e);
      cv.notify_all();
    });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    // Declared after the handler, so the mutex is released before the handler's destructor joins a
    // watcher that may be waiting for it.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return events.size() == 2; }));
  }
  // raise returns after the signal handler has run, so the bytes enter the pipe in this order and
  // the watcher reads them one by one.
  EXPECT_EQ(events[0], CtrlEvent::Close);
  EXPECT_EQ(events[1], CtrlEvent::Interrupt);
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A child on the slave side of a fresh pseudo-terminal, killed if still running.
class PtyChild {
 public:
  // Only the parent returns from this constructor; the child runs the body and leaves through
  // _exit, which skips the test runner's own exit work.
  template <typename Fn>
  explicit PtyChild(Fn body) {
    // The child gets the slave side as its controlling terminal and as all three standard streams.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      body();
      ::_exit(0);
    }
  }
  ~PtyChild() {
    // A reaped process id may already belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return pid_ > 0 && master_ >= 0; }
  void Type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads the terminal until its output holds `text` (bounded).
  bool WaitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search covers all output so far, so text that arrived during an earlier wait matches at
    // once.
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A timeout and an interrupted poll both go round again; the deadline check above ends the
      // loop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the child's side is closed, so an error counts as
      // the end of output.
      if (n <= 0) return out_.find(text) != std::string::npos;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Returns the raw wait status: 0 for a normal exit with code 0, otherwise to be taken apart with
  // the W macros.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return st;
  }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string out_;
};

void Say(const std::string& s) { [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size()); }

// On Linux the master side reports the settings of the slave, so the parent can check the child's
// echo from its own end.
bool EchoOn(int fd) {
  struct termios t {};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO);
}

TEST(ConsoleTest, PasswordIsReadWithoutEchoAndEchoComesBack) {
  PtyChild child([] {
    auto pw = ReadPassword([] { Say("Password: "); });
    Say(pw ? "[got " + *pw + "]" : "[error " + pw.error().message() + "]");
    Say(EchoOn(STDIN_FILENO) ? "[echo on]" : "[echo off]");
  });
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.WaitFor("Password: "));
  child.Type("s3cr3t-Typed\n");
  ASSERT_TRUE(child.WaitFor("[echo "));
  EXPECT_EQ(child.Wait(), 0);
  const std::string after = child.output().substr(child.output().find("Password: "));
  // Echoed typing would be followed by a carriage return, while the child's own report of the
  // password is followed by a bracket, so this matches echo alone.
  EXPECT_EQ(after.find("s3cr3t-Typed\r"), std::string::npos) << after;
  EXPECT_NE(after.find("[got s3cr3t-Typed]"), std::string::npos) << after;
  EXPECT_NE(after.find("[echo on]"), std::string::npos) << after;
  EXPECT_TRUE(EchoOn(child.master()));
}

TEST(ConsoleTest, EchoIsRestoredWhenASignalEndsTheRead) {
  for (int sig : {SIGINT, SIGTERM}) {
    PtyChild child([] {
      (void)ReadPassword([] { Say("Password: "); });
      Say("[read returned]");
    });
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.WaitFor("Password: "));
    EXPECT_FALSE(EchoOn(child.master())) << sig;
    ::kill(child.pid(), sig);
    const int st = child.Wait();
    // Dying from the very signal sent shows that the previous handling got it after echo was
    // restored.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig << " status " << st;
    EXPECT_TRUE(EchoOn(child.master())) << sig;
  }
}

TEST(ConsoleTest, PasswordReadNeedsATerminal) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[0], STDIN_FILENO);
    // The prompt must run even though the read is going to fail.
    bool prompted = false;
    auto pw = ReadPassword([&] { prompted = true; });
    ::_exit(!pw && prompted && !pw.error().message().empty() ? 0 : 1);
  }
  // A full line is supplied, so the failure comes from the missing terminal and not from an end of
  // input. The parent still holds the read end, so the write succeeds even if the child has
  // already exited.
  ASSERT_EQ(::write(p[1], "x\n", 2), 2);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace
}  // namespace qmesh::platform::console
