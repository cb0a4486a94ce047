// The qmesh command line: program entry, the command tree and the operations
// its commands share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cmd/command.h"
#include "client/cmd/services.h"
#include "client/internal/output/output.h"

namespace qmesh::cmd {

// The version this program was built as.
const char* BuildVersion();

// Flags and body of one command of the tree, filled in by name. The table in
// tree.cpp fixes every command's use line, texts, aliases and argument check;
// a command family adds its bodies with an Add...Bodies function that
// DefaultBodies calls.
struct CommandBody {
  std::vector<FlagDef> flags;
  RunFn run;              // empty: the command answers that it is not built yet
  std::string long_help;  // replaces the table's long text when not empty
};
using BodyTable = std::map<std::string, CommandBody, std::less<>>;

// Every body this build has, keyed by command path below the root ("sites
// list"), over `services`, which must outlive the table (checked complete).
BodyTable DefaultBodies(const Services& services);

// The root command with the whole tree.
std::unique_ptr<Command> NewRootCommand(const BodyTable& bodies);

// Runs the tree over the arguments (program path not included); on failure
// writes "Error: <text>" once to the error stream and returns the error.
Status Execute(const std::vector<std::string>& args, Streams io, const BodyTable& bodies);

// The entry after the console attach: the link and file hand-offs over
// `services`, then the tree of `bodies`. Returns the exit status.
int RunMain(std::vector<std::string> args, Streams io, const Services& services, const BodyTable& bodies);
// The program's main over its services (version and console filled in here).
int Main(int argc, char** argv, Services services);

// Link hand-off. nullopt when the first argument is not a "quillmesh://"
// link; else the exit status after handling it.
std::optional<int> HandleURLArg(const std::vector<std::string>& args, Streams io, const Services& s);
struct LinkTarget {
  std::string token;
  std::string server;
};
Result<LinkTarget> parseQuillmeshURL(std::string_view link);
Status handleQuillmeshURL(std::string_view link, Streams io, const Services& s);

// A body that takes the tree's services.
inline RunFn withServices(const Services& s, Status (*body)(const Services&, Invocation&)) {
  return [&s, body](Invocation& inv) { return body(s, inv); };
}

// Shared by the admin commands.
Result<std::shared_ptr<AdminClient>> getClient(const Services& s, const Invocation& inv);
std::string getAuthMethod(const Services& s, const Invocation& inv);
output::Format getFormat(const Invocation& inv);
Result<std::string> resolveID(AdminClient& client, const std::string& list_path, const std::string& arg);
// One required argument: none prints the help and fails with an empty message.
Status requireArg(Invocation& inv);

// Maintenance checks and helpers. Both root checks read the effective user
// id through the services (Windows reports -1, so they always pass there).
Status requireRoot(const Services& s, const std::string& command);
Status requireRootOrSudoDrop(const Services& s, const std::string& command);
// A 36-character id of hex digits and "-", so it can name no other path.
Status validateAgentID(const std::string& id);
// The agent ids of the ".json" files in the tunnel folder, in listing order.
Result<std::vector<std::string>> listTunnelIDs();
// A secret as its length and hash prefix, never its characters.
std::string maskSecret(const std::string& secret);

// The instance URL for what a user typed: "https://" unless a scheme is
// given; a bare host name (no dot; not localhost, not an IP literal) becomes
// that name below the default control-plane domain.
std::string normalizeInstanceURL(std::string_view typed);

// Bodies by file; each body keeps a reference to the services.
void AddBasicBodies(BodyTable& bodies, const Services& s);    // version, uninstall
void AddServiceBodies(BodyTable& bodies, const Services& s);  // service run, serve
void AddTrayEntry(BodyTable& bodies, const Services& s);      // tray
void AddAgentBodies(BodyTable& bodies, const Services& s);    // import, connect, disconnect, connections
void AddSessionBodies(BodyTable& bodies, const Services& s);   // configure, login, logout, status
void AddResourceBodies(BodyTable& bodies, const Services& s);  // sites, users, admins, integrations, logs
void AddDevicesBodies(BodyTable& bodies, const Services& s);   // devices, peers
void AddRouterBodies(BodyTable& bodies, const Services& s);    // devices probe, devices deploy
void AddMaintenanceBodies(BodyTable& bodies, const Services& s);  // cert, daemon, log-path, reenroll, internal
void AddScreenShareBodies(BodyTable& bodies, const Services& s);  // screen-share and its children

}  // namespace qmesh::cmd
