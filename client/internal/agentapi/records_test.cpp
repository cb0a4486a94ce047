/*
 * Checks the JSON form of the agent records from both sides: built records are encoded and
 * compared with exact text, and given text is decoded and compared by field or by error message.
 * ToJson builds a document and ToJSON prints it, while ParseJSON followed by FromJson goes the
 * other way. The last test joins the two directions by changing encoded records at random and
 * requiring that whatever a decoder accepts survives another encode and decode.
 */
#include "client/internal/agentapi/records.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/random_json.h"

namespace qmesh::agentapi {
namespace {

using base::Json;
using base::ParseJSON;
using base::ToJSON;

TEST(AgentRecords, EmptyHeartbeatIsAnEmptyObject) { EXPECT_EQ(ToJSON(ToJson(HeartbeatReq{})), "{}"); }

TEST(AgentRecords, HeartbeatKeepsDeclaredOrderAndOmitsEmpty) {
  // DeviceKeyState is assigned first but printed last, so the expected text proves that key order
  // comes from the record and not from the order of assignment.
  HeartbeatReq r;
  r.DeviceKeyState = "ok";
  r.PublicKey = "pk";
  r.ConfigVersion = 7;
  r.Capabilities = {"screenshare"};
  r.PeerThroughput = {{"peer", "123", "456", 60}};
  r.FirewallRuleStatus = {{"r1", "approved", ""}, {"r2", "apply-failed", "boom <x>"}};
  EXPECT_EQ(ToJSON(ToJson(r)),
            R"({"publicKey":"pk","capabilities":["screenshare"],"configVersion":7,)"
            R"("peerThroughput":[{"peerPubkey":"peer","rxBytes":"123","txBytes":"456","intervalSec":60}],)"
            R"("firewallRuleStatus":[{"ruleId":"r1","status":"approved"},)"
            R"({"ruleId":"r2","status":"apply-failed","lastError":"boom \u003cx\u003e"}],"deviceKeyState":"ok"})");
}

TEST(AgentRecords, RegisterReqOmitsOnlyTheOptionalKeys) {
  EXPECT_EQ(ToJSON(ToJson(RegisterReq{})), R"({"token":""})");
  EXPECT_EQ(ToJSON(ToJson(RegisterReq{"t", "pk", "1.2.3.4", {"a", "b"}})),
            R"({"token":"t","pubkey":"pk","version":"1.2.3.4","capabilities":["a","b"]})");
}

TEST(AgentRecords, ZeroValuedAnswersKeepEveryKey) {
  EXPECT_EQ(ToJSON(ToJson(HeartbeatResp{})),
            R"({"configVersion":0,"rotateKeyRequired":false,"activePublicKey":"","rotationToken":"",)"
            R"("rotationUrl":"","allowTelemetry":false,"managedFirewallEnabled":false,"endpointHint":""})");
  // An empty list prints as null here, as a nil slice does in Go, whereas the heartbeat request
  // drops the key of an empty list altogether.
  EXPECT_EQ(ToJSON(ToJson(ConfigResp{})),
            R"({"configVersion":0,"siteName":"","wgConfig":{"address":"","serverPubkey":"","endpoint":"",)"
            R"("allowedIps":"","serverEndpoint":"","serverAllowedIps":"","peers":null,"dns":""},)"
            R"("firewallRules":null,"managedFirewallEnabled":false})");
}

TEST(AgentRecords, ConfigDecodesNestedRecords) {
  // The text has an unknown key, "extra", lacks several wgConfig keys and ends the peer list with
  // null; none of these may fail the decoding.
  auto j = ParseJSON(R"({"configVersion":3,"siteName":"HQ","extra":1,
    "wgConfig":{"address":"10.0.0.2/32","peers":[{"publicKey":"p1","endpoint":"e:1","allowedIps":"10.0.0.3/32","keepAlive":25},null]},
    "firewallRules":[{"ruleId":"r","sourcePeerPubkey":"s","sourcePeerVpnIp":"10.0.0.3","port":22,"proto":"tcp","action":"allow"}],
    "managedFirewallEnabled":true})");
  ASSERT_TRUE(j);
  ConfigResp c;
  ASSERT_TRUE(FromJson(*j, c));
  EXPECT_EQ(c.ConfigVersion, 3);
  EXPECT_EQ(c.WgConfig.Address, "10.0.0.2/32");
  // The null entry still counts as a peer with zero values, so the size is 2 and not 1.
  ASSERT_EQ(c.WgConfig.Peers.size(), 2u);
  EXPECT_EQ(c.WgConfig.Peers[0].KeepAlive, 25);
  EXPECT_EQ(c.WgConfig.Peers[1].PublicKey, "");
  ASSERT_EQ(c.FirewallRules.size(), 1u);
  EXPECT_EQ(c.FirewallRules[0].Port, 22);
  EXPECT_TRUE(c.ManagedFirewallEnabled);
}

TEST(AgentRecords, DecodingErrorsUseGoWording) {
  // The wanted path names each key from the outermost record down but no list index: a bad
  // keepAlive in peers[0] is reported as ConfigResp.wgConfig.peers.keepAlive. When the top-level
  // value itself has the wrong kind there is no field to name, so the message gives only the Go
  // type.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([])", "json: cannot unmarshal array into Go value of type agentapi.ConfigResp"},
      {R"({"siteName":5})", "json: cannot unmarshal number into Go struct field ConfigResp.siteName of type string"},
      {R"({"wgConfig":{"peers":[{"keepAlive":"x"}]}})",
       "json: cannot unmarshal string into Go struct field ConfigResp.wgConfig.peers.keepAlive of type int"},
      {R"({"firewallRules":{}})",
       "json: cannot unmarshal object into Go struct field ConfigResp.firewallRules of type []agentapi.FirewallRule"},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.json);
    ASSERT_TRUE(j);
    ConfigResp r;
    auto st = FromJson(*j, r);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(AgentRecords, HeartbeatRequestRoundTrips) {
  HeartbeatReq r;
  r.PublicKey = "k";
  r.PeerPaths = {{"p", "direct"}};
  r.TunnelStatus = "up";
  HeartbeatReq back;
  ASSERT_TRUE(FromJson(ToJson(r), back));
  // The records have no equality operator, so their printed forms are compared.
  EXPECT_EQ(ToJSON(ToJson(back)), ToJSON(ToJson(r)));
}

// Answers with random values of every kind under their keys (also nested)
// never crash a decoder; what decodes without error encodes and decodes
// again to the same document.
template <typename T>
void fuzzRecord(const Json& seed, std::mt19937& rng) {
  const testsupport::RandomJsonShape shape{.max_depth = 2, .object_keys = {"publicKey", "port", "peers", "ruleId"}};
  const auto randomValue = [&] { return testsupport::RandomJson(rng, shape); };
  std::vector<std::string> keys;
  // Only keys that the seed really prints can be overwritten below. RegisterReq{} prints as
  // {"token":""}, so "token" is its only candidate.
  for (const auto& [k, v] : seed.items()) keys.push_back(k);
  for (int round = 0; round < 400; ++round) {
    // About one round in twenty replaces the whole document. The others start from the seed and
    // overwrite up to three keys, fewer when a key is drawn twice.
    Json doc = rng() % 20 == 0 ? randomValue() : seed;
    // Writing by key needs an object, and an empty key list would make the modulo divide by zero.
    if (doc.is_object() && !keys.empty())
      for (unsigned n = rng() % 4; n > 0; --n) doc[keys[rng() % keys.size()]] = randomValue();
    T out;
    // A decoding error is an acceptable outcome for a random document; the round trip is required
    // only of accepted ones.
    if (!FromJson(doc, out)) continue;
    T back;
    ASSERT_TRUE(FromJson(ToJson(out), back)) << ToJSON(doc);
    // The second encoding is compared with the first and not with doc, which may hold unknown keys
    // or nulls that the record does not keep.
    EXPECT_EQ(ToJSON(ToJson(back)), ToJSON(ToJson(out))) << ToJSON(doc);
  }
}

TEST(AgentRecords, RandomAnswersNeverCrashTheDecoders) {
  // The fixed seed makes a failure repeatable. The generator is passed by reference, so its state
  // moves on and the ten passes do not repeat the same documents.
  std::mt19937 rng(14);
  ConfigResp cfg;
  cfg.ConfigVersion = 3;
  cfg.WgConfig.Peers = {{"pk", "198.18.0.1:51820", "10.0.0.0/24", 25}};
  cfg.FirewallRules = {{"r1", "pk", "10.0.0.2", 22, "tcp", "allow"}};
  // These lists must be filled: a default heartbeat encodes as {}, which would leave no keys to
  // overwrite.
  HeartbeatReq hb;
  hb.PeerPaths = {{"p", "direct"}};
  hb.PeerThroughput = {{"p", "1", "2", 60}};
  hb.FirewallRuleStatus = {{"r1", "applied", ""}};
  hb.Capabilities = {"vnc"};
  RegisterResp reg;
  reg.AgentID = "a";
  for (int i = 0; i < 10; ++i) {
    fuzzRecord<ConfigResp>(ToJson(cfg), rng);
    fuzzRecord<HeartbeatReq>(ToJson(hb), rng);
    fuzzRecord<RegisterResp>(ToJson(reg), rng);
    fuzzRecord<HeartbeatResp>(ToJson(HeartbeatResp{}), rng);
    fuzzRecord<RegisterReq>(ToJson(RegisterReq{}), rng);
    fuzzRecord<RotateResp>(ToJson(RotateResp{}), rng);
    // A failed ASSERT inside fuzzRecord returns only from that function, so the loop has to look
    // for failures itself.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace qmesh::agentapi
