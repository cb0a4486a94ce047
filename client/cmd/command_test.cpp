/*
 * Runs a small command tree through ExecuteCommand and checks which command ran, what it was
 * given, which error came back and what help was printed. The tree's commands do no work: each one
 * writes its name, arguments and flag values into the fixture, so a test calls Exec first and
 * reads ran, args and seen afterwards. Nothing clears those fields between runs, which is why the
 * table-driven tests build a new Tree for each row. Errors are compared as whole messages and help
 * mostly by fragments, so changed wording or spacing shows up here.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "client/cmd/command.h"

namespace qmesh::cmd {
namespace {

// A small tree: root (persistent --fmt), "run" with every kind of flag, a
// parent "group" with children, a hidden child and an alias.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  // Stays empty until a recorded command runs, so an empty value proves that parsing or help
  // stopped before any run function.
  std::string ran;
  std::vector<std::string> args;
  std::map<std::string, std::string> seen;  // flag -> value, "!" suffix when given

  Tree() {
    root->use = "tool";
    root->short_help = "A tool";
    root->persistent_flags = {{"fmt", FlagKind::String, "table", "Output format"}};
    auto run = std::make_unique<Command>();
    run->use = "run [x]";
    run->short_help = "Run it";
    // None of the four is required, so a bare "run" succeeds and shows the defaults.
    run->flags = {{"name", FlagKind::String, "", "Name"},
                  {"count", FlagKind::Int, "3", "Count"},
                  {"fast", FlagKind::Bool, "false", "Fast"},
                  {"must", FlagKind::String, "", "Must", false}};
    run->run = Record("run", {"name", "count", "fast", "fmt"});
    // Ownership moves into the tree here and the local pointer becomes null, so everything is set
    // on the command before this call.
    root->AddCommand(std::move(run));
    auto group = std::make_unique<Command>();
    group->use = "group";
    group->short_help = "A group";
    group->aliases = {"g"};
    // Added out of alphabetical order on purpose: a sorted help text then proves that listing
    // sorts, not that insertion order happened to fit.
    for (const char* name : {"zeta", "alpha", "mid"}) {
      auto c = std::make_unique<Command>();
      c->use = name;
      c->short_help = std::string("Child ") + name;
      c->run = Record(name, {"fmt"});
      group->AddCommand(std::move(c));
    }
    auto secret = std::make_unique<Command>();
    secret->use = "secret";
    secret->short_help = "Hidden one";
    secret->hidden = true;
    secret->run = Record("secret", {});
    group->AddCommand(std::move(secret));
    auto req = std::make_unique<Command>();
    req->use = "req";
    req->short_help = "Needs flags";
    // Declared as b, then a, while the expected error names "a" before "b", so the message cannot
    // simply follow declaration order.
    req->flags = {{"b", FlagKind::String, "", "B", true}, {"a", FlagKind::Int, "0", "A", true}};
    req->run = Record("req", {});
    group->AddCommand(std::move(req));
    root->AddCommand(std::move(group));
    AddHelpCommands(*root);
  }

  RunFn Record(std::string name, std::vector<std::string> flags) {
    // The function keeps a pointer to this Tree, so the Tree must stay at its address and outlive
    // every Exec call.
    return [this, name, flags](Invocation& inv) -> Status {
      ran = name;
      args = inv.args;
      // String is read for flags of every kind and gives the parsed value as text: "--count 0x10"
      // is seen as "16!", while the untouched default is "3" without the mark.
      for (const auto& f : flags) seen[f] = inv.String(f) + (inv.Changed(f) ? "!" : "");
      return Ok();
    };
  }

  struct Outcome {
    bool ok;
    std::string error, out;
  };
  // Runs one command line against in-memory streams. Input is empty, so a command that read from
  // it would meet the end at once.
  Outcome Exec(std::vector<std::string> argv) {
    std::ostringstream out, err;
    std::istringstream in;
    Status st = ExecuteCommand(*root, argv, Streams{&out, &err, &in});
    EXPECT_EQ(err.str(), "");  // the framework prints no errors itself
    return {st.has_value(), st ? "" : st.error().message(), out.str()};
  }
};

TEST(CommandTest, FlagSyntax) {
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> want;
    std::vector<std::string> args;
  };
  // A row names only the flags it cares about, but its arguments must match in full. A string flag
  // takes the next word even if that looks like a flag, so "--name --fast" gives name the text
  // "--fast" and leaves fast at false. A bool flag never takes the next word: "--fast false" sets
  // true and leaves "false" as an argument, and only "--fast=false" turns it off.
  const Case cases[] = {
      {{"run"}, {{"name", ""}, {"count", "3"}, {"fast", "false"}, {"fmt", "table"}}, {}},
      {{"run", "--name=v"}, {{"name", "v!"}}, {}},
      {{"run", "--name", "v"}, {{"name", "v!"}}, {}},
      {{"run", "--name", "-dash"}, {{"name", "-dash!"}}, {}},
      {{"run", "--name", "--fast"}, {{"name", "--fast!"}, {"fast", "false"}}, {}},
      {{"run", "--name="}, {{"name", "!"}}, {}},
      {{"run", "--fast"}, {{"fast", "true!"}}, {}},
      {{"run", "--fast=false"}, {{"fast", "false!"}}, {}},
      {{"run", "--fast=T"}, {{"fast", "true!"}}, {}},
      {{"run", "--fast", "false"}, {{"fast", "true!"}}, {"false"}},
      {{"run", "--count", "0x10"}, {{"count", "16!"}}, {}},
      {{"run", "--count=-2"}, {{"count", "-2!"}}, {}},
      {{"run", "--name", "a", "--name", "b"}, {{"name", "b!"}}, {}},
      {{"run", "x", "--", "--name", "y"}, {{"name", ""}}, {"x", "--name", "y"}},
      {{"--fmt", "json", "run"}, {{"fmt", "json!"}}, {}},
      {{"run", "--fmt=q"}, {{"fmt", "q!"}}, {}},
      {{"--name", "n", "run"}, {{"name", "n!"}}, {}},  // a child's flag before its word
      {{"run", "a", "group"}, {}, {"a", "group"}},       // words after an argument are arguments
  };
  for (const Case& c : cases) {
    Tree t;
    auto o = t.Exec(c.argv);
    // Ends the whole test on a failed parse, because the recorded values below would then mean
    // nothing.
    ASSERT_TRUE(o.ok) << c.argv.back() << ": " << o.error;
    EXPECT_EQ(t.ran, "run");
    for (const auto& [flag, value] : c.want) EXPECT_EQ(t.seen[flag], value) << flag << " in " << c.argv.back();
    EXPECT_EQ(t.args, c.args);
  }
}

TEST(CommandTest, ParseErrors) {
  // The twenty nines are well-formed digits but exceed the int64_t maximum of 9223372036854775807,
  // so they must report a range error, unlike "9k", which is a syntax error. An unknown word is
  // reported against the deepest command already matched, "tool group" in the second such row.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--name"}, "flag needs an argument: --name"},
      {{"run", "--count", "9k"}, "invalid argument \"9k\" for \"--count\" flag: parsing \"9k\": invalid syntax"},
      {{"run", "--count", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--count\" flag: parsing \"99999999999999999999\": value out of range"},
      {{"run", "--fast=maybe"}, "invalid argument \"maybe\" for \"--fast\" flag: parsing \"maybe\": invalid syntax"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"tool\""},
      {{"group", "nosuch"}, "unknown command \"nosuch\" for \"tool group\""},
      {{"group", "req"}, "required flag(s) \"a\", \"b\" not set"},
      {{"group", "req", "--a", "1"}, "required flag(s) \"b\" not set"},
  };
  for (const auto& [argv, want] : cases) {
    Tree t;
    auto o = t.Exec(argv);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, want);
    EXPECT_EQ(t.ran, "");
  }
}

TEST(CommandTest, CommandsAliasesAndHidden) {
  // A hidden command still runs when named, and "--b=" satisfies a required flag because being
  // given counts, not being non-empty.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"group", "alpha"}, "alpha"},
      {{"g", "zeta"}, "zeta"},
      {{"group", "secret"}, "secret"},
      {{"--fmt", "x", "g", "--fmt", "y", "mid"}, "mid"},
      {{"group", "req", "--a=1", "--b="}, "req"},
  };
  for (const auto& [argv, want] : cases) {
    Tree t;
    auto o = t.Exec(argv);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(t.ran, want);
  }
  // The trees of the loop are gone, so the fourth row is run again to look at its flag: x is set
  // before the alias, then y after it.
  Tree t;
  t.Exec({"--fmt", "x", "g", "--fmt", "y", "mid"});
  EXPECT_EQ(t.seen["fmt"], "y!");  // the last one wins
}

TEST(CommandTest, HelpEverywhere) {
  // Six routes to the same text. "group" has no run function, so naming it alone, or by its alias,
  // prints help and still succeeds.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"group"}, {"group", "--help"}, {"group", "-h"}, {"--help", "group"}, {"help", "group"}, {"g"}}) {
    Tree t;
    auto o = t.Exec(argv);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(t.ran, "");
    const std::string& h = o.out;
    // Children alphabetically, the hidden one left out, the alias shown.
    const size_t alpha = h.find("  alpha"), mid = h.find("  mid"), req = h.find("  req"), zeta = h.find("  zeta");
    EXPECT_TRUE(alpha < mid && mid < req && req < zeta) << h;
    EXPECT_EQ(h.find("secret"), std::string::npos);
    EXPECT_NE(h.find("Aliases:\n  group, g"), std::string::npos);
    EXPECT_NE(h.find("Global Flags:\n      --fmt string   Output format (default \"table\")"), std::string::npos) << h;
    EXPECT_NE(h.find("tool group [command]"), std::string::npos);
  }
  Tree t;
  // Help takes precedence over running, even with another valid flag after it.
  auto o = t.Exec({"run", "--help", "--name", "x"});
  EXPECT_EQ(t.ran, "");
  EXPECT_NE(o.out.find("Usage:\n  tool run [x] [flags]"), std::string::npos) << o.out;
  // Descriptions share one column: the longest entry, "      --name string", is 19 characters plus
  // three spaces, so this 17-character entry is padded with five.
  EXPECT_NE(o.out.find("      --count int     Count (default 3)"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  -h, --help          help for run"), std::string::npos) << o.out;
  Tree u;
  // The root has no run function either, so an empty command line prints exactly its Help text.
  EXPECT_EQ(u.Exec({}).out, u.root->Help());
}

TEST(CommandTest, ArgumentChecks) {
  Tree t;
  // Borrowed from the tree, which owns it. One Tree serves all the runs here because only the
  // outcome is read, not the recorded fields.
  auto* run = t.root->Find("run");
  run->args = MaximumNArgs(1);
  EXPECT_EQ(t.Exec({"run", "a", "b"}).error, "accepts at most 1 arg(s), received 2");
  EXPECT_TRUE(t.Exec({"run", "a"}).ok);
  run->args = ExactArgs(1);
  EXPECT_EQ(t.Exec({"run"}).error, "accepts 1 arg(s), received 0");
  EXPECT_EQ(t.Exec({"run", "a", "b", "c"}).error, "accepts 1 arg(s), received 3");
}

TEST(CommandTest, BashCompletionNamesCommandsAndFlags) {
  Tree t;
  auto o = t.Exec({"completion", "bash"});
  ASSERT_TRUE(o.ok);
  EXPECT_NE(o.out.find("complete -F _tool tool"), std::string::npos);
  // The alias path gets its own entry, offering the children in sorted order, then the inherited
  // flag and --help.
  EXPECT_NE(o.out.find("\"/g\") echo \"alpha mid req zeta --fmt --help\""), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace qmesh::cmd
