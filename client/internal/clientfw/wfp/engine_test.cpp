/*
 * Drives the filtering engine through its public calls and then reads the stored filters back to
 * see what was really committed. The fixture opens an engine whose interface lookup, netsh runner
 * and log sink are lambdas over its own members, so a test changes the engine's surroundings by
 * changing a member, even after the engine is open. Platform failures and call counts come from
 * overriding one entry of platformCalls() for the length of a scope. The two tests outside the
 * fixture cover only key derivation and address conversion and need no engine.
 */
#include "client/internal/clientfw/wfp/engine.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/hooks.h"
#include "base/log.h"
#include "tests/support/skip.h"

namespace qmesh::clientfw::wfp {
namespace {

using ::testing::HasSubstr;

// The engine over the real filtering stand-in, with its store in a folder of
// the test's own and the enforcement recorded instead of loaded into the
// kernel (the netns tests of the driver enforce for real).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the filtering engine needs root";
    // The sweep is guarded per process, and tests run together share one process. Without the
    // reset only the first Apply of the run would call netsh, and the sweep tests would pass or
    // fail by their order.
    resetLegacySweepForTest();
    auto e = Engine::Open(services);
    ASSERT_TRUE(e) << e.error().message();
    // The member still holds handle 0 here, so the move overwrites no open session. The source's
    // handle is zeroed, which leaves one owner to close it.
    engine = std::move(*e);
  }
  void TearDown() override {
    (void)engine.Close();
    // Comes after Close, so the session has ended before its store is deleted.
    std::filesystem::remove_all(dir);
  }

  // Reads the store directly instead of asking the engine, so a mistake in the engine's own
  // enumeration cannot hide one in Apply. An unreadable store is recorded as a failure and gives
  // an empty list, and the test goes on to its own checks.
  std::vector<pw::StoredFilter> Filters() {
    auto s = pw::ReadState();
    EXPECT_TRUE(s);
    return s ? s->filters : std::vector<pw::StoredFilter>{};
  }
  // Keeps the store's order, which the index-by-index comparisons below rely on. Pass the prefix
  // with its closing dash: "Quillmesh-managed-utun-" leaves out the filters of "utun2", while
  // "Quillmesh-managed-utun" would take them in.
  std::vector<pw::StoredFilter> FiltersOf(const std::string& prefix) {
    std::vector<pw::StoredFilter> out;
    for (auto& f : Filters()) {
      if (f.name.starts_with(prefix)) out.push_back(f);
    }
    return out;
  }
  static FilterSpec Spec(const std::string& ifname, const std::string& id, uint8_t proto, uint16_t port,
                         uint32_t mask = 0xFFFFFFFF) {
    FilterSpec s;
    s.Name = "Quillmesh-managed-" + ifname + "-" + id;
    s.Description = "rule " + id;
    s.FilterKey = FilterKeyFor(ifname, id);
    s.InterfaceLUID = 7;
    s.RemoteAddrV4 = 0x0A000002;
    s.RemoteAddrV4Mask = mask;
    s.Protocol = proto;
    s.LocalPort = port;
    return s;
  }

  // Members are initialised in the order they are declared, so the folder exists before stateDir
  // puts its path into the environment, and both are ready before SetUp opens the engine. Keep dir
  // above stateDir.
  std::string dir = [] {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/wfp-engine-test-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  base::ScopedEnv stateDir{"QMESH_WFP_STATE_DIR", dir};
  int enforced = 0;
  base::ScopedOverride<pw::Enforcer> enforce{pw::enforcer(), [this](const std::vector<pw::StoredFilter>&) {
                                               ++enforced;
                                               return Ok();
                                             }};
  // Erasing an entry during a test makes the next lookup of that interface fail, as if it had
  // disappeared.
  std::map<std::string, uint64_t> luids{{"utun", 7}, {"utun2", 8}, {"wg0", 9}};
  std::vector<std::vector<std::string>> netshCalls;
  // What the legacy sweep runs: recorded and refused unless a test changes it.
  std::function<platform::exec::Outcome(const std::vector<std::string>&)> netsh =
      [this](const std::vector<std::string>& args) {
        // Exit status 1 is also what the netsh program gives for a rule that does not exist, so
        // the default is the ordinary case of a machine with no old rules.
        netshCalls.push_back(args);
        platform::exec::Outcome o;
        o.exit_code = 1;
        o.error = Error("exit status 1");
        return o;
      };
  std::vector<std::string> legacyLines;
  // The lambdas hold only the fixture's address and look at luids and netsh when called. SetUp
  // passes a copy to Open, yet later changes to those members still reach the engine. The engine
  // is declared last and so is destroyed before the members these lambdas use.
  EngineServices services{
      .lookupInterfaceLUID = [this](const std::string& name) -> Result<uint64_t> {
        auto it = luids.find(name);
        if (it == luids.end()) return Fail("ConvertInterfaceAliasToLuid(\"" + name + "\"): gone");
        return it->second;
      },
      .runLegacyNetsh = [this](const std::vector<std::string>& args) { return netsh(args); },
      .legacyLog = [this](const std::string& l) { legacyLines.push_back(l); },
  };
  Engine engine;
};

// The literal GUIDs pin the derivation: a change to what goes into a key, or to its order, shows
// up here. The keys are version four in layout only, with a third group starting with 4 and a
// fourth starting with 8 or 9; the same inputs give the same key on each run.
TEST(FilterKeys, AreStableVersionFourGuids) {
  EXPECT_EQ(pw::GuidString(FilterKeyForLayer("utun", "__default-block", SublayerKey, LayerV4)),
            "{CD1D6E26-9E57-4DC1-9547-20E62E10CF66}");
  EXPECT_EQ(pw::GuidString(FilterKeyFor("utun", "r1")), "{2FEE2454-3CFA-426A-8C41-0582C1FE4BC2}");
  // The default block has the same name at both layers, so the layer has to be part of the key or
  // the two filters would collide.
  EXPECT_NE(FilterKeyForLayer("utun", "__default-block", SublayerKey, LayerV6),
            FilterKeyForLayer("utun", "__default-block", SublayerKey, LayerV4));
  EXPECT_NE(FilterKeyFor("utun", "r1"), FilterKeyFor("utun2", "r1"));
}

TEST(Conversions, IPv4NumbersAndMasks) {
  const uint8_t v4[] = {10, 1, 2, 3};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1};
  const uint8_t v6[] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(*IPToUint32(v4), 0x0A010203u);
  EXPECT_EQ(*IPToUint32(mapped), 0xC0A80001u);
  EXPECT_EQ(IPToUint32(v6).error().message(), "ip fd00::1 is not IPv4");
  EXPECT_EQ(IPToUint32({}).error().message(), "ip <nil> is not IPv4");
  // Lengths outside 0 to 32 are clamped, so -1 acts as 0 and 40 as 32. Length 0 is a case of its
  // own because shifting a 32-bit value by 32 is undefined in C++.
  const std::vector<std::pair<int, uint32_t>> masks = {
      {-1, 0}, {0, 0}, {1, 0x80000000}, {8, 0xFF000000}, {24, 0xFFFFFF00}, {31, 0xFFFFFFFE}, {32, 0xFFFFFFFF},
      {40, 0xFFFFFFFF}};
  for (auto [n, want] : masks) EXPECT_EQ(PrefixLenToMask(n), want) << n;
}

// Having no rules does not mean having no filters: the interface still gets a block and an
// established-flow allow at each of the two layers, so new inbound traffic is denied.
TEST_F(EngineTest, EmptyListInstallsTheFourFixedFilters) {
  ASSERT_TRUE(engine.Apply("utun", {}));
  auto fs = FiltersOf("Quillmesh-managed-utun-");
  ASSERT_EQ(fs.size(), 4u);
  // The layer is part of the map key because both default blocks share one name; keyed by name
  // alone, the four filters would shrink to three entries.
  std::map<std::pair<std::string, bool>, pw::StoredFilter> by;
  for (auto& f : fs) by[{f.name, f.layer == LayerV6}] = f;
  const auto& blockV4 = by.at({"Quillmesh-managed-utun-__default-block", false});
  const auto& blockV6 = by.at({"Quillmesh-managed-utun-__default-block", true});
  const auto& estV4 = by.at({"Quillmesh-managed-utun-__established-allow-v4", false});
  const auto& estV6 = by.at({"Quillmesh-managed-utun-__established-allow-v6", true});
  // The higher weight is evaluated first within the sublayer, so the block at 0 decides only what
  // the rule allows at 15 and the established allows at 20 did not match.
  EXPECT_EQ(blockV4.weight, 0u);
  EXPECT_EQ(blockV4.action, pw::FWP_ACTION_BLOCK);
  EXPECT_EQ(blockV4.key, FilterKeyForLayer("utun", "__default-block", SublayerKey, LayerV4));
  EXPECT_EQ(blockV6.key, FilterKeyForLayer("utun", "__default-block", SublayerKey, LayerV6));
  EXPECT_EQ(blockV4.description, "Quillmesh default-deny for unmatched inbound on utun");
  // The interface is the block's sole condition, so it catches any inbound traffic on LUID 7 and
  // nothing on other interfaces.
  ASSERT_EQ(blockV4.conditions.size(), 1u);
  EXPECT_EQ(blockV4.conditions[0].field, pw::FWPM_CONDITION_IP_LOCAL_INTERFACE);
  EXPECT_EQ(blockV4.conditions[0].value, 7u);
  EXPECT_EQ(estV4.weight, 20u);
  EXPECT_EQ(estV4.action, pw::FWP_ACTION_PERMIT);
  EXPECT_EQ(estV6.description, "Quillmesh reauth-allow for in-flight flows on utun");
  // The second condition limits this allow to flows being reauthorized. A new connection lacks the
  // flag and falls through to the rules and the block.
  ASSERT_EQ(estV6.conditions.size(), 2u);
  EXPECT_EQ(estV6.conditions[1].field, pw::FWPM_CONDITION_FLAGS);
  EXPECT_EQ(estV6.conditions[1].match, pw::FWP_MATCH_FLAGS_ALL_SET);
  EXPECT_EQ(estV6.conditions[1].value, pw::FWP_CONDITION_FLAG_IS_REAUTHORIZE);
  for (const auto& f : fs) {
    EXPECT_EQ(f.flags, 0u) << "not persistent";
    EXPECT_EQ(f.provider, ProviderKey);
    EXPECT_EQ(f.sublayer, SublayerKey);
  }
  // One committed transaction, enforced once.
  EXPECT_EQ(enforced, 1);
}

TEST_F(EngineTest, ReapplyingGivesTheSameSetAndLeavesOtherInterfacesAlone) {
  // "utun" is the beginning of "utun2", so replacing or removing the first by a careless name
  // match would also delete the filters of the second.
  ASSERT_TRUE(engine.Apply("utun2", {Spec("utun2", "r1", 6, 22)}));
  // Given as r2 before r1 on purpose, so that the name order checked below must come from Apply.
  const std::vector<FilterSpec> specs = {Spec("utun", "r2", 17, 53), Spec("utun", "r1", 6, 22)};
  ASSERT_TRUE(engine.Apply("utun", specs));
  auto first = FiltersOf("Quillmesh-managed-utun-");
  ASSERT_TRUE(engine.Apply("utun", specs));
  auto second = FiltersOf("Quillmesh-managed-utun-");
  // Four fixed filters and two rules make 6; "utun2" with its single rule has 5 throughout.
  ASSERT_EQ(first.size(), 6u);
  ASSERT_EQ(second.size(), 6u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].name, second[i].name);
    EXPECT_EQ(first[i].key, second[i].key);
  }
  // Per-rule allows at V4 with weight 15, installed in name order.
  std::vector<std::string> perRule;
  for (const auto& f : second) {
    if (f.weight == 15) {
      EXPECT_EQ(f.layer, LayerV4);
      perRule.push_back(f.name);
    }
  }
  EXPECT_EQ(perRule, (std::vector<std::string>{"Quillmesh-managed-utun-r1", "Quillmesh-managed-utun-r2"}));
  EXPECT_EQ(FiltersOf("Quillmesh-managed-utun2-").size(), 5u);
  ASSERT_TRUE(engine.Remove("utun"));
  EXPECT_TRUE(FiltersOf("Quillmesh-managed-utun-").empty());
  EXPECT_EQ(FiltersOf("Quillmesh-managed-utun2-").size(), 5u);
  auto owned = engine.EnumOwned();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 5u);
  EXPECT_EQ(owned->front().Name.substr(0, 24), "Quillmesh-managed-utun2-");
}

TEST_F(EngineTest, ConditionsFollowTheSpecification) {
  // Each rule leaves out or keeps one condition. A mask of 0 drops the remote address, protocol 1
  // (ICMP) drops the port although 99 was given, and the last rule keeps all four.
  ASSERT_TRUE(engine.Apply("utun", {Spec("utun", "any-src", 6, 443, 0), Spec("utun", "icmp", 1, 99),
                                    Spec("utun", "range", 17, 53, 0xFFFFFF00)}));
  std::map<std::string, std::vector<pw::StoredCondition>> conds;
  for (auto& f : FiltersOf("Quillmesh-managed-utun-")) conds[f.name] = f.conditions;
  auto fields = [&](const std::string& id) {
    std::vector<pw::Guid> out;
    for (auto& c : conds.at("Quillmesh-managed-utun-" + id)) out.push_back(c.field);
    return out;
  };
  EXPECT_EQ(fields("any-src"), (std::vector<pw::Guid>{pw::FWPM_CONDITION_IP_LOCAL_INTERFACE,
                                                      pw::FWPM_CONDITION_IP_PROTOCOL,
                                                      pw::FWPM_CONDITION_IP_LOCAL_PORT}));
  EXPECT_EQ(fields("icmp"), (std::vector<pw::Guid>{pw::FWPM_CONDITION_IP_LOCAL_INTERFACE,
                                                   pw::FWPM_CONDITION_IP_REMOTE_ADDRESS,
                                                   pw::FWPM_CONDITION_IP_PROTOCOL}));
  const auto& range = conds.at("Quillmesh-managed-utun-range");
  ASSERT_EQ(range.size(), 4u);
  EXPECT_EQ(range[1].value, 0x0A000002u);
  EXPECT_EQ(range[1].mask, 0xFFFFFF00u);
  EXPECT_EQ(range[3].value, 53u);
}

TEST_F(EngineTest, FailedLookupLeavesThePreviousRuleSet) {
  ASSERT_TRUE(engine.Apply("utun", {Spec("utun", "r1", 6, 22)}));
  auto before = FiltersOf("Quillmesh-managed-utun-");
  luids.erase("utun");
  base::CapturedLog log;
  auto st = engine.Apply("utun", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "wfp: build default block: lookup interface \"utun\": ConvertInterfaceAliasToLuid(\"utun\"): gone");
  EXPECT_TRUE(log.Contains("[wfp] Apply: aborting transaction (retErr=wfp: build default block: "));
  auto after = FiltersOf("Quillmesh-managed-utun-");
  // The old set has five filters and an empty rule list would leave four, so the count alone would
  // reveal a half-done replacement.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].key, before[i].key);
}

TEST_F(EngineTest, PlatformFailureInsideTheTransactionAbortsIt) {
  ASSERT_TRUE(engine.Apply("utun", {Spec("utun", "r1", 6, 22)}));
  const auto before = FiltersOf("Quillmesh-managed-utun-");
  // Copied before the override is installed; calling through platformCalls() inside the lambda
  // would call the lambda itself again.
  auto real = platformCalls().FwpmFilterAdd0;
  int adds = 0;
  base::ScopedOverride<decltype(real)> failing{
      platformCalls().FwpmFilterAdd0,
      [&](pw::Handle h, const pw::Filter* f, const void* sd, uint64_t* id) -> uint32_t {
        // The four fixed filters are added first, so the fifth add is rule r1, the name in the
        // expected message. By then the transaction already holds new filters that must be undone.
        if (++adds == 5) return 0x80320099;
        return real(h, f, sd, id);
      }};
  auto st = engine.Apply("utun", {Spec("utun", "r1", 6, 22), Spec("utun", "r2", 6, 23)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wfp: add \"Quillmesh-managed-utun-r1\": wfp: FwpmFilterAdd0 failed: "
                                  "FWP_E_UNKNOWN (0x80320099)");
  const auto after = FiltersOf("Quillmesh-managed-utun-");
  ASSERT_EQ(after.size(), before.size());
  // Compares ids and not keys, because a filter deleted and added again would have the same key.
  // Equal ids show that the old filters themselves survived.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
}

TEST_F(EngineTest, LegacyNetshSweepRunsOncePerProcess) {
  ASSERT_TRUE(engine.Apply("utun", {}));
  ASSERT_TRUE(engine.Apply("wg0", {}));
  // Two calls for two Applies: the first Apply tries both old rule names, the second tries none.
  // The refusals do not cause a retry.
  ASSERT_EQ(netshCalls.size(), 2u);
  EXPECT_EQ(netshCalls[0], (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                                     "name=Quillmesh-managed-utun-default-drop"}));
  EXPECT_EQ(netshCalls[1].back(), "name=Quillmesh-managed-utun-__default-drop");
  EXPECT_EQ(legacyLines.at(0), "wfp: netsh legacy cleanup of \"Quillmesh-managed-utun-default-drop\": exit status 1 "
                               "(likely no-such-rule, ignoring)");
}

TEST_F(EngineTest, LegacySweepRunsTheNetshProgram) {
  ASSERT_TRUE(platform::exec::LookPath("netsh")) << "the netsh stand-in is built beside the tests";
  // The engine is already open, but its service lambda reads this member on each call, so the real
  // program is used from here on.
  netsh = RunNetsh;
  ASSERT_TRUE(engine.Apply("utun", {}));
  // No such rule exists, so netsh answers as Windows does and the sweep goes on.
  EXPECT_EQ(legacyLines,
            (std::vector<std::string>{"wfp: netsh legacy cleanup of \"Quillmesh-managed-utun-default-drop\": exit status 1 "
                                      "(likely no-such-rule, ignoring)",
                                      "wfp: netsh legacy cleanup of \"Quillmesh-managed-utun-__default-drop\": exit "
                                      "status 1 (likely no-such-rule, ignoring)"}));
  EXPECT_EQ(FiltersOf("Quillmesh-managed-utun-").size(), 4u);
}

TEST_F(EngineTest, EnumeratesInBatchesOfSixtyFour) {
  std::vector<FilterSpec> specs;
  // The fixed allow and block bring the V4 layer to 64, a full batch, which cannot be told from
  // one with more behind it. That forces the extra, empty read; the V6 batch of 2 is short and
  // ends at once.
  for (int i = 0; i < 62; ++i) specs.push_back(Spec("utun", fmt::format("r{:02}", i), 6, 1000 + i));
  ASSERT_TRUE(engine.Apply("utun", specs));  // 62 + 2 at V4: exactly 64
  auto real = platformCalls().FwpmFilterEnum0;
  int calls = 0;
  base::ScopedOverride<decltype(real)> counting{
      platformCalls().FwpmFilterEnum0,
      [&](pw::Handle h, pw::Handle e, uint32_t n, pw::Filter*** out, uint32_t* got) {
        ++calls;
        return real(h, e, n, out, got);
      }};
  auto owned = engine.EnumOwned();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->size(), 66u);
  EXPECT_EQ(calls, 3);  // V4: 64 then an empty batch; V6: 2
}

TEST_F(EngineTest, ProviderAndSublayerOutliveTheSession) {
  // Close also empties the engine, which is why the second call below and the one in TearDown have
  // nothing left to do.
  ASSERT_TRUE(engine.Close());
  EXPECT_TRUE(engine.Close());  // an empty engine closes quietly
  base::CapturedLog log;
  auto again = Engine::Open(services);
  ASSERT_TRUE(again);
  EXPECT_TRUE(log.Contains("[wfp-trace] ProviderAdd: already-exists (benign)"));
  EXPECT_TRUE(log.Contains("[wfp-trace] SubLayerAdd: already-exists (benign)"));
  auto s = pw::ReadState();
  ASSERT_TRUE(s);
  // Still one sublayer after the second Open: the existing object is accepted, not added twice.
  ASSERT_EQ(s->sublayers.size(), 1u);
  EXPECT_EQ(s->sublayers[0].weight, 0xFFFE);
  EXPECT_EQ(s->sublayers[0].name, "Quillmesh Sublayer");
  EXPECT_EQ(s->providers.at(0).description, "Quillmesh managed firewall provider");
  (void)again->Close();
}

}  // namespace
}  // namespace qmesh::clientfw::wfp
