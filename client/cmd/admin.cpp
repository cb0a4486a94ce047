// What the admin commands share: the client, how it authenticates, the output
// format and ID-prefix resolution.
#include <istream>

#include "base/env.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/cmd/admin_internal.h"
#include "client/internal/api/records.h"

namespace qmesh::cmd {

// URL and key are looked up separately, and the first non-empty value wins in the order flag,
// environment, settings. A URL given as a flag can therefore go with a stored key. A key from any
// of these places is preferred to a stored session, which is used only when no key turns up.
Result<std::shared_ptr<AdminClient>> getClient(const Services& s, const Invocation& inv) {
  std::string url = inv.String("url");
  if (url.empty()) url = base::Getenv("QUILLMESH_URL");
  std::string key = inv.String("api-key");
  if (key.empty()) key = base::Getenv("QUILLMESH_API_KEY");
  // Settings that cannot be read count as none.
  const auto settings = settingsOrNone(s);
  if (settings) {
    if (url.empty()) url = settings->URL;
    if (key.empty()) key = settings->APIKey;
  }
  if (url.empty()) return Fail("not configured. Run 'qmesh login' or 'qmesh configure'");
  if (!key.empty()) return s.newAdminClient(url, key);
  if (settings && !settings->Session.empty()) return s.newAdminSessionClient(url, settings->Session);
  return Fail("not authenticated. Run 'qmesh login' or set --api-key flag");
}

// Follows the key and session order of getClient but makes no client and does not look at the URL,
// so it can report api-key where getClient fails as not configured. The two must change together.
std::string getAuthMethod(const Services& s, const Invocation& inv) {
  if (!inv.String("api-key").empty() || !base::Getenv("QUILLMESH_API_KEY").empty()) return "api-key";
  if (const auto settings = settingsOrNone(s)) {
    if (!settings->APIKey.empty()) return "api-key";
    if (!settings->Session.empty()) return "session";
  }
  return "none";
}

output::Format getFormat(const Invocation& inv) { return output::ParseFormat(inv.String("format")); }

// A shorter argument is compared with the start of each id in the list at list_path and must match
// exactly one. With ids ab1 and ab2, ab is ambiguous and ab1 resolves. An empty argument is a
// prefix of every id, so it resolves when the list holds a single resource.
Result<std::string> resolveID(AdminClient& client, const std::string& list_path, const std::string& arg) {
  // A whole UUID needs no look-up.
  if (arg.size() == 36) return arg;
  auto body = client.Do("GET", list_path, nullptr);
  if (!body) return Fail(Wrap(body.error(), "failed to list resources"));
  auto doc = base::ParseJSON(*body);
  if (!doc) return Fail(Wrap(doc.error(), "failed to parse list"));
  // A null answer passes here and counts as an empty list, which ends in the no-match error below.
  if (!doc->is_array() && !doc->is_null()) {
    return Fail(Wrap(Errorf("json: cannot unmarshal {} into Go value of type []idItem", base::JsonKindName(*doc)),
                     "failed to parse list"));
  }
  std::vector<std::string> matches;
  if (doc->is_array()) {
    for (const auto& item : *doc) {
      // A null element is skipped, while an element the table cannot read fails the whole look-up.
      if (item.is_null()) continue;
      struct IDItem {
        std::string id;
      };
      static const auto table = base::JsonTable<IDItem>("idItem").Str("id", &IDItem::id);
      auto read = table.Read(item);
      if (!read) return Fail(Wrap(read.error(), "failed to parse list"));
      if (read->id.starts_with(arg)) matches.push_back(std::move(read->id));
    }
  }
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) {
    return Failf("ambiguous ID prefix {} matches {} resources", base::GoQuote(arg), matches.size());
  }
  return Failf("no resource found matching ID prefix {}", base::GoQuote(arg));
}

std::string shortID(std::string_view id) { return std::string(id.substr(0, 8)); }

std::string readAnswer(Invocation& inv) {
  std::string line;
  std::getline(inv.In(), line);
  return base::TrimSpaceCopy(line);
}

RunFn adminCommand(const Services& s, AdminBody body) {
  // Services is captured by reference and must outlive the returned function. The client is made
  // on each run, so flags, environment and settings are read when the command runs, not when it is
  // registered.
  return [&s, body = std::move(body)](Invocation& inv) -> Status {
    QM_TRY(auto client, getClient(s, inv));
    return body(inv, *client);
  };
}

Status printGeneric(std::ostream& out, const std::string& body) {
  auto doc = base::ParseJSON(body);
  return output::JSON(out, doc ? api::GoGeneric(*doc) : base::Json(nullptr));
}

FlagDef textFlag(std::string name, std::string help, bool required, std::string def) {
  // FlagDef takes the default before the help text, the reverse of this function's parameters.
  return FlagDef{std::move(name), FlagKind::String, std::move(def), std::move(help), required};
}

FlagDef intFlag(std::string name, std::string help, std::string def) {
  return FlagDef{std::move(name), FlagKind::Int, std::move(def), std::move(help), false};
}

std::string idPath(std::string_view collection, std::string_view id, std::string_view suffix) {
  std::string p = "/";
  p += collection;
  p += '/';
  p += base::EscapePathSegment(id);
  p += suffix;
  return p;
}

}  // namespace qmesh::cmd
