// devices and peers: the routers that join a site and the WireGuard
// memberships of users and devices, with the enrolment file of a peer.
#include <ostream>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "base/url.h"
#include "client/cmd/admin_internal.h"
#include "client/internal/api/records.h"

namespace qmesh::cmd {
namespace {

using base::Json;
using output::Format;

std::string orDash(const api::OptStr& v) { return output::Str(v, "-"); }

// The cells must stay in the order of the headers that runDevicesList passes to printList.
std::vector<std::string> deviceRow(const api::Device& d) {
  return {shortID(d.ID), d.Name, orDash(d.SiteName), orDash(d.VpnIP), orDash(d.LanIP), d.RouterType,
          d.DisabledAt ? "disabled" : "active"};
}

// The type comes from the device id alone: a peer that has one is a device's, any other counts as
// a user's. The cells follow the headers in runPeersList.
std::vector<std::string> peerRow(const api::Peer& p) {
  return {shortID(p.ID), p.Name, p.VpnIP, p.DeviceID ? "device" : "user", p.RevokedAt ? "revoked" : "active"};
}

// The device's id from the argument: a whole id or a unique prefix.
Result<std::string> deviceID(Invocation& inv, AdminClient& c) { return resolveID(c, "/devices", inv.args[0]); }

Status runDevicesList(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string body, c.Do("GET", "/devices", nullptr));
  QM_TRY(const auto devices, api::DecodeDevices(body));
  return printList(inv, body, devices, {"ID", "NAME", "SITE", "VPN IP", "LAN IP", "TYPE", "STATUS"}, deviceRow);
}

// The name, site, LAN address, mask and router type are sent on every call. The other fields are
// sent only when they differ from the flag's default, so an explicit --ssh-port 22 or --ssh-user
// root makes the same request as leaving the flag out.
Status runDevicesCreate(Invocation& inv, AdminClient& c) {
  Json body = Json::object();
  body["name"] = inv.String("name");
  body["site_id"] = inv.String("site-id");
  body["lan_ip"] = inv.String("lan-ip");
  body["lan_mask"] = inv.Int("lan-mask");
  body["router_type"] = inv.String("router-type");
  if (const auto v = inv.String("ssh-host"); !v.empty()) body["ssh_host"] = v;
  if (const auto v = inv.Int("ssh-port"); v != 22) body["ssh_port"] = v;
  if (const auto v = inv.String("ssh-user"); v != "root") body["ssh_user"] = v;
  if (const auto v = inv.String("notes"); !v.empty()) body["notes"] = v;
  QM_TRY(const std::string answer, c.Do("POST", "/devices", &body));
  QM_TRY(const api::Device d, api::DecodeDevice(answer));
  // JSON output is the decoded record encoded again, not the answer's own text.
  if (getFormat(inv) == Format::JSON) return output::JSON(inv.Out(), api::ToJson(d));
  inv.Out() << fmt::format("Created device {} ({}) — VPN IP {}\n", d.Name, shortID(d.ID), output::Str(d.VpnIP, "pending"));
  return Ok();
}

Status runDevicesShow(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, deviceID(inv, c));
  QM_TRY(const std::string answer, c.Do("GET", idPath("devices", id), nullptr));
  QM_TRY(const api::Device d, api::DecodeDevice(answer));
  if (getFormat(inv) == Format::JSON) return output::JSON(inv.Out(), api::ToJson(d));
  inv.Out() << fmt::format("ID:          {}\n", d.ID) << fmt::format("Name:        {}\n", d.Name)
            << fmt::format("Site:        {}\n", orDash(d.SiteName)) << fmt::format("VPN IP:      {}\n", orDash(d.VpnIP))
            << fmt::format("LAN:         {}/{}\n", orDash(d.LanIP), d.LanMask)
            << fmt::format("Router:      {}\n", d.RouterType)
            << fmt::format("SSH:         {}@{}:{}\n", output::Str(d.SSHUser, "root"), orDash(d.SSHHost),
                           output::Int(d.SSHPort, "22"))
            << fmt::format("Created:     {}\n", d.CreatedAt)
            << fmt::format("Config DL:   {}\n", output::Str(d.ConfigDownloadedAt, "never"));
  return Ok();
}

// Sends just the fields that were given, so --name n alone makes a body with name and nothing
// else. Empty text counts as not given, except for notes.
Status runDevicesUpdate(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, deviceID(inv, c));
  Json body = Json::object();
  if (const auto v = inv.String("name"); !v.empty()) body["name"] = v;
  if (const auto v = inv.String("lan-ip"); !v.empty()) body["lan_ip"] = v;
  // The flag's default of 0 means not given, so a mask of 0 or less is not sent.
  if (const auto v = inv.Int("lan-mask"); v > 0) body["lan_mask"] = v;
  // Given at all, so notes can be cleared.
  if (inv.Changed("notes")) body["notes"] = inv.String("notes");
  if (const auto v = inv.String("router-type"); !v.empty()) body["router_type"] = v;
  // This runs after the id is resolved, so a prefix costs a list request even when there is
  // nothing to update. Notes given as empty text still count as a field and pass.
  if (body.empty()) return Fail("no fields to update");
  QM_CHECK(c.Do("PUT", idPath("devices", id), &body));
  inv.Out() << "Device updated.\n";
  return Ok();
}

// There is no prompt: a prefix that matches a single device is enough to delete it.
Status runDevicesDelete(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, deviceID(inv, c));
  QM_CHECK(c.Do("DELETE", idPath("devices", id), nullptr));
  inv.Out() << "Device deleted.\n";
  return Ok();
}

Status runDevicesConfig(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, deviceID(inv, c));
  QM_TRY(const std::string text, c.Do("GET", idPath("devices", id, "/config"), nullptr));
  // The text goes out exactly as received, with no format applied and no line end added, so it can
  // be redirected into a file.
  inv.Out() << text << std::flush;
  return Ok();
}

Status runPeersList(Invocation& inv, AdminClient& c) {
  std::vector<std::string> pairs;
  // Pairs each flag with its query key, which is spelled differently. Their order here fixes the
  // order in the query, and only the value is escaped.
  for (const auto& [flag, key] : {std::pair{"site-id", "siteId"}, std::pair{"user-id", "userId"},
                                  std::pair{"device-id", "deviceId"}}) {
    if (const std::string v = inv.String(flag); !v.empty()) pairs.push_back(std::string(key) + "=" + base::QueryEscape(v));
  }
  std::string path = "/peers";
  // The first pair is joined with a question mark and later ones with an ampersand: site s and
  // user u give /peers?siteId=s&userId=u. With no filters the path stays /peers.
  for (size_t i = 0; i < pairs.size(); ++i) path += (i == 0 ? "?" : "&") + pairs[i];
  QM_TRY(const std::string body, c.Do("GET", path, nullptr));
  QM_TRY(const auto peers, api::DecodePeers(body));
  return printList(inv, body, peers, {"ID", "NAME", "VPN IP", "TYPE", "STATUS"}, peerRow);
}

Status runPeersCreate(Invocation& inv, AdminClient& c) {
  // The peer request uses camel-case keys, unlike the snake-case ones in runDevicesCreate.
  Json body = Json::object();
  body["siteId"] = inv.String("site-id");
  body["userId"] = inv.String("user-id");
  if (const auto v = inv.String("name"); !v.empty()) body["name"] = v;
  QM_TRY(const std::string answer, c.Do("POST", "/peers", &body));
  QM_TRY(const api::Peer p, api::DecodePeer(answer));
  if (getFormat(inv) == Format::JSON) return output::JSON(inv.Out(), api::ToJson(p));
  inv.Out() << fmt::format("Created peer {} ({}) — VPN IP {}\n", p.Name, shortID(p.ID), p.VpnIP);
  return Ok();
}

Status runPeersDelete(Invocation& inv, AdminClient& c) {
  // The argument goes into the path as given, without resolveID, so a prefix is not expanded here.
  QM_CHECK(c.Do("DELETE", idPath("peers", inv.args[0]), nullptr));
  inv.Out() << "Peer revoked.\n";
  return Ok();
}

Status runPeersRekey(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, resolveID(c, "/peers", inv.args[0]));
  QM_CHECK(c.Do("POST", idPath("peers", id, "/rekey"), nullptr));
  inv.Out() << "Peer rekeyed. Use 'qmesh peers qmesh <id>' to generate a new .qmesh file.\n";
  return Ok();
}

// Text fields of an answer read leniently: a value that is missing, of
// another kind, or an answer that is not a JSON object leaves them empty.
std::string lenientStr(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// What runPeersQmesh needs of a peer: the id to find it, the name for the prompt and the default
// file name, the site id to fetch the site, and the user name for the record.
struct PeerItem {
  std::string id, name, site_id, user_name;
};

// The peer list as peers qmesh reads it; an unreadable list is empty.
std::vector<PeerItem> lenientPeers(const std::string& body) {
  std::vector<PeerItem> out;
  const auto doc = base::ParseJSON(body);
  if (!doc || !doc->is_array()) return out;
  for (const Json& e : *doc) {
    // One element of another kind, or one the table cannot read, discards the whole list,
    // including the peers already collected. The caller then finds no peer. A null element is left
    // to the table.
    if (!e.is_object() && !e.is_null()) return {};
    static const auto table = base::JsonTable<PeerItem>("cmd.peerItem")
                                  .Str("id", &PeerItem::id)
                                  .Str("name", &PeerItem::name)
                                  .Str("site_id", &PeerItem::site_id)
                                  .Str("user_name", &PeerItem::user_name);
    auto p = table.Read(e);
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

// "<slug>-<peer name>.qmesh" as one plain file name.
std::string defaultQmeshName(const std::string& slug, const std::string& peer_name) {
  // Only the peer name is lowered, but the replacement below runs over the slug too. Slug hq and
  // peer Jane Doe give hq-jane-doe.qmesh.
  std::string name = slug + "-" + base::ToLower(peer_name);
  for (char& ch : name) {
    // Separators and colons become dashes, so names from the server cannot turn the default into a
    // path to another directory. A path from --output does not pass through here.
    if (ch == ' ' || ch == '/' || ch == '\\' || ch == ':') ch = '-';
  }
  return name + ".qmesh";
}

// Works in two halves around the prompt. Finding the peer and its site only reads, so an error or
// a refusal up to there leaves the peer's keys as they were. After the answer it rekeys, gets a
// download token and writes the file; an error in the later steps does not undo the rekey.
Status runPeersQmesh(Invocation& inv, AdminClient& c) {
  QM_TRY(const std::string id, resolveID(c, "/peers", inv.args[0]));
  // resolveID returns just an id, and a whole id is not looked up at all, so the list is fetched
  // here for the peer's name, site and user.
  QM_TRY(const std::string list, c.Do("GET", "/peers?siteId=&userId=&deviceId=", nullptr));
  std::optional<PeerItem> peer;
  for (auto& p : lenientPeers(list)) {
    if (p.id == id) {
      peer = std::move(p);
      break;
    }
  }
  // An unreadable list, an id that is not in it and a peer without a site all end in this one
  // error.
  if (!peer || peer->site_id.empty()) return Fail("peer not found");

  auto site_body = c.Do("GET", idPath("sites", peer->site_id), nullptr);
  if (!site_body) return Fail(Wrap(site_body.error(), "fetching site"));
  // A failed request stops the command, but an answer that is not JSON becomes null. The site name
  // and slug are then empty and the command goes on.
  const Json site = base::ParseJSON(*site_body).value_or(Json(nullptr));
  const std::string site_name = lenientStr(site, "name"), slug = lenientStr(site, "slug");

  inv.Out() << fmt::format("This will rekey peer {} — their existing VPN config will stop working.\n",
                           base::GoQuote(peer->name))
            << "Continue? [y/N] " << std::flush;
  std::string line;
  std::getline(inv.In(), line);
  // Only the first word counts, in either case, so "Yes please" is accepted. An empty line or the
  // end of the input gives an empty answer, which cancels.
  const auto words = base::Fields(line);
  const std::string answer = base::TrimSpaceCopy(base::ToLower(words.empty() ? "" : words[0]));
  if (answer != "y" && answer != "yes") {
    inv.Out() << "Cancelled.\n";
    // Declining is a normal outcome and returns success, with no rekey and no file.
    return Ok();
  }

  if (auto st = c.Do("POST", idPath("peers", id, "/rekey"), nullptr); !st) {
    return Fail(Wrap(st.error(), "rekeying peer"));
  }
  auto token_body = c.Do("POST", "/configs/token/" + base::EscapePathSegment(id), nullptr);
  if (!token_body) return Fail(Wrap(token_body.error(), "generating token"));
  const std::string token = lenientStr(base::ParseJSON(*token_body).value_or(Json(nullptr)), "downloadToken");

  // The server is the instance this command talked to, however it was chosen.
  Json record = Json::object();
  record["version"] = 1;
  record["server"] = c.BaseURL();
  record["token"] = token;
  record["siteName"] = site_name;
  record["userName"] = peer->user_name;
  std::string path = inv.String("output");
  // The default name has no directory part, so the file lands in the current directory.
  if (path.empty()) path = defaultQmeshName(slug, peer->name);
  base::AtomicWrite how;
  // The file carries the download token, so its mode lets only the owner read and write it.
  how.mode = 0600;
  how.unique_temp = true;
  if (auto st = base::WriteFileAtomic(path, base::ToJSONIndent(record), how); !st) {
    return Fail(Wrap(st.error(), "writing .qmesh file"));
  }
  inv.Out() << fmt::format("Generated {}\n", path) << fmt::format("  Site: {}, User: {}\n", site_name, peer->user_name)
            << "  Import with: qmesh import " << path << "\n\n"
            << "  This file is single-use. After import, the token is consumed.\n";
  return Ok();
}

}  // namespace

// Joins each command's function and flags to its entry in the table, keyed by the command's full
// words. The functions made by adminCommand keep a reference to s, so s must outlive the table.
void AddDevicesBodies(BodyTable& bodies, const Services& s) {
  const struct Member {
    std::string_view command;
    Status (*run)(Invocation&, AdminClient&);
    std::vector<FlagDef> flags = {};
  } members[] = {
      {"devices list", runDevicesList},
      {"devices create", runDevicesCreate,
       {textFlag("name", "Device name (required)", true), textFlag("site-id", "Site ID (required)", true),
        textFlag("lan-ip", "LAN IP address (required)", true), intFlag("lan-mask", "LAN subnet mask", "24"),
        textFlag("router-type", "Router type: cellular, openwrt, linux, other", false, "cellular"),
        textFlag("ssh-host", "SSH host"), intFlag("ssh-port", "SSH port", "22"),
        textFlag("ssh-user", "SSH user", false, "root"), textFlag("notes", "Notes")}},
      {"devices show", runDevicesShow},
      {"devices update", runDevicesUpdate,
       {textFlag("name", "New name"), textFlag("lan-ip", "New LAN IP"), intFlag("lan-mask", "New LAN mask", "0"),
        textFlag("notes", "New notes"), textFlag("router-type", "New router type")}},
      {"devices delete", runDevicesDelete},
      {"devices config", runDevicesConfig},
      {"peers list", runPeersList,
       {textFlag("site-id", "Filter by site ID"), textFlag("user-id", "Filter by user ID"),
        textFlag("device-id", "Filter by device ID")}},
      {"peers create", runPeersCreate,
       {textFlag("site-id", "Site ID (required)", true), textFlag("user-id", "User ID (required)", true),
        textFlag("name", "Peer name")}},
      {"peers delete", runPeersDelete},
      {"peers rekey", runPeersRekey},
      {"peers qmesh", runPeersQmesh, {textFlag("output", "Output file path (default: <site>-<peer>.qmesh)")}},
  };
  // An entry that already exists under the same key has its function and flags replaced.
  for (const Member& m : members) {
    CommandBody& b = bodies[std::string(m.command)];
    b.run = adminCommand(s, m.run);
    b.flags = m.flags;
  }
}

}  // namespace qmesh::cmd
