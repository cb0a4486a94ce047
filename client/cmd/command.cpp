/*
 * Turns a list of words into a call of one command in a tree, and prints help and a bash
 * completion script from the same tree. ExecuteCommand makes two passes: the first follows words
 * down to a command, the second reads flags and arguments into an Invocation using the definitions
 * visible from there. Help, the argument check, required flags and the body then follow in that
 * order. Commands own their children and point back at their parent, and the flag lists passed
 * around point into the commands, so the tree must stay alive and unchanged while they are in use.
 */
#include "client/cmd/command.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace qmesh::cmd {

Streams Streams::Std() { return Streams{&std::cout, &std::cerr, &std::cin}; }

namespace {

// The help text is empty because FlagUsages writes it with the command's name. Having one shared
// object lets every flag list point to it.
const FlagDef kHelpFlag{"help", FlagKind::Bool, "false", "", false};

// A Bool has no type word because it never takes the following word as its value.
std::string_view TypeName(FlagKind k) {
  switch (k) {
    case FlagKind::String: return "string";
    case FlagKind::Int: return "int";
    case FlagKind::Bool: return "";
  }
  return "";
}

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count, so "tRUE" and "yes" give nullopt and become an error in the
  // caller.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// strconv.ParseInt(s, 0, 64): optional sign, then a 0x, 0o, 0b or 0 prefix.
Result<int64_t> ParseInt(std::string_view s) {
  // A second view is shortened while s stays whole for the error messages.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has to stay decimal; taking its zero as a prefix would leave no digits.
  if (digits.size() > 1 && digits[0] == '0') {
    // Setting this bit turns an ASCII capital into its small letter, so "0X1F" is read like
    // "0x1F". A plain leading zero means octal: "010" gives 8, and "09" is a syntax error.
    const char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x') base = 16, digits.remove_prefix(2);
    else if (p == 'o') base = 8, digits.remove_prefix(2);
    else if (p == 'b') base = 2, digits.remove_prefix(2);
    else base = 8, digits.remove_prefix(1);
  }
  // Catches "", "0x" and a second sign as in "+-5".
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return Failf("parsing {}: invalid syntax", base::GoQuote(s));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The number has to use up all the text, so "12a" fails. This comes before the range check, so
  // an overlong number followed by a stray letter is reported as bad syntax and not as out of
  // range.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Failf("parsing {}: invalid syntax", base::GoQuote(s));
  }
  // The negative side reaches one further: 2^63 is allowed after a minus, but only 2^63 - 1
  // without one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Failf("parsing {}: value out of range", base::GoQuote(s));
  }
  // The subtraction is done unsigned, where it wraps: 5 becomes 2^64 - 5, which converts to -5.
  // Negating a signed value instead would overflow for the smallest number.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A default equal to the kind's zero value is left out of the help, since a flag that is not given
// would be taken to mean that anyway.
std::string DefaultNote(const FlagDef& f) {
  switch (f.kind) {
    case FlagKind::String: return f.default_value.empty() ? "" : fmt::format(" (default {})", base::GoQuote(f.default_value));
    case FlagKind::Int: return f.default_value == "0" || f.default_value.empty() ? "" : fmt::format(" (default {})", f.default_value);
    case FlagKind::Bool: return f.default_value == "true" ? " (default true)" : "";
  }
  return "";
}

// The left column is built first for all flags, because its width is that of the longest entry and
// every line is padded to it.
std::string FlagUsages(const std::vector<const FlagDef*>& flags, std::string_view command_name) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const FlagDef* f : flags) {
    // The six blanks are as wide as "  -h, ", so the long names line up below each other.
    std::string left = f->name == "help" ? "  -h, --help" : "      --" + f->name;
    if (auto t = TypeName(f->kind); !t.empty()) left += fmt::format(" {}", t);
    const std::string help = f->name == "help" ? fmt::format("help for {}", command_name) : f->help;
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), help + DefaultNote(*f));
  }
  std::string out;
  for (auto& [left, right] : lines) out += fmt::format("{:<{}}   {}\n", left, width, right);
  return out;
}

}  // namespace

// Null means that the command has no such flag. The readers below turn that into "", false or 0,
// so a misspelt flag name looks just like one that was not set.
const Invocation::Value* Invocation::Find(std::string_view flag) const {
  auto it = values_.find(flag);
  return it == values_.end() ? nullptr : &it->second;
}
std::string Invocation::String(std::string_view flag) const {
  const Value* v = Find(flag);
  return v ? v->text : "";
}
// Comparing with one spelling is enough because ExecuteCommand stores given values as "true" or
// "false", even when the user typed 1 or T.
bool Invocation::Bool(std::string_view flag) const {
  const Value* v = Find(flag);
  return v && v->text == "true";
}
int64_t Invocation::Int(std::string_view flag) const {
  const Value* v = Find(flag);
  return v ? v->number : 0;
}
// Tells a value that was given from a default, even when the two are equal.
bool Invocation::Changed(std::string_view flag) const {
  const Value* v = Find(flag);
  return v && v->changed;
}

// The returned pointer stays valid when more children are added, as the vector moves only the
// owning pointers. The child keeps the address of this command, so a parent must not be moved
// afterwards.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// The first word of the use line, so "help [command]" is named "help".
std::string Command::Name() const {
  const size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

// The first child added wins if a name and an alias collide. Hidden commands are found as well;
// they are only left out of listings.
Command* Command::Find(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word || std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

// The nearest ancestor comes first, which lets its definition win over one of the same name
// further up.
std::vector<const FlagDef*> Command::InheritedFlags() const {
  std::vector<const FlagDef*> out;
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const FlagDef& f : p->persistent_flags) out.push_back(&f);
  }
  return out;
}

// The order sets precedence: the command's own flags, its persistent ones, those of its ancestors,
// then help. Both the lookup and the value table in ExecuteCommand take the first match. The
// pointers lead into the flag vectors, so adding a flag later can leave them dangling.
std::vector<const FlagDef*> Command::VisibleFlags() const {
  std::vector<const FlagDef*> out;
  for (const FlagDef& f : flags) out.push_back(&f);
  for (const FlagDef& f : persistent_flags) out.push_back(&f);
  for (const FlagDef* f : InheritedFlags()) out.push_back(f);
  out.push_back(&kHelpFlag);
  return out;
}

// Sorted by name, so help and completion do not depend on the order in which commands were added.
std::vector<const Command*> Command::ListedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_) {
    if (!c->hidden) out.push_back(c.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::string Command::Help() const {
  std::string out;
  std::string_view desc = base::TrimSpace(long_help.empty() ? short_help : long_help);
  if (!desc.empty()) out += fmt::format("{}\n\n", desc);
  const auto children = ListedChildren();
  out += "Usage:\n";
  // A command can have a body and children, in which case both usage lines are printed; a mere
  // group gets only the second.
  if (Runnable()) {
    std::string line = parent_ ? parent_->Path() + " " + use : use;
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    out += fmt::format("  {}\n", line);
  }
  if (!children.empty()) out += fmt::format("  {} [command]\n", Path());
  if (!aliases.empty()) {
    out += fmt::format("\nAliases:\n  {}", Name());
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!children.empty()) {
    size_t width = 0;
    for (const Command* c : children) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : children) out += fmt::format("  {:<{}}  {}\n", c->Name(), width, c->short_help);
  }
  // Inherited flags are kept apart for the "Global Flags" section, so VisibleFlags, which mixes
  // them in, is not used here.
  std::vector<const FlagDef*> local;
  for (const FlagDef& f : flags) local.push_back(&f);
  for (const FlagDef& f : persistent_flags) local.push_back(&f);
  local.push_back(&kHelpFlag);
  auto by_name = [](const FlagDef* a, const FlagDef* b) { return a->name < b->name; };
  std::sort(local.begin(), local.end(), by_name);
  out += "\nFlags:\n" + FlagUsages(local, Name());
  auto inherited = InheritedFlags();
  if (!inherited.empty()) {
    std::sort(inherited.begin(), inherited.end(), by_name);
    out += "\nGlobal Flags:\n" + FlagUsages(inherited, Name());
  }
  if (!children.empty()) out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", Path());
  return out;
}

// Errors are returned and not printed; the only text written here is help. Flags are read only
// after the command is known, because a flag may stand before the command that defines it.
Status ExecuteCommand(Command& root, const std::vector<std::string>& args, Streams io) {
  auto lookup = [](const Command& c, std::string_view name) -> const FlagDef* {
    for (const FlagDef* f : c.VisibleFlags()) {
      if (f->name == name) return f;
    }
    return nullptr;
  };

  // Find the command: the first word that is not a flag or a flag's value
  // names a child, level by level. A flag unknown at its level is taken to
  // carry a value, as it may belong to a command further down.
  Command* cur = &root;
  // Everything that did not name a command, in its original order, for the second pass.
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The marker is copied too, since the second pass needs it to know where flags end.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.starts_with("--")) {
      rest.push_back(a);
      if (a.find('=') == std::string::npos) {
        const FlagDef* f = lookup(*cur, std::string_view(a).substr(2));
        // The value is moved along with its flag so that it is not taken for a command: in "--x
        // sites" with x not a Bool, "sites" is the value. After a known Bool the next word is
        // still a candidate.
        if (!(f && f->kind == FlagKind::Bool) && i + 1 < args.size()) rest.push_back(args[++i]);
      }
      continue;
    }
    // A lone "-" is not a flag and falls through as an ordinary word.
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      continue;
    }
    if (Command* child = cur->Find(a)) {
      cur = child;
      continue;
    }
    // The first word that names no child ends the search, so a later argument that happens to be
    // spelled like a command stays an argument.
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    break;
  }

  Invocation inv(*cur, io);
  for (const FlagDef* f : cur->VisibleFlags()) {
    auto& v = inv.values_[f->name];
    // A new entry has a null def, so a set one means that an earlier and nearer definition has
    // already filled it.
    if (v.def) continue;  // a nearer definition of the same name wins
    v.def = f;
    v.text = f->default_value;
    if (f->kind == FlagKind::Int && !f->default_value.empty()) v.number = ParseInt(f->default_value).value_or(0);
  }
  // Expects a name already in the table, as at() throws otherwise. Callers check first, except for
  // "help", which VisibleFlags always adds. A flag given twice keeps its last value.
  auto set = [&](const std::string& name, const std::string& value) -> Status {
    auto& v = inv.values_.at(name);
    const std::string shown = "--" + name;
    if (v.def->kind == FlagKind::Bool) {
      auto b = ParseBool(value);
      if (!b) return Failf("invalid argument {} for {} flag: parsing {}: invalid syntax", base::GoQuote(value),
                           base::GoQuote(shown), base::GoQuote(value));
      v.text = *b ? "true" : "false";
    } else if (v.def->kind == FlagKind::Int) {
      auto n = ParseInt(value);
      if (!n) return Failf("invalid argument {} for {} flag: {}", base::GoQuote(value), base::GoQuote(shown), n.error());
      v.number = *n;
      // The text is rewritten from the number, so "0x10" reads as 16 through both String and Int.
      v.text = std::to_string(*n);
    } else {
      v.text = value;
    }
    v.changed = true;
    return Ok();
  };

  std::vector<std::string> positional;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (a == "--") {
      // The marker is dropped and everything after it is an argument, even if it starts with a
      // dash.
      positional.insert(positional.end(), rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
      break;
    }
    if (a.starts_with("--")) {
      const std::string body = a.substr(2);
      const size_t eq = body.find('=');
      // Without "=" the position is npos, and substr then takes the whole text. With several, the
      // first one splits: "--a=b=c" gives a the value "b=c".
      const std::string name = body.substr(0, eq);
      if (name.empty() || name[0] == '-') return Failf("bad flag syntax: {}", a);
      if (!inv.values_.contains(name)) return Failf("unknown flag: --{}", name);
      std::string value;
      if (eq != std::string::npos) {
        value = body.substr(eq + 1);
      } else if (inv.values_.at(name).def->kind == FlagKind::Bool) {
        // The next word is left alone, so "--x false" sets a Bool x to true and leaves "false" as
        // an argument; "--x=false" is the way to turn it off.
        value = "true";
      } else if (i + 1 < rest.size()) {
        // Taken whatever it looks like, even if it starts with a dash.
        value = rest[++i];
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
      QM_CHECK(set(name, value));
      continue;
    }
    if (a.size() > 1 && a[0] == '-') {
      // The one shorthand is -h (also -h=false and the like).
      if (a[1] != 'h') return Failf("unknown shorthand flag: '{}' in {}", a[1], a);
      if (a.size() == 2) {
        QM_CHECK(set("help", "true"));
      } else if (a[2] == '=') {
        QM_CHECK(set("help", a.substr(3)));
      } else {
        return Failf("unknown shorthand flag: '{}' in {}", a[2], a);
      }
      continue;
    }
    positional.push_back(a);
  }
  inv.args = std::move(positional);

  // Comes before the argument and required-flag checks, so help works on an incomplete line. An
  // unknown flag has already failed by now.
  if (inv.Bool("help")) {
    *io.out << cur->Help();
    return Ok();
  }
  if (!cur->Runnable()) {
    // A word left over at a group is a child that was not found, so it is an error; the bare group
    // just shows its help and succeeds.
    if (!inv.args.empty()) {
      return Failf("unknown command {} for {}", base::GoQuote(inv.args[0]), base::GoQuote(cur->Path()));
    }
    *io.out << cur->Help();
    return Ok();
  }
  if (cur->args) QM_CHECK(cur->args(inv));
  std::vector<std::string> missing;
  for (const auto& [name, v] : inv.values_) {
    // A default does not satisfy a required flag; it has to be given.
    if (v.def->required && !v.changed) missing.push_back(base::GoQuote(name));
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return Failf("required flag(s) {} not set", list);
  }
  return cur->run(inv);
}

ArgsFn MaximumNArgs(int n) {
  return [n](Invocation& inv) -> Status {
    if (static_cast<int>(inv.args.size()) > n) return Failf("accepts at most {} arg(s), received {}", n, inv.args.size());
    return Ok();
  };
}

ArgsFn ExactArgs(int n) {
  return [n](Invocation& inv) -> Status {
    if (static_cast<int>(inv.args.size()) != n) return Failf("accepts {} arg(s), received {}", n, inv.args.size());
    return Ok();
  };
}

namespace {

// Adds one row for each command path with the words that can follow it. The root has the path "",
// a child something like "/a/b". Hidden commands get no row.
void CollectCompletion(const Command& c, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  std::string words;
  for (const Command* child : c.ListedChildren()) words += child->Name() + " ";
  for (const FlagDef* f : c.VisibleFlags()) words += "--" + f->name + " ";
  out.emplace_back(path, std::string(base::TrimSpace(words)));
  for (const Command* child : c.ListedChildren()) {
    CollectCompletion(*child, path + "/" + child->Name(), out);
    // The whole subtree is repeated under each alias, because the script matches typed words
    // literally and has no notion of aliases.
    for (const auto& alias : child->aliases) CollectCompletion(*child, path + "/" + alias, out);
  }
}

}  // namespace

void AddHelpCommands(Command& root) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->short_help = "Help about any command";
  help->long_help = fmt::format("Prints the help of any command: {} help [command path].", root.Name());
  // Both bodies below keep this pointer, so the root has to stay in place for as long as they can
  // run.
  Command* root_ptr = &root;
  help->run = [root_ptr](Invocation& inv) -> Status {
    Command* c = root_ptr;
    // Without words the loop does nothing and the root's help is printed. A word that is not found
    // prints the root's help as well and still counts as success.
    for (const auto& w : inv.args) {
      Command* next = c->Find(w);
      if (!next) {
        std::string topic;
        for (const auto& a : inv.args) topic += (topic.empty() ? "" : " ") + a;
        inv.Out() << fmt::format("Unknown help topic {}\n", base::GoQuote(topic)) << root_ptr->Help();
        return Ok();
      }
      c = next;
    }
    inv.Out() << c->Help();
    return Ok();
  };
  root.AddCommand(std::move(help));

  // Has no body of its own, so calling it without a shell name shows its help.
  auto completion = std::make_unique<Command>();
  completion->use = "completion";
  completion->short_help = "Generate the autocompletion script for the specified shell";
  auto bash = std::make_unique<Command>();
  bash->use = "bash";
  bash->short_help = "Generate the autocompletion script for bash";
  bash->long_help = fmt::format(
      "Prints a bash completion script for {0}. To load it in the current shell:\n\n  source <({0} completion bash)",
      root.Name());
  bash->run = [root_ptr](Invocation& inv) -> Status {
    std::vector<std::pair<std::string, std::string>> table;
    // Built when the command runs, so commands added to the root later are included.
    CollectCompletion(*root_ptr, "", table);
    const std::string fn = "_" + root_ptr->Name();
    std::string known, words;
    for (const auto& [path, w] : table) {
      // The root's empty path is left out because the script starts there and never has to ask for
      // it.
      if (!path.empty()) known += fmt::format("    {}) return 0 ;;\n", base::GoQuote(path));
      words += fmt::format("    {}) echo {} ;;\n", base::GoQuote(path), base::GoQuote(w));
    }
    // Doubled braces come out as single ones. The script goes through the words before the cursor,
    // skips those with a dash and extends the path only when the longer path is known. A flag's
    // value is therefore passed over unless it is spelled like a child command.
    inv.Out() << fmt::format(
        "# bash completion for {0}\n"
        "{1}_known() {{\n  case \"$1\" in\n{2}  esac\n  return 1\n}}\n"
        "{1}_words() {{\n  case \"$1\" in\n{3}  esac\n}}\n"
        "{1}() {{\n"
        "  local i w path=\"\"\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    w=\"${{COMP_WORDS[i]}}\"\n"
        "    [[ \"$w\" == -* ]] && continue\n"
        "    {1}_known \"$path/$w\" && path=\"$path/$w\"\n"
        "  done\n"
        "  COMPREPLY=($(compgen -W \"$({1}_words \"$path\")\" -- \"${{COMP_WORDS[COMP_CWORD]}}\"))\n"
        "}}\n"
        "complete -F {1} {0}\n",
        root_ptr->Name(), fn, known, words);
    return Ok();
  };
  completion->AddCommand(std::move(bash));
  root.AddCommand(std::move(completion));
}

}  // namespace qmesh::cmd
