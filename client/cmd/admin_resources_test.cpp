// sites, users, admins, integrations, logs, devices and peers against the
// test control plane: what reaches the server (from its record) and what the
// command prints.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "client/cmd/admin_fixture.h"

namespace qmesh::cmd {
namespace {

using base::Json;
using testing::AdminCommandTest;

// One command line and everything it may do. All the expectations are compared exactly, so an
// empty `sent` states that the command must stop before any request.
struct Case {
  std::vector<std::string> args;
  std::vector<std::string> sent;  // "METHOD target[ body]", in order
  std::string out;                // standard output, exactly
  // Written without the "Error: " prefix and the final newline, which `RunCases` adds before it
  // compares.
  std::string err;                // the error's text; empty: success
  // An object with the "path" to answer and the answer itself: "json" for a value or "body" for
  // raw text, with "status", "method" and "times" where a case needs them.
  Json script = nullptr;          // one scripted answer, when not null
};

// Most collections hold a full record with a long id, which tables cut to eight characters, and a
// sparse one with a short id and null or absent fields. The expected tables and id lists follow
// the order of these arrays. Other tests rely on the same ids, so a change here reaches most of
// the expected texts below. It is const; a test that needs other data changes a copy.
const Json kSeed = Json::parse(R"({
  "collections": {
    "sites": [
      {"id": "site-0001-aaaa", "name": "Head Office", "slug": "hq", "subnet_cidr": "10.10.0.0/24",
       "listen_port": 51820, "created_at": "2026-01-02T03:04:05Z", "peer_count": 3, "disabled_at": null},
      {"id": "s2", "name": "Tiny", "slug": "t", "subnet_cidr": "10.2.0.0/24", "listen_port": 51821,
       "created_at": "2026-01-03T00:00:00Z", "peer_count": null, "disabled_at": "2026-02-01T00:00:00Z"}],
    "users": [
      {"id": "user-0001-bbbb", "name": "Jane Doe", "email": "jane@example.com", "email_verified": true,
       "created_at": "2026-01-04T00:00:00Z", "disabled_at": null},
      {"id": "u2", "name": "Bob", "email": "bob@example.com", "email_verified": false,
       "created_at": "2026-01-05T00:00:00Z"}],
    "admins": [
      {"id": "adm-0001-cccc", "email": "a@example.com", "role": "owner", "created_at": "2026-01-01T00:00:00Z",
       "last_login_at": null}],
    "integrations": [
      {"id": "int-0001-dddd", "name": "Okta", "description": null, "source_type": "okta", "enabled": true,
       "created_at": "2026-01-06T00:00:00Z"}],
    "devices": [
      {"id": "dev-0001-ffff", "name": "r1", "site_id": "site-0001-aaaa", "site_name": "Head Office",
       "vpn_ip": "10.10.0.7", "router_type": "openwrt", "lan_ip": "192.168.8.1", "lan_mask": 24,
       "ssh_host": "192.168.8.1", "ssh_port": 2222, "ssh_user": "admin", "created_at": "2026-01-09T00:00:00Z",
       "config_downloaded_at": "2026-01-10T00:00:00Z", "disabled_at": null},
      {"id": "d2", "name": "bare", "router_type": "cellular", "lan_mask": 0, "created_at": "2026-01-11T00:00:00Z",
       "disabled_at": "2026-02-01T00:00:00Z"}],
    "peers": [
      {"id": "peer-0001-9999", "site_id": "site-0001-aaaa", "user_id": "user-0001-bbbb", "device_id": null,
       "name": "Jane Doe", "vpn_ip": "10.10.0.2", "wg_pubkey": "pk", "created_at": "2026-01-12T00:00:00Z",
       "revoked_at": null, "user_name": "Jane Doe"},
      {"id": "p2", "site_id": "site-0001-aaaa", "user_id": null, "device_id": "dev-0001-ffff", "name": "r1 peer",
       "vpn_ip": "10.10.0.7", "revoked_at": "2026-02-02T00:00:00Z"}]
  },
  "audit_logs": [
    {"id": "log-1", "action": "device.created", "entity_type": "device", "entity_id": "device-0001-eeee",
     "actor": "a@example.com", "metadata": {"k": "v"}, "created_at": "2026-01-07T08:09:10.123456Z"},
    {"id": "log-2", "action": "site.deleted", "entity_type": "site", "entity_id": "s2", "actor": "a b&c",
     "metadata": null, "created_at": "2026-01-08"}]
})");

class ResourceCommandTest : public AdminCommandTest {
 protected:
  // Runs the cases one after the other against the same control plane. Each starts from a reset
  // server with the seed, so no case depends on what an earlier one created, updated or deleted.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string name;
      for (const auto& a : c.args) name += a + " ";
      // All cases share the assertions below, so the command line is added to the failure message
      // to tell which one failed.
      SCOPED_TRACE(name);
      // Has to come before the seed and the script, which set up the state for this case. The
      // reset also keeps requests of earlier cases out of `Sent()`.
      ASSERT_TRUE(cp_->Reset());
      SetState(kSeed);
      if (!c.script.is_null()) Script(c.script);
      auto r = Run(c.args);
      // An empty `err` asks for status 0 and a silent error stream; otherwise the status must be 1
      // and the message must match in full.
      if (c.err.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
      }
      // Compared for failing cases too, so a command that printed part of its result before
      // failing would be caught.
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(Sent(), c.sent);
    }
  }
};

TEST_F(ResourceCommandTest, Sites) {
  // In the create rows a prefix of 0 or -4 and an empty slug stay out of the body, while 26 goes
  // in as a number. The printed subnet is blank because the test server's answer has none. Ids
  // made only of dots are sent as %2E, since a plain ".." segment could be resolved away and
  // change the target. The last port-rules row spells the format in capitals and keeps keys that
  // the table form would ignore.
  RunCases({
      {{"sites", "list"},
       {"GET /api/sites"},
       "ID        NAME         SUBNET        PORT   PEERS  STATUS\n"
       "site-000  Head Office  10.10.0.0/24  51820  3      active\n"
       "s2        Tiny         10.2.0.0/24   51821  0      disabled\n"},
      {{"sites", "list", "--format", "quiet"}, {"GET /api/sites"}, "site-0001-aaaa\ns2\n"},
      {{"sites", "list", "--format", "json"},
       {"GET /api/sites"},
       "[\n  {\n    \"id\": \"s9\",\n    \"name\": \"\\u003cb\\u003e\",\n    \"slug\": \"\",\n    \"subnet_cidr\": \"\",\n"
       "    \"listen_port\": 0,\n    \"created_at\": \"\",\n    \"peer_count\": 2.5,\n    \"disabled_at\": null\n  }\n]\n",
       "",
       {{"path", "/api/sites"}, {"json", Json::parse(R"([{"id":"s9","name":"<b>","peer_count":2.5,"extra":1}])")}}},
      {{"sites", "list"},
       {"GET /api/sites"},
       "",
       "json: cannot unmarshal object into Go value of type []api.Site",
       {{"path", "/api/sites"}, {"json", {{"x", 1}}}}},
      {{"sites", "show", "s2", "--format", "quiet"},
       {"GET /api/sites/s2"},
       "ID:      s2\nName:    Tiny\nSlug:    t\nSubnet:  10.2.0.0/24\nPort:    51821\nCreated: 2026-01-03T00:00:00Z\n"},
      {{"sites", "create", "--name", "Lab", "--slug", "", "--subnet-prefix", "0"},
       {R"(POST /api/sites {"name":"Lab"})"},
       "Created site Lab (site-000) — subnet \n"},
      {{"sites", "create", "--name", "Lab", "--slug", "lab", "--subnet-prefix", "26"},
       {R"(POST /api/sites {"name":"Lab","slug":"lab","subnetPrefix":26})"},
       "Created site Lab (site-000) — subnet \n"},
      {{"sites", "create", "--name=Lab", "--subnet-prefix=-4"},
       {R"(POST /api/sites {"name":"Lab"})"},
       "Created site Lab (site-000) — subnet \n"},
      {{"sites", "create"}, {}, "", "required flag(s) \"name\" not set"},
      {{"sites", "update", "s2"}, {}, "", "no fields to update. Use --name"},
      {{"sites", "update", "s2", "--name", "Tiny 2"}, {R"(PUT /api/sites/s2 {"name":"Tiny 2"})"}, "Site updated.\n"},
      {{"sites", "delete", "s2"}, {"DELETE /api/sites/s2"}, "Site deleted.\n"},
      // Ids are one path segment: they can never reach another resource.
      {{"sites", "delete", "x/../../users/u2"},
       {"DELETE /api/sites/x%2F..%2F..%2Fusers%2Fu2"},
       "",
       "API error 404: site not found"},
      {{"sites", "delete", ".."}, {"DELETE /api/sites/%2E%2E"}, "", "API error 404: site not found"},
      {{"sites", "show", "."}, {"GET /api/sites/%2E"}, "", "API error 404: site not found"},
      {{"sites", "show", "a b?c#d"}, {"GET /api/sites/a%20b%3Fc%23d"}, "", "API error 404: site not found"},
      {{"sites", "stats", "site-0001-aaaa", "--format", "table"},
       {"GET /api/sites/site-0001-aaaa/stats"},
       "{\n  \"alpha\": 2,\n  \"peers\": 0,\n  \"zeta\": 1\n}\n"},
      {{"sites", "stats", "s2"},
       {"GET /api/sites/s2/stats"},
       "null\n",
       "",
       {{"path", "/api/sites/s2/stats"}, {"body", "<html>not json</html>"}}},
      {{"sites", "port-rules", "s2"},
       {"GET /api/device-port-rules/s2"},
       "USER  DEVICE    ALLOWED PORTS\njane  r1        all\nbob   router-2  BLOCKED\namy   r3        22,443\n",
       "",
       {{"path", "/api/device-port-rules/s2"},
        {"json", Json::parse(R"({"rules":[{"user_name":"jane","device_name":"r1","allowed_ports":null},
          {"user_name":"bob","device_name":"router-2","allowed_ports":""},
          {"user_name":"amy","device_name":"r3","allowed_ports":"22,443"}],"users":[],"devices":[]})")}}},
      {{"sites", "port-rules", "s2"},
       {"GET /api/device-port-rules/s2"},
       "No port rules configured — all 2 users have full access to all 1 devices.\n",
       "",
       {{"path", "/api/device-port-rules/s2"},
        {"json", Json::parse(R"({"rules":[],"users":[{"name":"a"},{"name":"b"}],"devices":[{"name":"r"}]})")}}},
      {{"sites", "port-rules", "s2", "--format", "JSON"},
       {"GET /api/device-port-rules/s2"},
       "{\n  \"a\": null,\n  \"b\": 1.5,\n  \"rules\": []\n}\n",
       "",
       {{"path", "/api/device-port-rules/s2"}, {"json", Json::parse(R"({"rules":[],"b":1.5,"a":null})")}}},
  });
}

// What a port-rules answer reads as: each list must hold objects, all three
// kinds checked before a rule's fields.
TEST_F(ResourceCommandTest, PortRulesAnswersDecodeAsGoDoes) {
  // Sends the text as a raw "body", so each answer reaches the decoder exactly as written, null
  // and wrongly shaped ones included. The request is the same in every row; only the answer and
  // the result vary.
  const auto rules = [](const char* body, std::string out, std::string err) {
    return Case{{"sites", "port-rules", "s2"},
                {"GET /api/device-port-rules/s2"},
                std::move(out),
                std::move(err),
                {{"path", "/api/device-port-rules/s2"}, {"body", body}}};
  };
  // What a null answer must print: both counts fall back to zero.
  const std::string none = "No port rules configured — all 0 users have full access to all 0 devices.\n";
  // Keys match without regard to case, as "Users", "RULES" and "USER_NAME" show. Null elements are
  // accepted: [null,{}] counts as two users, and a null rule prints a row with empty names and
  // "all". The row with user_name 5 and users [7] fixes the order of checks: it has two errors,
  // and the one in the users list must be reported although the rule comes first in the text.
  RunCases({
      rules("null", none, ""),
      rules(R"({"rules":null,"Users":[null,{}],"extra":1})",
            "No port rules configured — all 2 users have full access to all 0 devices.\n", ""),
      rules(R"({"rules":[null]})", "USER  DEVICE  ALLOWED PORTS\n              all\n", ""),
      rules(R"({"RULES":[{"USER_NAME":"jo","allowed_ports":"80"}]})", "USER  DEVICE  ALLOWED PORTS\njo            80\n", ""),
      rules("[]", "", "json: cannot unmarshal array into Go value of type cmd.portRulesResponse"),
      rules(R"({"rules":{}})", "",
            "json: cannot unmarshal object into Go struct field cmd.portRulesResponse.rules of type []cmd.portRule"),
      rules(R"({"rules":[1]})", "",
            "json: cannot unmarshal number into Go struct field cmd.portRulesResponse.rules of type cmd.portRule"),
      rules(R"({"devices":["x"]})", "",
            "json: cannot unmarshal string into Go struct field cmd.portRulesResponse.devices of type cmd.nameItem"),
      rules(R"({"rules":[{"user_name":5}],"users":[7]})", "",
            "json: cannot unmarshal number into Go struct field cmd.portRulesResponse.users of type cmd.nameItem"),
      rules(R"({"rules":[{"user_name":5}]})", "",
            "json: cannot unmarshal number into Go struct field cmd.portRule.user_name of type string"),
      rules(R"({"rules":[{"allowed_ports":false}]})", "",
            "json: cannot unmarshal bool into Go struct field cmd.portRule.allowed_ports of type string"),
  });
}

// Bodies are expected with their keys in alphabetical order, whatever the order of the flags:
// --name before --email still gives email first. Verified reads yes or no in the list but true or
// false in show. "admins create" without --role must send the default "admin", and giving both
// update flags an empty value must fail like giving none.
TEST_F(ResourceCommandTest, UsersAdminsIntegrations) {
  // A null list and an empty list stay distinct in JSON output, as null and []. The scripted 500
  // shows that the server's error text reaches the user behind its status. "int" is accepted as a
  // short form of "integrations", and "integrations show" prints JSON even when quiet is asked
  // for; its keys come out sorted, unlike those of a decoded record such as the new admin.
  RunCases({
      {{"users", "list"},
       {"GET /api/users"},
       "ID        NAME      EMAIL             VERIFIED\n"
       "user-000  Jane Doe  jane@example.com  yes\n"
       "u2        Bob       bob@example.com   no\n"},
      {{"users", "show", "u2"},
       {"GET /api/users/u2"},
       "ID:       u2\nName:     Bob\nEmail:    bob@example.com\nVerified: false\nCreated:  2026-01-05T00:00:00Z\n"},
      {{"users", "create", "--name", "Ann Lee", "--email", "ann@example.com"},
       {R"(POST /api/users {"email":"ann@example.com","name":"Ann Lee"})"},
       "Created user Ann Lee (user-000)\n"},
      {{"users", "create", "--name", "Ann Lee"}, {}, "", "required flag(s) \"email\" not set"},
      {{"users", "update", "u2"}, {}, "", "no fields to update. Use --name or --email"},
      {{"users", "update", "u2", "--email", "", "--name="}, {}, "", "no fields to update. Use --name or --email"},
      {{"users", "update", "u2", "--email", "new@example.com"},
       {R"(PUT /api/users/u2 {"email":"new@example.com"})"},
       "User updated.\n"},
      {{"users", "delete", "u2"}, {"DELETE /api/users/u2"}, "User deleted.\n"},
      {{"users", "list", "--format", "json"}, {"GET /api/users"}, "null\n", "", {{"path", "/api/users"}, {"body", "null"}}},
      {{"users", "list", "--format", "json"}, {"GET /api/users"}, "[]\n", "", {{"path", "/api/users"}, {"json", Json::array()}}},
      {{"users", "list"},
       {"GET /api/users"},
       "",
       "API error 500: boom",
       {{"path", "/api/users"}, {"status", 500}, {"json", {{"error", "boom"}}}}},
      {{"admins", "list"},
       {"GET /api/admins"},
       "ID        EMAIL          ROLE   CREATED\nadm-0001  a@example.com  owner  2026-01-01T00:00:00Z\n"},
      {{"admins", "create", "--email", "new@example.com"},
       {R"(POST /api/admins {"email":"new@example.com","role":"admin"})"},
       "Created admin new@example.com (admin-00) — temp password emailed\n"},
      {{"admins", "create", "--email", "new@example.com", "--format", "json"},
       {R"(POST /api/admins {"email":"new@example.com","role":"admin"})"},
       "{\n  \"id\": \"admin-0001-11111111\",\n  \"email\": \"new@example.com\",\n  \"role\": \"admin\",\n"
       "  \"created_at\": \"2026-01-01T00:00:00Z\",\n  \"last_login_at\": null\n}\n",
       "",
       {{"path", "/api/admins"},
        {"json", Json::parse(R"({"id":"admin-0001-11111111","email":"new@example.com","role":"admin",
                                "created_at":"2026-01-01T00:00:00Z"})")}}},
      {{"admins", "update", "adm-0001-cccc"}, {}, "", "no fields to update. Use --email or --role"},
      {{"admins", "update", "adm-0001-cccc", "--role", "owner"},
       {R"(PUT /api/admins/adm-0001-cccc {"role":"owner"})"},
       "Admin updated.\n"},
      {{"admins", "delete", "adm-0001-cccc"}, {"DELETE /api/admins/adm-0001-cccc"}, "Admin deleted.\n"},
      {{"int", "list"}, {"GET /api/integrations"}, "ID        NAME  SOURCE  ENABLED\nint-0001  Okta  okta    yes\n"},
      {{"integrations", "show", "int-0001-dddd", "--format", "quiet"},
       {"GET /api/integrations/int-0001-dddd"},
       "{\n  \"created_at\": \"2026-01-06T00:00:00Z\",\n  \"description\": null,\n  \"enabled\": true,\n"
       "  \"id\": \"int-0001-dddd\",\n  \"name\": \"Okta\",\n  \"source_type\": \"okta\"\n}\n"},
      {{"integrations", "delete", "int-0001-dddd"}, {"DELETE /api/integrations/int-0001-dddd"}, "Integration deleted.\n"},
  });
}

// Covers the query string that the flags build, and the table and JSON forms of the log.
TEST_F(ResourceCommandTest, Logs) {
  // The first time is cut to the second and the second is a bare date, so this also checks that a
  // value shorter than the cut is left alone and padded to the column width.
  const std::string both =
      "TIME                 ACTION          TYPE    ENTITY    ACTOR\n"
      "2026-01-07T08:09:10  device.created  device  device-0  a@example.com\n"
      "2026-01-08           site.deleted    site    s2        a b&c\n";
  // Without flags the default limit of 25 is sent; --limit 0 removes it and leaves a bare "?".
  // Quiet prints the same table here, not a list of ids. The filter row gives its flags in another
  // order than the query, which always runs action, entityType, search, limit. In JSON the time
  // keeps its fraction and the metadata is included, neither of which the table shows.
  RunCases({
      {{"logs"}, {"GET /api/audit-logs?limit=25&"}, both},
      {{"logs", "--limit", "0", "--format", "quiet"}, {"GET /api/audit-logs?"}, both},
      {{"logs", "--search", "a b&c", "--action", "site.deleted", "--entity-type", "site", "--limit", "5"},
       {"GET /api/audit-logs?action=site.deleted&entityType=site&search=a+b%26c&limit=5&"},
       "TIME        ACTION        TYPE  ENTITY  ACTOR\n2026-01-08  site.deleted  site  s2      a b&c\n"},
      {{"logs", "--format", "json", "--limit", "1"},
       {"GET /api/audit-logs?limit=1&"},
       "{\n  \"data\": [\n    {\n      \"id\": \"log-1\",\n      \"action\": \"device.created\",\n"
       "      \"entity_type\": \"device\",\n      \"entity_id\": \"device-0001-eeee\",\n"
       "      \"actor\": \"a@example.com\",\n      \"metadata\": {\n        \"k\": \"v\"\n      },\n"
       "      \"created_at\": \"2026-01-07T08:09:10.123456Z\"\n    }\n  ],\n  \"nextCursor\": null\n}\n"},
  });
}

// Device commands differ from the site and user ones in that an id may be given as a prefix. Such
// a prefix costs an extra listing request, which therefore comes first in `sent`.
TEST_F(ResourceCommandTest, Devices) {
  // The smallest body that create sends. A mask of 24 and the type "cellular" are in it although
  // `create` below gives neither flag, so both defaults have to reach the server.
  const std::string body_min =
      R"({"lan_ip":"192.168.9.1","lan_mask":24,"name":"r3","router_type":"cellular","site_id":"site-0001-aaaa"})";
  const std::vector<std::string> create{"devices", "create", "--name", "r3", "--site-id", "site-0001-aaaa",
                                        "--lan-ip", "192.168.9.1"};
  // Copies `create` before appending, so each row starts from the same required flags.
  auto with = [&](std::vector<std::string> extra) {
    auto a = create;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // SSH port 22 and user root equal the defaults and stay out of the body, while 2200 and admin go
  // in. The prefix "dev-0001" finds one device, but "d" fits both and is refused. An update
  // without fields fails only after the lookup. Empty notes are sent, so notes can be cleared,
  // whereas a mask of 0 counts as not given. The config is printed byte for byte, without an added
  // newline, even when JSON is asked for.
  RunCases({
      {{"devices", "list"},
       {"GET /api/devices"},
       "ID        NAME  SITE         VPN IP     LAN IP       TYPE      STATUS\n"
       "dev-0001  r1    Head Office  10.10.0.7  192.168.8.1  openwrt   active\n"
       "d2        bare  -            -          -            cellular  disabled\n"},
      {{"devices", "list", "--format=q"}, {"GET /api/devices"}, "dev-0001-ffff\nd2\n"},
      {create, {"POST /api/devices " + body_min}, "Created device r3 (device-0) — VPN IP pending\n"},
      {with({"--ssh-port", "22", "--ssh-user", "root"}), {"POST /api/devices " + body_min},
       "Created device r3 (device-0) — VPN IP pending\n"},
      {with({"--ssh-host", "h", "--ssh-port", "2200", "--ssh-user", "admin", "--notes", "n 1", "--lan-mask", "16",
             "--router-type", "openwrt"}),
       {R"(POST /api/devices {"lan_ip":"192.168.9.1","lan_mask":16,"name":"r3","notes":"n 1","router_type":"openwrt",)"
        R"("site_id":"site-0001-aaaa","ssh_host":"h","ssh_port":2200,"ssh_user":"admin"})"},
       "Created device r3 (device-0) — VPN IP pending\n"},
      {{"devices", "create", "--name", "r3"}, {}, "", "required flag(s) \"lan-ip\", \"site-id\" not set"},
      {{"devices", "show", "dev-0001"},
       {"GET /api/devices", "GET /api/devices/dev-0001-ffff"},
       "ID:          dev-0001-ffff\nName:        r1\nSite:        Head Office\nVPN IP:      10.10.0.7\n"
       "LAN:         192.168.8.1/24\nRouter:      openwrt\nSSH:         admin@192.168.8.1:2222\n"
       "Created:     2026-01-09T00:00:00Z\nConfig DL:   2026-01-10T00:00:00Z\n"},
      {{"devices", "show", "d2", "--format", "quiet"},
       {"GET /api/devices", "GET /api/devices/d2"},
       "ID:          d2\nName:        bare\nSite:        -\nVPN IP:      -\nLAN:         -/0\nRouter:      cellular\n"
       "SSH:         root@-:22\nCreated:     2026-01-11T00:00:00Z\nConfig DL:   never\n"},
      {{"devices", "show", "nomatch"}, {"GET /api/devices"}, "", "no resource found matching ID prefix \"nomatch\""},
      {{"devices", "show", "d"}, {"GET /api/devices"}, "", "ambiguous ID prefix \"d\" matches 2 resources"},
      {{"devices", "update", "d2"}, {"GET /api/devices"}, "", "no fields to update"},
      {{"devices", "update", "d2", "--notes", ""},
       {"GET /api/devices", R"(PUT /api/devices/d2 {"notes":""})"},
       "Device updated.\n"},
      {{"devices", "update", "d2", "--lan-mask", "0", "--name", "x"},
       {"GET /api/devices", R"(PUT /api/devices/d2 {"name":"x"})"},
       "Device updated.\n"},
      {{"devices", "update", "d2", "--lan-mask", "20", "--lan-ip", "1.2.3.4", "--router-type", "linux"},
       {"GET /api/devices", R"(PUT /api/devices/d2 {"lan_ip":"1.2.3.4","lan_mask":20,"router_type":"linux"})"},
       "Device updated.\n"},
      {{"devices", "delete", "d2"}, {"GET /api/devices", "DELETE /api/devices/d2"}, "Device deleted.\n"},
      // A whole-length id is not looked up, and still stays one segment.
      {{"devices", "delete", "../../sites/site-0001-aaaa/xxxxxxxxx"},
       {"DELETE /api/devices/..%2F..%2Fsites%2Fsite-0001-aaaa%2Fxxxxxxxxx"},
       "",
       "API error 404: device not found"},
      {{"devices", "config", "d2", "--format", "json"},
       {"GET /api/devices", "GET /api/devices/d2/config"},
       "[Interface]\nPrivateKey = k\n\n[Peer]",
       "",
       {{"path", "/api/devices/d2/config"}, {"body", "[Interface]\nPrivateKey = k\n\n[Peer]"}}},
  });
}

// Filters, creation and the two ways a peer id is treated: delete sends its argument as it stands,
// while rekey first resolves a prefix through the listing, turning peer-0001 into peer-0001-9999.
TEST_F(ResourceCommandTest, Peers) {
  // Only the filters that were given appear in the query, and without them there is no "?" at all.
  // An empty result still prints the header in a table but nothing in quiet form. The first create
  // row has blanks for name and address because the test server's answer lacks them; the scripted
  // one supplies both, and its 201 must count as success.
  RunCases({
      {{"peers", "list"},
       {"GET /api/peers"},
       "ID        NAME      VPN IP     TYPE    STATUS\n"
       "peer-000  Jane Doe  10.10.0.2  user    active\n"
       "p2        r1 peer   10.10.0.7  device  revoked\n"},
      {{"peers", "list", "--site-id", "a", "--device-id", "b"},
       {"GET /api/peers?siteId=a&deviceId=b"},
       "ID  NAME  VPN IP  TYPE  STATUS\n"},
      {{"peers", "list", "--user-id", "x y&z", "--format", "quiet"}, {"GET /api/peers?userId=x+y%26z"}, ""},
      {{"peers", "list", "--site-id", "site-0001-aaaa", "--device-id", "dev-0001-ffff", "--format", "quiet"},
       {"GET /api/peers?siteId=site-0001-aaaa&deviceId=dev-0001-ffff"},
       "p2\n"},
      {{"peers", "create", "--site-id", "site-0001-aaaa", "--user-id", "u2"},
       {R"(POST /api/peers {"siteId":"site-0001-aaaa","userId":"u2"})"},
       "Created peer  (peer-000) — VPN IP \n"},
      {{"peers", "create", "--site-id", "s", "--user-id", "u", "--name", "n"},
       {R"(POST /api/peers {"name":"n","siteId":"s","userId":"u"})"},
       "Created peer n (p9) — VPN IP 10.9.9.9\n",
       "",
       {{"path", "/api/peers"}, {"status", 201}, {"json", {{"id", "p9"}, {"name", "n"}, {"vpn_ip", "10.9.9.9"}}}}},
      // Not resolved: the argument is the id.
      {{"peers", "delete", "a/b"}, {"DELETE /api/peers/a%2Fb"}, "", "API error 404: peer not found"},
      {{"peers", "delete", "p2"}, {"DELETE /api/peers/p2"}, "Peer revoked.\n"},
      {{"peers", "rekey", "peer-0001"},
       {"GET /api/peers", "POST /api/peers/peer-0001-9999/rekey"},
       "Peer rekeyed. Use 'qmesh peers qmesh <id>' to generate a new .qmesh file.\n"},
  });
}

// peers qmesh: the enrolment file and what reaches the server, in a fresh
// current folder.
class PeerQmeshTest : public ResourceCommandTest {
 protected:
  // Puts each test in an empty folder of its own, because the command writes its file to the
  // current folder when no --output is given.
  void SetUp() override {
    ResourceCommandTest::SetUp();
    // An ASSERT in the base `SetUp` returns only from that function, so without this check the
    // code below would go on with a control plane that did not start.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(cp_->Reset());
    SetState(kSeed);
    // Saved before the switch. The current folder belongs to the whole process, so tests that run
    // later would inherit the change if it were not undone.
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir().File("cwd"));
    std::filesystem::current_path(dir().File("cwd"));
  }
  void TearDown() override {
    // The path is still empty when `SetUp` stopped early; there is then nothing to go back to.
    if (!saved_cwd_.empty()) std::filesystem::current_path(saved_cwd_);
  }
  // The exact text of the file, including the two-space indent and the missing final newline. Only
  // the server varies; the token is the one the test server gives out for peer-0001-9999.
  std::string Record(const std::string& server) {
    return "{\n  \"version\": 1,\n  \"server\": \"" + server +
           "\",\n  \"token\": \"dl-peer-0001-9999\",\n  \"siteName\": \"Head Office\",\n  \"userName\": \"Jane Doe\"\n}";
  }
  // Uses `lstat`, so a symbolic link is reported as a link and not as the file it points to; the
  // replacement test depends on this. `st` is zeroed so that a failed call returns 0 and not a
  // random mode.
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  // Ends in a space without a newline, because the answer is typed on the same line. The input is
  // not echoed in a test, so the next output follows directly.
  const std::string kPrompt =
      "This will rekey peer \"Jane Doe\" — their existing VPN config will stop working.\nContinue? [y/N] ";
  // The requests made before the question: the listing that resolves the prefix, a second listing
  // with all filters empty, and the peer's site. They only read, so a user who declines has
  // changed nothing.
  const std::vector<std::string> kLookups{"GET /api/peers", "GET /api/peers?siteId=&userId=&deviceId=",
                                          "GET /api/sites/site-0001-aaaa"};

 private:
  std::filesystem::path saved_cwd_;
};

// The complete successful run, from the question to the written file.
TEST_F(PeerQmeshTest, RekeysAndWritesTheRecord) {
  auto r = Run({"peers", "qmesh", "peer-0001"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The file name joins the site's slug and the peer's name in lower case with dashes for spaces:
  // "hq" and "Jane Doe" give hq-jane-doe.qmesh.
  EXPECT_EQ(r.out, kPrompt +
                       "Generated hq-jane-doe.qmesh\n  Site: Head Office, User: Jane Doe\n"
                       "  Import with: qmesh import hq-jane-doe.qmesh\n\n"
                       "  This file is single-use. After import, the token is consumed.\n");
  // The changing requests come after the lookups, and the rekey comes before the token.
  auto want = kLookups;
  want.push_back("POST /api/peers/peer-0001-9999/rekey");
  want.push_back("POST /api/configs/token/peer-0001-9999");
  EXPECT_EQ(Sent(), want);
  // A relative name is enough, since `SetUp` has made the test's own folder the current one.
  EXPECT_EQ(base::ReadFile("hq-jane-doe.qmesh").value_or(""), Record(URL()));
  // The mask drops the file-type bits and keeps the permissions; 0600 lets only the owner read and
  // write, as fits a file that holds a token.
  EXPECT_EQ(Mode("hq-jane-doe.qmesh") & 07777, 0600u);
}

TEST_F(PeerQmeshTest, AnythingButYesCancels) {
  // "nope" and "yess" check that a word merely resembling yes is not enough, and "  no y" that a
  // later y does not count. The empty string is input that ends without an answer.
  for (const std::string answer : {"n\n", "\n", "", "nope\n", "yess\n", "  no y\n"}) {
    ASSERT_TRUE(cp_->Reset());
    SetState(kSeed);
    auto r = Run({"peers", "qmesh", "peer-0001"}, answer);
    EXPECT_EQ(r.status, 0) << r.err;
    // Declining is not an error: the status stays 0 and the output is the question followed by
    // "Cancelled."
    EXPECT_EQ(r.out, kPrompt + "Cancelled.\n") << answer;
    EXPECT_EQ(Sent(), kLookups) << answer;
  }
  // The test folder may hold nothing but the empty "cwd", so a stray temporary file would be
  // noticed as well as a finished one.
  EXPECT_TRUE(dir().List().size() == 1 && std::filesystem::is_empty(dir().File("cwd")));
  // Case and surrounding spaces do not matter, and the first word decides, so "y please" is a yes.
  for (const std::string answer : {"Yes\n", " YES  \n", "y please\n"}) {
    EXPECT_EQ(Run({"peers", "qmesh", "peer-0001"}, answer).status, 0) << answer;
    EXPECT_TRUE(base::FileExists("hq-jane-doe.qmesh")) << answer;
    // Removed after each round; otherwise the file from one answer would make the check for the
    // next succeed.
    ASSERT_TRUE(base::RemoveIfExists("hq-jane-doe.qmesh"));
  }
}

TEST_F(PeerQmeshTest, ReplacesFilesAndLinksWithAPrivateFile) {
  const std::string existing = dir().File("existing.qmesh");
  // The old file starts out readable by everyone, so the 0600 expected below shows that its mode
  // is not carried over. The `chmod` sets the mode outright, because the umask may have narrowed
  // the one given at creation.
  ASSERT_TRUE(base::WriteFile(existing, "old content that is longer than the new one would be, surely, yes", 0644));
  ::chmod(existing.c_str(), 0644);
  auto r = Run({"peers", "qmesh", "peer-0001", "--output", existing}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::ReadFile(existing).value_or(""), Record(URL()));
  EXPECT_EQ(Mode(existing) & 07777, 0600u);

  // A link is replaced, never followed.
  const std::string target = dir().File("target.txt"), link = dir().File("link.qmesh");
  // Here the link points to a file with known content, so writing through the link would show up
  // as a change to that content.
  ASSERT_TRUE(base::WriteFile(target, "keep me", 0644));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  r = Run({"peers", "qmesh", "peer-0001", "--output", link}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // `Mode` does not follow links, so this holds only if the link itself has become a regular file.
  EXPECT_TRUE(S_ISREG(Mode(link)));
  EXPECT_EQ(Mode(link) & 07777, 0600u);
  EXPECT_EQ(base::ReadFile(link).value_or(""), Record(URL()));
  // The other half of the check: the file the link pointed to keeps its text.
  EXPECT_EQ(base::ReadFile(target).value_or(""), "keep me");

  // Missing folders are not created, so the write has to fail. Only the start of the message is
  // compared, because the rest is the reason for the failed write.
  r = Run({"peers", "qmesh", "peer-0001", "--output", dir().File("no/such/dir/x.qmesh")}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: writing .qmesh file: ")) << r.err;
}

TEST_F(PeerQmeshTest, TheServerIsTheInstanceTheCommandTalkedTo) {
  // The address comes from the environment with two extra slashes at its end. The record must hold
  // it without them, so the expected text uses the plain `URL()`.
  base::ScopedEnv env("QUILLMESH_URL", URL() + "//");
  // The key is passed as a flag here, so the environment variable set above is what supplies the
  // address.
  auto r = RunBare({"peers", "qmesh", "peer-0001-9999", "--api-key", "test-api-key"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::ReadFile("hq-jane-doe.qmesh").value_or(""), Record(URL()));
}

TEST_F(PeerQmeshTest, TheDefaultNameIsAPlainFileName) {
  // A copy of the seed, whose slug and peer name get characters that would act as separators in a
  // path on one system or another.
  Json seed = kSeed;
  seed["collections"]["sites"][0]["slug"] = "a/b\\c";
  seed["collections"]["peers"][0]["name"] = "X:Y/Z W";
  SetState(seed);
  // SetState(seed) has replaced the seed from `SetUp`, so the command builds the name from the
  // altered values.
  auto r = Run({"peers", "qmesh", "peer-0001"}, "y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Slash, backslash, colon and space each become a dash and letters become lower case: a/b\c
  // gives a-b-c, X:Y/Z W gives x-y-z-w, and the two are joined by another dash.
  EXPECT_TRUE(base::FileExists("a-b-c-x-y-z-w.qmesh")) << r.out;
}

TEST_F(PeerQmeshTest, Failures) {
  Json seed = kSeed;
  // This peer has no site_id. It is found by the lookup, yet the command has to stop with "peer
  // not found" before it asks for a site.
  seed["collections"]["peers"].push_back({{"id", "p3"}, {"name", "siteless"}});
  // Hides the outer `Case` within this test. Each row breaks the run one step later than the row
  // before or in another way at the same step, and `sent` shows that no request follows the failed
  // one. The row with the numeric name answers both listings, hence "times" 2: the prefix still
  // resolves, and the second reading fails. Server errors from the site request onwards carry the
  // name of the step, such as "rekeying peer: ".
  const struct Case {
    std::string arg;
    Json script;
    std::string err;
    std::vector<std::string> sent;
  } cases[] = {
      {"p3", nullptr, "peer not found", {"GET /api/peers", "GET /api/peers?siteId=&userId=&deviceId="}},
      {"peer-0001",
       {{"path", "/api/peers"}, {"method", "GET"}, {"times", 2}, {"json", Json::parse(R"([{"id":"peer-0001-9999","name":5}])")}},
       "peer not found",
       {"GET /api/peers", "GET /api/peers?siteId=&userId=&deviceId="}},
      {"peer-0001",
       {{"path", "/api/sites/site-0001-aaaa"}, {"status", 500}, {"json", {{"error", "x"}}}},
       "fetching site: API error 500: x",
       kLookups},
      {"peer-0001",
       {{"path", "/api/peers/peer-0001-9999/rekey"}, {"status", 409}, {"json", {{"error", "busy"}}}},
       "rekeying peer: API error 409: busy",
       {kLookups[0], kLookups[1], kLookups[2], "POST /api/peers/peer-0001-9999/rekey"}},
      {"peer-0001",
       {{"path", "/api/configs/token/peer-0001-9999"}, {"status", 500}, {"json", {{"error", "no"}}}},
       "generating token: API error 500: no",
       {kLookups[0], kLookups[1], kLookups[2], "POST /api/peers/peer-0001-9999/rekey",
        "POST /api/configs/token/peer-0001-9999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ASSERT_TRUE(cp_->Reset());
    // Uses the extended seed and not `kSeed`, since the reset has removed the extra peer along
    // with everything else.
    SetState(seed);
    if (!c.script.is_null()) Script(c.script);
    // The answer is always yes, so a run that stops does so because of the failure and not because
    // it was declined.
    auto r = Run({"peers", "qmesh", c.arg}, "y\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(Sent(), c.sent);
    // No failure may leave a file behind, not even the last one, where the peer has already been
    // rekeyed but no token was issued.
    EXPECT_TRUE(std::filesystem::is_empty(dir().File("cwd")));
  }
}

}  // namespace
}  // namespace qmesh::cmd
