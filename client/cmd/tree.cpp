// The command table. Bodies and flags are attached by path from the body
// table, so each command family adds its own.
#include <iostream>

#include "base/strings.h"
#include "client/cmd/cmd.h"

namespace qmesh::cmd {
namespace {

// One and ExactlyOne both take a single argument but fail differently: One goes through
// requireArg, which prints the command's help when nothing was given, while ExactlyOne only
// reports a count. Any installs no check, so extra words reach the body, as in "connect a b c".
enum class ArgRule { Any, One, AtMostOne, ExactlyOne };

// Rows fill these fields by position, so a row that needs a later field has to spell out the ones
// before it; that is why many rows pass {} for long_help ahead of their rule. The views own
// nothing, so their text must outlive the table, as string literals do.
struct Entry {
  // Words joined by single spaces. Everything before the last space must be the path of an earlier
  // row, and the whole string is also the key under which the body is looked up.
  std::string_view path;  // below the root
  // Starts with the last word of path and may go on with placeholders such as <id>. The
  // placeholders are only text: "connect [site-name]" has the rule Any, so nothing here limits it
  // to one site.
  std::string_view use;
  std::string_view short_help;
  std::string_view long_help = {};
  ArgRule args = ArgRule::Any;
  // At most one other name per row, empty for none. Bodies are still keyed by path, so "int list"
  // runs the body of "integrations list".
  std::string_view alias = {};
  // A hidden command is built like the others and can be run; it is only left out of the help
  // listing.
  bool hidden = false;
};

constexpr std::string_view kRootUse = "qmesh";
constexpr std::string_view kRootShort = "Quillmesh VPN — manage and connect";
constexpr std::string_view kRootLong = "Quillmesh VPN client, admin CLI, and background daemon.";

constexpr std::string_view kServiceLong =
    "Manage the Quillmesh Windows Service. Install/uninstall is normally handled by the installer (sc.exe create / "
    "delete). The 'run' subcommand is the entrypoint SCM invokes when starting the service.";

// Parents come before their children.
const Entry kTable[] = {
    {"version", "version", "Print CLI version"},
    {"login", "login", "Log in with email and password"},
    {"logout", "logout", "Clear stored session"},
    {"configure", "configure", "Configure instance URL and API key"},
    {"status", "status", "Show instance status, plan, and usage"},
    {"serve", "serve", "Start the Quillmesh daemon (WebSocket server + VPN tunnels)"},
    {"service", "service", "Windows Service control (run subcommand is invoked by SCM)", kServiceLong},
    {"service run", "run", "Run as Windows Service (invoked by Service Control Manager)"},
    {"sites", "sites", "Manage VPN sites"},
    {"sites list", "list", "List all sites"},
    {"sites create", "create", "Create a new site"},
    {"sites show", "show <id>", "Show site details", {}, ArgRule::One},
    {"sites update", "update <id>", "Update a site", {}, ArgRule::One},
    {"sites delete", "delete <id>", "Delete a site", {}, ArgRule::One},
    {"sites stats", "stats <id>", "Show site peer stats", {}, ArgRule::One},
    {"sites port-rules", "port-rules <id>", "Show device port access rules for a site", {}, ArgRule::One},
    {"devices", "devices", "Manage VPN devices"},
    {"devices list", "list", "List all devices"},
    {"devices create", "create", "Create a new device"},
    {"devices show", "show <id>", "Show device details", {}, ArgRule::One},
    {"devices update", "update <id>", "Update a device", {}, ArgRule::One},
    {"devices delete", "delete <id>", "Delete a device", {}, ArgRule::One},
    {"devices config", "config <id>", "Download WireGuard config for a device", {}, ArgRule::One},
    {"devices deploy", "deploy <id>", "Deploy WireGuard config to a device via SSH", {}, ArgRule::One},
    {"devices probe", "probe <id>", "Probe a device via SSH to discover settings and WiFi networks", {}, ArgRule::One},
    {"users", "users", "Manage VPN users"},
    {"users list", "list", "List all users"},
    {"users create", "create", "Create a new user"},
    {"users show", "show <id>", "Show user details", {}, ArgRule::One},
    {"users update", "update <id>", "Update a user", {}, ArgRule::One},
    {"users delete", "delete <id>", "Delete a user", {}, ArgRule::One},
    {"peers", "peers", "Manage VPN peers"},
    {"peers list", "list", "List peers"},
    {"peers create", "create", "Create a new peer"},
    {"peers delete", "delete <id>", "Revoke a peer", {}, ArgRule::One},
    {"peers rekey", "rekey <id>", "Regenerate peer keys", {}, ArgRule::One},
    {"peers qmesh", "qmesh <id>", "Generate a .qmesh file for agent import", {}, ArgRule::One},
    {"admins", "admins", "Manage admin users"},
    {"admins list", "list", "List all admins"},
    {"admins create", "create", "Create a new admin"},
    {"admins update", "update <id>", "Update an admin", {}, ArgRule::One},
    {"admins delete", "delete <id>", "Delete an admin", {}, ArgRule::One},
    {"integrations", "integrations", "Manage integrations", {}, ArgRule::Any, "int"},
    {"integrations list", "list", "List all integrations"},
    {"integrations show", "show <id>", "Show integration details", {}, ArgRule::One},
    {"integrations delete", "delete <id>", "Delete an integration", {}, ArgRule::One},
    {"logs", "logs", "View audit logs"},
    {"import", "import <file.qmesh>", "Import a .qmesh file to register a VPN connection", {}, ArgRule::One},
    {"connections", "connections", "List registered VPN connections"},
    {"connections remove", "remove <site-name>", "Remove a registered VPN connection", {}, ArgRule::One},
    {"connect", "connect [site-name]", "Connect VPN tunnel (all connections, or a specific site)"},
    {"disconnect", "disconnect [site-name]", "Disconnect VPN tunnels (talks to the running daemon when available)"},
    {"screen-share", "screen-share", "Control the agent's VNC screen-sharing listener"},
    {"screen-share on", "on", "Enable VNC screen sharing on this agent"},
    {"screen-share off", "off", "Disable VNC screen sharing on this agent"},
    {"screen-share status", "status", "Print current screen-share state"},
    {"screen-share pending", "pending", "List VNC session approval requests waiting for a decision"},
    {"screen-share approve", "approve <requestId>", "Approve a pending VNC session request", {}, ArgRule::ExactlyOne},
    {"screen-share deny", "deny <requestId>", "Deny a pending VNC session request", {}, ArgRule::ExactlyOne},
    {"screen-share auto-allow", "auto-allow", "Read or set the auto-approve flag for incoming VNC session requests"},
    {"screen-share auto-allow on", "on", "Auto-approve incoming VNC session requests (no prompt)"},
    {"screen-share auto-allow off", "off", "Require a prompt for each incoming VNC session request"},
    {"screen-share auto-allow status", "status", "Print current auto-allow setting"},
    {"screen-share regenerate-password", "regenerate-password", "Generate a fresh persistent VNC-Auth password and print it"},
    {"screen-share set-password", "set-password [password]", "Set a custom VNC-Auth password (empty disables auth)", {},
     ArgRule::AtMostOne},
    {"screen-share config", "config", "Print persistent screen-share configuration (auto-start, require-approval, ...)"},
    {"screen-share set", "set", "Update persistent screen-share flags (auto-start, require-approval)"},
    {"cert", "cert", "Manage TLS certificate"},
    {"cert install", "install", "Install TLS certificate to system trust store"},
    {"daemon", "daemon", "Local daemon administration (auth token rotation, etc.)"},
    {"daemon rotate-token", "rotate-token", "Generate a fresh daemon auth token (breaks running tray + CLI until restart)"},
    {"log-path", "log-path", "Print the daemon log file path"},
    {"reenroll", "reenroll [site]", "Wipe the local WG identity for a broken site and prepare a fresh re-pair", {},
     ArgRule::AtMostOne},
    {"internal", "internal", "Internal helpers (installer / tray plumbing)", {}, ArgRule::Any, {}, true},
    {"internal migrate-tunnel-keystore", "migrate-tunnel-keystore",
     "Decrypt tunnel JSONs from a source dir and write plaintext-keyed copies to a target dir", {}, ArgRule::Any, {}, true},
    {"internal dump-tunnel", "dump-tunnel [agentID]",
     "Print a masked view of a tunnel JSON's decrypted contents (support diagnostic)", {}, ArgRule::AtMostOne, {}, true},
    {"tray", "tray", "Show the Quillmesh system tray icon (connects to running daemon)"},
    {"uninstall", "uninstall", "Remove Quillmesh Client from this machine"},
};

// Gives the check that NewRootCommand stores in the command. An empty ArgsFn stands for no check
// at all.
ArgsFn ArgCheck(ArgRule r) {
  switch (r) {
    case ArgRule::Any: return {};
    case ArgRule::One: return requireArg;
    case ArgRule::AtMostOne: return MaximumNArgs(1);
    case ArgRule::ExactlyOne: return ExactArgs(1);
  }
  return {};
}

// Looks for a row that starts with path followed by a space. The space matters: "connections"
// starts with "connect", but the next character is 'i', so it does not count as a child of
// "connect".
bool HasChildren(std::string_view path) {
  for (const Entry& e : kTable) {
    // The size test must come first: it keeps the index in range and stops a row from matching
    // itself.
    if (e.path.size() > path.size() && e.path.starts_with(path) && e.path[path.size()] == ' ') return true;
  }
  return false;
}

}  // namespace

// RequireComplete runs before any family is added, so a missing service stops the program here and
// not later inside some command. The families then fill one shared table, which NewRootCommand
// reads by path.
BodyTable DefaultBodies(const Services& s) {
  RequireComplete(s);
  BodyTable bodies;
  AddBasicBodies(bodies, s);
  AddServiceBodies(bodies, s);
  AddTrayEntry(bodies, s);
  AddAgentBodies(bodies, s);
  AddSessionBodies(bodies, s);
  AddResourceBodies(bodies, s);
  AddDevicesBodies(bodies, s);
  AddRouterBodies(bodies, s);
  AddMaintenanceBodies(bodies, s);
  AddScreenShareBodies(bodies, s);
  return bodies;
}

// Builds the tree in one pass over kTable. Flags, run function and long help are copied out of
// bodies, so one body table can serve several trees. A body whose path has no row in kTable is
// silently left out, so a new command needs both.
std::unique_ptr<Command> NewRootCommand(const BodyTable& bodies) {
  auto root = std::make_unique<Command>();
  root->use = kRootUse;
  root->short_help = kRootShort;
  root->long_help = kRootLong;
  // Declared once on the root, yet accepted before, between or after the command words: "--format
  // json sites list" and "sites list --format json" both work.
  root->persistent_flags = {
      {"url", FlagKind::String, "", "Instance URL (overrides config)"},
      {"api-key", FlagKind::String, "", "API key (overrides config)"},
      {"format", FlagKind::String, "table", "Output format: table, json, quiet"},
  };
  // The keys are views into the table's literals, and the values are plain pointers to commands
  // already handed over to the tree, so the map owns nothing.
  std::map<std::string_view, Command*> by_path;
  for (const Entry& e : kTable) {
    const size_t sp = e.path.rfind(' ');
    // For "screen-share auto-allow on" the parent is looked up as "screen-share auto-allow"; a
    // path without a space goes under the root. A row placed above its parent makes at() throw,
    // and then no tree can be built at all.
    Command* parent = sp == std::string_view::npos ? root.get() : by_path.at(e.path.substr(0, sp));
    auto c = std::make_unique<Command>();
    c->use = e.use;
    c->short_help = e.short_help;
    c->long_help = e.long_help;
    c->hidden = e.hidden;
    if (!e.alias.empty()) c->aliases.emplace_back(e.alias);
    c->args = ArgCheck(e.args);
    if (auto it = bodies.find(e.path); it != bodies.end()) {
      c->flags = it->second.flags;
      c->run = it->second.run;
      // The body's long help wins over the row's, but an empty one leaves the row's text in place.
      if (!it->second.long_help.empty()) c->long_help = it->second.long_help;
    }
    // A leaf without a run function gets one that fails with its full path. A parent without one
    // is left as it is, and the tests expect such a command, for example "sites", to print its
    // help and exit with 0. The flags set above stay, so a bad flag value is still reported before
    // this message.
    if (!c->run && !HasChildren(e.path)) {
      c->run = [path = std::string(e.path)](Invocation&) -> Status {
        return Failf("command {} is not built yet", base::GoQuote(path));
      };
    }
    // AddCommand takes the command over and leaves c empty, so the pointer it returns is the one
    // that later rows need to find their parent.
    by_path[e.path] = parent->AddCommand(std::move(c));
  }
  // The tests also find "help" and "completion" in the root listing although neither has a row in
  // kTable, so the table alone is not the full list of commands.
  AddHelpCommands(*root);
  return root;
}

// Builds a new tree for each call and drops it on return. A failure becomes one "Error: " line on
// io.err, and the status still goes back to the caller.
Status Execute(const std::vector<std::string>& args, Streams io, const BodyTable& bodies) {
  auto root = NewRootCommand(bodies);
  Status st = ExecuteCommand(*root, args, io);
  if (!st) *io.err << "Error: " << st.error().message() << "\n";
  // Both streams are flushed on success and on failure, so nothing the command wrote is still
  // buffered when the caller acts on the status.
  io.out->flush();
  io.err->flush();
  return st;
}

// With no argument the help goes to normal output and the error text stays empty, so Execute
// prints a bare "Error: " line and the status is still a failure. The wording "1 arg" differs from
// the "1 arg(s)" of the ExactlyOne rule, and the tests compare both exactly.
Status requireArg(Invocation& inv) {
  if (inv.args.empty()) {
    inv.Out() << inv.command.Help();
    return Fail(Error(""));
  }
  if (inv.args.size() > 1) return Failf("accepts 1 arg, received {}", inv.args.size());
  return Ok();
}

}  // namespace qmesh::cmd
