// The whole command line over argument vectors: output, errors, exit status
// and which body ran.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"

namespace qmesh::cmd {
namespace {

using testing::RunArgs;

// The default bodies, with some replaced by ones that record their run.
struct Recorder {
  // Member initializers run before this body, so bodies is built while services still has its
  // default version. The given version is put in afterwards, and the "version" cases expect to see
  // it in the output.
  explicit Recorder(std::string version = "") { services.version = std::move(version); }
  // Has to stay above bodies: members are initialized in the order they are declared, and bodies
  // is built from this one.
  Services services = SystemServices();
  BodyTable bodies = DefaultBodies(services);
  // Stays empty unless a body set by Record runs, which is how a case states that no recorded body
  // was reached.
  std::string ran;
  std::vector<std::string> args;
  std::string format, url;

  // Replaces only the run function, so flags and help from the default body stay in force. The
  // lambda keeps a pointer to this Recorder, which therefore must not be copied or moved once
  // Record was called, and must outlive the runs.
  void Record(const std::string& path, Status result = Ok()) {
    bodies[path].run = [this, path, result](Invocation& inv) -> Status {
      ran = path;
      args = inv.args;
      format = inv.String("format");
      url = inv.String("url");
      return result;
    };
  }
};

// One command line with what it must produce. An empty ran means that no recorded body may have
// run, and args is then not compared.
struct Case {
  std::vector<std::string> argv;
  int status;
  std::string out;  // exact, or "~text" for contains
  std::string err;  // exact
  std::string ran = {};
  std::vector<std::string> args = {};
};

// Uses EXPECT checks throughout, so one mismatch does not hide the others. The name puts each
// argument in brackets, as in "[sites][show]", to show where the words were split.
void Check(const Case& c, Recorder& r) {
  std::string name;
  for (const auto& a : c.argv) name += "[" + a + "]";
  auto res = RunArgs(c.argv, r.services, r.bodies);
  EXPECT_EQ(res.status, c.status) << name << "\n" << res.err;
  // The mark is cut off with substr(1) before the search. Standard error has no such form and is
  // compared whole.
  if (c.out.starts_with("~")) {
    EXPECT_NE(res.out.find(c.out.substr(1)), std::string::npos) << name << "\n" << res.out;
  } else {
    EXPECT_EQ(res.out, c.out) << name;
  }
  EXPECT_EQ(res.err, c.err) << name;
  EXPECT_EQ(r.ran, c.ran) << name;
  if (!c.ran.empty()) {
    EXPECT_EQ(r.args, c.args) << name;
  }
}

TEST(TreeTest, ArgumentVectors) {
  // The expected help comes from a tree built for this purpose, so the case follows changes in
  // layout. It serves twice: "help sites show" and "sites show" without an id must print the same
  // text. The temporary tree is gone after this statement; only the string is kept.
  const std::string show_help = NewRootCommand(Recorder().bodies)->Find("sites")->Find("show")->Help();
  const Case cases[] = {
      // The root and its help.
      {{}, 0, "~Quillmesh VPN client, admin CLI, and background daemon.", ""},
      {{"--help"}, 0, "~Available Commands:", ""},
      {{"version"}, 0, "qmesh 0.1.0.577\n", ""},
      {{"version", "extra", "words"}, 0, "qmesh 0.1.0.577\n", ""},
      {{"nosuch"}, 1, "", "Error: unknown command \"nosuch\" for \"qmesh\"\n"},
      {{"--url", "u", "nosuch"}, 1, "", "Error: unknown command \"nosuch\" for \"qmesh\"\n"},
      {{"--bogus"}, 1, "", "Error: unknown flag: --bogus\n"},
      // Nested commands.
      {{"sites"}, 0, "~Available Commands:\n  create ", ""},
      {{"sites", "bogus"}, 1, "", "Error: unknown command \"bogus\" for \"qmesh sites\"\n"},
      {{"sites", "show", "abc"}, 0, "", "", "sites show", {"abc"}},
      {{"screen-share", "auto-allow", "on"}, 0, "", "", "screen-share auto-allow on", {}},
      {{"service"}, 0, "~Manage the Quillmesh Windows Service. Install/uninstall", ""},
      {{"help", "sites", "show"}, 0, show_help, ""},
      // Argument checks.
      {{"sites", "show"}, 1, show_help, "Error: \n"},
      {{"sites", "show", "a", "b"}, 1, "", "Error: accepts 1 arg, received 2\n"},
      {{"screen-share", "approve"}, 1, "", "Error: accepts 1 arg(s), received 0\n"},
      {{"reenroll", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      {{"connect", "a", "b", "c"}, 0, "", "", "connect", {"a", "b", "c"}},
      // Persistent flags before and after command words.
      {{"--format", "json", "sites", "list"}, 0, "", "", "sites list", {}},
      {{"sites", "--format=json", "list"}, 0, "", "", "sites list", {}},
      {{"sites", "list", "--format", "json", "--url", "https://x"}, 0, "", "", "sites list", {}},
      // Aliases and hidden commands.
      {{"int", "list"}, 0, "", "", "integrations list", {}},
      {{"internal", "dump-tunnel", "a"}, 0, "", "", "internal dump-tunnel", {"a"}},
      {{"internal", "dump-tunnel", "a", "b"}, 1, "", "Error: accepts at most 1 arg(s), received 2\n"},
      // Bodies still to come answer plainly.
      {{"tray", "--port", "9000"}, 1, "", "Error: command \"tray\" is not built yet\n"},
      {{"tray", "--port", "x"}, 1, "",
       "Error: invalid argument \"x\" for \"--port\" flag: parsing \"x\": invalid syntax\n"},
      // The file hand-off: a failed import still exits 0.
      {{"/home/u/Downloads/office.qmesh"}, 0, "", "Error: import failed\n", "import", {"/home/u/Downloads/office.qmesh"}},
      {{".qmesh"}, 0, "", "Error: import failed\n", "import", {".qmesh"}},
      {{"office.QMESH"}, 1, "", "Error: unknown command \"office.QMESH\" for \"qmesh\"\n"},
      {{"a.qmesh", "b"}, 1, "", "Error: unknown command \"a.qmesh\" for \"qmesh\"\n"},
      {{"import", "a.qmesh"}, 1, "", "Error: import failed\n", "import", {"a.qmesh"}},
      // Not a link: the scheme is case-sensitive.
      {{"Quillmesh://import/abc?server=x"}, 1, "",
       "Error: unknown command \"Quillmesh://import/abc?server=x\" for \"qmesh\"\n"},
  };
  // Each case gets its own Recorder, so a body recorded by one case cannot satisfy the next.
  for (const Case& c : cases) {
    Recorder r("0.1.0.577");
    // These commands only record the call, so the cases test how words reach a body and not the
    // real work. Commands not replaced, such as "version", run their default bodies.
    for (const char* p : {"sites show", "sites list", "screen-share auto-allow on", "connect", "integrations list",
                          "internal dump-tunnel"}) {
      r.Record(p);
    }
    // Import records the call and also fails, which tells two routes apart: a lone "office.qmesh"
    // prints the error and exits with 0, while "import a.qmesh" prints the same error and exits
    // with 1.
    r.Record("import", Fail("import failed"));
    Check(c, r);
  }
}

// The first run gives --format twice, and the later value, "json", must win over "q".
TEST(TreeTest, PersistentFlagValuesReachTheBody) {
  Recorder r;
  r.Record("sites list");
  RunArgs({"--format", "q", "sites", "--url=https://a", "list", "--format", "json"}, r.services, r.bodies);
  EXPECT_EQ(r.format, "json");
  EXPECT_EQ(r.url, "https://a");
  RunArgs({"sites", "list"}, r.services, r.bodies);
  // The second run uses the same body table without any flags, so seeing the default again proves
  // that no value is left over from the first run.
  EXPECT_EQ(r.format, "table");
}

TEST(TreeTest, HelpListsChildrenAlphabeticallyWithoutHidden) {
  auto r = RunArgs({}, SystemServices());
  // Searches the whole output, so the word may not turn up in another command's description
  // either.
  EXPECT_EQ(r.out.find("internal"), std::string::npos);
  std::vector<std::string> names;
  // If the heading is missing, find returns npos and substr throws, which fails the test.
  std::istringstream in(r.out.substr(r.out.find("Available Commands:")));
  std::string line;
  // Drops the heading line. The names are then read up to the first empty line, taking the first
  // word of each.
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) names.push_back(base::Fields(line)[0]);
  // In kTable "serve" and "service" come before "screen-share", so a listing in table order would
  // fail here.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"admins", "completion", "help", "screen-share", "serve", "service", "tray", "version"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_NE(r.out.find("      --format string    Output format: table, json, quiet (default \"table\")"), std::string::npos)
      << r.out;
}

// The tray command exists when the services carry a tray application, and
// gets the port and the program's version.
TEST(TreeTest, TrayRunsTheServicesTrayApplication) {
  Services services = SystemServices();
  services.version = "2.0.0.1";
  std::vector<std::string> runs;
  // Fails for port 9001 only, so one application covers both the good run and an error that must
  // reach the exit status and the message.
  services.runTrayApplication = [&](int port, const std::string& version) -> Status {
    runs.push_back(std::to_string(port) + " " + version);
    return port == 9001 ? Fail("tray failed") : Ok();
  };
  EXPECT_EQ(RunArgs({"tray"}, services).status, 0);
  auto failed = RunArgs({"tray", "--port", "9001"}, services);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: tray failed\n");
  // Port 0 must be refused before the application is called, which is why runs holds just two
  // entries below. The first of them shows that 9876 is the port when --port is not given.
  EXPECT_EQ(RunArgs({"tray", "--port", "0"}, services).err, "Error: invalid port 0: must be between 1 and 65535\n");
  EXPECT_EQ(runs, (std::vector<std::string>{"9876 2.0.0.1", "9001 2.0.0.1"}));
}

// A tree is never built over services with a piece missing.
TEST(TreeTestDeathTest, MissingServiceStopsTheBuild) {
  // Each entry clears one piece of an otherwise complete set. Two of them lie inside nested
  // groups, so the check has to look deeper than the top level.
  const struct {
    const char* name;
    void (*clear)(Services&);
  } cases[] = {
      {"loadSettings", [](Services& s) { s.loadSettings = nullptr; }},
      {"newAdminClient", [](Services& s) { s.newAdminClient = nullptr; }},
      {"tokens.adjust", [](Services& s) { s.tokens.adjust = nullptr; }},
      {"standalone.startTunnel", [](Services& s) { s.standalone.startTunnel = nullptr; }},
      {"daemonToken", [](Services& s) { s.daemonToken = nullptr; }},
  };
  for (const auto& c : cases) {
    Services services = SystemServices();
    c.clear(services);
    // The build runs in a child process that must die. The text is a pattern matched against its
    // error output, so the dot in "tokens.adjust" matches any character.
    EXPECT_DEATH(DefaultBodies(services), std::string("built without ") + c.name) << c.name;
  }
}

TEST(TreeTest, Uninstall) {
  // The number is the expected exit status and also tells the two outcomes apart: 0 for a
  // cancelled run, 1 for one that went on. An empty line and the end of input both cancel, and a
  // "y" counts even without a newline.
  const std::pair<std::string, int> cases[] = {{"Y\n", 0}, {"n\n", 0}, {"", 0}, {"\n", 0}, {"yes please\n", 1}, {"y", 1}};
  for (const auto& [input, status] : cases) {
    auto r = RunArgs({"uninstall"}, SystemServices(), input);
    EXPECT_EQ(r.status, status) << input;
    EXPECT_TRUE(r.out.starts_with("This will remove Quillmesh Client from your system.\nContinue? [y/N] "));
    if (status == 0) {
      EXPECT_TRUE(r.out.ends_with("Cancelled.\n")) << input;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, "Error: uninstall not implemented for windows\n");
    }
  }
}

}  // namespace
}  // namespace qmesh::cmd
