/*
 * Checks the two text parsers against tables and random input, and process starting against real
 * programs. The Start tests use a token with the test's own ids and session 0, so
 * CreateProcessAsUser neither switches account nor registers a session, and no privilege is
 * needed. They run /bin/sh and /bin/sleep and follow each child through Wait, Kill and EndFailure.
 * The random parts have fixed seeds, so a failing input comes up again on the next run.
 */
#include "platform/process/process.h"

#include <random>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace qmesh::platform::process {
namespace {

std::vector<std::string> Argv(std::string_view cl) {
  std::vector<std::string> out;
  for (const auto& a : CommandLineToArgv(base::ToUTF16(cl))) out.push_back(base::FromUTF16(a));
  return out;
}

TEST(CommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {R"("C:\Program Files\q\w" --port=9876)", {R"(C:\Program Files\q\w)", "--port=9876"}},
      {R"("/opt/q dir/w")", {"/opt/q dir/w"}},
      {R"(/opt/w  a	b)", {"/opt/w", "a", "b"}},
      {R"(w "a b" c)", {"w", "a b", "c"}},
      {R"(w a\\\"b)", {"w", R"(a\"b)"}},
      {R"(w a\\"b c")", {"w", R"(a\b c)"}},
      {R"(w a\b\c)", {"w", R"(a\b\c)"}},
      {R"(w "a""b")", {"w", R"(a"b)"}},
      {R"(w "")", {"w", ""}},
      {R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},  // no quoting or escapes inside an unquoted program name
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Argv(c.line), c.want) << c.line;
  // The alphabet is limited to letters, blanks, quotes and backslashes so that short lines hit the
  // quoting rules often. The division leaves out the literal's closing zero.
  std::mt19937 rng(11);
  const char alphabet[] = "ab \t\"\\";
  for (int i = 0; i < 20000; ++i) {
    std::string line(rng() % 24, 'a');
    for (auto& ch : line) ch = alphabet[rng() % (sizeof(alphabet) - 1)];
    ASSERT_FALSE(Argv(line).empty()) << line;
  }
}

// Three lines must vanish: an empty name, a name with a blank, and one without '='. "E=" stays,
// with an empty value.
TEST(EnvironmentFile, MachineWideVariables) {
  const auto vars = ParseEnvironmentFile(
      "# comment\n\nPATH=\"/usr/bin:/bin\"\nexport LANG=C.UTF-8\n  EDITOR='vi'  \n=nothing\nBAD NAME=x\nnoequals\nE=\n");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"EDITOR", "vi"}, {"E", ""}};
  EXPECT_EQ(vars, want);
  std::mt19937 rng(13);
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 200, ' ');
    // About a quarter of the characters are newlines, which gives many short lines; the rest cover
    // all of ASCII, zero included.
    for (auto& ch : text) ch = static_cast<char>(rng() % 4 == 0 ? '\n' : rng() % 128);
    for (const auto& [k, v] : ParseEnvironmentFile(text)) {
      EXPECT_FALSE(k.empty());
      EXPECT_EQ(k.find('='), std::string::npos);
    }
  }
}

TEST(Start, WaitsAndKillsThroughThePidfd) {
  Token t{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()), 0};
  std::u16string block = base::ToUTF16("A=1");
  // One zero ends the entry, the second ends the block.
  block.push_back(0);
  block.push_back(0);
  auto p = CreateProcessAsUser(t, u"/bin/sh", u"/bin/sh -c \"exit 3\"", false, kCreateUnicodeEnvironment, block, u"/",
                               {});
  ASSERT_TRUE(p) << p.error().message();
  std::stop_source never;
  auto code = (*p)->Wait(never.get_token());
  ASSERT_TRUE(code);
  EXPECT_EQ(**code, 3);
  EXPECT_FALSE((*p)->Kill());  // ended and reaped: nothing is signalled

  auto sleeper = CreateProcessAsUser(t, u"/bin/sleep", u"sleep 30", false, kCreateUnicodeEnvironment, block, u"/", {});
  ASSERT_TRUE(sleeper);
  std::stop_source stop;
  // Stopped before the call, so Wait returns empty at once and leaves the child unreaped for the
  // Kill and second Wait below.
  stop.request_stop();
  EXPECT_FALSE((*sleeper)->Wait(stop.get_token()).value().has_value());
  ASSERT_TRUE((*sleeper)->Kill());
  auto killed = (*sleeper)->Wait(never.get_token());
  ASSERT_TRUE(killed);
  EXPECT_EQ(**killed, 128 + SIGKILL);

  // The program is found by the application path, not by the command line's "prog", and the error
  // names that path.
  auto missing = CreateProcessAsUser(t, u"/nonexistent/prog", u"prog", false, kCreateUnicodeEnvironment, block, u"/", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  // Here chdir fails before exec is tried; the errno comes back through the same pipe.
  auto bad_dir = CreateProcessAsUser(t, u"/bin/true", u"true", false, kCreateUnicodeEnvironment, block, u"/nonexistent",
                                     {});
  ASSERT_FALSE(bad_dir);
}

// How an end that did not go well reads; an exit status above 128 is not
// taken for a signal.
TEST(Start, EndFailureTellsAStatusFromASignal) {
  Token t{static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getegid()), 0};
  std::u16string block = base::ToUTF16("A=1");
  block.push_back(0);
  block.push_back(0);
  struct Case {
    const char16_t* script;
    std::optional<std::string> failure;
  };
  // exit 137 and kill -KILL make Wait return the same 137, so only the recorded signal separates
  // them. The shell replaces $$ with its own pid and so signals itself.
  for (const Case& c : {
           Case{u"exit 0", std::nullopt},
           Case{u"exit 3", "exit status 3"},
           Case{u"exit 137", "exit status 137"},
           Case{u"kill -KILL $$", "signal: killed"},
           Case{u"kill -TERM $$", "signal: terminated"},
           Case{u"kill -HUP $$", "signal: hangup"},
       }) {
    SCOPED_TRACE(base::FromUTF16(c.script));
    auto p = CreateProcessAsUser(t, u"/bin/sh", u"/bin/sh -c \"" + std::u16string(c.script) + u"\"", false,
                                 kCreateUnicodeEnvironment, block, u"/", {});
    ASSERT_TRUE(p) << p.error().message();
    // No race with a quick script: the outcome is recorded by Wait, not when the child ends.
    EXPECT_EQ((*p)->EndFailure(), std::nullopt) << "before the end";
    std::stop_source never;
    ASSERT_TRUE((*p)->Wait(never.get_token()));
    EXPECT_EQ((*p)->EndFailure(), c.failure);
  }
}

}  // namespace
}  // namespace qmesh::platform::process
