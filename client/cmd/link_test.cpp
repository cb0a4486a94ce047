/*
 * Tests the import link in two stages: the parser alone, and the hand-off to a child process. The
 * parser runs over a table of links with the exact token, server or error text expected. For the
 * hand-off, a fixture points TMPDIR at a private folder and puts a shell script in place of the
 * program's own executable. The script records its arguments and the enrolment file while it runs,
 * since the file is gone afterwards. An empty temporary folder at the end shows that the file was
 * removed, on success and on failure alike.
 */
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/log.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"

namespace qmesh::cmd {
namespace {

using testing::RunArgs;
using testing::TempDir;

TEST(LinkTest, ParsesLinks) {
  struct Case {
    std::string link, token, server, error;
  };
  // An empty `error` marks a link that must parse. The good rows cover an escaped slash, a
  // repeated server where the first wins, '+' as a space, and a second slash kept in the token.
  const Case cases[] = {
      {"quillmesh://import/abc?server=a%2Fb", "abc", "a/b", ""},
      {"quillmesh://import/tok%20en/x?server=https%3A%2F%2Fcp.example&server=second#frag", "tok en/x",
       "https://cp.example", ""},
      {"quillmesh://import/abc?x=1&server=a+b", "abc", "a b", ""},
      {"quillmesh://import//abc?server=s", "/abc", "s", ""},
      {"https://import/abc?server=s", "", "", "unsupported scheme: \"https://import/abc?server=s\" (expected 'quillmesh://')"},
      {"quillmesh://IMPORT/abc?server=s", "", "", "unsupported host: \"IMPORT\" (expected 'import')"},
      {"quillmesh://import:80/abc?server=s", "", "", "unsupported host: \"import:80\" (expected 'import')"},
      {"quillmesh:///abc?server=s", "", "", "unsupported host: \"\" (expected 'import')"},
      {"quillmesh://import?server=s", "", "", "missing token in path"},
      {"quillmesh://import/?server=s", "", "", "missing token in path"},
      {"quillmesh://import/abc", "", "", "missing server query parameter"},
      {"quillmesh://import/abc?server=", "", "", "missing server query parameter"},
      // Parse failures never show the token.
      {"quillmesh://import/secret%zz?server=s", "", "",
       "parse: parse \"quillmesh://import/...\": invalid URL escape \"%zz\""},
      {"quillmesh://import/secret%2", "", "", "parse: parse \"quillmesh://import/...\": invalid URL escape \"%2\""},
      {"quillmesh://imp ort/secret?server=s", "", "",
       "parse: parse \"quillmesh://imp ort/...\": invalid character \" \" in host name"},
      {"quillmesh://import/secret\n?server=s", "", "",
       "parse: parse \"quillmesh://import/...\": net/url: invalid control character in URL"},
      {"quillmesh://imp\tort", "", "", "parse: parse \"quillmesh://imp\\tort\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto r = parseQuillmeshURL(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.link << ": " << r.error().message();
      EXPECT_EQ(r->token, c.token) << c.link;
      EXPECT_EQ(r->server, c.server) << c.link;
    } else {
      ASSERT_FALSE(r.has_value()) << c.link;
      // The whole message is compared, so a token slipping into a parse failure would break the
      // row.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The link hand-off with the own executable replaced by a script that
// records what it got.
class HandoffTest : public ::testing::Test {
 protected:
  // `tmp` receives the enrolment file and `seen` the script and its records; kept apart, `tmp` can
  // be checked for emptiness. It must be declared before `tmpdir`, which reads its path.
  TempDir tmp, seen;
  base::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  // The log set-up would repoint the process log at a real cli.log.
  std::string cli_log_setups;
  // Without a console, as a link hand-off starts.
  Services services = [this] {
    Services s = SystemServices();
    s.consoleAttached = false;
    s.setupCLILog = [this]() -> Result<std::string> {
      // Each call adds an "x", so the string counts the set-ups.
      cli_log_setups += "x";
      return Fail("not in tests");
    };
    // Without a path nothing is copied to a log; a test that wants the copy replaces this.
    s.cliLogPath = []() -> Result<std::string> { return Fail("not in tests"); };
    return s;
  }();

  void UseChild(const std::string& body) {
    const std::string script = seen.Script("child.sh", body);
    // The path is captured by value because the function runs after UseChild has returned.
    services.selfExecutable = [script]() -> Result<std::string> { return script; };
  }
};

TEST_F(HandoffTest, WritesThePrivateEnrolmentFileRunsImportAndRemovesIt) {
  // The child gets "import" as $1 and the file's path as $2. Content and mode must be recorded by
  // the child itself.
  UseChild("echo \"$@\" > " + seen.File("args") + "\ncat \"$2\" > " + seen.File("content") +
           "\nstat -c %a \"$2\" > " + seen.File("mode") + "\necho child-out\necho child-err >&2\n");
  // The second argument shows that only the first is looked at.
  auto r = RunArgs({"quillmesh://import/abc?server=a%2Fb", "ignored"}, services);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "child-out\n");
  EXPECT_EQ(r.err, "child-err\n");
  const std::string args = base::ReadFile(seen.File("args")).value_or("");
  EXPECT_TRUE(args.starts_with("import " + tmp.path() + "/quillmesh-")) << args;
  EXPECT_TRUE(args.ends_with(".qmesh\n")) << args;
  EXPECT_EQ(base::ReadFile(seen.File("content")).value_or(""),
            R"({"server":"a/b","siteName":"","token":"abc","userName":"","version":1})");
  EXPECT_EQ(base::ReadFile(seen.File("mode")).value_or(""), "600\n");
  EXPECT_TRUE(tmp.List().empty());
  EXPECT_EQ(cli_log_setups, "x");  // no console: the command-line log is set up first
}

TEST_F(HandoffTest, ChildOutputIsAppendedToTheCommandLineLogWithoutAConsole) {
  const std::string log = seen.File("cli.log");
  // The earlier line must survive, which shows that the log is appended to and not truncated.
  ASSERT_TRUE(base::WriteFile(log, "earlier\n", 0644).has_value());
  services.cliLogPath = [log]() -> Result<std::string> { return log; };
  UseChild("echo out-line\necho err-line >&2\n");
  auto r = RunArgs({"quillmesh://import/abc?server=s"}, services);
  EXPECT_EQ(r.status, 0);
  const std::string text = base::ReadFile(log).value_or("");
  EXPECT_TRUE(text.starts_with("earlier\n"));
  // Each line is searched for on its own, as the two streams are copied by separate threads and
  // may land in either order.
  EXPECT_NE(text.find("out-line\n"), std::string::npos);
  EXPECT_NE(text.find("err-line\n"), std::string::npos);
  // With a console the output is not copied.
  services.consoleAttached = true;
  RunArgs({"quillmesh://import/abc?server=s"}, services);
  EXPECT_EQ(base::ReadFile(log).value_or(""), text);
}

TEST_F(HandoffTest, FailuresEndWithStatusOneAndLeaveNoFile) {
  base::CapturedLog captured;
  UseChild("echo 'Error: bad token' >&2\nexit 1\n");
  auto r = RunArgs({"quillmesh://import/abc?server=s"}, services);
  EXPECT_EQ(r.status, 1);
  // The child's own message comes first: its output is fully passed on before the exit status is
  // reported.
  EXPECT_EQ(r.err, "Error: bad token\nFailed to handle quillmesh:// URL: exit status 1\n");
  EXPECT_TRUE(captured.Contains("Failed to handle quillmesh:// URL: exit status 1"));
  EXPECT_TRUE(tmp.List().empty());

  // These links are refused by the parser, before a temporary file exists.
  for (const std::string link : {"quillmesh://IMPORT/abc?server=s", "quillmesh://import/?server=s", "quillmesh://import/abc"}) {
    auto bad = RunArgs({link}, services);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Failed to handle quillmesh:// URL: ")) << bad.err;
    EXPECT_TRUE(tmp.List().empty());
  }

  // The own path is looked up after the file is written, so here the empty folder proves the
  // clean-up on an early return.
  services.selfExecutable = []() -> Result<std::string> { return Fail("no exe"); };
  auto noself = RunArgs({"quillmesh://import/abc?server=s"}, services);
  EXPECT_EQ(noself.err, "Failed to handle quillmesh:// URL: self path: no exe\n");
  EXPECT_TRUE(tmp.List().empty());
}

TEST_F(HandoffTest, TempFileFailureIsReported) {
  // Overrides the fixture's TMPDIR with a folder that does not exist, so the file can't be
  // created.
  base::ScopedEnv missing("TMPDIR", tmp.File("missing"));
  auto r = RunArgs({"quillmesh://import/abc?server=s"}, services);
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the rest of the file name is random.
  EXPECT_TRUE(r.err.starts_with("Failed to handle quillmesh:// URL: temp: open " + tmp.File("missing") + "/quillmesh-"))
      << r.err;
}

}  // namespace
}  // namespace qmesh::cmd
