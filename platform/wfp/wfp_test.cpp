/*
 * Exercises the filtering engine end to end against a private state folder, then checks the
 * nftables text and the GUID text form on their own. The fixture opens a session, registers one
 * provider and one sublayer, and swaps the enforcer for a recorder, so committed filters are
 * counted instead of loaded into the kernel. Engine tests add filters through the session and
 * compare three views: return codes, the committed store, and the recorded enforcements. The
 * rendering and GUID tests call plain functions and need neither a session nor root.
 */
#include "platform/wfp/wfp.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/hooks.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/support/skip.h"

namespace qmesh::platform::wfp {
namespace {

constexpr Guid kProvider{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kSublayer{0x11111112, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class WfpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) QMESH_SKIP_MISSING() << "the engine admits administrators only";
    // A null session leaves the lock wait at kDefaultTxnWait; the test that expects a timeout
    // opens its own session with a shorter wait.
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    const std::u16string name = u"test";
    Provider p{kProvider, {name.c_str(), name.c_str()}, FWPM_PROVIDER_FLAG_PERSISTENT};
    ASSERT_EQ(FwpmProviderAdd0(h, &p, nullptr), 0u);
    // The sublayer names kProvider, so the provider has to be added first; an unknown provider key
    // gives FWP_E_PROVIDER_NOT_FOUND.
    SubLayer l{kSublayer, {name.c_str(), name.c_str()}, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider, 7};
    ASSERT_EQ(FwpmSubLayerAdd0(h, &l, nullptr), 0u);
  }
  void TearDown() override {
    // h is 0 when SetUp stopped before opening the engine or when a test closed the session
    // itself, and then there is nothing to close.
    if (h) FwpmEngineClose0(h);
    std::filesystem::remove_all(dir);
  }

  // Adds a blocking filter with one interface condition and returns the engine's code. The key
  // becomes data1 of the GUID, so Add(1, 5) can later be deleted with Guid{1, 0, 0, {}}. Keep key
  // nonzero: a zero GUID asks the engine to pick a key. The name, weight and condition are locals
  // reached by pointer, valid only until this returns.
  uint32_t Add(int key, uint64_t weight, const Guid& layer = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
               Handle on = 0) {
    const std::u16string name = u"f" + base::ToUTF16(std::to_string(key));
    Filter f;
    f.filterKey = Guid{static_cast<uint32_t>(key), 0, 0, {}};
    f.displayData.name = name.c_str();
    f.providerKey = &kProvider;
    f.layerKey = layer;
    f.subLayerKey = kSublayer;
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &weight;
    const uint64_t luid = 4;
    FilterCondition c;
    c.fieldKey = FWPM_CONDITION_IP_LOCAL_INTERFACE;
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = &luid;
    f.numFilterConditions = 1;
    f.filterCondition = &c;
    f.action.type = FWP_ACTION_BLOCK;
    uint64_t id = 0;
    return FwpmFilterAdd0(on ? on : h, &f, nullptr, &id);
  }
  // Counts what is committed, read from the store and not through the session, so filters of an
  // open transaction don't show up.
  size_t Stored() { return ReadState().value().filters.size(); }

  // Members initialize in declaration order, so the folder exists before env publishes its path,
  // and both precede the engine open in SetUp.
  std::string dir = [] {
    char tmpl[] = "/tmp/wfp-platform-test-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  base::ScopedEnv env{"QMESH_WFP_STATE_DIR", dir};
  // One entry per successful enforcement, holding the size of the whole filter set passed in.
  std::vector<size_t> enforced;
  bool failEnforce = false;
  // The lambda reads failEnforce and writes enforced through this, so both are declared earlier
  // and outlive the override.
  base::ScopedOverride<Enforcer> enforce{enforcer(), [this](const std::vector<StoredFilter>& fs) {
                                           if (failEnforce) return Status(Fail("nft refused"));
                                           enforced.push_back(fs.size());
                                           return Ok();
                                         }};
  Handle h = 0;

};

TEST_F(WfpTest, TransactionsCommitOrLeaveNothing) {
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  EXPECT_EQ(FwpmTransactionBegin0(h, 0), FWP_E_TXN_IN_PROGRESS);
  ASSERT_EQ(Add(1, 5), 0u);
  // The transaction sees its own filter; the store does not yet.
  Handle e = 0;
  FilterEnumTemplate t;
  t.providerKey = &kProvider;
  t.layerKey = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  ASSERT_EQ(FwpmFilterCreateEnumHandle0(h, &t, &e), 0u);
  Filter** entries = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(FwpmFilterEnum0(h, e, 10, &entries, &n), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(base::FromUTF16(entries[0]->displayData.name), "f1");
  FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  EXPECT_EQ(entries, nullptr);
  // The enumeration handle keeps its position: the first call returned the only match, so this one
  // succeeds with zero entries.
  ASSERT_EQ(FwpmFilterEnum0(h, e, 10, &entries, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(h, e), 0u);
  EXPECT_EQ(FwpmFilterDestroyEnumHandle0(h, e), FWP_E_INVALID_ENUMERATOR);
  ASSERT_EQ(FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(FwpmTransactionAbort0(h), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(Stored(), 0u);
  EXPECT_TRUE(enforced.empty());

  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(Add(1, 5), 0u);
  ASSERT_EQ(Add(2, 9), 0u);
  ASSERT_EQ(FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(Stored(), 2u);
  EXPECT_EQ(enforced, (std::vector<size_t>{2}));  // one enforcement per transaction
}

TEST_F(WfpTest, RefusedEnforcementAbortsTheCommit) {
  ASSERT_EQ(Add(1, 5), 0u);
  failEnforce = true;
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  // The key Add(1, 5) gave its filter.
  const Guid k1{1, 0, 0, {}};
  ASSERT_EQ(FwpmFilterDeleteByKey0(h, &k1), 0u);
  EXPECT_EQ(FwpmTransactionCommit0(h), FWP_E_TXN_ABORTED);
  // The delete is rolled back with the failed commit, so filter 1 is still stored.
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(Add(2, 5), FWP_E_TXN_ABORTED);  // outside a transaction too
  EXPECT_EQ(Stored(), 1u);
}

TEST_F(WfpTest, AnOpenTransactionHoldsOtherSessionsOff) {
  Handle other = 0;
  const Session quick{.txnWaitTimeoutInMSec = 50};
  ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &quick, &other), 0u);
  ASSERT_EQ(FwpmTransactionBegin0(h, 0), 0u);
  // An add outside a transaction needs the store lock as well, so it gives up after this session's
  // 50 ms.
  EXPECT_EQ(Add(3, 1, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, other), FWP_E_TIMEOUT);
  // Closing a session ends its transaction, uncommitted.
  ASSERT_EQ(Add(4, 1), 0u);
  ASSERT_EQ(FwpmEngineClose0(h), 0u);
  // Keeps TearDown from closing the same handle again.
  h = 0;
  EXPECT_EQ(Add(3, 1, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, other), 0u);
  // Only filter 3 is left; filter 4 went with the transaction of the closed session.
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(FwpmEngineClose0(other), 0u);
  EXPECT_EQ(FwpmEngineClose0(other), ERROR_INVALID_HANDLE);
}

TEST_F(WfpTest, AddAndDeleteCheckWhatTheyAreGiven) {
  EXPECT_EQ(Add(1, 1, Guid{9, 9, 9, {}}), FWP_E_LAYER_NOT_FOUND);
  ASSERT_EQ(Add(1, 1), 0u);
  // Filter keys are unique across layers, so the same key on the V6 layer is still a duplicate.
  EXPECT_EQ(Add(1, 1, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6), FWP_E_ALREADY_EXISTS);
  const Guid missing{42, 0, 0, {}};
  EXPECT_EQ(FwpmFilterDeleteByKey0(h, &missing), FWP_E_FILTER_NOT_FOUND);
  const std::u16string name = u"x";
  Provider p{kProvider, {name.c_str(), name.c_str()}, 0};
  EXPECT_EQ(FwpmProviderAdd0(h, &p, nullptr), FWP_E_ALREADY_EXISTS);
  const Guid otherProvider{7, 7, 7, {}};
  SubLayer l{Guid{8, 8, 8, {}}, {name.c_str(), name.c_str()}, 0, &otherProvider, 1};
  EXPECT_EQ(FwpmSubLayerAdd0(h, &l, nullptr), FWP_E_PROVIDER_NOT_FOUND);
  EXPECT_EQ(FwpmFilterAdd0(h, nullptr, nullptr, nullptr), FWP_E_NULL_POINTER);
  EXPECT_EQ(FwpmTransactionBegin0(0x1, 0), ERROR_INVALID_HANDLE);
}

TEST_F(WfpTest, OnlyPersistentObjectsOutliveAReboot) {
  ASSERT_EQ(Add(1, 1), 0u);
  // Pretend the store was written during another boot.
  const std::string path = dir + "/state.json";
  auto j = base::ParseJSON(*base::ReadFile(path));
  (*j)["bootId"] = "an-earlier-boot";
  ASSERT_TRUE(base::WriteFile(path, base::ToJSON(*j), 0600));
  auto s = ReadState();
  ASSERT_TRUE(s);
  // Add leaves the filter's flags at 0, while SetUp marks the provider and sublayer persistent, so
  // only those two survive the changed boot id.
  EXPECT_TRUE(s->filters.empty());
  EXPECT_EQ(s->providers.size(), 1u);
  EXPECT_EQ(s->sublayers.size(), 1u);
}

TEST(Nftables, RendersFiltersInWeightOrder) {
  auto cond = [](const Guid& field, uint64_t v, uint32_t mask = 0, uint32_t match = FWP_MATCH_EQUAL) {
    return StoredCondition{field, match, 0, v, mask};
  };
  StoredFilter block{1, {}, "block", "", 0, std::nullopt, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, {}, 0, FWP_ACTION_BLOCK,
                     {cond(FWPM_CONDITION_IP_LOCAL_INTERFACE, 5)}};
  StoredFilter est{2, {}, "est", "", 0, std::nullopt, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {}, 20, FWP_ACTION_PERMIT,
                   {cond(FWPM_CONDITION_IP_LOCAL_INTERFACE, 5),
                    cond(FWPM_CONDITION_FLAGS, FWP_CONDITION_FLAG_IS_REAUTHORIZE, 0, FWP_MATCH_FLAGS_ALL_SET)}};
  StoredFilter rule{3, {}, "rule", "", 0, std::nullopt, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {}, 15, FWP_ACTION_PERMIT,
                    {cond(FWPM_CONDITION_IP_LOCAL_INTERFACE, 5), cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, 0x0A000102,
                                                                       0xFFFFFF00),
                     cond(FWPM_CONDITION_IP_PROTOCOL, 6), cond(FWPM_CONDITION_IP_LOCAL_PORT, 22)}};
  StoredFilter host{4, {}, "host", "", 0, std::nullopt, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {}, 15, FWP_ACTION_PERMIT,
                    {cond(FWPM_CONDITION_IP_LOCAL_INTERFACE, 5),
                     cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, 0x0A000001, 0xFFFFFFFF), cond(FWPM_CONDITION_IP_PROTOCOL, 1)}};
  // An interface value of 2^40 doesn't fit in 32 bits. The filter has the highest weight, 30, yet
  // no rule for it is expected.
  StoredFilter nowhere{5, {}, "gone", "", 0, std::nullopt, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, {}, 30, FWP_ACTION_BLOCK,
                       {cond(FWPM_CONDITION_IP_LOCAL_INTERFACE, 1ull << 40)}};
  // Expected order is by falling weight: est (20), then rule and host (both 15, in the order
  // given), then block (0). Only est carries the reauthorize flag, so it matches established and
  // related traffic while the others also match new connections.
  EXPECT_EQ(RenderNftables({block, rule, est, host, nowhere}),
            "table inet quillmesh\n"
            "delete table inet quillmesh\n"
            "table inet quillmesh {\n"
            "  chain ale_recv_accept {\n"
            "    type filter hook input priority filter - 10; policy accept;\n"
            "    meta nfproto ipv4 ct state established,related meta iif 5 accept comment \"filter 2\"\n"
            "    meta nfproto ipv4 ct state new,established,related meta iif 5 ip saddr & 255.255.255.0 == 10.0.1.0 "
            "meta l4proto 6 th dport 22 accept comment \"filter 3\"\n"
            "    meta nfproto ipv4 ct state new,established,related meta iif 5 ip saddr 10.0.0.1 meta l4proto 1 "
            "accept comment \"filter 4\"\n"
            "    meta nfproto ipv6 ct state new,established,related meta iif 5 drop comment \"filter 1\"\n"
            "  }\n"
            "}\n");
  // With no filters the table is declared and deleted but not rebuilt; declaring it first lets the
  // delete succeed even when no table exists.
  EXPECT_EQ(RenderNftables({}), "table inet quillmesh\ndelete table inet quillmesh\n");
}

TEST(Guids, TextRoundTrip) {
  const Guid g{0xE1CD9FE7, 0xF4B5, 0x4273, {0x96, 0xC0, 0x59, 0x2E, 0x48, 0x7B, 0x86, 0x50}};
  EXPECT_EQ(GuidString(g), "{E1CD9FE7-F4B5-4273-96C0-592E487B8650}");
  EXPECT_EQ(ParseGuid(GuidString(g)), g);
  // Parsing accepts lower case and missing braces, but the next check shows that a missing hyphen
  // is rejected.
  EXPECT_EQ(ParseGuid("e1cd9fe7-f4b5-4273-96c0-592e487b8650"), g);
  EXPECT_EQ(ParseGuid("{E1CD9FE7F4B5-4273-96C0-592E487B8650}"), std::nullopt);
  EXPECT_EQ(g, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
}

}  // namespace
}  // namespace qmesh::platform::wfp
