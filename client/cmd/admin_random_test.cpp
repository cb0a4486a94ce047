// Every admin command fed random and mangled control-plane answers: each
// ends with status 0 or 1 and never crashes (bounded in count).
#include <array>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/json.h"
#include "client/cmd/cmd.h"
#include "client/cmd/testutil.h"

namespace qmesh::cmd {
namespace {

using base::Json;

// Well-formed shapes of the answers the commands read: lists, single records, nested objects and
// login replies. The 1e999 values lie outside the range of a double, to try numbers that do not
// fit. Next picks one of these as the start for each answer.
const char* const kSeeds[] = {
    R"([{"id":"site-0001-aaaa","name":"HQ","slug":"hq","subnet_cidr":"10.0.0.0/24","listen_port":51820,"peer_count":3,"disabled_at":null}])",
    R"({"id":"d1","name":"r1","site_name":"HQ","vpn_ip":"10.0.0.7","lan_ip":"192.168.1.1","lan_mask":24,"ssh_port":22,"ssh_user":"root"})",
    R"([{"id":"peer-0001-9999","site_id":"site-0001-aaaa","name":"Jane","user_name":null,"vpn_ip":"10.0.0.2","device_id":"x"}])",
    R"({"orgName":"Acme","plan":"pro","limits":{"maxSites":5,"maxUsers":null},"usage":{"sites":1},"billing":{"subscriptionStatus":"active"}})",
    R"({"rules":[{"user_name":"a","device_name":"b","allowed_ports":""}],"users":[{"name":"u"}],"devices":[]})",
    R"({"data":[{"id":"l","action":"a","entity_type":"t","entity_id":"e","actor":"x","metadata":{"k":[1,2]},"created_at":"2026"}],"nextCursor":"c"})",
    R"({"mfaRequired":true,"mfaToken":"t","email":"e","role":"r"})",
    R"({"downloadToken":"dl-1","name":"HQ","slug":"hq","agentToken":"a","scriptUrl":"/s"})",
    R"({"id":"s1","listen_port":1e999,"peer_count":-1e999})",
    R"([{"id":"u1","name":"n","email":"e","email_verified":true},{"id":"a1","email":"e","role":"owner","enabled":false}])",
};

// Source of all random choices in the test. One generator serves both the answers and the coin
// flips, so the fixed seed repeats a run with the same standard library; adding or removing a draw
// shifts everything after it.
class Answers {
 public:
  explicit Answers(uint32_t seed) : rng_(seed) {}

  // Each of the six treatments is equally likely. They range from an intact seed through damaged
  // JSON and valid JSON of the wrong shape to plain bytes.
  std::string Next() {
    std::string s = kSeeds[Pick(std::size(kSeeds))];
    switch (Pick(6)) {
      case 0: return s;
      case 1:  // flipped bytes
        // Overwrites one to four positions. A position can come up twice and a byte can be
        // replaced by itself, so the text may change less than that or not at all.
        for (int i = 0, n = 1 + Pick(4); i < n && !s.empty(); ++i) s[Pick(s.size())] = static_cast<char>(Pick(256));
        return s;
      // The length runs from 0 to the full size, so both an empty answer and a whole one can
      // occur.
      case 2: return s.substr(0, Pick(s.size() + 1));  // cut short
      // A seed that does not parse is sent as null.
      case 3: return Retyped(base::ParseJSON(s).value_or(Json(nullptr))).dump();  // values of other kinds
      case 4: return RandomValue(3).dump();
      default: {
        // Gives 0 to 39 bytes of any value, zero bytes included.
        std::string junk(Pick(40), '\0');
        for (char& c : junk) c = static_cast<char>(Pick(256));
        return junk;
      }
    }
  }
  bool Coin() { return Pick(2) == 0; }

 private:
  // Returns 0 to n - 1. The test for 0 matters because n - 1 would wrap round to the largest
  // size_t.
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Json RandomValue(int depth) {
    // At depth 0 only the five scalar cases can be drawn, which ends the recursion. A call with
    // depth 3 nests at most three containers.
    switch (Pick(depth > 0 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return Pick(2) == 0;
      case 2: return static_cast<int64_t>(Pick(1000000)) - 500000;
      // Mostly fractions, from 0 to about 142.7, which also land in fields meant for whole numbers
      // or text.
      case 3: return static_cast<double>(Pick(1000)) / 7.0;
      case 4: return std::string(Pick(12), static_cast<char>('a' + Pick(26)));
      case 5: {
        Json a = Json::array();
        for (size_t i = 0, n = Pick(4); i < n; ++i) a.push_back(RandomValue(depth - 1));
        return a;
      }
      default: {
        // Names the commands look for, so that random values reach fields that are read. A name
        // drawn twice overwrites the earlier value, so the object can have fewer members than n.
        static const char* const keys[] = {"id", "name", "rules", "users", "site_id", "email", "mfaRequired", "data",
                                           "limits", "usage", "allowed_ports", "downloadToken", "slug"};
        Json o = Json::object();
        for (size_t i = 0, n = Pick(5); i < n; ++i) o[keys[Pick(std::size(keys))]] = RandomValue(depth - 1);
        return o;
      }
    }
  }

  Json Retyped(Json v) {
    if (v.is_object() || v.is_array()) {
      // Each child has a one in three chance of a new random value; otherwise its own children are
      // treated the same way. The outermost value keeps its kind, so a list stays a list with odd
      // contents.
      for (auto& e : v) e = Pick(3) == 0 ? RandomValue(1) : Retyped(e);
    }
    return v;
  }

  std::mt19937 rng_;
};

// Ignores path, method and body, so a command can get an answer meant for another one. It holds
// Answers by reference, and that object must outlive it.
class RandomClient : public AdminClient {
 public:
  explicit RandomClient(Answers& a) : a_(a) {}
  Result<std::string> Do(const std::string&, const std::string&, const base::Json*) override {
    // Both coins must hit, so about one request in four fails. The second is drawn only after the
    // first has hit.
    if (a_.Coin() && a_.Coin()) return Fail("API error 500: scripted");
    return a_.Next();
  }
  Result<LoginAnswer> Login(const std::string&, const std::string&) override {
    // About half the logins come back without a session.
    return LoginAnswer{a_.Next(), a_.Coin() ? "sess" : ""};
  }
  Result<LoginAnswer> MfaVerify(const std::string&, const std::string&) override {
    return LoginAnswer{a_.Next(), a_.Coin() ? "sess" : ""};
  }
  std::string BaseURL() const override { return "https://cp.example.com"; }

 private:
  Answers& a_;
};

TEST(AdminRandomAnswersTest, EveryCommandSurvives) {
  testing::TempDir dir;
  // A fresh data directory and unset variables keep the machine's own settings out of the run.
  base::ScopedEnv data("PROGRAMDATA", dir.path());
  base::ScopedEnv url("QUILLMESH_URL", std::nullopt);
  Answers answers(20261216);
  // Every client draws from the same Answers, so a new client continues the sequence instead of
  // restarting it.
  const AdminClientFn make = [&](const std::string&, const std::string&) -> std::shared_ptr<AdminClient> {
    return std::make_shared<RandomClient>(answers);
  };
  Services services = SystemServices();
  services.newAdminClient = make;
  services.newAdminSessionClient = make;
  services.stdinIsTerminal = [] { return false; };
  services.readPassword = [](std::ostream&, const std::string&) -> Result<std::string> { return "pw"; };
  // The bodies refer to services, which is declared first and so is destroyed after them.
  const BodyTable bodies = DefaultBodies(services);
  const std::string out_file = dir.File("out.qmesh");
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"configure"}, {"login"},
      {"sites", "list"}, {"sites", "show", "s"}, {"sites", "create", "--name", "n", "--subnet-prefix", "24"},
      {"sites", "update", "s", "--name", "n"}, {"sites", "delete", "s"}, {"sites", "stats", "s"},
      {"sites", "port-rules", "s"}, {"sites", "port-rules", "s", "--format", "json"},
      {"users", "list"}, {"users", "show", "u"}, {"users", "create", "--name", "n", "--email", "e"},
      {"admins", "list"}, {"admins", "create", "--email", "e"}, {"integrations", "list"},
      {"integrations", "show", "i"}, {"logs"}, {"logs", "--format", "json"},
      {"devices", "list"}, {"devices", "show", "d"}, {"devices", "create", "--name", "n", "--site-id", "s", "--lan-ip", "l"},
      {"devices", "update", "d", "--notes", ""}, {"devices", "config", "d"},
      {"peers", "list", "--site-id", "a b"}, {"peers", "create", "--site-id", "s", "--user-id", "u"},
      {"peers", "rekey", "p"}, {"peers", "qmesh", "peer-0001", "--output", out_file},
  };
  std::map<std::string, std::array<int, 2>> outcomes;  // command -> {ok, failed}
  // With 29 commands, 3000 rounds run each one at least 103 times.
  for (int i = 0; i < 3000; ++i) {
    auto args = commands[static_cast<size_t>(i) % commands.size()];
    static const char* const formats[] = {"table", "json", "quiet"};
    // The format changes after each full pass over the commands: rounds 0 to 28 use table, 29 to
    // 57 json, 58 to 86 quiet, then table again.
    args.push_back(std::string("--format=") + formats[(i / commands.size()) % 3]);
    args.push_back("--url=https://cp.example.com");
    args.push_back("--api-key=k");
    auto r = testing::RunArgs(args, services, bodies, "https://cp.example.com\nk\nyes\n123\n");
    // Also guards the count below, where the status is an index into an array of two.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << args[0] << " " << r.status;
    // The flags are already appended, so for a one-word command such as status the second part of
    // the key is its format flag.
    ++outcomes[args[0] + " " + args[1]][r.status];
  }
  // The answers reach both the success and the failure paths of the commands.
  int ok = 0, failed = 0;
  for (const auto& [cmd, counts] : outcomes) {
    ok += counts[0];
    failed += counts[1];
  }
  // Both floors are a tenth of the rounds. They catch a change that makes nearly all runs end the
  // same way, which would leave one side of the commands untested.
  EXPECT_GT(ok, 300);
  EXPECT_GT(failed, 300);
}

}  // namespace
}  // namespace qmesh::cmd
