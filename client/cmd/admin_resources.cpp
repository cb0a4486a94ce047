// sites, users, admins, integrations and logs. One pattern: get the client,
// build the body from the flags, send one request, decode the answer and
// print it by --format. The members differ only in the table below.
#include <ostream>

#include <fmt/format.h>

#include "base/json_table.h"
#include "base/url.h"
#include "client/cmd/admin_internal.h"
#include "client/internal/api/records.h"

namespace qmesh::cmd {
namespace {

using base::Json;
using output::Format;

// How a flag becomes a body key.
enum class When { Always, NotEmpty, Positive };
// `key` is the name in the JSON body and `flag` the command-line name; they can differ, as in
// "subnetPrefix" from "subnet-prefix". Both are views that the stored command bodies go on using
// after `AddResourceBodies` returns, so they must point at string literals, never at temporaries.
struct BodyKey {
  std::string_view key, flag;
  When when = When::NotEmpty;
};

// A JSON object of the keys whose flags qualify; "Positive" keys are numbers.
Json buildBody(const Invocation& inv, const std::vector<BodyKey>& keys) {
  // Starts as an empty object, not null, so a body in which no flag qualified goes out as {} and
  // `updateRun` can test it with `empty()`.
  Json body = Json::object();
  for (const BodyKey& k : keys) {
    switch (k.when) {
      // Sent even when the flag is empty, which suits required flags and flags with a default:
      // "admins create" without --role still sends "admin".
      case When::Always: body[std::string(k.key)] = inv.String(k.flag); break;
      case When::NotEmpty:
        // An empty value counts as not given: --slug "" leaves the key out. For the same reason an
        // update built from these keys cannot set a field to the empty string.
        if (const std::string v = inv.String(k.flag); !v.empty()) body[std::string(k.key)] = v;
        break;
      case When::Positive:
        // Zero and negative numbers leave the key out, so the default of 0 means "not given". For
        // --subnet-prefix, 26 is sent as the number 26, while 0 and -4 send nothing.
        if (const int64_t v = inv.Int(k.flag); v > 0) body[std::string(k.key)] = v;
        break;
    }
  }
  return body;
}

// How one kind of record is decoded and shown.
template <typename T>
struct View {
  // The entries are plain function pointers, so the lambdas in the views below must not capture
  // anything.
  Result<T> (*one)(std::string_view);
  Result<std::vector<T>> (*list)(std::string_view);
  std::vector<std::string> headers;
  // The cells must come in the order of `headers`, one for each header.
  std::vector<std::string> (*row)(const T&);
  // May be null for a kind without a show command. `printOne` calls its pointer unchecked, so a
  // view passed to `showRun` needs `lines`, and one passed to `createRun` needs `created`.
  std::string (*lines)(const T&);    // text of show
  std::string (*created)(const T&);  // the line of create
};

// The returned lambda holds its own copies of the view and the path, because it runs long after
// this function has returned.
template <typename T>
AdminBody listRun(const View<T>& v, std::string path) {
  return [v, path](Invocation& inv, AdminClient& c) -> Status {
    QM_TRY(const std::string body, c.Do("GET", path, nullptr));
    // Decoding comes before any output, so an answer of the wrong shape ends in an error with
    // nothing printed, whatever the format.
    QM_TRY(const auto items, v.list(body));
    return printList(inv, body, items, v.headers, v.row);
  };
}

// Only JSON is told apart here; the table and quiet formats both print the text form. The JSON is
// rebuilt from the decoded record, so it shows what the decoder kept and not the raw answer.
template <typename T>
Status printOne(Invocation& inv, const T& record, std::string (*text)(const T&)) {
  if (getFormat(inv) == Format::JSON) return output::JSON(inv.Out(), api::ToJson(record));
  inv.Out() << text(record);
  return Ok();
}

// A failed decode is reported after the POST has been answered, so that error does not mean that
// nothing was created on the server.
template <typename T>
AdminBody createRun(const View<T>& v, std::string path, std::vector<BodyKey> keys) {
  return [v, path, keys](Invocation& inv, AdminClient& c) -> Status {
    const Json body = buildBody(inv, keys);
    QM_TRY(const std::string answer, c.Do("POST", path, &body));
    QM_TRY(const T record, v.one(answer));
    return printOne(inv, record, v.created);
  };
}

// `collection` has no leading slash here, unlike the `path` of `listRun` and `createRun`, because
// `idPath` joins it with the escaped id. The id is read from `args[0]`, so the command must
// require one argument.
template <typename T>
AdminBody showRun(const View<T>& v, std::string collection) {
  return [v, collection](Invocation& inv, AdminClient& c) -> Status {
    QM_TRY(const std::string answer, c.Do("GET", idPath(collection, inv.args[0]), nullptr));
    QM_TRY(const T record, v.one(answer));
    return printOne(inv, record, v.lines);
  };
}

AdminBody updateRun(std::string collection, std::vector<BodyKey> keys, std::string no_fields, std::string done) {
  return [=](Invocation& inv, AdminClient& c) -> Status {
    const Json body = buildBody(inv, keys);
    // Checked before the request, so an update without usable flags never reaches the server.
    // Flags that are given but empty end here too.
    if (body.empty()) return Fail(no_fields);
    // Only success or failure counts; the content of the answer is dropped and the fixed `done`
    // text is printed.
    QM_CHECK(c.Do("PUT", idPath(collection, inv.args[0]), &body));
    inv.Out() << done << "\n";
    return Ok();
  };
}

AdminBody deleteRun(std::string collection, std::string done) {
  return [=](Invocation& inv, AdminClient& c) -> Status {
    QM_CHECK(c.Do("DELETE", idPath(collection, inv.args[0]), nullptr));
    inv.Out() << done << "\n";
    return Ok();
  };
}

// Always JSON, whatever --format says.
AdminBody genericRun(std::string collection, std::string suffix) {
  return [=](Invocation& inv, AdminClient& c) -> Status {
    // The suffix goes after the escaped id: "sites", "s2" and "/stats" ask for
    // /api/sites/s2/stats. An empty suffix asks for the record itself.
    QM_TRY(const std::string answer, c.Do("GET", idPath(collection, inv.args[0], suffix), nullptr));
    return printGeneric(inv.Out(), answer);
  };
}

// For table cells only; the text of "users show" prints the same flag as true or false.
const char* yesNo(bool b) { return b ? "yes" : "no"; }

// The initialisers are positional and follow the order of `View`: two decoders, headers, row,
// lines, created.
const View<api::Site> kSites{
    api::DecodeSite,
    api::DecodeSites,
    {"ID", "NAME", "SUBNET", "PORT", "PEERS", "STATUS"},
    [](const api::Site& s) -> std::vector<std::string> {
      // The table cuts the id, so site-0001-aaaa shows as site-000; `lines` below prints it whole,
      // for use in other commands.
      return {shortID(s.ID), s.Name, s.SubnetCIDR, std::to_string(s.ListenPort), s.PeerCountStr(),
              s.DisabledAt ? "disabled" : "active"};
    },
    [](const api::Site& s) {
      return fmt::format("ID:      {}\nName:    {}\nSlug:    {}\nSubnet:  {}\nPort:    {}\nCreated: {}\n", s.ID, s.Name,
                         s.Slug, s.SubnetCIDR, s.ListenPort, s.CreatedAt);
    },
    [](const api::Site& s) {
      return fmt::format("Created site {} ({}) — subnet {}\n", s.Name, shortID(s.ID), s.SubnetCIDR);
    },
};

const View<api::User> kUsers{
    api::DecodeUser,
    api::DecodeUsers,
    {"ID", "NAME", "EMAIL", "VERIFIED"},
    [](const api::User& u) -> std::vector<std::string> {
      return {shortID(u.ID), u.Name, u.Email, yesNo(u.EmailVerified)};
    },
    [](const api::User& u) {
      return fmt::format("ID:       {}\nName:     {}\nEmail:    {}\nVerified: {}\nCreated:  {}\n", u.ID, u.Name,
                         u.Email, u.EmailVerified, u.CreatedAt);
    },
    [](const api::User& u) { return fmt::format("Created user {} ({})\n", u.Name, shortID(u.ID)); },
};

// `lines` is null because the table below has no "admins show".
const View<api::Admin> kAdmins{
    api::DecodeAdmin,
    api::DecodeAdmins,
    {"ID", "EMAIL", "ROLE", "CREATED"},
    [](const api::Admin& a) -> std::vector<std::string> { return {shortID(a.ID), a.Email, a.Role, a.CreatedAt}; },
    nullptr,
    [](const api::Admin& a) {
      return fmt::format("Created admin {} ({}) — temp password emailed\n", a.Email, shortID(a.ID));
    },
};

// Neither text function is needed: "integrations show" goes through `genericRun`, and there is no
// create command.
const View<api::Integration> kIntegrations{
    api::DecodeIntegration,
    api::DecodeIntegrations,
    {"ID", "NAME", "SOURCE", "ENABLED"},
    [](const api::Integration& i) -> std::vector<std::string> {
      return {shortID(i.ID), i.Name, i.SourceType, yesNo(i.Enabled)};
    },
    nullptr,
    nullptr,
};

// The port-rule answer of `sites port-rules`.
struct PortRule {
  std::string user, device;
  std::optional<std::string> ports;  // nullopt: all ports
};
// `users` and `devices` are bare counts, used only in the message for an answer without rules.
struct PortRules {
  std::vector<PortRule> rules;
  size_t users = 0, devices = 0;
};

Result<PortRules> decodePortRules(std::string_view body) {
  QM_TRY(const Json doc, base::ParseJSON(body));
  PortRules out;
  // A null answer is read as no rules, no users and no devices, not as an error.
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type cmd.portRulesResponse", base::JsonKindName(doc));
  }
  // Each list must be a list of objects, all three checked before a rule's
  // fields are read; the entries of users and devices are only counted.
  struct Lists {
    std::vector<Json> rules, users, devices;
  };
  // Builds the check for one list's elements. Null passes, as it does when Go decodes into a
  // struct: a null user is still counted, and a null rule later reads as one with empty names and
  // no port limit.
  auto object = [](const char* key, const char* go_type) {
    return [=](const Json& e) -> Result<Json> {
      if (!e.is_object() && !e.is_null()) {
        return Failf("json: cannot unmarshal {} into Go struct field cmd.portRulesResponse.{} of type {}",
                     base::JsonKindName(e), key, go_type);
      }
      return e;
    };
  };
  // Both tables are static, so they are built once, on the first call. The lambdas keep the `key`
  // and `go_type` pointers, which therefore have to be literals.
  static const auto lists_table =
      base::JsonTable<Lists>("cmd.portRulesResponse")
          .ListOf<Json>("rules", &Lists::rules, "cmd.portRule", object("rules", "cmd.portRule"))
          .ListOf<Json>("users", &Lists::users, "cmd.nameItem", object("users", "cmd.nameItem"))
          .ListOf<Json>("devices", &Lists::devices, "cmd.nameItem", object("devices", "cmd.nameItem"));
  // `OptStr` keeps a null or absent "allowed_ports" apart from an empty one; `runPortRules` shows
  // the first as "all" and the second as "BLOCKED".
  static const auto rule_table = base::JsonTable<PortRule>("cmd.portRule")
                                     .Str("user_name", &PortRule::user)
                                     .Str("device_name", &PortRule::device)
                                     .OptStr("allowed_ports", &PortRule::ports);
  QM_TRY(const Lists lists, lists_table.Read(doc));
  for (const Json& r : lists.rules) {
    QM_TRY(PortRule rule, rule_table.Read(r));
    out.rules.push_back(std::move(rule));
  }
  out.users = lists.users.size();
  out.devices = lists.devices.size();
  return out;
}

Status runPortRules(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string answer, c.Do("GET", idPath("device-port-rules", inv.args[0]), nullptr));
  // Branches off before the decode, so JSON output keeps keys that `PortRules` does not know and
  // does not fail on a rule of the wrong shape.
  if (getFormat(inv) == Format::JSON) return printGeneric(inv.Out(), answer);
  QM_TRY(const PortRules pr, decodePortRules(answer));
  if (pr.rules.empty()) {
    inv.Out() << fmt::format("No port rules configured — all {} users have full access to all {} devices.\n", pr.users,
                             pr.devices);
    return Ok();
  }
  std::vector<std::vector<std::string>> rows;
  for (const PortRule& r : pr.rules) {
    // The test for a missing value must come first, since the later branches dereference the
    // optional. A value such as "22,443" is shown as it came.
    std::string ports = !r.ports ? "all" : r.ports->empty() ? "BLOCKED" : *r.ports;
    rows.push_back({r.user, r.device, std::move(ports)});
  }
  output::Table(inv.Out(), {"USER", "DEVICE", "ALLOWED PORTS"}, rows);
  return Ok();
}

Status runLogs(Invocation& inv, AdminClient& c) {
  // Each part below ends in "&", so none has to know whether it is the first. The default gives
  // /audit-logs?limit=25&, and with no filter and no limit the path ends in "?".
  std::string path = "/audit-logs?";
  for (const auto& [flag, key] : {std::pair{"action", "action="}, std::pair{"entity-type", "entityType="},
                                  std::pair{"search", "search="}}) {
    // Only the value is escaped; `key` already holds its "=". A search for "a b&c" becomes
    // search=a+b%26c&.
    if (const std::string v = inv.String(flag); !v.empty()) path += key + base::QueryEscape(v) + "&";
  }
  // Zero or less sends no limit at all and leaves the page size to the server.
  if (const int64_t limit = inv.Int("limit"); limit > 0) path += fmt::format("limit={}&", limit);
  // Only the first page: nextCursor is not followed.
  QM_TRY(const std::string answer, c.Do("GET", path, nullptr));
  QM_TRY(const api::AuditLogResponse logs, api::DecodeAuditLogResponse(answer));
  if (getFormat(inv) == Format::JSON) return output::JSON(inv.Out(), api::ToJson(logs));
  std::vector<std::vector<std::string>> rows;
  for (const api::AuditLog& l : logs.Data) {
    // Nineteen characters keep the time to the second: 2026-01-07T08:09:10.123456Z loses its
    // fraction and zone. A shorter value, such as 2026-01-08, passes unchanged.
    rows.push_back({l.CreatedAt.substr(0, 19), l.Action, l.EntityType, shortID(l.EntityID), l.Actor});
  }
  output::Table(inv.Out(), {"TIME", "ACTION", "TYPE", "ENTITY", "ACTOR"}, rows);
  return Ok();
}

}  // namespace

void AddResourceBodies(BodyTable& bodies, const Services& s) {
  // `flags` has a default so that commands taking only an id, or nothing, can leave it out.
  const struct Member {
    std::string_view command;
    AdminBody run;
    std::vector<FlagDef> flags = {};
  } members[] = {
      {"sites list", listRun(kSites, "/sites")},
      {"sites create",
       createRun(kSites, "/sites",
                 {{"name", "name", When::Always}, {"slug", "slug"}, {"subnetPrefix", "subnet-prefix", When::Positive}}),
       {textFlag("name", "Site name (required)", true), textFlag("slug", "URL slug"),
        intFlag("subnet-prefix", "Subnet prefix length", "0")}},
      {"sites show", showRun(kSites, "sites")},
      {"sites update", updateRun("sites", {{"name", "name"}}, "no fields to update. Use --name", "Site updated."),
       {textFlag("name", "New name")}},
      {"sites delete", deleteRun("sites", "Site deleted.")},
      {"sites stats", genericRun("sites", "/stats")},
      {"sites port-rules", runPortRules},

      {"users list", listRun(kUsers, "/users")},
      {"users create", createRun(kUsers, "/users", {{"email", "email", When::Always}, {"name", "name", When::Always}}),
       {textFlag("name", "User name (required)", true), textFlag("email", "User email (required)", true)}},
      {"users show", showRun(kUsers, "users")},
      {"users update",
       updateRun("users", {{"email", "email"}, {"name", "name"}}, "no fields to update. Use --name or --email",
                 "User updated."),
       {textFlag("name", "New name"), textFlag("email", "New email")}},
      {"users delete", deleteRun("users", "User deleted.")},

      {"admins list", listRun(kAdmins, "/admins")},
      {"admins create", createRun(kAdmins, "/admins", {{"email", "email", When::Always}, {"role", "role", When::Always}}),
       {textFlag("email", "Admin email (required)", true), textFlag("role", "Role: owner or admin", false, "admin")}},
      {"admins update",
       updateRun("admins", {{"email", "email"}, {"role", "role"}}, "no fields to update. Use --email or --role",
                 "Admin updated."),
       {textFlag("email", "New email"), textFlag("role", "New role: owner or admin")}},
      {"admins delete", deleteRun("admins", "Admin deleted.")},

      {"integrations list", listRun(kIntegrations, "/integrations")},
      {"integrations show", genericRun("integrations", "")},
      {"integrations delete", deleteRun("integrations", "Integration deleted.")},

      {"logs", runLogs,
       {textFlag("action", "Filter by action (e.g. device.created)"), textFlag("entity-type", "Filter by entity type"),
        textFlag("search", "Search text"), intFlag("limit", "Max results", "25")}},
  };
  for (const Member& m : members) {
    // The key is the full command path with its spaces. An entry that already exists is reused,
    // and only its `run` and `flags` are overwritten.
    CommandBody& b = bodies[std::string(m.command)];
    b.run = adminCommand(s, m.run);
    b.flags = m.flags;
  }
}

}  // namespace qmesh::cmd
