// A small command tree: commands with use lines, help texts, aliases, flags
// (local or inherited by every child) and argument checks; parsing in the
// GNU long-option style with "--" ending the flags; generated help.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qmesh::cmd {

struct Streams {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
  // The process's own standard streams.
  static Streams Std();
};

enum class FlagKind { String, Bool, Int };

struct FlagDef {
  std::string name;
  FlagKind kind = FlagKind::String;
  std::string default_value;  // as text: "", "false", "9876"
  std::string help;
  bool required = false;
};

class Command;

// One run of a command: its arguments and flag values.
class Invocation {
 public:
  Command& command;
  std::vector<std::string> args;
  Streams io;

  std::string String(std::string_view flag) const;
  bool Bool(std::string_view flag) const;
  int64_t Int(std::string_view flag) const;
  // Whether the flag was given on the command line.
  bool Changed(std::string_view flag) const;

  std::ostream& Out() const { return *io.out; }
  std::ostream& Err() const { return *io.err; }
  std::istream& In() const { return *io.in; }

 private:
  friend Status ExecuteCommand(Command&, const std::vector<std::string>&, Streams);
  struct Value {
    const FlagDef* def;
    std::string text;
    int64_t number = 0;
    bool changed = false;
  };
  const Value* Find(std::string_view flag) const;
  std::map<std::string, Value, std::less<>> values_;
  Invocation(Command& c, Streams s) : command(c), io(s) {}
};

using RunFn = std::function<Status(Invocation&)>;
using ArgsFn = std::function<Status(Invocation&)>;

class Command {
 public:
  std::string use;
  std::string short_help;
  std::string long_help;
  std::vector<std::string> aliases;
  bool hidden = false;
  ArgsFn args;  // empty: any arguments
  RunFn run;    // empty: a parent that prints its help

  std::vector<FlagDef> flags;             // this command's own
  std::vector<FlagDef> persistent_flags;  // also every descendant's

  void AddFlag(FlagDef f) { flags.push_back(std::move(f)); }
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }

  // The first word of the use line.
  std::string Name() const;
  // "qmesh sites show".
  std::string Path() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // The child named `word` or with `word` as an alias.
  Command* Find(std::string_view word) const;
  // The help text: description, usage, aliases, children, flags.
  std::string Help() const;
  // Own, inherited and --help.
  std::vector<const FlagDef*> VisibleFlags() const;
  // Children shown in help, in alphabetical order (hidden ones left out).
  std::vector<const Command*> ListedChildren() const;

 private:
  std::vector<const FlagDef*> InheritedFlags() const;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  friend Status ExecuteCommand(Command&, const std::vector<std::string>&, Streams);
};

// Finds the command named by `args`, parses its flags, checks its arguments
// and runs it. Help (for -h, --help, or a parent without a child) goes to the
// output stream. Errors are returned, not printed.
Status ExecuteCommand(Command& root, const std::vector<std::string>& args, Streams io);

// Argument checks.
ArgsFn MaximumNArgs(int n);  // "accepts at most %d arg(s), received %d"
ArgsFn ExactArgs(int n);     // "accepts %d arg(s), received %d"

// Adds the framework's "help" and "completion" commands to a root.
void AddHelpCommands(Command& root);

}  // namespace qmesh::cmd
