/*
 * Pins the exact text the record encoders and decoders produce: key order, null against omitted
 * keys, Go's error wording and the untouched script body. The fixed cases compare whole JSON
 * strings, so a reordered table entry or a changed omission rule shows up at once. A random test
 * then feeds generated documents to several decoders and checks that whatever decodes survives a
 * second round trip unchanged.
 */
#include "client/internal/api/records.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/random_json.h"

namespace qmesh::api {
namespace {

using base::Json;
using base::ToJSON;

// Runs from body text through DecodeSite to PeerCountStr, so it covers GoGeneric and the number
// formatting as well. 1000000 is the smallest power of ten that switches to the exponent form.
TEST(AdminRecords, PeerCountText) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {{R"({})", "0"},          {R"({"peer_count":null})", "0"},   {R"({"peer_count":5})", "5"},
               {R"({"peer_count":2.5})", "2.5"}, {R"({"peer_count":"7"})", "7"}, {R"({"peer_count":1000000})", "1e+06"},
               {R"({"peer_count":true})", "true"}};
  for (const auto& k : cases) {
    auto s = DecodeSite(k.json);
    ASSERT_TRUE(s) << k.json;
    EXPECT_EQ(s->PeerCountStr(), k.want) << k.json;
  }
}

TEST(AdminRecords, DecodedRecordsReencodeInFieldOrder) {
  // The input order is deliberately unlike the table's and includes an unknown key, which must be
  // missing from the output. site_name is null and many keys are absent; both must encode as null.
  auto d = DecodeDevice(R"({"zzz":1,"created_at":"c","name":"gw","id":"d1","ssh_port":2222,"lan_mask":24,"site_name":null})");
  ASSERT_TRUE(d) << d.error().message();
  // Comparing an optional with a number succeeds only if it holds that value, so this also proves
  // the key was seen.
  EXPECT_EQ(d->SSHPort, 2222);
  EXPECT_FALSE(d->SiteName);
  EXPECT_EQ(ToJSON(ToJson(*d)),
            R"({"id":"d1","name":"gw","site_id":null,"site_name":null,"vpn_ip":null,"router_type":"",)"
            R"("lan_ip":null,"lan_mask":24,"lan_cidr":null,"ssh_host":null,"ssh_port":2222,"ssh_user":null,)"
            R"("notes":null,"config_downloaded_at":null,"config_changed_at":null,"disabled_at":null,"created_at":"c"})");
  auto s = DecodeSite(R"({"id":"s","peer_count":3,"disabled_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(ToJSON(ToJson(*s)),
            R"({"id":"s","name":"","slug":"","subnet_cidr":"","listen_port":0,"created_at":"",)"
            R"("peer_count":3,"disabled_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(ToJSON(ToJson(std::vector<Site>{})), "null");
}

TEST(AdminRecords, DecodingErrorsUseGoWording) {
  // The three failures come from different places: the document's kind, an element's kind, and a
  // field's type, whose message names the path instead of the Go package type.
  EXPECT_EQ(DecodeSites(R"({})").error().message(), "json: cannot unmarshal object into Go value of type []api.Site");
  EXPECT_EQ(DecodeSites(R"([1])").error().message(), "json: cannot unmarshal number into Go value of type api.Site");
  EXPECT_EQ(DecodeUser(R"({"email_verified":"yes"})").error().message(),
            "json: cannot unmarshal string into Go struct field User.email_verified of type bool");
  // The path must grow through the nested table, giving StatusResponse.limits.maxSites and not
  // Limits.maxSites.
  EXPECT_EQ(DecodeStatusResponse(R"({"limits":{"maxSites":"x"}})").error().message(),
            "json: cannot unmarshal string into Go struct field StatusResponse.limits.maxSites of type int");
  EXPECT_FALSE(DecodePeers("not json"));
  EXPECT_TRUE(DecodePeers("null"));
}

TEST(AdminRecords, StatusResponseKeepsNullLimits) {
  // maxSites is 0, maxUsers is null and the remaining limits are absent. The first must survive as
  // a value, and the others must all end as null.
  auto s = DecodeStatusResponse(R"({"orgName":"Acme","limits":{"maxSites":0,"maxUsers":null},"usage":{"sites":2}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Limits.MaxSites, 0);
  EXPECT_FALSE(s->Limits.MaxUsers);
  EXPECT_EQ(ToJSON(ToJson(s->Limits)),
            R"({"maxSites":0,"maxUsers":null,"maxAdmins":null,"maxDevices":null,"maxIntegrations":null})");
}

TEST(BridgeRecords, AgentCommandKeepsTheRawScriptBody) {
  auto c = DecodeAgentCommand(
      R"({"action":"deploy","deviceId":"d","targetHost":"192.168.1.1","scriptBody": {"b": [1, "}"],  "a":null} ,"x":1})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Action, "deploy");
  EXPECT_EQ(c->TargetPort, 0);
  ASSERT_TRUE(c->ScriptBody);
  EXPECT_EQ(*c->ScriptBody, R"({"b": [1, "}"],  "a":null})");
  auto n = DecodeAgentCommand(R"({"action":"probe","scriptBody":null})");
  ASSERT_TRUE(n);
  // An explicit null is kept as text, in contrast to the absent key below, so callers can tell the
  // two apart.
  EXPECT_EQ(n->ScriptBody, "null");
  auto absent = DecodeAgentCommand(R"({"action":"ping"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->ScriptBody);
  EXPECT_FALSE(DecodeAgentCommand("{oops"));
}

TEST(BridgeRecords, OutputMessagesAndProbeResults) {
  // Positional initialisation follows the declaration order: type, stream, line, exit code, error,
  // probe. Reordering the struct's members would change what these literals mean.
  OutputMessage pong{"output", "", "pong", 0, "", std::nullopt};
  EXPECT_EQ(ToJSON(ToJson(pong)), R"({"type":"output","line":"pong","exitCode":0})");
  OutputMessage bad{"error", "", "", 0, "Invalid command", std::nullopt};
  EXPECT_EQ(ToJSON(ToJson(bad)), R"({"type":"error","exitCode":0,"error":"Invalid command"})");
  ProbeResult p;
  p.Model = "m";
  // Only the network list is filled, so one expected text shows both forms: wifiNetworks as an
  // array and wanInterfaces as null. The empty last field makes "interface" vanish.
  p.WiFiNetworks = {{"home", "", 6, -40, "psk2", ""}};
  OutputMessage pr{"probe_result", "", "", 0, "", p};
  EXPECT_EQ(ToJSON(ToJson(pr)),
            R"({"type":"probe_result","exitCode":0,"probe":{"model":"m","firmware":"","lanIp":"","lanMask":"",)"
            R"("defaultGw":"","wanInterfaces":null,"wifiNetworks":[{"ssid":"home","bssid":"","channel":6,)"
            R"("signal":-40,"encryption":"psk2"}],"hasWireguard":false,"hasInternet":false}})");
}

// Documents with random values of every kind under the records' keys never
// crash a decoder; what decodes re-encodes and decodes to the same text.
template <typename T>
void fuzzDecoder(Result<T> (*decode)(std::string_view), const std::vector<std::string>& keys, std::mt19937& rng) {
  // The nested keys include real ones such as maxSites and sites, so random objects can reach the
  // fields of the inner tables and are not just ignored as unknown.
  const testsupport::RandomJsonShape shape{.max_depth = 1,
                                           .object_keys = {"maxSites", "sites", "id", "k"},
                                           .fraction = 0.25,
                                           .letter = 'v',
                                           .string_lengths = 3};
  const auto randomValue = [&] { return testsupport::RandomJson(rng, shape); };
  for (int round = 0; round < 2000; ++round) {
    Json doc = Json::object();
    // Draws zero to four keys; a key drawn twice overwrites its earlier value, so a document may
    // have fewer members than draws.
    for (unsigned n = rng() % 5; n > 0; --n) doc[keys[rng() % keys.size()]] = randomValue();
    // About one document in 25 is replaced by an arbitrary value, which exercises the checks on
    // the document's own kind.
    if (rng() % 25 == 0) doc = randomValue();
    auto got = decode(ToJSON(doc));
    // A refusal is an acceptable outcome for random input; only documents that decode have to meet
    // the round-trip rule.
    if (!got) continue;
    const std::string once = ToJSON(ToJson(*got));
    auto again = decode(once);
    ASSERT_TRUE(again) << once;
    // The first encoding is the reference, not the input, since unknown keys are dropped and
    // missing ones filled in before that text exists.
    EXPECT_EQ(ToJSON(ToJson(*again)), once) << ToJSON(doc);
  }
}

TEST(AdminRecords, RandomDocumentsNeverCrashTheDecoders) {
  // The fixed seed makes failures repeatable. The generator is shared, so adding or reordering
  // calls below changes the documents the later decoders receive.
  std::mt19937 rng(14);
  fuzzDecoder<Site>(DecodeSite, {"id", "name", "listen_port", "peer_count", "disabled_at"}, rng);
  fuzzDecoder<Device>(DecodeDevice, {"id", "site_id", "lan_mask", "ssh_port", "notes"}, rng);
  fuzzDecoder<AuditLogResponse>(DecodeAuditLogResponse, {"data", "nextCursor"}, rng);
  fuzzDecoder<StatusResponse>(DecodeStatusResponse, {"id", "limits", "usage", "disabled", "billing", "mfaEnabled"},
                              rng);
  fuzzDecoder<Integration>(DecodeIntegration, {"id", "enabled", "description"}, rng);
}

}  // namespace
}  // namespace qmesh::api
