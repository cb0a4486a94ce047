/*
 * Tests the stat line parser on fixed and random input, and the pidfd wrapper on a real child
 * process. The parser tests need no process, since they pass the line as text. The process test
 * follows one child through running, killed and reaped, because the wrapper answers differently at
 * each stage.
 */
#include "platform/process/pidfd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace qmesh::platform::process {
namespace {

using namespace std::chrono_literals;

TEST(ProcStat, TheStartTimeIsTheTwentySecondField) {
  // The state letter and eighteen numbers come first, which makes 123456789 the twentieth field
  // after the name.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 123456789 20 21 22";
  // A `want` without a value means that parsing must fail. The rows include the largest 64-bit
  // number and the one above it, which overflows.
  struct Case {
    std::string line;
    std::optional<uint64_t> want;
  } cases[] = {
      {"42 (sleep)" + tail, 123456789},
      // The name may hold spaces, parentheses and digits: the fields follow the last ')'.
      {"42 (a) b (c) 1 2 3)" + tail, 123456789},
      {"42 ()" + tail + "\n", 123456789},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551615", UINT64_MAX},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x", std::nullopt},
      {"42 sleep" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseStatStartTime(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

TEST(ProcStat, RandomInputNeverCrashesAndAnyAnswerIsTheFieldAfterTheName) {
  // A fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(38);
  const char junk[] = "0123456789 ()\n\tSx-";
  auto token = [&] {
    std::string t(1 + rng() % 6, '0');
    // About one character in eight comes from the junk list, the others are digits; the - 1 leaves
    // out the array's terminating null.
    for (auto& ch : t) ch = rng() % 8 == 0 ? junk[rng() % (sizeof(junk) - 1)] : static_cast<char>('0' + rng() % 10);
    return t;
  };
  int answered = 0;
  for (int i = 0; i < 20000; ++i) {
    // A name of anything, then fields that mostly look like numbers.
    std::string line = std::to_string(rng() % 100000) + " (";
    for (unsigned n = rng() % 8; n > 0; --n) line += junk[rng() % (sizeof(junk) - 1)];
    line += ")";
    // Between 0 and 25 fields, so lines fall on both sides of the twenty that the parser requires.
    for (unsigned n = rng() % 26; n > 0; --n) line += (rng() % 2 ? " " : "\t") + token();
    // A quarter of the lines are cut at a random length, possibly to nothing or inside the name.
    if (rng() % 4 == 0) line.resize(rng() % (line.size() + 1));
    auto got = ParseStatStartTime(line);
    // Read again another way: the twentieth field after the last ')'.
    const size_t close = line.rfind(')');
    std::optional<std::string> want;
    if (close != std::string::npos) {
      std::istringstream in(line.substr(close + 1));
      std::string f;
      for (int k = 0; k < 20 && in >> f; ++k) {
        if (k == 19) want = f;
      }
    }
    // Up to 19 digits always fit in 64 bits, so stoull below cannot overflow.
    const bool numeric = want && !want->empty() && want->size() < 20 &&
                         want->find_first_not_of("0123456789") == std::string::npos;
    ASSERT_EQ(got.has_value(), numeric) << line;
    if (got) {
      EXPECT_EQ(*got, std::stoull(*want)) << line;
      ++answered;
    }
  }
  // Guards against a run in which nearly all lines are refused and the value comparison hardly
  // happens.
  EXPECT_GT(answered, 1000) << "the input should reach the number often";
}

// A child that runs `sleep` until killed; reaped at the end of the test.
struct Child {
  pid_t pid = -1;
  Child() {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "600", nullptr);
      ::_exit(127);
    }
  }
  ~Child() {
    // After a failed fork the pid is -1, and kill with -1 would signal every process the user may
    // signal. The test also sets -1 once it has reaped the child itself.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Pidfd, HoldsOneProcessThroughItsEnd) {
  Child c;
  ASSERT_GT(c.pid, 0);
  const std::string sleep = std::filesystem::canonical("/bin/sleep");
  // Right after the fork the child still runs the test program, so this waits for the exec. The
  // path is made canonical because /bin/sleep may be a link while /proc names the real file.
  ASSERT_TRUE(testsupport::Eventually([&] { return ProcessExecutable(c.pid).value_or("") == sleep; }));
  auto own = ProcessStartTime(::getpid());
  auto child = ProcessStartTime(c.pid);
  ASSERT_TRUE(own && child);
  // Equal values are allowed: the start time counts clock ticks, and both may have started within
  // the same one.
  EXPECT_GE(*child, *own) << "started after us";

  auto fd = OpenPidfd(c.pid);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(fd->Alive());
  // A limit of 0 asks without waiting.
  EXPECT_FALSE(fd->WaitEnded(0ms));
  ASSERT_TRUE(fd->Signal(SIGKILL));
  // The wait ends when the child has terminated, before it is reaped, so waitpid below still finds
  // it.
  EXPECT_TRUE(fd->WaitEnded(20s));
  ASSERT_EQ(::waitpid(c.pid, nullptr, 0), c.pid);
  // Takes the pid away from the destructor, which might otherwise kill a later process that
  // received the same number.
  const pid_t gone = std::exchange(c.pid, -1);
  // Reaped: the pidfd still names that process, never a later one.
  EXPECT_FALSE(fd->Alive());
  auto st = fd->Signal(SIGKILL);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSuchProcess)) << st.error().message();
  // Another process may have the pid by now, so a start time alone proves nothing; the test only
  // rules out that the pid still belongs to a running sleep.
  EXPECT_FALSE(ProcessStartTime(gone) && ProcessExecutable(gone).value_or("") == sleep);

  Pidfd moved = std::move(*fd);
  EXPECT_FALSE(fd->Valid());
  EXPECT_TRUE(moved.Valid());
}

TEST(Pidfd, NothingToOpenForAPidNobodyHas) {
  // Above the kernel's pid limit, so nobody can hold it.
  auto fd = OpenPidfd(4194304 + 1);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().Is(ErrNoSuchProcess)) << fd.error().message();
  // The functions that read /proc must fail as well, since no directory exists for this pid.
  EXPECT_FALSE(ProcessStartTime(4194304 + 1));
  EXPECT_FALSE(ProcessExecutable(4194304 + 1));
}

}  // namespace
}  // namespace qmesh::platform::process
